#pragma once
// The block encoder's byte rules (block_codec.h), shared by its plain kernels (block_codec.cpp)
// and its wide ones (block_codec_wide.cpp), written once for a float and for vectors of any
// width.
//
// They have internal linkage: the wide kernels' source is built for AVX-512, and its copies must
// never be the ones the rest of the codec links to.

#include "codec/block_columns.h"
#include "codec/tables.h"

#include <climits>
#include <cstring>

namespace {

// Float to int, truncating toward zero; out-of-range values saturate and NaN gives 0, so that
// a table with a zero divisor cannot make the conversion undefined.
inline int truncate_to_int(float value)
{
    if (value >= 2147483648.0f)
        return INT_MAX;
    if (value > -2147483904.0f)  // the float just below -2^31 is -2^31 - 256
        return static_cast<int>(value);
    return value != value ? 0 : INT_MIN;
}

// The AC byte of each lane's quantised value q: clamped to -127..127 (NaN to 0), truncated,
// the end byte written as the largest AC byte below it. Integers is the vector of ints of
// Floats' width.
template <typename Integers, typename Floats>
inline Integers ac_bytes(const Floats& q)
{
    const Floats zero = {};
    Floats v = q >= 127.0f ? zero + 127.0f : q;
    v = v <= -127.0f ? zero - 127.0f : v;
    v = v == v ? v : zero;
    const Integers b = __builtin_convertvector(v, Integers);
    const Integers none = {};
    return b == STOP_BYTE ? none + LARGEST_AC_BELOW_STOP : b;
}

// Appends the blocks of tiles 0 .. count - 1 from their quantised DC values, their AC bytes in
// zig-zag order (position k of tile t at tile_bytes[t][k]) and their last positions. A block is
// its DC byte, AC positions 1 .. last - 1 and the end byte: all 63 AC bytes are copied at once
// and the end byte written over the first one past the block, all within the 64 bytes the tile
// may take. Chained: the blocks go to outs[0] one after the other, from lengths[0] on;
// otherwise block t to outs[t] from lengths[t] on. The lengths grow by what is appended.
inline void append_blocks(const float* dc, const unsigned char (*tile_bytes)[64], const int* last,
                          int count, bool chained, signed char* const* outs,
                          unsigned long* lengths)
{
    for (int t = 0; t < count; ++t) {
        signed char* const out = outs[chained ? 0 : t];
        unsigned long& length = lengths[chained ? 0 : t];
        out[length] = static_cast<signed char>(truncate_to_int(dc[t]) & 0xFF);
        std::memcpy(out + length + 1, tile_bytes[t] + 1, 63);
        const int stop = last[t] > 1 ? last[t] : 1;  // positions 1 .. last - 1 come first
        out[length + stop] = STOP_BYTE;
        length += stop + 1;
    }
}

// Loads tiles of a frame's Y plane, or of its Cb and Cr planes at once, from its RGB rows with
// the tile functions of colour.h or their wide twins.
template <void (*Tile)(const unsigned char*, long long, unsigned char*)>
struct LumaLoader {
    const RgbFrameTiles& frame;
    void operator()(int c, int j, unsigned char* const* tiles) const
    {
        Tile(frame.rgb + 8 * j * frame.stride + 24LL * c, frame.stride, tiles[0]);
    }
};
template <void (*Tiles)(const unsigned char*, long long, unsigned char*, unsigned char*)>
struct ChromaLoader {
    const RgbFrameTiles& frame;
    void operator()(int c, int j, unsigned char* const* tiles) const
    {
        Tiles(frame.rgb + 16 * j * frame.stride + 48LL * c, frame.stride, tiles[0], tiles[1]);
    }
};

}  // namespace
