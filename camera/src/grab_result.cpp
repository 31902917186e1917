/*
 * Serves one grabbed frame through logged accessors over a picture whose pixels either exist
 * already or come from a draw function. native() is the single path to the bytes: it returns
 * stored pixels directly, and otherwise draws on the first read and keeps the outcome. Size, pixel
 * type and byte count are answered without drawing.
 */
#include "grab_result.h"

#include "emulator_state.h"

namespace Sarn {

using detail::logCall;

GrabResultData::GrabResultData(bool succeeded, detail::Picture picture, std::uint64_t frameNumber)
    : succeeded_(succeeded), picture_(std::move(picture)), frameNumber_(frameNumber)
{
    // With both cleared, native() returns null and pixelBytes() returns 0.
    if (!succeeded_) {
        picture_.pixels.reset();
        picture_.draw = nullptr;
    }
}

const std::vector<unsigned char>* GrabResultData::native() const
{
    if (picture_.pixels)
        return picture_.pixels.get();
    if (!picture_.draw)
        return nullptr;
    // Concurrent first readers wait here for one drawing; the pointer handed out stays valid as
    // long as this result.
    std::call_once(drawOnce_, [this] {
        auto bytes = std::make_shared<std::vector<unsigned char>>(std::size_t(3) * picture_.width *
                                                                  picture_.height);
        picture_.draw(bytes->data(), !picture_.rgb);
        drawn_ = std::move(bytes);
    });
    return drawn_.get();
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
    const std::vector<unsigned char>* bytes = native();
    return bytes ? bytes->data() : nullptr;
}

std::size_t GrabResultData::pixelBytes() const
{
    logCall("IGrabResult::pixelBytes");
    // Computed from the size, so asking does not trigger drawing: 640 x 480 gives 921600.
    if (picture_.draw)
        return std::size_t(3) * picture_.width * picture_.height;
    return picture_.pixels ? picture_.pixels->size() : 0;
}

std::uint64_t GrabResultData::frameNumber() const
{
    logCall("IGrabResult::frameNumber");
    return frameNumber_;
}

}  // namespace Sarn
