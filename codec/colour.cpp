#include "codec/colour.h"

#include "codec/simd.h"

// Every expression is evaluated in the grouping written, one double operation at a time (the
// build forbids fused multiply-add): white, for instance, gives Y 254.99999999999997 and so 254.
//
// Both directions walk the frame row by row (the inverse two rows at a time, the two that share
// their chroma), four pixels or four chroma samples at a time on vector lanes, each lane doing
// exactly the scalar operations; the columns left over at the end of a row take the same
// expressions one at a time. Conversions to integer truncate toward zero on lanes as they do in
// scalar code.

namespace {

// Bytes p[0..11] in lanes 0..11.
inline v16qu load12(const unsigned char* p)
{
    typedef long long v2di __attribute__((vector_size(16)));
    long long low;
    int high;
    __builtin_memcpy(&low, p, 8);
    __builtin_memcpy(&high, p + 8, 4);
    return reinterpret_cast<v16qu>(v2di{low, static_cast<unsigned int>(high)});
}

// The channels of four RGB8 pixels held in bytes 0..11, as doubles.
struct Channels {
    v4d r, g, b;
};
inline Channels channels(const v16qu& pixels)
{
    const v16qu zero = {};
    // Each channel's four bytes, zero-extended (index 16 is a zero byte).
    const v4si r = reinterpret_cast<v4si>(__builtin_shufflevector(
        pixels, zero, 0, 16, 16, 16, 3, 16, 16, 16, 6, 16, 16, 16, 9, 16, 16, 16));
    const v4si g = reinterpret_cast<v4si>(__builtin_shufflevector(
        pixels, zero, 1, 16, 16, 16, 4, 16, 16, 16, 7, 16, 16, 16, 10, 16, 16, 16));
    const v4si b = reinterpret_cast<v4si>(__builtin_shufflevector(
        pixels, zero, 2, 16, 16, 16, 5, 16, 16, 16, 8, 16, 16, 16, 11, 16, 16, 16));
    return {wide(r), wide(g), wide(b)};
}

// Pixels 0, 2, 4 and 6 of the eight RGB8 pixels at p.
inline Channels even_channels(const unsigned char* p)
{
    const v16qu first = load12(p), second = load12(p + 12);
    return channels(__builtin_shufflevector(first, second, 0, 1, 2, 6, 7, 8, 16, 17, 18, 22, 23, 24,
                                            0, 0, 0, 0));
}

// The expressions, each written once for a double and for four lanes.
template <typename T>
T luma_of(const T& r, const T& g, const T& b)
{
    return (r * 0.2126 + g * 0.7152) + b * 0.0722;
}
template <typename T>
T cb_of(const T& r, const T& g, const T& b)
{
    return ((r * -0.1146 + 128.0) - g * 0.3854) + b * 0.5;
}
template <typename T>
T cr_of(const T& r, const T& g, const T& b)
{
    return ((r * 0.5 + 128.0) - g * 0.4542) - b * 0.0458;
}

inline unsigned char byte_of(double value)
{
    return static_cast<unsigned char>(static_cast<int>(value));
}

// Luma of count pixels of one row.
__attribute__((always_inline)) inline void luma_row(const unsigned char* row, int count,
                                                    unsigned char* y_row)
{
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        const Channels p = channels(load12(row + 3 * j));
        store_bytes(y_row + j, truncate(luma_of(p.r, p.g, p.b)));
    }
    for (const unsigned char* p = row + 3 * j; j < count; ++j, p += 3)
        y_row[j] = byte_of(luma_of<double>(p[0], p[1], p[2]));
}

