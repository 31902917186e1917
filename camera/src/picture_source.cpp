/*
 * Makes the emulated sensor's pictures, either drawn from a formula or read from image files, and
 * checks the sizes and frame rates given as text. makePictureSource tries the pattern forms first,
 * then a folder, then a single file, and returns an object whose frame method depends on the frame
 * number alone. Image files are read completely while the source is being made, so a bad file is
 * reported then and not during grabbing. Pattern pictures carry a drawing function that ends in
 * fillPattern, which patternImage calls directly.
 */
#include "picture_source.h"

#include "image_file.h"

#include <sarn/emulator_control.h>
#include <sarn/sarn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace Sarn::detail {
namespace {

[[noreturn]] void fail(const std::string& origin, const std::string& what)
{
    throw GenICam::RuntimeException((origin + ": " + what).c_str());
}

// The moving test pattern; the formula is given with Emulator::patternImage.
class PatternSource : public PictureSource {
public:
    PatternSource(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

    Picture frame(std::uint64_t n) const override
    {
        Picture picture;
        picture.width = width_;
        picture.height = height_;
        // The size and frame number are captured by value, so the picture can still be drawn after
        // its source is gone. The pixels pointer stays null, which marks the picture as drawn.
        picture.draw = [width = width_, height = height_, n](unsigned char* out, bool bgr) {
            fillPattern(out, width, height, n, bgr);
        };
        return picture;
    }

private:
    std::uint32_t width_;
    std::uint32_t height_;
};

// A file source is a loop of one picture; a folder source a loop of its files in name order.
class StillsSource : public PictureSource {
public:
    // The list must not be empty, because frame takes a remainder by its size. makeFolder refuses
    // an empty folder and makePictureSource passes exactly one picture.
    explicit StillsSource(std::vector<Picture> pictures) : pictures_(std::move(pictures)) {}

    // With three pictures, frame 7 is the picture at index 1. The returned copy shares the pixel
    // buffer instead of duplicating it.
    Picture frame(std::uint64_t n) const override { return pictures_[n % pictures_.size()]; }

private:
    std::vector<Picture> pictures_;
};

std::shared_ptr<const PictureSource> makePattern(const std::string& text, const std::string& origin)
{
    if (text == "pattern")
        return std::make_shared<PatternSource>(640, 480);
    std::uint32_t width = 0, height = 0;
    // The caller has already checked for the "pattern:" prefix, so "pattern:320x240" leaves
    // "320x240" here.
    if (!parseSize(text.substr(std::string("pattern:").size()), width, height))
        fail(origin, "'" + text + "' is not a pattern size (pattern:WxH with W and H from 1 to " +
                         std::to_string(kMaxPatternSide) + ")");
    return std::make_shared<PatternSource>(width, height);
}

Picture readPicture(const std::string& path, const std::string& origin)
{
    Picture picture;
    std::string error;
    if (!readImageFile(path, picture, error))
        fail(origin, "cannot read image file '" + path + "': " + error);
    return picture;
}

std::shared_ptr<const PictureSource> makeFolder(const std::string& folder,
                                                const std::string& origin)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // Errors from opening or advancing the iterator land in the error code and stop the loop; they
    // are reported after it, so a partial listing is never used.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (isPictureName(it->path().string()) && it->is_regular_file())
            files.push_back(it->path());
    }
    if (error)
        fail(origin, "cannot list folder '" + folder + "': " + error.message());
    if (files.empty())
        fail(origin, "folder '" + folder + "' holds no picture file (" + pictureNames() + ")");
    // Directory order is unspecified, so sorting is what makes the frame sequence repeatable.
    // Names compare as text, which puts "10.png" before "2.png".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<Picture> pictures;
    for (const std::filesystem::path& file : files)
        pictures.push_back(readPicture(file.string(), origin));
    return std::make_shared<StillsSource>(std::move(pictures));
}

