// Fuzz target: what `oculet-frame info` and `decode` do with a file's bytes: the frame checks,
// the block counts, the sizes offered, the report, and the reconstruction at a size.
//
// Input: two bytes that choose the size given to decode, then the frame file's content. The
// size is the fitting size at index byte0 of the offered list when byte1 is even, otherwise
// the even size (8 + 2 * (byte0 % 64)) x (8 + 2 * (byte1 % 64)) as a user may type it.
//
// Checks: a frame that passes holds streams within its container; every size offered fits;
// describe_frame reports a misfit exactly when size_misfit_reason gives one; a reconstruction
// is width x height x 3 bytes.
#include "fuzz/fuzz_support.h"

#include "tools/oculet_frame/frame_inspect.h"

#include "codec/container.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Reconstructions are the frame's own size; beyond this, time goes into the same tile decoding.
constexpr long long kMostPixels = 512 * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FrameInspection frame;
    std::string error;
    if (!inspect_frame(data + 2, size - 2, &frame, &error)) {
        FUZZ_REQUIRE(!error.empty() && error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_REQUIRE(frame.frameLength == size - 2);
    FUZZ_REQUIRE(frame.container.size() >= CONTAINER_HEADER_BYTES + frame.streamLength[0] +
                                               frame.streamLength[1] + frame.streamLength[2]);

    const std::string report = describe_frame(frame);
    const std::string misfit = size_misfit_reason(frame);
    FUZZ_REQUIRE(!report.empty() && report.back() == '\n');
    FUZZ_REQUIRE((report.find("sizes that fit: none (" + misfit + ")") != std::string::npos) ==
                 !misfit.empty());

    const std::vector<PictureSize> sizes = likely_sizes(frame, 12);
    FUZZ_REQUIRE(sizes.size() <= 12);
    FUZZ_REQUIRE(sizes.empty() == !misfit.empty());
    for (PictureSize s : sizes)
        FUZZ_REQUIRE(frame_fits_size(frame, s.width, s.height));
    for (PictureSize g : fitting_block_grids(frame))
        FUZZ_REQUIRE(frame_fits_size(frame, 8 * g.width + 6, 8 * g.height + 6));

    PictureSize chosen{8 + 2 * (data[0] % 64), 8 + 2 * (data[1] % 64)};
    if (data[1] % 2 == 0 && !sizes.empty())
        chosen = sizes[data[0] % sizes.size()];
    if (!frame_fits_size(frame, chosen.width, chosen.height) ||
        static_cast<long long>(chosen.width) * chosen.height > kMostPixels)
        return 0;
    std::vector<unsigned char> rgb;
    reconstruct_frame(frame, chosen.width, chosen.height, nullptr, &rgb);
    FUZZ_REQUIRE(rgb.size() == static_cast<size_t>(chosen.width) * chosen.height * 3);
    return 0;
}
