#pragma once
// The emulated sensor's picture sources. A source is chosen by a text (SARN_CAMERA or
// Emulator::setSource) when a device is created, and from then on gives frame n as a function
// of n alone. Pictures are in the emulated sensor's native format, BGR8, rows without gaps.

#include "picture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Sarn::detail {

class PictureSource {
public:
    virtual ~PictureSource() = default;
    // Frame n (0 is the first frame after grabbing starts).
    virtual Picture frame(std::uint64_t n) const = 0;
};

// The source a text names: "pattern", "pattern:WxH", a picture file or a folder of them.
// The text "none" and empty texts are the caller's business. Raises RuntimeException with a
// description that starts with `origin` (e.g. "SARN_CAMERA: ...") when the text is unusable.
std::shared_ptr<const PictureSource> makePictureSource(const std::string& text,
                                                       const std::string& origin);

// Whether a regular file is meant as a picture: a picture's name or signature (image_file.h).
// Other files are left to the live sources (video files).
bool isPictureFile(const std::string& path);

// The frame rate a text gives; raises RuntimeException (starting with `origin`) unless it is
// a positive number no larger than kMaxFrameRate.
double parseFrameRate(const std::string& text, const std::string& origin);
// Raises the same way for a value that is not a usable frame rate.
double checkFrameRate(double fps, const std::string& origin);

constexpr double kDefaultFrameRate = 30.0;
constexpr double kMaxFrameRate = 10000.0;
constexpr std::uint32_t kMaxPatternSide = 16384;

// A size "WxH" (a pattern's, or what a V4L2 camera is asked for): W and H decimal digits
// only, each from 1 to kMaxPatternSide; false for anything else.
bool parseSize(const std::string& text, std::uint32_t& width, std::uint32_t& height);

// The test pattern's pixels for frame n; `bgr` chooses the byte order of each pixel.
void fillPattern(unsigned char* out, std::uint32_t width, std::uint32_t height, std::uint64_t n,
                 bool bgr);

}  // namespace Sarn::detail
