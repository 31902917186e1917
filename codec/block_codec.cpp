#include "codec/block_codec.h"
#include "codec/block_columns.h"

#include "codec/block_bytes.h"
#include "codec/colour.h"
#include "codec/dct.h"
#include "codec/kernels.h"
#include "codec/simd.h"
#include "codec/tables.h"
#include "codec/wide_kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

// The bytes of one block from its quantised values in zig-zag order, value k at q[k * stride]:
// the DC byte, the AC bytes of positions 1 .. last - 1 with their range rules, the end byte.
// last is the last position whose value truncates to non-zero (0 when none). With first, the
// first AC byte is noted there. Returns the new length.
unsigned long write_block(const float* q, int stride, int last, signed char* out,
                          unsigned long length, FirstTileEncoding* first)
{
    out[length++] = static_cast<signed char>(truncate_to_int(q[0]) & 0xFF);
    for (int k = 1; k < last; ++k) {
        float v = q[k * stride];
        if (v >= 127.0f)
            v = 127.0f;
        if (v <= -127.0f)
            v = -127.0f;
        if (truncate_to_int(v) == STOP_BYTE)
            v = static_cast<float>(LARGEST_AC_BELOW_STOP);
        out[length++] = static_cast<signed char>(truncate_to_int(v));
        if (first && k == 1) {
            first->firstAcWritten = true;
            first->firstAc = v;
            first->firstAcByte = out[length - 1];
        }
    }
    out[length++] = STOP_BYTE;
    return length;
}

// The first tile of a plane, one block at a time, its blocks kept in first.
unsigned long encode_first_tile(const unsigned char* plane, long long width, signed char* out,
                                const int* quant, FirstTileEncoding* first)
{
    first->present = true;
    unsigned char* block = first->pixels;  // gathered transposed: block[8a + b] = sample (b, a)
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            block[8 * a + b] = plane[b * width + a];

    float* coefficients = first->coefficients;
    compute_faster_DCT(block, coefficients, 8);

    float* quantised = first->quantised;  // zig-zag order
    for (int k = 0; k < 64; ++k) {
        const int z = zig_indexes[k];
        quantised[k] = coefficients[z] / static_cast<float>(quant[z]);
    }

    int last = 0;
    for (int k = 1; k < 64; ++k)
        if (quantised[k] >= 1.0f || quantised[k] <= -1.0f)
            last = k;
    first->firstAcWritten = false;
    return write_block(quantised, 1, last, out, 0, first);
}

// Four tiles (count 1..4 of them real; the lanes past count repeat the last one and are not
// written), each read from its top-left sample with rows width bytes apart, on vector lanes:
// the same kernel results, the same float divisions and the same last-position rule as the
// single tile above. Chained: the blocks are appended to outs[0] one after the other, from
// lengths[0] on; otherwise block t is appended to outs[t] from lengths[t] on. The lengths grow
// by what is appended.
OCULET_VECTOR_KERNEL
void encode_four_tiles(const unsigned char* const* tiles, long long width, int count, bool chained,
                       signed char* const* outs, unsigned long* lengths, const v4f* divisors)
{
    // Gathered transposed and interleaved: sample (8j + b, 8i + a) of tile t to
    // blocks[4 (8a + b) + t], a transpose of each tile row b across the four tiles.
    unsigned char blocks[256];
    for (int b = 0; b < 8; ++b) {
        v16qu rows01, rows23;  // row b of tiles 0 and 1, of tiles 2 and 3
        std::memcpy(&rows01, tiles[0] + b * width, 8);
        std::memcpy(reinterpret_cast<unsigned char*>(&rows01) + 8, tiles[1] + b * width, 8);
        std::memcpy(&rows23, tiles[2] + b * width, 8);
        std::memcpy(reinterpret_cast<unsigned char*>(&rows23) + 8, tiles[3] + b * width, 8);
        const v16qu left = __builtin_shufflevector(rows01, rows23, 0, 8, 16, 24, 1, 9, 17, 25, 2,
                                                   10, 18, 26, 3, 11, 19, 27);  // a = 0..3
        const v16qu right = __builtin_shufflevector(rows01, rows23, 4, 12, 20, 28, 5, 13, 21, 29, 6,
                                                    14, 22, 30, 7, 15, 23, 31);  // a = 4..7
        const unsigned char* columns_0_3 = reinterpret_cast<const unsigned char*>(&left);
        const unsigned char* columns_4_7 = reinterpret_cast<const unsigned char*>(&right);
        for (int a = 0; a < 4; ++a) {
            std::memcpy(blocks + 4 * (8 * a + b), columns_0_3 + 4 * a, 4);
            std::memcpy(blocks + 4 * (8 * (a + 4) + b), columns_4_7 + 4 * a, 4);
        }
    }
    float coefficients[256];
    compute_faster_DCT_x4(blocks, coefficients);

    float dc[4];               // quantised DC of each tile
    unsigned char bytes[256];  // AC byte of zig-zag position k of tile t at 4k + t
    v4si last = {0, 0, 0, 0};
    for (int k = 0; k < 64; ++k) {
        v4f c;
        std::memcpy(&c, coefficients + 4 * zig_indexes[k], sizeof c);
        const v4f q = c / divisors[k];
        const v4si nonzero = (q >= 1.0f) | (q <= -1.0f);  // all ones where it truncates to non-zero
        last = nonzero ? v4si{k, k, k, k} : last;
        if (k == 0)
            std::memcpy(dc, &q, sizeof dc);
        store_bytes(bytes + 4 * k, ac_bytes<v4si>(q));  // write_block's range rules
    }
    // Each tile's bytes in zig-zag order: a transpose of every four positions across the tiles.
    unsigned char tile_bytes[4][64];
    for (int k = 0; k < 64; k += 4) {
        v16qu group;  // positions k .. k + 3 of the four tiles
        std::memcpy(&group, bytes + 4 * k, sizeof group);
        const v16qu by_tile = __builtin_shufflevector(group, group, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                                                      10, 14, 3, 7, 11, 15);
        for (int t = 0; t < 4; ++t)
            std::memcpy(tile_bytes[t] + k, reinterpret_cast<const unsigned char*>(&by_tile) + 4 * t,
                        4);
    }
    const int lasts[4] = {last[0], last[1], last[2], last[3]};
    append_blocks(dc, tile_bytes, lasts, count, chained, outs, lengths);
}