// One side of "WxH": decimal digits only, 1 to kMaxPatternSide.
bool parseSide(const std::string& text, std::uint32_t& side)
{
    // Five digits are enough for the limit of 16384, and the length check keeps stoul from
    // overflowing. Leading zeros pass within that length, so "00640" is 640.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const unsigned long value = std::stoul(text);
    if (value < 1 || value > kMaxPatternSide)
        return false;
    side = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

bool parseSize(const std::string& text, std::uint32_t& width, std::uint32_t& height)
{
    const std::size_t x = text.find('x');
    // The text is split at the first 'x', so "640x480x2" fails on "480x2". A bad height can leave
    // the width already written, so callers must ignore both values on false.
    return x != std::string::npos && parseSide(text.substr(0, x), width) &&
           parseSide(text.substr(x + 1), height);
}

bool isPictureFile(const std::string& path)
{
    return isPictureName(path) || startsLikePicture(path);
}

std::shared_ptr<const PictureSource> makePictureSource(const std::string& text,
                                                       const std::string& origin)
{
    // Pattern texts are recognised before the file system is consulted, so a file named "pattern"
    // has to be given as "./pattern".
    if (text == "pattern" || text.rfind("pattern:", 0) == 0)
        return makePattern(text, origin);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(text, error);
    if (std::filesystem::is_directory(status))
        return makeFolder(text, origin);
    // A file or folder that is not there yet (a mount, a feed still being written) may come.
    if (!std::filesystem::exists(status))
        throw GenICam::UnavailableException(
            (origin + ": '" + text + "' is neither a pattern nor an existing file or folder")
                .c_str());
    std::vector<Picture> one{readPicture(text, origin)};
    return std::make_shared<StillsSource>(std::move(one));
}

double checkFrameRate(double fps, const std::string& origin)
{
    if (!(fps > 0.0 && fps <= kMaxFrameRate))  // also refuses NaN
        fail(origin, "frame rate " + std::to_string(fps) + " is out of range (above 0, at most " +
                         std::to_string(static_cast<int>(kMaxFrameRate)) + ")");
    return fps;
}

double parseFrameRate(const std::string& text, const std::string& origin)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // otherwise refuse a good number.
    errno = 0;
    const double fps = std::strtod(begin, &end);
    // strtod skips leading space and stops at the first character it cannot use, so " 30" and
    // "30fps" are caught here, as is an empty text. It also accepts "inf" and "nan", which the
    // next test refuses.
    const bool whole =
        end != begin && *end == '\0' && !std::isspace(static_cast<unsigned char>(*begin));
    if (!whole || errno == ERANGE || !std::isfinite(fps) || fps <= 0.0)
        fail(origin, "'" + text + "' is not a positive number");
    if (fps > kMaxFrameRate)
        fail(origin, "'" + text + "' is above the highest rate, " +
                         std::to_string(static_cast<int>(kMaxFrameRate)));
    return fps;
}

void fillPattern(unsigned char* out, std::uint32_t width, std::uint32_t height, std::uint64_t n,
                 bool bgr)
{
    const std::uint64_t w = width, h = height;
    const unsigned kBar = 191;  // 75 % colour bars
    const std::uint64_t boxWidth = std::max<std::uint64_t>(1, w / 16);
    const std::uint64_t step = std::max<std::uint64_t>(1, w / 64);
    // The width must not be zero. At width 640 the box is 40 wide and moves 10 per frame, so frame
    // 63 starts at 630 and frame 64 is back at 0. Reducing n first keeps the product small without
    // changing the result.
    const std::uint64_t boxLeft = (n % w) * step % w;
    const int red = bgr ? 2 : 0, blue = bgr ? 0 : 2;
    // Each band's pixels depend on the column alone: its row is made once and copied.
    std::vector<unsigned char> bands(3 * 3 * std::size_t(w));
    unsigned char* const bars = bands.data();
    unsigned char* const ramp = bars + 3 * w;
    unsigned char* const box = ramp + 3 * w;
    for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint64_t bar =
            8 * x / w;  // white, yellow, cyan, green, magenta, red, blue, black
        bars[3 * x + red] = (bar == 0 || bar == 1 || bar == 4 || bar == 5) ? kBar : 0;
        bars[3 * x + 1] = bar < 4 ? kBar : 0;
        bars[3 * x + blue] = bar % 2 == 0 ? kBar : 0;
        const unsigned char level = w > 1 ? static_cast<unsigned char>(255 * x / (w - 1)) : 0;
        // This is the distance rightwards from the box's left edge, wrapped at the border; adding
        // w keeps the unsigned subtraction from going below zero. At width 640 with the box at
        // 630, column 5 gives 15 and is lit.
        const unsigned char lit = (x + w - boxLeft) % w < boxWidth ? 255 : 32;
        for (int c = 0; c < 3; ++c) {
            ramp[3 * x + c] = level;
            box[3 * x + c] = lit;
        }
    }
    for (std::uint64_t y = 0; y < h; ++y, out += 3 * w) {
        // Bars fill the top two thirds, and the ramp and box share the rest equally. At height 480
        // the ramp starts at row 320 and the box at row 400.
        const unsigned char* row = 3 * y < 2 * h ? bars : (6 * y < 5 * h ? ramp : box);
        std::memcpy(out, row, 3 * w);
    }
}

}  // namespace Sarn::detail

std::vector<unsigned char> Sarn::Emulator::patternImage(std::uint32_t width, std::uint32_t height,
                                                        std::uint64_t frame)
{
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    // A zero width or height gives an empty image, and skipping the drawing avoids a division by
    // zero.
    if (!rgb.empty())
        detail::fillPattern(rgb.data(), width, height, frame, false);
    return rgb;
}
