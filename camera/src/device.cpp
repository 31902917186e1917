/*
 * Turns the current settings into a device and keeps track of which devices still exist. Creation
 * takes the source text from the test override or the environment, tries it as a live source first
 * and otherwise as emulated pictures, then enters the new device in a shared registry. Lookup and
 * destruction go through that registry, so a pointer it does not hold is turned away without being
 * dereferenced.
 */
#include "device.h"

#include "emulator_state.h"
#include "live_capture.h"

#include <sarn/credentials.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

namespace Sarn {
namespace detail {
namespace {

const char* const kDeviceClass = "TavrinZeda";

// Devices made and not yet destroyed, so that a device destroyed twice (through its camera
// and through the factory) is deleted once.
struct Registry {
    std::mutex mutex;
    std::set<ISarnDevice*> devices;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

[[noreturn]] void noCamera(const std::string& why)
{
    throw GenICam::RuntimeException(
        ("No camera of device class '" + std::string(kDeviceClass) + "' present: " + why).c_str());
}

struct SourceText {
    std::string text;
    std::string origin;
};

// An override wins even when it is empty: it then means "pattern", and SARN_CAMERA is not
// consulted. The origin travels with the text so that an error can name the setting.
SourceText sourceText(const DeviceSettings& settings)
{
    std::string text;
    std::string origin;
    if (settings.source) {
        text = *settings.source;
        origin = "Emulator::setSource";
    } else {
        const char* value = std::getenv("SARN_CAMERA");
        text = value ? value : "";
        origin = "SARN_CAMERA";
    }
    if (text.empty())
        text = "pattern";
    if (text == "none")
        noCamera(origin + " is 'none'");
    return {text, origin};
}

// The override comes first, then the variable, then the default; a variable set to an empty string
// counts as unset.
double chooseFrameRate(const DeviceSettings& settings)
{
    if (settings.frameRate)
        return checkFrameRate(*settings.frameRate, "Emulator::setFrameRate");
    const char* value = std::getenv("SARN_CAMERA_FPS");
    if (!value || !*value)
        return kDefaultFrameRate;
    return parseFrameRate(value, "SARN_CAMERA_FPS");
}

}  // namespace

Device* liveDevice(ISarnDevice* device)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The cast holds because createDevice alone fills the registry, and only with Device objects.
    return r.devices.count(device) ? static_cast<Device*>(device) : nullptr;
}

void destroyLiveDevice(ISarnDevice* device)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The erase decides who deletes: of two calls with the same pointer, the second finds
        // nothing and returns. The delete itself runs after the lock is released.
        if (r.devices.erase(device) == 0)
            return;
    }
    delete device;
}

}  // namespace detail

CDeviceInfo& CDeviceInfo::SetDeviceClass(const String_t& deviceClass)
{
    detail::logCall("CDeviceInfo::SetDeviceClass");
    deviceClass_ = deviceClass;
    return *this;
}

CTlFactory& CTlFactory::GetInstance()
{
    detail::logCall("CTlFactory::GetInstance");
    static CTlFactory instance;
    return instance;
}

ISarnDevice* CTlFactory::createDevice(const CDeviceInfo& info)
{
    detail::logCall("CTlFactory::createDevice");
    if (detail::currentInitialiseDepth() == 0)
        throw GenICam::RuntimeException("The SDK is not initialised: call SarnInitialize first");
    if (info.deviceClass() != detail::kDeviceClass)
        throw GenICam::RuntimeException(
            ("No device of class '" + std::string(info.deviceClass().c_str()) +
             "' found; the only device class is '" + detail::kDeviceClass + "'")
                .c_str());
    // One copy taken under the state's lock, so a control changed meanwhile cannot mix old and new
    // settings in this device.
    const detail::DeviceSettings settings = detail::deviceSettings();
    if (settings.failCreation)
        detail::noCamera("device creation failed");
    const detail::SourceText source = detail::sourceText(settings);
    std::unique_ptr<detail::Device> device;
    if (std::optional<detail::LiveDescription> live =
            detail::parseLiveDescription(source.text, source.origin)) {
        if (live->kind == detail::LiveKind::V4l2 && settings.v4l2StandIn)
            detail::standInForV4l2(*live, *settings.v4l2StandIn);
        detail::checkLiveSource(*live);
        const char* fps = std::getenv("SARN_CAMERA_FPS");
        if (fps && *fps)
            std::cerr << "oculet: SARN_CAMERA_FPS is ignored: the live source '"
                      << hideCredentials(live->name()) << "' runs at its own rate" << std::endl;
        device = std::make_unique<detail::Device>(std::move(*live));
    } else {
        std::shared_ptr<const detail::PictureSource> pictures =
            detail::makePictureSource(source.text, source.origin);
        // Read for emulated pictures only; a live source merely warns about the variable and never
        // parses it.
        const double frameRate = detail::chooseFrameRate(settings);
        device = std::make_unique<detail::Device>(std::move(pictures), frameRate);
    }
    detail::Registry& r = detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The unique_ptr still owns the device here, so it is freed if the insertion throws; ownership
    // is given up only once the registry holds it.
    r.devices.insert(device.get());
    return device.release();
}

void CTlFactory::destroyDevice(ISarnDevice* device)
{
    detail::logCall("CTlFactory::destroyDevice");
    detail::destroyLiveDevice(device);
}

}  // namespace Sarn