// The block walk, as every reader of a coefficient stream follows it: the block at
// stream[position] (below length) is its DC byte whatever it is, then AC bytes up to and
// including STOP_BYTE, or up to the 63rd AC byte, or to the end of the stream. visit(k, byte)
// gets AC byte k (1..63) of those before the stop byte, in order; with SkipAcBytes the block's
// end is only looked up. Returns the position after the block; *complete (may be null) says
// whether the block ended before the stream did.
struct SkipAcBytes {};
template <class Visit>
inline unsigned long walk_block(const signed char* stream, unsigned long position,
                                unsigned long length, Visit visit, bool* complete)
{
    ++position;  // the DC byte
    const unsigned long room = std::min<unsigned long>(63, length - position);
    if constexpr (std::is_same_v<Visit, SkipAcBytes>) {
        const void* stop = room > 0 ? std::memchr(stream + position, STOP_BYTE, room) : nullptr;
        if (complete)
            *complete = stop || room == 63;
        return stop ? static_cast<unsigned long>(static_cast<const signed char*>(stop) - stream) + 1
                    : position + room;
    } else {
        for (unsigned long k = 1; k <= room; ++k) {
            const signed char b = stream[position + k - 1];
            if (b == STOP_BYTE) {
                if (complete)
                    *complete = true;
                return position + k;
            }
            visit(static_cast<int>(k), b);
        }
        if (complete)
            *complete = room == 63;
        return position + room;
    }
}

// The first tile of a plane, its blocks kept in first: the block's outputs clamped, then placed
// transposed, pixel[8r + c] to tile[c * width + r].
void decode_first_tile(const float* coefficients, unsigned char* tile, int width,
                       FirstTileDecoding* first)
{
    first->present = true;
    std::memcpy(first->coefficients, coefficients, sizeof first->coefficients);
    int samples[64];
    compute_faster_inv_DCT(coefficients, samples, 8);
    unsigned char* pixels = first->pixels;
    for (int n = 0; n < 64; ++n)
        pixels[n] =
            static_cast<unsigned char>(samples[n] < 0 ? 0 : (samples[n] > 255 ? 255 : samples[n]));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            tile[c * width + r] = pixels[8 * r + c];
}

}  // namespace

