// The colour conversion's wide kernels (wide_kernels.h): colour.cpp's expressions on eight
// lanes, a whole tile row or eight pixels at a time, each lane doing exactly the scalar
// operations.

#include "codec/colour_formulas.h"
#include "codec/simd_wide.h"
#include "codec/wide_kernels.h"

namespace {

// The channels of eight RGB8 pixels, as doubles.
struct Channels {
    v8d r, g, b;
};

// Channel Channel of the eight pixels whose bytes start every Step bytes, from the 16-byte
// loads Parts, load k at byte k * Spacing past load 0 (one byte shuffle per load).
template <int Step, int Spacing, int Channel, int Part>
__m128i channel_mask()
{
    constexpr auto at = [](int lane) -> char {
        const int byte = Step * lane + Channel;
        const int part = byte < 16 ? 0 : (byte - 16) / Spacing + 1;
        return lane < 8 && part == Part ? static_cast<char>(byte - Spacing * part) : -1;
    };
    return _mm_setr_epi8(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), -1, -1, -1, -1,
                         -1, -1, -1, -1);
}
template <int Step, int Spacing, int Channel, int Parts>
v8d channel(const __m128i (&loads)[Parts])
{
    __m128i bytes = _mm_shuffle_epi8(loads[0], channel_mask<Step, Spacing, Channel, 0>());
    bytes = _mm_or_si128(bytes,
                         _mm_shuffle_epi8(loads[1], channel_mask<Step, Spacing, Channel, 1>()));
    if constexpr (Parts > 2)
        bytes = _mm_or_si128(
            bytes, _mm_shuffle_epi8(loads[2], channel_mask<Step, Spacing, Channel, 2>()));
    return wide(reinterpret_cast<v8si>(_mm256_cvtepu8_epi32(bytes)));
}
template <int Step, int Spacing, int Parts>
Channels channels(const __m128i (&loads)[Parts])
{
    return {channel<Step, Spacing, 0>(loads), channel<Step, Spacing, 1>(loads),
            channel<Step, Spacing, 2>(loads)};
}

__m128i load16(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void rgb_tile_to_y_wide(const unsigned char* rgb, long long stride, unsigned char* tile)
{
    for (int row = 0; row < 8; ++row) {
        const unsigned char* pixels = rgb + row * stride;  // 24 bytes, read as two 16
        const __m128i loads[2] = {load16(pixels), load16(pixels + 8)};
        const Channels p = channels<3, 8>(loads);
        store_bytes_x8(tile + 8 * row, truncate(luma_of(p.r, p.g, p.b)));
    }
}

void rgb_tiles_to_chroma_wide(const unsigned char* rgb, long long stride, unsigned char* cb_tile,
                              unsigned char* cr_tile)
{
    for (int row = 0; row < 8; ++row) {
        const unsigned char* pixels = rgb + 2 * row * stride;  // the even ones of 48 bytes
        const __m128i loads[3] = {load16(pixels), load16(pixels + 16), load16(pixels + 32)};
        const Channels p = channels<6, 16>(loads);
        store_bytes_x8(cb_tile + 8 * row, truncate(cb_of(p.r, p.g, p.b)));
        store_bytes_x8(cr_tile + 8 * row, truncate(cr_of(p.r, p.g, p.b)));
    }
}

namespace {

// Truncated toward zero, then clamped to 0..255 (|value| < 500: always representable).
v8si truncated_and_clamped(const v8d& value)
{
    const v8si v = truncate(value);
    const v8si high = {255, 255, 255, 255, 255, 255, 255, 255};
    const v8si zero = {};
    const v8si below_high = v > high ? high : v;
    return below_high < zero ? zero : below_high;
}

// Lanes 0, 0, 1, 1, .. 3, 3 (low) or 4, 4, .. 7, 7 (high) of v: the chroma of eight pixels.
v8d low_pairs(const v8d& v) { return __builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3); }
v8d high_pairs(const v8d& v) { return __builtin_shufflevector(v, v, 4, 4, 5, 5, 6, 6, 7, 7); }
ChromaTerms<v8d> low_pairs(const ChromaTerms<v8d>& t)
{
    return {low_pairs(t.red), low_pairs(t.green_blue), low_pairs(t.green_red), low_pairs(t.blue)};
}
ChromaTerms<v8d> high_pairs(const ChromaTerms<v8d>& t)
{
    return {high_pairs(t.red), high_pairs(t.green_blue), high_pairs(t.green_red),
            high_pairs(t.blue)};
}

// Bytes Part * 16 .. Part * 16 + 15 of eight RGB8 pixels (24 bytes; lanes past them zero):
// from the red and green bytes interleaved (rg) or from the blue bytes.
template <int Part, bool Blue>
__m128i pixel_mask()
{
    constexpr auto at = [](int lane) -> char {
        const int byte = 16 * Part + lane, pixel = byte / 3, channel = byte % 3;
        if (byte >= 24 || (channel == 2) != Blue)
            return -1;
        return static_cast<char>(Blue ? pixel : 2 * pixel + channel);
    };
    return _mm_setr_epi8(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9),
                         at(10), at(11), at(12), at(13), at(14), at(15));
}

