/*
 * Plays a described source through a GStreamer pipeline and hands its newest RGB frame to a
 * retrieving thread. The static callbacks run on GStreamer's threads: they record a frame, an
 * error or the end of the stream under mutex_ and notify changed_. start and next wait on that
 * condition and decide what the recorded state means. The order of use is start, beginGrabbing,
 * next as often as wanted, then endGrabbing or stop. A failure found by a waiting thread tears the
 * pipeline down before it is raised.
 */
#include "live_capture.h"

#include "filtered_errors.h"
#include "live_errors.h"
#include "v4l2_device.h"

#include <sarn/sarn.h>

#include <gst/video/video.h>

#include <cstring>
#include <memory>

namespace Sarn::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The frame's pixels, rows without the padding GStreamer keeps (RGB rows are padded to a
// multiple of 4 bytes). False when the sample is not an RGB video frame.
bool copyFrame(GstSample* sample, Picture& picture)
{
    GstVideoInfo info;
    // Caps and buffer stay owned by the sample, so neither is released here.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGB)
        return false;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return false;
    const std::uint32_t width = GST_VIDEO_FRAME_WIDTH(&frame);
    const std::uint32_t height = GST_VIDEO_FRAME_HEIGHT(&frame);
    // At a width of 5 a row is 15 bytes but the stride is 16, so row 2 is read at offset 32 and
    // written at offset 30.
    const std::size_t row = std::size_t(width) * 3;
    const std::size_t stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const auto* source = static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    auto pixels = std::make_shared<std::vector<unsigned char>>(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(pixels->data() + y * row, source + y * stride, row);
    gst_video_frame_unmap(&frame);
    // The picture is written only after the mapping has succeeded; on false the caller's picture
    // is unchanged.
    picture.width = width;
    picture.height = height;
    picture.pixels = std::move(pixels);
    picture.rgb = true;
    return true;
}

// Nulls the caller's pointer as well, so a second call on the same variable does nothing.
void unrefSample(GstSample*& sample)
{
    if (sample)
        gst_sample_unref(sample);
    sample = nullptr;
}

// The pipeline of a description, its V4L2 device or URI set; raises with the parse failure.
GstElement* buildPipeline(const LiveDescription& live)
{
    GstParseContext* context = gst_parse_context_new();
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch_full(live.pipeline.c_str(), context, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    // Either sign of failure counts, so a pipeline that comes back together with an error is
    // released, not played. The text is composed before the error and the list it draws on are
    // freed.
    if (!pipeline || error) {
        gchar** missing = gst_parse_context_get_missing_elements(context);
        const std::string text = parseFailureText(live, error, missing);
        g_strfreev(missing);
        g_clear_error(&error);
        gst_parse_context_free(context);
        if (pipeline)
            gst_object_unref(pipeline);
        throw GenICam::RuntimeException(text.c_str());
    }
    gst_parse_context_free(context);
    // Setting the device or URI as a property spares it the launch syntax, where a space or '!'
    // would need quoting. When no element has this name, nothing is set.
    if (GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), kSourceName)) {
        if (live.kind == LiveKind::V4l2)
            g_object_set(source, "device", live.device.c_str(), nullptr);
        else
            g_object_set(source, "uri", live.uri.c_str(), nullptr);
        gst_object_unref(source);
    }
    return pipeline;
}

}  // namespace

void initialiseGstreamer(const std::string& origin)
{
    // A failed start is remembered and not tried again: the lambda returns normally, so call_once
    // counts it as done, and each later call raises the same reason after its own origin.
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error))
            failure = error ? error->message : "unknown error";
        else
            installFilteredErrorHooks();
        g_clear_error(&error);
    });
    if (!failure.empty())
        throw GenICam::RuntimeException((origin + ": GStreamer cannot start: " + failure).c_str());
}

void checkLiveSource(const LiveDescription& live)
{
    initialiseGstreamer(live.origin);
    if (live.kind == LiveKind::V4l2 && !live.standIn)
        V4l2Device(live.device, live.origin);
}

LiveCapture::LiveCapture(LiveDescription description) : description_(std::move(description)) {}

LiveCapture::~LiveCapture()
{
    // Must come first: once it returns no callback can touch the error state, which is then freed
    // without the lock.
    stop();
    g_clear_error(&error_);
    clearHeldBack();
}

void LiveCapture::clearHeldBack()
{
    if (heldBack_.element)
        gst_object_unref(heldBack_.element);
    g_clear_error(&heldBack_.error);
    // A fresh value drops the pointer just released and also resets the name and the changed flag.
    heldBack_ = HeldBack();
}

void LiveCapture::onHeldBackError(void* self, GstElement* element, const GError* error)
{
    auto* capture = static_cast<LiveCapture*>(self);
    {
        std::lock_guard<std::mutex> lock(capture->mutex_);
        // Of one element's errors the first says most; another element's replaces them (a
        // candidate that failed gave way to it).
        if (capture->heldBack_.element == element)
            return;
        capture->clearHeldBack();
        // The reference keeps this element's address from being reused by a new one, which the
        // pointer comparison above relies on. The error belongs to the caller, hence the copy.
        capture->heldBack_.element = GST_ELEMENT(gst_object_ref(element));
        capture->heldBack_.error = g_error_copy(error);
        capture->heldBack_.name = GST_OBJECT_NAME(element) ? GST_OBJECT_NAME(element) : "?";
        capture->heldBack_.changed = true;
    }
    capture->changed_.notify_all();
}