namespace {

// Divisor of zig-zag position k on every lane.
void lane_divisors(const int* quant, v4f* divisors)
{
    for (int k = 0; k < 64; ++k) {
        const float d = static_cast<float>(quant[zig_indexes[k]]);
        divisors[k] = v4f{d, d, d, d};
    }
}

// Encodes block columns first .. end - 1 of the planes that load fills, each column into its
// own stream: column c of plane p at out[p] + 64 * rows * c, its length to lengths[p][c].
// load(c, j, tiles) writes tile (c, j) of plane p, row-major, to tiles[p] (64 bytes each). The
// four tiles encoded at once are neighbours in a tile row, so that the frame is read a few
// rows at a time, row by row, rather than down whole columns.
template <int Planes, typename Load>
void encode_loaded_columns(const Load& load, int rows, int first, int end, signed char* const* out,
                           unsigned long* const* lengths, const int* quant)
{
    v4f divisors[64];
    lane_divisors(quant, divisors);
    for (int c = first; c < end; c += 4) {
        const int count = std::min(4, end - c);
        signed char* outs[Planes][4];
        for (int p = 0; p < Planes; ++p)
            for (int k = 0; k < 4; ++k) {
                outs[p][k] = out[p] + 64LL * rows * (c + std::min(k, count - 1));
                lengths[p][c + std::min(k, count - 1)] = 0;
            }
        for (int j = 0; j < rows; ++j) {
            unsigned char samples[Planes][4][64];
            for (int k = 0; k < count; ++k) {
                unsigned char* tiles[Planes];
                for (int p = 0; p < Planes; ++p)
                    tiles[p] = samples[p][k];
                load(c + k, j, tiles);
            }
            for (int p = 0; p < Planes; ++p) {
                const unsigned char* tiles[4];
                for (int k = 0; k < 4; ++k)
                    tiles[k] = samples[p][std::min(k, count - 1)];
                encode_four_tiles(tiles, 8, count, false, outs[p], lengths[p] + c, divisors);
            }
        }
    }
}

}  // namespace

void dct_full_image(const unsigned char* plane, int width, int height, signed char* out,
                    unsigned long* length, int* quant, FirstTileEncoding* first_tile)
{
    *length = 0;
    if (first_tile)
        first_tile->present = false;
    const int rows = height / 8;
    const int tiles = (width / 8) * rows;
    if (tiles <= 0)
        return;
    FirstTileEncoding unused;
    *length = encode_first_tile(plane, width, out, quant, first_tile ? first_tile : &unused);

    v4f divisors[64];
    lane_divisors(quant, divisors);
    for (int first = 1; first < tiles; first += 4) {
        const int count = std::min(4, tiles - first);
        const unsigned char* at[4];
        for (int t = 0; t < 4; ++t) {
            const int tile = first + std::min(t, count - 1);
            at[t] = plane + 8 * (tile % rows) * width + 8 * (tile / rows);
        }
        encode_four_tiles(at, width, count, true, &out, length, divisors);
    }
}

void encode_y_columns(const RgbFrameTiles& frame, int first, int end, signed char* out,
                      unsigned long* lengths, const int* quant)
{
#if defined(OCULET_WIDE_KERNELS)
    if (wide_kernels_in_use())
        return encode_y_columns_wide(frame, first, end, out, lengths, quant);
#endif
    encode_loaded_columns<1>(LumaLoader<rgb_tile_to_y>{frame}, frame.height / 8, first, end, &out,
                             &lengths, quant);
}

void encode_chroma_columns(const RgbFrameTiles& frame, int first, int end, signed char* cb,
                           unsigned long* cbLengths, signed char* cr, unsigned long* crLengths,
                           const int* quant)
{
#if defined(OCULET_WIDE_KERNELS)
    if (wide_kernels_in_use())
        return encode_chroma_columns_wide(frame, first, end, cb, cbLengths, cr, crLengths, quant);
#endif
    signed char* out[2] = {cb, cr};
    unsigned long* lengths[2] = {cbLengths, crLengths};
    encode_loaded_columns<2>(ChromaLoader<rgb_tiles_to_chroma>{frame}, frame.height / 16, first,
                             end, out, lengths, quant);
}

void first_rgb_tile(const RgbFrameTiles& frame, int plane, const int* quant,
                    FirstTileEncoding* first_tile)
{
    unsigned char tiles[2][64];
    if (plane == 0)
        rgb_tile_to_y(frame.rgb, frame.stride, tiles[0]);
    else
        rgb_tiles_to_chroma(frame.rgb, frame.stride, tiles[0], tiles[1]);
    signed char scratch[64];
    encode_first_tile(tiles[plane == 2 ? 1 : 0], 8, scratch, quant, first_tile);
}

