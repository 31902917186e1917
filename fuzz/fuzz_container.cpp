// Fuzz target: frame containers and coefficient streams straight from the input, skipping
// the Huffman stage, so the search works on the block decoder itself.
//
// Input: a width byte, a height byte, then the container bytes.
// - As the program decodes it: the frame is even_size_from(byte0) x even_size_from(byte1);
//   read_container_streams must refuse every header whose streams do not lie in the bytes,
//   and decode_container_planes runs on every container it accepts.
// - As a bare plane: the same bytes after the container's header are one coefficient stream,
//   decoded by inv_dct_full_image into a plane of (byte0 % 131) x (byte1 % 131) samples (odd
//   sizes and sizes below one tile too), with the stream length taken from the header's first
//   four bytes as a signed 32-bit number: negative, zero, cut inside a block or longer than the
//   data (clamped to the data, since the caller promises that many bytes).
// Every stream sits in a buffer of exactly its length, so a read past it is caught.
#include "fuzz/fuzz_support.h"

#include "codec/block_codec.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/tables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned char kSentinel = 0xA7;

struct Quant {
    int table[64];
    Quant() { std::copy(luminance_quant_table, luminance_quant_table + 64, table); }
    bool intact() const { return std::equal(table, table + 64, luminance_quant_table); }
};

// A copy of length bytes in an allocation of exactly that size (one byte for none, which the
// decoder must not read either).
std::unique_ptr<signed char[]> exact_copy(const uint8_t* bytes, std::size_t length)
{
    std::unique_ptr<signed char[]> copy(new signed char[length ? length : 1]);
    if (length)
        std::memcpy(copy.get(), bytes, length);
    return copy;
}

// The program's way: checked header, then the three planes.
void decode_as_frame(const uint8_t* container, std::size_t count, int width, int height)
{
    unsigned long y = 0, cb = 0, cr = 0;
    if (!read_container_streams(container, count, &y, &cb, &cr)) {
        if (count >= CONTAINER_HEADER_BYTES) {
            unsigned long hy, hcb, hcr;
            read_container_header(container, &hy, &hcb, &hcr);
            FUZZ_REQUIRE(CONTAINER_HEADER_BYTES + hy + hcb + hcr > count || hy > INT32_MAX ||
                         hcb > INT32_MAX || hcr > INT32_MAX);
        }
        return;
    }
    FUZZ_REQUIRE(CONTAINER_HEADER_BYTES + y + cb + cr <= count);

    // The streams exactly as long as the header says, nothing after them.
    const std::size_t used = CONTAINER_HEADER_BYTES + y + cb + cr;
    std::unique_ptr<signed char[]> exact = exact_copy(container, used);
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    std::vector<unsigned char> planeY(luma), planeCb(luma / 4), planeCr(luma / 4);
    Quant quant;
    decode_container_planes(reinterpret_cast<const unsigned char*>(exact.get()), y, cb, cr, width,
                            height, quant.table, planeY.data(), planeCb.data(), planeCr.data());
    FUZZ_REQUIRE(quant.intact());

    // Samples outside whole tiles come out black and uncoloured.
    const int lumaColumns = width / 8 * 8, lumaRows = height / 8 * 8;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            if (r >= lumaRows || c >= lumaColumns)
                FUZZ_REQUIRE(planeY[static_cast<std::size_t>(r) * width + c] == 0);
    const int cw = width / 2, ch = height / 2;
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c)
            if (r >= ch / 8 * 8 || c >= cw / 8 * 8) {
                FUZZ_REQUIRE(planeCb[static_cast<std::size_t>(r) * cw + c] == 128);
                FUZZ_REQUIRE(planeCr[static_cast<std::size_t>(r) * cw + c] == 128);
            }
}

// One stream of a hostile length into a plane of any size.
void decode_as_plane(const uint8_t* stream, std::size_t available, int32_t announced, int width,
                     int height)
{
    const int32_t length = announced > 0 && static_cast<std::size_t>(announced) > available
                               ? static_cast<int32_t>(available)
                               : announced;
    std::unique_ptr<signed char[]> exact = exact_copy(stream, length > 0 ? std::size_t(length) : 0);
    std::vector<unsigned char> plane(static_cast<std::size_t>(width) * height, kSentinel);
    Quant quant;
    inv_dct_full_image(width, height, plane.data(), exact.get(), length, quant.table);
    FUZZ_REQUIRE(quant.intact());

    // Samples outside whole tiles are left as they were; so is every tile when nothing is read.
    const int tileColumns = width / 8 * 8, tileRows = height / 8 * 8;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            if (length <= 0 || r >= tileRows || c >= tileColumns)
                FUZZ_REQUIRE(plane[static_cast<std::size_t>(r) * width + c] == kSentinel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t* container = data + 2;
    const std::size_t count = size - 2;
    decode_as_frame(container, count, even_size_from(data[0]), even_size_from(data[1]));

    if (count >= 4) {
        const int32_t announced =
            static_cast<int32_t>((uint32_t(container[0]) << 24) | (uint32_t(container[1]) << 16) |
                                 (uint32_t(container[2]) << 8) | uint32_t(container[3]));
        const std::size_t skip = std::min<std::size_t>(CONTAINER_HEADER_BYTES, count);
        decode_as_plane(container + skip, count - skip, announced, data[0] % 131, data[1] % 131);
    }
    return 0;
}