// The low byte of each lane in bytes 0..7.
__m128i low_bytes(const v8si& v)
{
    return _mm256_maskz_cvtepi32_epi8(0xFF, reinterpret_cast<__m256i>(v));
}

// Pixels y[0..7] to out[0..23]. The bytes are stored as 16 and 8 (a whole vector stored and
// read back in parts would stall the loads).
void eight_pixels(const unsigned char* y, unsigned char* out, const ChromaTerms<v8d>& terms)
{
    const v8d luma = wide(load_bytes_x8(y));
    const __m128i r = low_bytes(truncated_and_clamped(red_of(luma, terms)));
    const __m128i g = low_bytes(truncated_and_clamped(green_of(luma, terms)));
    const __m128i b = low_bytes(truncated_and_clamped(blue_of(luma, terms)));
    const __m128i rg = _mm_unpacklo_epi8(r, g);
    const __m128i first = _mm_or_si128(_mm_shuffle_epi8(rg, pixel_mask<0, false>()),
                                       _mm_shuffle_epi8(b, pixel_mask<0, true>()));
    const __m128i second = _mm_or_si128(_mm_shuffle_epi8(rg, pixel_mask<1, false>()),
                                        _mm_shuffle_epi8(b, pixel_mask<1, true>()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), second);
}

}  // namespace

void ycbcr_to_rgb_rows_wide(const unsigned char* y, const unsigned char* cb,
                            const unsigned char* cr, int width, int height, int first_row,
                            int end_row, unsigned char* rgb)
{
    const int chroma_width = width / 2;
    if (end_row > height)
        end_row = height;
    // Two rows at a time, the two that share a row of chroma samples.
    for (int row = first_row; row < end_row; row += 2) {
        const int rows = height - row < 2 ? 1 : 2;
        const unsigned char* cb_row = cb + chroma_width * (row / 2);
        const unsigned char* cr_row = cr + chroma_width * (row / 2);
        int column = 0;
        // Sixteen pixels of each row, eight chroma samples, in halves of eight lanes.
        for (; column + 16 <= width; column += 16) {
            const int k = column / 2;
            const v8si offset = {128, 128, 128, 128, 128, 128, 128, 128};
            const ChromaTerms<v8d> terms = chroma_terms(wide(load_bytes_x8(cb_row + k) - offset),
                                                        wide(load_bytes_x8(cr_row + k) - offset));
            const ChromaTerms<v8d> left = low_pairs(terms), right = high_pairs(terms);
            for (int r = row; r < row + rows; ++r) {
                const int p = r * width + column;
                eight_pixels(y + p, rgb + 3 * p, left);
                eight_pixels(y + p + 8, rgb + 3 * p + 24, right);
            }
        }
        pixels_one_by_one(y, cb_row, cr_row, width, row, rows, column, rgb);
    }
}
