// The instant camera: opening, the node map and the newest-image-only grab.
//
// A live device's camera hands all of this to its LiveCapture (live_capture.h): the pipeline
// runs from open to close, and a retrieve waits for what arrives in the capture's slot.
//
// Emulated timing: grabbing produces frame k (k = 0, 1, 2, ...) at start + k / fps, where start is
// the moment of beginGrabbing. Nothing is computed until a retrieve asks: a retrieve takes the
// newest frame that is due and has not been retrieved yet (with StrategyEveryImage the oldest
// such frame instead), or waits on a condition variable until the next frame is due or its
// timeout passes. So frames nobody retrieved in time are dropped without ever being made.

#include "device.h"
#include "emulator_state.h"
#include "grab_result.h"
#include "live_capture.h"
#include "node_map.h"
#include "v4l2_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iomanip>
#include <mutex>
#include <sstream>

namespace Sarn {

using detail::logCall;
using Clock = std::chrono::steady_clock;

namespace {

// How long opening a live source waits for its first frame (a network stream may take a
// few seconds to connect).
constexpr std::chrono::milliseconds kFirstFrameLimit(10000);

// The node map of a live camera: the negotiated format, the V4L2 controls and the exposure.
std::unique_ptr<detail::NodeMap> liveNodeMap(const detail::LiveDescription& live,
                                             const detail::LiveCapture& capture,
                                             const std::shared_ptr<detail::V4l2Device>& device)
{
    std::vector<detail::NodeSpec> specs;
    specs.push_back({"DeviceModelName",
                     "Model of the device: TavrinZeda camera, live source '" + live.name() + "'.",
                     nullptr});
    specs.push_back({"Width",
                     "Width of the image delivered by the device, in pixels: " +
                         std::to_string(capture.width()) + " as negotiated.",
                     nullptr});
    specs.push_back({"Height",
                     "Height of the image delivered by the device, in pixels: " +
                         std::to_string(capture.height()) + " as negotiated.",
                     nullptr});
    specs.push_back(
        {"PixelFormat", "Format of the pixels delivered by the device (RGB8).", nullptr});
    const double rate = capture.frameRate();
    std::ostringstream rateText;
    rateText << "Rate at which frames are acquired, in Hz: " << std::setprecision(6) << rate
             << " as negotiated (0 when the source has no fixed rate).";
    specs.push_back({"AcquisitionFrameRate", rateText.str(), [rate] { return rate; }});
    if (device && device->hasExposure()) {
        specs.push_back(
            {"ExposureTime",
             "Exposure time of the sensor, in microseconds, read from the device's absolute "
             "exposure control at each reading.",
             [device] { return device->exposureMicroseconds().value_or(0.0); }});
    } else {
        specs.push_back(
            {"ExposureTime",
             "Exposure time of the sensor, in microseconds: this source does not report it, "
             "so it reads 0.",
             [] { return 0.0; }});
    }
    if (device)
        for (detail::V4l2Control& control : device->controls())
            if (std::none_of(specs.begin(), specs.end(),
                             [&](const detail::NodeSpec& s) { return s.name == control.name; }))
                specs.push_back({std::move(control.name), std::move(control.description), nullptr});
    return std::make_unique<detail::NodeMap>(std::move(specs));
}

}  // namespace

class CameraImpl {
public:
    CameraImpl(ISarnDevice* device, ECleanup cleanup) : device(device), cleanup(cleanup) {}

    // When frame k is due.
    Clock::time_point dueTime(std::uint64_t k) const
    {
        const double nanoseconds = std::ceil(static_cast<double>(k) * 1e9 / frameRate);
        return start + std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }

    // The newest frame due at `now`.
    std::uint64_t newestDue(Clock::time_point now) const
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
        auto k = static_cast<std::uint64_t>(std::floor(elapsed.count() * frameRate / 1e9));
        while (dueTime(k + 1) <= now)
            ++k;
        while (k > 0 && dueTime(k) > now)
            --k;
        return k;
    }