GstFlowReturn LiveCapture::onSample(GstAppSink* sink, gpointer self)
{
    auto* capture = static_cast<LiveCapture*>(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // Null means that the sink has stopped or reached its end; OK keeps this callback from adding
    // a flow error of its own.
    if (!sample)
        return GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(capture->mutex_);
        // After the swap the local holds the older frame, if there was one, and it is released
        // once the lock is free.
        std::swap(capture->pending_, sample);
        ++capture->arrivals_;
        ++capture->roundFrames_;
    }
    capture->changed_.notify_all();
    unrefSample(sample);  // the frame nobody retrieved
    return GST_FLOW_OK;
}

GstBusSyncReply LiveCapture::onMessage(GstBus*, GstMessage* message, gpointer self)
{
    auto* capture = static_cast<LiveCapture*>(self);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        {
            std::lock_guard<std::mutex> lock(capture->mutex_);
            if (!capture->error_) {
                // Ownership moves to error_, and the null keeps the clear below from freeing it.
                // Later errors stay in the local and are freed there.
                capture->error_ = error;
                error = nullptr;
                capture->errorElement_ =
                    GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
            }
        }
        g_clear_error(&error);
        capture->changed_.notify_all();
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        {
            std::lock_guard<std::mutex> lock(capture->mutex_);
            capture->ended_ = true;
        }
        capture->changed_.notify_all();
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED) {
        // The element of a held-back error may have finished its state change.
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(capture->mutex_);
            // State changes of other elements are passed over, so the waiting thread is not woken
            // for them.
            if (capture->heldBack_.element &&
                GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(capture->heldBack_.element))
                wake = capture->heldBack_.changed = true;
        }
        if (wake)
            capture->changed_.notify_all();
    }
    gst_message_unref(message);  // a handler that drops a message owns it
    return GST_BUS_DROP;
}

std::string LiveCapture::failureText(bool opening) const
{
    // A posted error outranks the end of the stream, since it says why the stream broke off. The
    // looping case fits next as well, which reports an end without an error only after a round
    // that gave no frame.
    if (error_)
        return busFailureText(description_, error_, errorElement_, opening);
    if (description_.loops)
        return description_.origin + ": '" + description_.name() +
               "' is not a video file that GStreamer can play: it ends before its first frame";
    if (opening)
        return description_.origin + ": the source '" + description_.name() +
               "' ended before its first frame";
    return "The camera '" + description_.name() + "' was lost: the stream ended";
}

// Callers must have released mutex_, because stop locks it. pipeline_ is null by the time the
// exception leaves.
void LiveCapture::failAndStop(const std::string& text, bool mayMend)
{
    stop();
    if (mayMend)
        throw GenICam::UnavailableException(text.c_str());
    throw GenICam::RuntimeException(text.c_str());
}

void LiveCapture::start(std::chrono::milliseconds limit)
{
    initialiseGstreamer(description_.origin);
    GstElement* pipeline = buildPipeline(description_);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), kSinkName);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &LiveCapture::onSample;
    // The callbacks are in place before the pipeline plays, so no early frame or message is
    // missed. They hold a bare pointer to this object, which is why stop has to run before it is
    // destroyed.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, &LiveCapture::onMessage, this, nullptr);
    gst_object_unref(bus);
    watchFilteredErrors(pipeline, &LiveCapture::onHeldBackError, this);
    {
        // Published before playing, so that stop finds the pipeline however the start fails.
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline_ = pipeline;
    }

    // Runs without mutex_, since messages posted during the change lock it in onMessage. A failure
    // is not raised here: it ends the wait below at once, and an error already posted gives the
    // better text.
    const bool started =
        gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    // A fixed point in time, so judging held-back errors again and again does not lengthen the
    // wait.
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    bool settled = false;
    while (!settled) {
        settled = changed_.wait_until(lock, deadline, [&] {
            return pending_ || error_ || ended_ || !started || heldBack_.changed;
        });
        // Past this line only heldBack_.changed can be true, and that implies a non-null element.
        if (!settled || pending_ || error_ || ended_ || !started)
            break;
        // An error a bin held back is the source's own once its element has kept its place
        // (see filtered_errors.h); until then the wait goes on.
        heldBack_.changed = false;
        // A reference of our own, because onHeldBackError may replace heldBack_ and release its
        // reference while the lock is open. The flag was cleared first, so a state change during
        // the judgement brings another round.
        GstElement* element = GST_ELEMENT(gst_object_ref(heldBack_.element));
        lock.unlock();
        const bool kept = keptAfterError(element);
        lock.lock();
        // The state may have moved on while unlocked: a posted error takes precedence, and a
        // verdict on an element since replaced is dropped. The swap leaves null in heldBack_, so
        // the error has one owner.
        if (kept && !error_ && heldBack_.element == element) {
            std::swap(error_, heldBack_.error);
            errorElement_ = heldBack_.name;
        }
        gst_object_unref(element);  // the last reference when it was a candidate that gave way
        settled = error_ != nullptr;
    }
    // A waiting frame wins over an error or an end, so a source that has ended after a single
    // frame still starts; next reports the rest once that frame is taken.
    if (!pending_) {
        const bool mayMend = mayMendWhenOpening(description_, error_);
        std::string text;
        if (error_ || ended_)
            text = failureText(true);
        else if (!started)
            text =
                description_.origin + ": GStreamer could not start '" + description_.name() + "'";
        else if (!settled)
            text = description_.origin + ": the source '" + description_.name() +
                   "' gave no frame within " + std::to_string(limit.count() / 1000) + " s";
        lock.unlock();
        failAndStop(text, mayMend);
    }
    Picture first;
    // Copied under the lock, since onSample could otherwise swap the sample out and free it. It
    // stays in the slot and can become frame 0.
    if (!copyFrame(pending_, first)) {
        lock.unlock();
        failAndStop(description_.origin + ": the source '" + description_.name() +
                        "' gave a frame that is not RGB video",
                    false);
    }
    width_ = first.width;
    height_ = first.height;
    const GstStructure* format = gst_caps_get_structure(gst_sample_get_caps(pending_), 0);
    int numerator = 0, denominator = 1;
    // 30000/1001 gives about 29.97, while 0/1, used for a variable rate, gives 0. Without the
    // field the rate keeps its initial 0.
    if (gst_structure_get_fraction(format, "framerate", &numerator, &denominator) &&
        denominator > 0)
        frameRate_ = static_cast<double>(numerator) / denominator;
}

