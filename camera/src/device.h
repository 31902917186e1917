#pragma once
// The device: what was fixed when the factory made it, an emulated picture source with its
// frame rate or the description of a live source.

#include "live_description.h"
#include "picture_source.h"

#include <sarn/sarn.h>

#include <memory>
#include <optional>

namespace Sarn::detail {

class Device : public ISarnDevice {
public:
    Device(std::shared_ptr<const PictureSource> source, double frameRate)
        : source_(std::move(source)), frameRate_(frameRate)
    {}
    explicit Device(LiveDescription live) : live_(std::move(live)) {}

    // Null for a live device.
    const std::shared_ptr<const PictureSource>& source() const { return source_; }
    double frameRate() const { return frameRate_; }
    // Nothing for an emulated device.
    const std::optional<LiveDescription>& live() const { return live_; }

private:
    std::shared_ptr<const PictureSource> source_;
    double frameRate_ = kDefaultFrameRate;  // frames per second, above 0
    std::optional<LiveDescription> live_;
};

// The factory's own device, or null for a pointer the factory did not make or has destroyed.
Device* liveDevice(ISarnDevice* device);
// Destroys a device the factory made and has not destroyed yet; ignores any other pointer.
void destroyLiveDevice(ISarnDevice* device);

}  // namespace Sarn::detail
