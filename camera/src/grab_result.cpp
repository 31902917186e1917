#include "grab_result.h"

#include "emulator_state.h"

namespace Sarn {

using detail::logCall;

GrabResultData::GrabResultData(bool succeeded, detail::Picture picture, std::uint64_t frameNumber)
    : succeeded_(succeeded), picture_(std::move(picture)), frameNumber_(frameNumber)
{
    if (!succeeded_)
        picture_.pixels.reset();
}

bool GrabResultData::GrabSucceeded() const
{
    logCall("IGrabResult::GrabSucceeded");
    return succeeded_;
}

std::uint32_t GrabResultData::GetWidth() const
{
    logCall("IGrabResult::GetWidth");
    return picture_.width;
}

std::uint32_t GrabResultData::GetHeight() const
{
    logCall("IGrabResult::GetHeight");
    return picture_.height;
}

EPixelType GrabResultData::pixelType() const
{
    logCall("IGrabResult::pixelType");
    return picture_.rgb ? PixelType_RGB8 : PixelType_BGR8;
}

const void* GrabResultData::pixels() const
{
    logCall("IGrabResult::pixels");
    return picture_.pixels ? picture_.pixels->data() : nullptr;
}

std::size_t GrabResultData::pixelBytes() const
{
    logCall("IGrabResult::pixelBytes");
    return picture_.pixels ? picture_.pixels->size() : 0;
}

std::uint64_t GrabResultData::frameNumber() const
{
    logCall("IGrabResult::frameNumber");
    return frameNumber_;
}

}  // namespace Sarn
