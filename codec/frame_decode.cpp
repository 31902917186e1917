#include "codec/frame_decode.h"

#include "codec/block_codec.h"
#include "codec/container.h"

#include <climits>
#include <cstring>

bool read_container_streams(const unsigned char* container, unsigned long length,
                            unsigned long* yLength, unsigned long* cbLength,
                            unsigned long* crLength)
{
    if (length < 12)
        return false;
    read_container_header(container, yLength, cbLength, crLength);
    // Each length is below 2^32, so the sum cannot wrap.
    return 12 + *yLength + *cbLength + *crLength <= length && *yLength <= INT_MAX &&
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