int inv_dct_tiles(int width, int height, unsigned char* plane, const signed char* stream,
                  int stream_len, int position, int first, int end, const int* quant,
                  FirstTileDecoding* first_tile)
{
    const int rows = height / 8;
    // Each block starts from zeros: after a tile, only the positions it set are cleared. Past
    // the first tile a zero byte leaves its coefficient at +0 instead of setting it to
    // 0 x quant: a zero of either sign gives the same samples (see compute_sparse_inv_DCT).
    float coefficients[64] = {};
    for (int t = first; t < end; ++t) {
        // A stream that has run out ends the plane here: this tile and the ones after it
        // keep what the caller's plane held.
        if (position >= stream_len)
            return position;
        const bool is_first = t == 0;
        unsigned long long nonzero = 0;  // bit z: coefficient z was set
        coefficients[0] = static_cast<float>(stream[position]) * static_cast<float>(quant[0]);
        position = static_cast<int>(walk_block(
            stream, position, stream_len,
            [&](int k, signed char b) {
                if (b == 0 && !is_first)
                    return;
                const int z = zig_indexes[k];
                coefficients[z] = static_cast<float>(b) * static_cast<float>(quant[z]);
                nonzero |= 1ull << z;
            },
            nullptr));
        unsigned char* tile = plane + 8 * (t % rows) * width + 8 * (t / rows);
        if (is_first) {
            FirstTileDecoding unused;
            decode_first_tile(coefficients, tile, width, first_tile ? first_tile : &unused);
            std::memset(coefficients, 0, sizeof coefficients);
        } else {
            compute_sparse_inv_DCT_tile(coefficients, nonzero, tile, width);
            for (unsigned long long rest = nonzero; rest != 0; rest &= rest - 1)
                coefficients[__builtin_ctzll(rest)] = 0.0f;
        }
    }
    return position;
}

void mark_stop_bytes(const signed char* bytes, unsigned long length, unsigned long first,
                     unsigned long end, uint64_t* marks)
{
    // Eight bytes at a time: in x = word ^ stops, a byte is zero exactly when its top bit is
    // clear in both x and (x & lows) + lows; the eight flags are then gathered into one byte
    // by a multiplication whose partial products never meet.
    constexpr uint64_t ones = 0x0101010101010101u, lows = 0x7F7F7F7F7F7F7F7Fu;
    constexpr uint64_t stops = ones * static_cast<unsigned char>(STOP_BYTE);
    constexpr uint64_t gather = 0x0102040810204080u;
    for (unsigned long w = first; w < end; ++w) {
        uint64_t mark = 0;
        const unsigned long from = 64 * w;
        if (from + 64 <= length) {
            for (int g = 0; g < 8; ++g) {
                uint64_t x;
                std::memcpy(&x, bytes + from + 8 * g, sizeof x);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                x = __builtin_bswap64(x);
#endif
                x ^= stops;
                const uint64_t zero = ~(((x & lows) + lows) | x | lows);
                mark |= (((zero >> 7) * gather) >> 56) << (8 * g);
            }
        } else {
            for (unsigned long p = from; p < length && p < from + 64; ++p)
                mark |= uint64_t{bytes[p] == STOP_BYTE} << (p - from);
        }
        marks[w] = mark;
    }
}

void find_block_starts(int width, int height, unsigned long offset, int stream_len,
                       const uint64_t* marks, int bands, const int* first_rows, int* starts)
{
    const int columns = width / 8;
    const int rows = height / 8;
    // A block is its DC byte, then AC bytes up to the first stop byte among the next 63, or
    // 63 AC bytes when none is there (walk_block).
    unsigned long position = 0;
    const unsigned long length = static_cast<unsigned long>(stream_len);
    for (int i = 0; i < columns; ++i) {
        int band = 0;
        for (int j = 0; j < rows && position < length; ++j) {
            for (; band < bands && first_rows[band] <= j; ++band)
                starts[bands * i + band] = static_cast<int>(position);
            const unsigned long from = position + 1;
            const unsigned long room = std::min<unsigned long>(63, length - from);
            const unsigned long at = offset + from;
            const unsigned int shift = at % 64;
            uint64_t next = marks[at / 64] >> shift;
            if (shift != 0)
                next |= marks[at / 64 + 1] << (64 - shift);
            next &= (uint64_t{1} << room) - 1;
            position = next != 0 ? from + static_cast<unsigned long>(__builtin_ctzll(next)) + 1
                                 : from + room;
        }
        for (; band < bands; ++band)
            starts[bands * i + band] = static_cast<int>(position);
    }
}

void inv_dct_full_image(int width, int height, unsigned char* plane, signed char* stream,
                        int stream_len, int* quant, FirstTileDecoding* first_tile)
{
    if (first_tile)
        first_tile->present = false;
    inv_dct_tiles(width, height, plane, stream, stream_len, 0, 0, (width / 8) * (height / 8), quant,
                  first_tile);
}

unsigned long count_stream_blocks(const unsigned char* stream, unsigned long length,
                                  unsigned long* spare)
{
    const signed char* const bytes = reinterpret_cast<const signed char*>(stream);
    unsigned long blocks = 0;
    for (unsigned long at = 0; at < length; ++blocks) {
        bool complete = false;
        const unsigned long end = walk_block(bytes, at, length, SkipAcBytes{}, &complete);
        if (!complete) {
            *spare = end - at;
            return blocks;
        }
        at = end;
    }
    *spare = 0;
    return blocks;
}