    // The frame a retrieve at `now` delivers, if there is one.
    bool frameToDeliver(Clock::time_point now, std::uint64_t& frame) const
    {
        if (dueTime(nextFrame) > now)
            return false;
        frame = strategy == StrategyNewestImageOnly ? newestDue(now) : nextFrame;
        return true;
    }

    // Ends grabbing and wakes any retrieve that waits. Called with the mutex held.
    void stopGrabbing()
    {
        grabbing = false;
        ++session;
        wake.notify_all();
        if (live)
            live->endGrabbing();
    }

    void closeCamera()
    {
        std::shared_ptr<detail::LiveCapture> capture;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopGrabbing();
            open = false;
            capture = std::move(live);
            v4l2.reset();
        }
        if (capture)
            capture->stop();  // outside the mutex: it waits for GStreamer's threads
    }

    void destroyOwnDevice()
    {
        closeCamera();
        detail::destroyLiveDevice(device);
        device = nullptr;
    }

    mutable std::mutex mutex;
    std::condition_variable wake;

    ISarnDevice* device;
    ECleanup cleanup;

    bool open = false;
    std::shared_ptr<const detail::PictureSource> source;  // taken from the device at open
    double frameRate = detail::kDefaultFrameRate;
    std::unique_ptr<detail::NodeMap> nodeMap;   // made at open, kept until the next
    std::shared_ptr<detail::LiveCapture> live;  // a live device's, from open to close
    std::shared_ptr<detail::V4l2Device> v4l2;   // a V4L2 device's node, from open to close

    bool grabbing = false;
    unsigned session = 0;  // counts starts and stops, so a waiting retrieve sees either
    EGrabStrategy strategy = StrategyNewestImageOnly;
    Clock::time_point start;
    std::uint64_t nextFrame = 0;  // the oldest frame not yet delivered or dropped
};

CInstantCamera::CInstantCamera(ISarnDevice* device, ECleanup cleanup)
    : impl_(std::make_unique<CameraImpl>(device, cleanup))
{
    logCall("CInstantCamera::CInstantCamera");
}

CInstantCamera::~CInstantCamera()
{
    logCall("CInstantCamera::~CInstantCamera");
    if (impl_->cleanup == CleanupDestroyDevice)
        impl_->destroyOwnDevice();
    else
        impl_->closeCamera();
}

void CInstantCamera::open()
{
    logCall("CInstantCamera::open");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->open)
        return;
    const detail::Device* device = detail::liveDevice(impl_->device);
    if (!device)
        throw GenICam::RuntimeException("Cannot open the camera: it has no device");
    if (detail::failOpenSet())
        throw GenICam::UnavailableException("Cannot open the camera: the device does not respond");
    if (const std::optional<detail::LiveDescription>& live = device->live()) {
        std::shared_ptr<detail::V4l2Device> v4l2;
        if (live->kind == detail::LiveKind::V4l2 && !live->standIn)
            v4l2 = std::make_shared<detail::V4l2Device>(live->device, live->origin);
        auto capture = std::make_shared<detail::LiveCapture>(*live);
        capture->start(kFirstFrameLimit);
        impl_->nodeMap = liveNodeMap(*live, *capture, v4l2);
        impl_->frameRate = capture->frameRate();
        impl_->live = std::move(capture);
        impl_->v4l2 = std::move(v4l2);
        impl_->open = true;
        return;
    }
    impl_->source = device->source();
    impl_->frameRate = device->frameRate();
    impl_->nodeMap = std::make_unique<detail::NodeMap>(
        detail::NodeMapValues{impl_->frameRate, !detail::exposureNodeRemoved()});
    impl_->open = true;
}

bool CInstantCamera::isOpen() const
{
    logCall("CInstantCamera::isOpen");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open;
}

void CInstantCamera::close()
{
    logCall("CInstantCamera::close");
    impl_->closeCamera();
}

