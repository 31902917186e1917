#pragma once
// The grab result the camera hands out. It shares its pixels with the picture source (a still
// picture is never copied per frame) and stays valid after its camera is gone. A drawn picture
// (the test pattern) is drawn in the sensor's order only when its pixels are read.

#include "picture_source.h"

#include <sarn/sarn.h>

#include <mutex>

namespace Sarn {

class GrabResultData : public IGrabResult {
public:
    // A failed grab keeps the size of the frame it lost but no pixels.
    GrabResultData(bool succeeded, detail::Picture picture, std::uint64_t frameNumber);

    bool GrabSucceeded() const override;
    std::uint32_t GetWidth() const override;
    std::uint32_t GetHeight() const override;
    EPixelType pixelType() const override;
    const void* pixels() const override;
    std::size_t pixelBytes() const override;
    std::uint64_t frameNumber() const override;

    // The same, without an entry in the call log, for the SDK's own use.
    bool succeeded() const { return succeeded_; }
    const detail::Picture& picture() const { return picture_; }

private:
    // The sensor's bytes; null for a failed grab.
    const std::vector<unsigned char>* native() const;

    bool succeeded_;
    detail::Picture picture_;
    std::uint64_t frameNumber_;
    mutable std::once_flag drawOnce_;
    mutable std::shared_ptr<const std::vector<unsigned char>> drawn_;  // of a drawn picture
};

}  // namespace Sarn
