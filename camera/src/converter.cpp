#include "emulator_state.h"
#include "grab_result.h"

#include <cstdio>

namespace Sarn {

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
    const std::vector<unsigned char>& pixels = *picture.pixels;
    const bool swap = picture.rgb != (output_ == PixelType_RGB8);
    if (!swap) {
        image.data_.assign(pixels.begin(), pixels.end());
    } else {
        image.data_.resize(pixels.size());
        for (std::size_t i = 0; i < pixels.size(); i += 3) {
            image.data_[i] = pixels[i + 2];
            image.data_[i + 1] = pixels[i + 1];
            image.data_[i + 2] = pixels[i];
        }
    }
    image.width_ = picture.width;
    image.height_ = picture.height;
    image.type_ = output_;
}

}  // namespace Sarn