void LiveCapture::beginGrabbing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    grabbing_ = true;
    ++session_;
    // A waiting frame counts as the first arrival and gets number 1 - 1 = 0. With an empty slot
    // the next frame raises the count to 1 and is numbered 0 too.
    arrivals_ = pending_ ? 1 : 0;
}

void LiveCapture::endGrabbing()
{
    {
        // The slot is not emptied, so a frame left here may open the next session.
        std::lock_guard<std::mutex> lock(mutex_);
        grabbing_ = false;
        ++session_;
    }
    changed_.notify_all();
}

void LiveCapture::seekToStart()
{
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The seek must run unlocked: a flushing seek waits for the streaming thread, which may
        // itself be waiting for mutex_ in onSample. The extra reference keeps the pipeline alive
        // if stop runs meanwhile.
        if (pipeline_)
            pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    }
    if (!pipeline)
        return;
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            0);
    gst_object_unref(pipeline);
}

LiveCapture::Fetch LiveCapture::next(std::chrono::milliseconds timeout, Picture& picture,
                                     std::uint64_t& number)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    // Remembered so that a retrieve that slept through endGrabbing and a new beginGrabbing still
    // returns Stopped, although grabbing_ is true again.
    const unsigned session = session_;
    for (;;) {
        if (!grabbing_ || session_ != session || !pipeline_)
            return Fetch::Stopped;
        if (pending_) {
            GstSample* sample = nullptr;
            std::swap(sample, pending_);
            // Replaced frames count too: if three arrive before the first retrieve, it gets number
            // 2, and the gap shows the loss.
            number = arrivals_ - 1;
            lock.unlock();
            const bool copied = copyFrame(sample, picture);
            unrefSample(sample);
            if (!copied)
                failAndStop("The camera '" + description_.name() +
                                "' was lost: it gave a frame that is not RGB video",
                            true);
            return Fetch::Frame;
        }
        // A looping source is replayed only if the round gave a frame; an empty one would
        // otherwise seek and end for ever.
        if (error_ || (ended_ && !(description_.loops && roundFrames_ > 0))) {
            const std::string text = failureText(false);
            lock.unlock();
            failAndStop(text, true);
        }
        if (ended_) {
            // Reset before the seek, as the new round's frames, or even its end, may arrive before
            // the lock is taken again.
            ended_ = false;
            roundFrames_ = 0;
            lock.unlock();
            seekToStart();
            lock.lock();
            continue;
        }
        // A frame, error or end that came right at the deadline is still handled by another pass.
        // With a timeout of zero a waiting frame is delivered and an empty slot gives TimedOut.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !pending_ &&
            !error_ && !ended_)
            return grabbing_ && session_ == session ? Fetch::TimedOut : Fetch::Stopped;
    }
}

void LiveCapture::stop()
{
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Of two simultaneous calls only one gets the pipeline; the other finds null and returns.
        // The state change below needs the lock free, because the threads it joins may be waiting
        // for it in a callback.
        std::swap(pipeline, pipeline_);
        grabbing_ = false;
        ++session_;
    }
    changed_.notify_all();
    if (!pipeline)
        return;
    // Joins the streaming threads; none of our callbacks runs after this.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    unwatchFilteredErrors(pipeline);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    std::lock_guard<std::mutex> lock(mutex_);
    // Released last, when no streaming thread is left to fill the slot again.
    unrefSample(pending_);
}

}  // namespace Sarn::detail
