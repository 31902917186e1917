#include "codec/frame_decode.h"

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/tables.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

bool read_container_streams(const unsigned char* container, unsigned long length,
                            unsigned long* yLength, unsigned long* cbLength,
                            unsigned long* crLength)
{
    if (length < 12)
        return false;
    read_container_header(container, yLength, cbLength, crLength);
    // Each length is below 2^32, so the sum cannot wrap in 64 bits (long may have 32).
    return 12 + uint64_t{*yLength} + *cbLength + *crLength <= length && *yLength <= INT_MAX &&
           *cbLength <= INT_MAX && *crLength <= INT_MAX;
}

void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width,
                             int height, int* quant, unsigned char* y, unsigned char* cb,
                             unsigned char* cr, FirstTileDecoding* first_tiles)
{
    const size_t lumaBytes = size_t(width) * size_t(height);
    std::memset(y, 0, lumaBytes);
    std::memset(cb, 128, lumaBytes / 4);
    std::memset(cr, 128, lumaBytes / 4);

    // The decoder takes a mutable stream pointer but only reads through it.
    signed char* streams = reinterpret_cast<signed char*>(const_cast<unsigned char*>(container)) + 12;
    inv_dct_full_image(width, height, y, streams, static_cast<int>(yLength), quant,
                       first_tiles ? &first_tiles[0] : nullptr);
    inv_dct_full_image(width / 2, height / 2, cb, streams + yLength, static_cast<int>(cbLength),
                       quant, first_tiles ? &first_tiles[1] : nullptr);
    inv_dct_full_image(width / 2, height / 2, cr, streams + yLength + cbLength,
                       static_cast<int>(crLength), quant, first_tiles ? &first_tiles[2] : nullptr);
}

int decode_frame_rgb(const unsigned char* frame, unsigned long length, int width, int height,
                     unsigned char* rgb)
{
    if (width < 8 || height < 8 || width % 2 != 0 || height % 2 != 0 ||
        3LL * width * height > INT_MAX)
        return FRAME_BAD_SIZE;

    using Buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;
    unsigned long decodedLength = 0;
    const Buffer decoded(huffman_decompress(frame, length, &decodedLength), &std::free);
    if (!decoded)
        return FRAME_NOT_DECOMPRESSED;
    unsigned long yLength = 0, cbLength = 0, crLength = 0;
    if (!read_container_streams(decoded.get(), decodedLength, &yLength, &cbLength, &crLength))
        return FRAME_CONTAINER_SHORT;

    const size_t luma = size_t(width) * size_t(height);
    const Buffer planes(static_cast<unsigned char*>(std::malloc(luma + luma / 2)), &std::free);
    if (!planes)
        return FRAME_NO_MEMORY;
    unsigned char* const y = planes.get();
    unsigned char* const cb = y + luma;
    unsigned char* const cr = cb + luma / 4;
    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);
    decode_container_planes(decoded.get(), yLength, cbLength, crLength, width, height, quant, y,
                            cb, cr);
    ycbcr_to_rgb(y, cb, cr, width, height, rgb);
    return FRAME_DECODED;
}