void CInstantCamera::destroyDevice()
{
    logCall("CInstantCamera::destroyDevice");
    impl_->destroyOwnDevice();
}

GenApi::INodeMap& CInstantCamera::nodeMap()
{
    logCall("CInstantCamera::nodeMap");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->open)
        throw GenICam::RuntimeException("Cannot access the node map: the camera is not open");
    return *impl_->nodeMap;
}

void CInstantCamera::beginGrabbing(EGrabStrategy strategy, EGrabLoop loop)
{
    logCall("CInstantCamera::beginGrabbing");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->open)
        throw GenICam::RuntimeException("Cannot start grabbing: the camera is not open");
    if (impl_->grabbing)
        throw GenICam::LogicalErrorException("Cannot start grabbing: grabbing has already started");
    if (strategy != StrategyNewestImageOnly && strategy != StrategyEveryImage)
        throw GenICam::LogicalErrorException("Cannot start grabbing: unknown grab strategy");
    if (loop != LoopRunByCaller)
        throw GenICam::LogicalErrorException(
            "Cannot start grabbing: only a grab loop run by the caller is supported");
    impl_->strategy = strategy;
    if (impl_->live)
        impl_->live->beginGrabbing();
    impl_->start = Clock::now();
    impl_->nextFrame = 0;
    impl_->grabbing = true;
    ++impl_->session;
}

void CInstantCamera::endGrabbing()
{
    logCall("CInstantCamera::endGrabbing");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopGrabbing();
}

bool CInstantCamera::isGrabbing() const
{
    logCall("CInstantCamera::isGrabbing");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->grabbing;
}

bool CInstantCamera::fetchResult(unsigned int timeoutMs, CGrabResultPtr& result,
                                 ETimeoutHandling timeoutHandling)
{
    logCall("CInstantCamera::fetchResult");
    result.release();
    const int override = detail::retrieveTimeoutOverride();
    const std::chrono::milliseconds timeout(override >= 0 ? static_cast<unsigned int>(override)
                                                          : timeoutMs);

    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (!impl_->grabbing)
        return false;
    const unsigned session = impl_->session;
    const auto stopped = [&] { return !impl_->grabbing || impl_->session != session; };
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto timedOut = [&] {
        if (timeoutHandling == TimeoutRaiseError)
            throw GenICam::RuntimeException(("No image within the retrieve timeout of " +
                                             std::to_string(timeout.count()) + " ms")
                                                .c_str());
        return false;
    };

    if (impl_->live) {
        // The capture may be stopped by close in another thread meanwhile; it lives on here.
        const std::shared_ptr<detail::LiveCapture> capture = impl_->live;
        lock.unlock();
        detail::Picture picture;
        std::uint64_t number = 0;
        switch (capture->next(timeout, picture, number)) {
        case detail::LiveCapture::Fetch::Frame:
            result =
                CGrabResultPtr(std::make_shared<GrabResultData>(true, std::move(picture), number));
            return true;
        case detail::LiveCapture::Fetch::TimedOut:
            return timedOut();
        case detail::LiveCapture::Fetch::Stopped:
            break;
        }
        return false;
    }

    if (detail::takeStall())
        return impl_->wake.wait_until(lock, deadline, stopped) ? false : timedOut();

    std::uint64_t frame = 0;
    while (!impl_->frameToDeliver(Clock::now(), frame)) {
        const Clock::time_point due = impl_->dueTime(impl_->nextFrame);
        if (due > deadline)
            return impl_->wake.wait_until(lock, deadline, stopped) ? false : timedOut();
        if (impl_->wake.wait_until(lock, due, stopped))
            return false;
    }
    impl_->nextFrame = frame + 1;
    const std::shared_ptr<const detail::PictureSource> source = impl_->source;
    lock.unlock();

    const bool succeeded = !detail::takeFailedGrab();
    result =
        CGrabResultPtr(std::make_shared<GrabResultData>(succeeded, source->frame(frame), frame));
    return true;
}

}  // namespace Sarn