// Chroma sample c from pixel 2c of one row, for c in 0..samples-1; the vector steps read
// pixels 2c .. 2c + 7 and so stop where they would read past pixel 2 * vector_end - 1.
__attribute__((always_inline)) inline void chroma_row(const unsigned char* row, int samples,
                                                      int vector_end, unsigned char* cb_row,
                                                      unsigned char* cr_row)
{
    int c = 0;
    for (; c + 4 <= vector_end; c += 4) {
        const Channels p = even_channels(row + 6 * c);
        store_bytes(cb_row + c, truncate(cb_of(p.r, p.g, p.b)));
        store_bytes(cr_row + c, truncate(cr_of(p.r, p.g, p.b)));
    }
    for (const unsigned char* p = row + 6 * c; c < samples; ++c, p += 6) {
        cb_row[c] = byte_of(cb_of<double>(p[0], p[1], p[2]));
        cr_row[c] = byte_of(cr_of<double>(p[0], p[1], p[2]));
    }
}

}  // namespace

OCULET_VECTOR_KERNEL
void rgb_to_ycbcr(const unsigned char* rgb, int width, int height, unsigned char* y,
                  unsigned char* cb, unsigned char* cr)
{
    const int chroma_width = width / 2;
    for (int i = 0; i < height; ++i) {
        const unsigned char* row = rgb + 3 * i * width;
        luma_row(row, width, y + i * width);
        if (i % 2 != 0)
            continue;
        // Chroma from the even columns of the even rows: sample c from pixel (i, 2c).
        chroma_row(row, (width + 1) / 2, width / 2, cb + chroma_width * (i / 2),
                   cr + chroma_width * (i / 2));
    }
}

OCULET_VECTOR_KERNEL
void rgb_tile_to_y(const unsigned char* rgb, long long stride, unsigned char* tile)
{
    for (int row = 0; row < 8; ++row)
        luma_row(rgb + row * stride, 8, tile + 8 * row);
}

OCULET_VECTOR_KERNEL
void rgb_tiles_to_chroma(const unsigned char* rgb, long long stride, unsigned char* cb_tile,
                         unsigned char* cr_tile)
{
    for (int row = 0; row < 8; ++row)
        chroma_row(rgb + 2 * row * stride, 8, 8, cb_tile + 8 * row, cr_tile + 8 * row);
}

