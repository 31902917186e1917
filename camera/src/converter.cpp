#include "emulator_state.h"
#include "grab_result.h"

#include <cstdio>
#include <cstring>

namespace Sarn {
namespace {

// Three-byte pixels with their first and third bytes exchanged, four pixels at a time where
// sixteen bytes can be read.
void swapRedAndBlue(const unsigned char* in, std::size_t size, unsigned char* out)
{
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 16 <= size; i += 12) {
        Bytes16 four;
        std::memcpy(&four, in + i, sizeof four);
        const Bytes16 swapped =
            __builtin_shufflevector(four, four, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
        std::memcpy(out + i, &swapped, 12);
    }
    for (; i + 3 <= size; i += 3) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
    }
}

} // namespace

void CImageFormatConverter::Convert(CSarnImage& image, const CGrabResultPtr& result)
{
    detail::logCall("CImageFormatConverter::Convert");
    if (!result.result_)
        throw GenICam::LogicalErrorException("Cannot convert: the grab result is empty");
    const auto* grab = dynamic_cast<const GrabResultData*>(result.result_.get());
    if (!grab)
        throw GenICam::LogicalErrorException("Cannot convert: the grab result was not made by this SDK");
    if (!grab->succeeded())
        throw GenICam::RuntimeException("Cannot convert: the grab did not succeed");
    if (output_ != PixelType_RGB8 && output_ != PixelType_BGR8) {
        char text[64];
        std::snprintf(text, sizeof text, "Cannot convert to pixel format 0x%08x",
                      static_cast<unsigned>(output_));
        throw GenICam::LogicalErrorException(text);
    }

    const detail::Picture& picture = grab->picture();
    const std::vector<unsigned char>& pixels = *picture.pixels;
    const bool swap = picture.rgb != (output_ == PixelType_RGB8);
    if (!swap) {
        image.data_.assign(pixels.begin(), pixels.end());
    } else {
        image.data_.resize(pixels.size());
        swapRedAndBlue(pixels.data(), pixels.size(), image.data_.data());
    }
    image.width_ = picture.width;
    image.height_ = picture.height;
    image.type_ = output_;
}

} // namespace Sarn
