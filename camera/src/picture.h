#pragma once
// One picture of the emulated sensor, as its sources give it and its grab results hold it.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Sarn::detail {

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // width * height * 3 bytes, never changed once made (grab results and converted images
    // share them); null for a picture that is drawn.
    std::shared_ptr<const std::vector<unsigned char>> pixels;
    bool rgb = false;  // byte order of each pixel: BGR (the emulated sensor) or RGB (live sources)
    // A picture that is drawn rather than held (the test pattern) draws itself into width *
    // height * 3 bytes in either byte order: a conversion draws it straight into the caller's
    // image, in the order asked for, and the sensor's own bytes are drawn only if someone
    // reads them. Empty for a held picture.
    std::function<void(unsigned char* out, bool bgr)> draw;
};

}  // namespace Sarn::detail