namespace {

// Four RGB8 pixels from their channels (0..255 each) to p[0..11]; with spare, p[12..15] are
// written too (with bytes of no meaning), where they belong to pixels written next.
inline void store_pixels(unsigned char* p, v4si red, v4si green, v4si blue, bool spare)
{
    const v16qu r = reinterpret_cast<v16qu>(red), g = reinterpret_cast<v16qu>(green),
                b = reinterpret_cast<v16qu>(blue);
    // Red and green in place first (blue's places hold copies), then blue; bytes 12..15 hold
    // no pixel.
    const v16qu rg =
        __builtin_shufflevector(r, g, 0, 16, 0, 4, 20, 4, 8, 24, 8, 12, 28, 12, 0, 0, 0, 0);
    const v16qu pixels =
        __builtin_shufflevector(rg, b, 0, 1, 16, 3, 4, 20, 6, 7, 24, 9, 10, 28, 0, 0, 0, 0);
    if (spare) {
        __builtin_memcpy(p, &pixels, 16);
    } else {
#if defined(__wasm_simd128__)
        // Two stores: clang 14 would store the twelve bytes one by one in WebAssembly.
        wasm_v128_store64_lane(p, v128_t(pixels), 0);
        wasm_v128_store32_lane(p + 8, v128_t(pixels), 2);
        return;
#endif
        typedef long long v2di __attribute__((vector_size(16)));
        const long long low = reinterpret_cast<v2di>(pixels)[0];
        const int high = reinterpret_cast<v4si>(pixels)[2];
        __builtin_memcpy(p, &low, 8);
        __builtin_memcpy(p + 8, &high, 4);
    }
}

// Truncated toward zero, then clamped to 0..255 (|value| < 500: always representable).
inline v4si truncated_and_clamped(const v4d& value)
{
    const v4si v = truncate(value);
    const v4si high = {255, 255, 255, 255};
    const v4si zero = {0, 0, 0, 0};
    const v4si below_high = v > high ? high : v;
    return below_high < zero ? zero : below_high;
}

// The inverse expressions. Their four products involve chroma only, so they are formed once per
// chroma sample and serve the four pixels of its block: the same products, so the same sums.
template <typename T>
struct ChromaTerms {
    T red;         // cr * 1.5748
    T green_blue;  // cb * 0.1873
    T green_red;   // cr * 0.4681
    T blue;        // cb * 1.8556
};
template <typename T>
ChromaTerms<T> chroma_terms(const T& cb, const T& cr)
{
    return {cr * 1.5748, cb * 0.1873, cr * 0.4681, cb * 1.8556};
}
template <typename T>
T red_of(const T& y, const ChromaTerms<T>& t)
{
    return y + t.red;
}
template <typename T>
T green_of(const T& y, const ChromaTerms<T>& t)
{
    return (y - t.green_blue) - t.green_red;
}
template <typename T>
T blue_of(const T& y, const ChromaTerms<T>& t)
{
    return y + t.blue;
}

// Lanes 0, 0, 1, 1 (low) or 2, 2, 3, 3 (high) of v: the chroma of four pixels.
inline v4d low_pairs(const v4d& v) { return __builtin_shufflevector(v, v, 0, 0, 1, 1); }
inline v4d high_pairs(const v4d& v) { return __builtin_shufflevector(v, v, 2, 2, 3, 3); }
inline ChromaTerms<v4d> low_pairs(const ChromaTerms<v4d>& t)
{
    return {low_pairs(t.red), low_pairs(t.green_blue), low_pairs(t.green_red), low_pairs(t.blue)};
}
inline ChromaTerms<v4d> high_pairs(const ChromaTerms<v4d>& t)
{
    return {high_pairs(t.red), high_pairs(t.green_blue), high_pairs(t.green_red),
            high_pairs(t.blue)};
}

inline unsigned char truncate_and_clamp(double value)
{
    const int v = static_cast<int>(value);  // |value| < 500: always representable
    return static_cast<unsigned char>(v > 255 ? 255 : (v < 0 ? 0 : v));
}

// Pixels y[0..3] to out[0..11] (and with spare, see store_pixels, out[12..15]).
inline void four_pixels(const unsigned char* y, unsigned char* out, const ChromaTerms<v4d>& terms,
                        bool spare)
{
    const v4d luma = wide(load_bytes(y));
    store_pixels(out, truncated_and_clamped(red_of(luma, terms)),
                 truncated_and_clamped(green_of(luma, terms)),
                 truncated_and_clamped(blue_of(luma, terms)), spare);
}

}  // namespace

void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                  int width, int height, unsigned char* rgb)
{
    ycbcr_to_rgb_rows(y, cb, cr, width, height, 0, height, rgb);
}

OCULET_VECTOR_KERNEL
void ycbcr_to_rgb_rows(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                       int width, int height, int first_row, int end_row, unsigned char* rgb)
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
        // Eight pixels of each row, four chroma samples, in halves of four lanes.
        for (; column + 8 <= width; column += 8) {
            const int k = column / 2;
            const v4si offset = {128, 128, 128, 128};
            const ChromaTerms<v4d> terms = chroma_terms(wide(load_bytes(cb_row + k) - offset),
                                                        wide(load_bytes(cr_row + k) - offset));
            const ChromaTerms<v4d> left = low_pairs(terms), right = high_pairs(terms);
            for (int r = row; r < row + rows; ++r) {
                const int p = r * width + column;
                four_pixels(y + p, rgb + 3 * p, left, true);
                four_pixels(y + p + 4, rgb + 3 * p + 12, right, false);
            }
        }
        for (; column < width; ++column) {
            const int k = column / 2;
            const ChromaTerms<double> terms =
                chroma_terms<double>(cb_row[k] - 128, cr_row[k] - 128);
            for (int r = row; r < row + rows; ++r) {
                const int p = r * width + column;
                const double luma = y[p];
                rgb[3 * p] = truncate_and_clamp(red_of(luma, terms));
                rgb[3 * p + 1] = truncate_and_clamp(green_of(luma, terms));
                rgb[3 * p + 2] = truncate_and_clamp(blue_of(luma, terms));
            }
        }
    }
}
