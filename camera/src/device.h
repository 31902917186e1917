#pragma once
// The emulated device: what was fixed when the factory made it.

#include "picture_source.h"

#include <sarn/sarn.h>

#include <memory>

namespace Sarn::detail {

class EmulatedDevice : public ISarnDevice {
public:
    EmulatedDevice(std::shared_ptr<const PictureSource> source, double frameRate)
        : source_(std::move(source)), frameRate_(frameRate) {}

    const std::shared_ptr<const PictureSource>& source() const { return source_; }
    double frameRate() const { return frameRate_; }

private:
    std::shared_ptr<const PictureSource> source_;
    double frameRate_; // frames per second, above 0
};

// The factory's own device, or null for a pointer the factory did not make or has destroyed.
EmulatedDevice* liveDevice(ISarnDevice* device);
// Destroys a device the factory made and has not destroyed yet; ignores any other pointer.
void destroyLiveDevice(ISarnDevice* device);

} // namespace Sarn::detail
