// The block encoder's wide kernels (wide_kernels.h): block_codec.cpp's column encoder on eight
// neighbouring tiles at once, the same tile loads, kernel results, float divisions,
// last-position rule and byte rules on eight lanes.

#include "codec/block_bytes.h"
#include "codec/simd_wide.h"
#include "codec/tables.h"
#include "codec/wide_kernels.h"

#include <immintrin.h>

namespace {

// The 8x8 transpose of 64 bytes: byte 8i + j to 8j + i.
v64qu transposed(const v64qu& m)
{
    return __builtin_shufflevector(m, m, 0, 8, 16, 24, 32, 40, 48, 56, 1, 9, 17, 25, 33, 41, 49,
                                   57, 2, 10, 18, 26, 34, 42, 50, 58, 3, 11, 19, 27, 35, 43, 51,
                                   59, 4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29, 37, 45, 53,
                                   61, 6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55,
                                   63);
}

// The low eight bytes of q[i] as bytes 8i .. 8i + 7. Formed in registers: eight small stores
// read back as one vector would stall the load.
v64qu qwords(const __m128i (&q)[8])
{
    const __m256i low = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_unpacklo_epi64(q[0], q[1])), _mm_unpacklo_epi64(q[2], q[3]), 1);
    const __m256i high = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_unpacklo_epi64(q[4], q[5])), _mm_unpacklo_epi64(q[6], q[7]), 1);
    return reinterpret_cast<v64qu>(__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight tiles, tile t row-major at tiles + 64t (count 1..8 of them real; the lanes past count
// are computed but not written), block t appended to outs[t] from lengths[t] on.
void encode_eight_tiles(const unsigned char* tiles, int count, signed char* const* outs,
                        unsigned long* lengths, const v8f* divisors)
{
    // Gathered transposed and interleaved: sample (row b, column a) of tile t to
    // blocks[8 (8a + b) + t], a transpose of each tile row b across the eight tiles.
    alignas(64) unsigned char blocks[512];
    for (int b = 0; b < 8; ++b) {
        __m128i row[8];  // row b of tile t
        for (int t = 0; t < 8; ++t)
            row[t] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tiles + 64 * t + 8 * b));
        const v64qu columns = transposed(qwords(row));  // column a of the eight tiles at 8a ..
        for (int a = 0; a < 8; ++a)
            __builtin_memcpy(blocks + 8 * (8 * a + b),
                             reinterpret_cast<const unsigned char*>(&columns) + 8 * a, 8);
    }
    alignas(64) float coefficients[512];
    compute_faster_DCT_x8(blocks, coefficients);

    float dc[8];  // quantised DC of each tile
    v8si last = {};
    unsigned char tile_bytes[8][64];  // AC byte of zig-zag position k of tile t at [t][k]
    for (int group = 0; group < 64; group += 8) {
        __m128i bytes[8];  // positions group .. group + 7 of the eight tiles
        for (int i = 0; i < 8; ++i) {
            const int k = group + i;
            v8f c;
            __builtin_memcpy(&c, coefficients + 8 * zig_indexes[k], sizeof c);
            const v8f q = c / divisors[k];
            const v8si nonzero = (q >= 1.0f) | (q <= -1.0f);  // all ones: truncates to non-zero
            last = nonzero ? v8si{} + k : last;
            if (k == 0)
                __builtin_memcpy(dc, &q, sizeof dc);
            bytes[i] = _mm256_maskz_cvtepi32_epi8(
                0xFF, reinterpret_cast<__m256i>(ac_bytes<v8si>(q)));  // the low bytes
        }
        // Each tile's bytes in zig-zag order: a transpose of the eight positions across the tiles.
        const v64qu by_tile = transposed(qwords(bytes));
        for (int t = 0; t < 8; ++t)
            __builtin_memcpy(tile_bytes[t] + group,
                             reinterpret_cast<const unsigned char*>(&by_tile) + 8 * t, 8);
    }
    int lasts[8];
    __builtin_memcpy(lasts, &last, sizeof lasts);
    append_blocks(dc, tile_bytes, lasts, count, false, outs, lengths);
}

// block_codec.cpp's encode_loaded_columns, eight columns at a time.
template <int Planes, typename Load>
void encode_loaded_columns(const Load& load, int rows, int first, int end, signed char* const* out,
                           unsigned long* const* lengths, const int* quant)
{
    v8f divisors[64];
    for (int k = 0; k < 64; ++k)
        divisors[k] = v8f{} + static_cast<float>(quant[zig_indexes[k]]);
    for (int c = first; c < end; c += 8) {
        const int count = end - c < 8 ? end - c : 8;
        signed char* outs[Planes][8];
        for (int p = 0; p < Planes; ++p)
            for (int k = 0; k < 8; ++k) {
                const int column = c + (k < count ? k : count - 1);
                outs[p][k] = out[p] + 64LL * rows * column;
                lengths[p][column] = 0;
            }
        for (int j = 0; j < rows; ++j) {
            alignas(64) unsigned char samples[Planes][8][64];
            if (count < 8)  // the lanes past count: zero tiles, computed and not written
                for (int p = 0; p < Planes; ++p)
                    __builtin_memset(samples[p][count], 0, 64 * (8 - count));
            for (int k = 0; k < count; ++k) {
                unsigned char* tiles[Planes];
                for (int p = 0; p < Planes; ++p)
                    tiles[p] = samples[p][k];
                load(c + k, j, tiles);
            }
            for (int p = 0; p < Planes; ++p)
                encode_eight_tiles(samples[p][0], count, outs[p], lengths[p] + c, divisors);
        }
    }
}

}  // namespace

void encode_y_columns_wide(const RgbFrameTiles& frame, int first, int end, signed char* out,
                           unsigned long* lengths, const int* quant)
{
    encode_loaded_columns<1>(LumaLoader<rgb_tile_to_y_wide>{frame}, frame.height / 8, first, end, &out, &lengths,
                             quant);
}

void encode_chroma_columns_wide(const RgbFrameTiles& frame, int first, int end, signed char* cb,
                                unsigned long* cbLengths, signed char* cr,
                                unsigned long* crLengths, const int* quant)
{
    signed char* out[2] = {cb, cr};
    unsigned long* lengths[2] = {cbLengths, crLengths};
    encode_loaded_columns<2>(ChromaLoader<rgb_tiles_to_chroma_wide>{frame}, frame.height / 16, first, end, out, lengths,
                             quant);
}
