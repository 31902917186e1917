#include "emulator_state.h"
#include "grab_result.h"

#include <cstdio>

namespace Sarn {
namespace {

// Pixel by pixel through pointers that cannot alias, which the compiler vectorises: about
// two and a half times as fast as the same loop through the vectors' indices.
void swapRedAndBlue(const unsigned char* __restrict in, unsigned char* __restrict out,
                    std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i) {
        out[3 * i] = in[3 * i + 2];
        out[3 * i + 1] = in[3 * i + 1];
        out[3 * i + 2] = in[3 * i];
    }
}

// Whether seen was taken from pixels itself (not merely from something at the same address).
bool sameOwner(const std::weak_ptr<const std::vector<unsigned char>>& seen,
               const std::shared_ptr<const std::vector<unsigned char>>& pixels)
{
    return !seen.expired() && !seen.owner_before(pixels) && !pixels.owner_before(seen);
}

}  // namespace

void* CSarnImage::GetBuffer()
{
    swappedFrom_.reset();  // the caller may write what it gets
    if (shared_) {
        data_.assign(shared_->begin(), shared_->end());
        replaced_ = std::move(shared_);
    }
    return data_.empty() ? nullptr : data_.data();
}

const void* CSarnImage::GetBuffer() const
{
    const std::vector<unsigned char>& pixels = shared_ ? *shared_ : data_;
    return pixels.empty() ? nullptr : pixels.data();
}

void CImageFormatConverter::Convert(CSarnImage& image, const CGrabResultPtr& result)
{
    detail::logCall("CImageFormatConverter::Convert");
    if (!result.result_)
        throw GenICam::LogicalErrorException("Cannot convert: the grab result is empty");
    const auto* grab = dynamic_cast<const GrabResultData*>(result.result_.get());
    if (!grab)
        throw GenICam::LogicalErrorException(
            "Cannot convert: the grab result was not made by this SDK");
    if (!grab->succeeded())
        throw GenICam::RuntimeException("Cannot convert: the grab did not succeed");
    if (output_ != PixelType_RGB8 && output_ != PixelType_BGR8) {
        char text[64];
        std::snprintf(text, sizeof text, "Cannot convert to pixel format 0x%08x",
                      static_cast<unsigned>(output_));
        throw GenICam::LogicalErrorException(text);
    }

    const detail::Picture& picture = grab->picture();
    const bool bgr = output_ == PixelType_BGR8;
    if (picture.draw) {
        // Drawn in the order asked for, into the image's own buffer (kept from the last
        // conversion when the size is the same).
        image.data_.resize(std::size_t(3) * picture.width * picture.height);
        picture.draw(image.data_.data(), bgr);
        image.shared_.reset();
        image.swappedFrom_.reset();
    } else if (picture.rgb != bgr) {
        image.shared_ = picture.pixels;
        std::vector<unsigned char>().swap(image.data_);
        image.swappedFrom_.reset();
    } else if (!sameOwner(image.swappedFrom_, picture.pixels) || image.type_ != output_) {
        const std::vector<unsigned char>& pixels = *picture.pixels;
        image.data_.resize(pixels.size());
        swapRedAndBlue(pixels.data(), image.data_.data(), pixels.size() / 3);
        image.shared_.reset();
        image.swappedFrom_ = picture.pixels;
    }
    image.replaced_.reset();
    image.width_ = picture.width;
    image.height_ = picture.height;
    image.type_ = output_;
}

}  // namespace Sarn
