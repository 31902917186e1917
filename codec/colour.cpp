#include "codec/colour.h"

#include "codec/simd.h"

// Every expression is evaluated in the grouping written, one double operation at a time (the
// build forbids fused multiply-add): white, for instance, gives Y 254.99999999999997 and so 254.
//
// Both directions walk the frame row by row, four pixels (or four chroma samples) at a time on
// vector lanes, each lane doing exactly the scalar operations; the columns left over at the end
// of a row (fewer than four) take the same expressions one at a time. Conversions to integer
// truncate toward zero on lanes as they do in scalar code.

namespace {

// The channels of four RGB8 pixels, pixel_stride bytes apart from p on, as doubles.
struct Channels {
    v4d r, g, b;
};
template <int pixel_stride>
inline Channels channels(const unsigned char* p)
{
    typedef unsigned char v32qu __attribute__((vector_size(32)));
    v32qu bytes = {};
    __builtin_memcpy(&bytes, p, 3 * pixel_stride + 3);  // up to the last pixel's blue byte
    constexpr int s = pixel_stride;
    const v4qu r = __builtin_shufflevector(bytes, bytes, 0, s, 2 * s, 3 * s);
    const v4qu g = __builtin_shufflevector(bytes, bytes, 1, s + 1, 2 * s + 1, 3 * s + 1);
    const v4qu b = __builtin_shufflevector(bytes, bytes, 2, s + 2, 2 * s + 2, 3 * s + 2);
    return {wide(v4si{r[0], r[1], r[2], r[3]}), wide(v4si{g[0], g[1], g[2], g[3]}),
            wide(v4si{b[0], b[1], b[2], b[3]})};
}

// The expressions, each written once for a double and for four lanes.
template <typename T>
T luma_of(const T& r, const T& g, const T& b) { return (r * 0.2126 + g * 0.7152) + b * 0.0722; }
template <typename T>
T cb_of(const T& r, const T& g, const T& b) { return ((r * -0.1146 + 128.0) - g * 0.3854) + b * 0.5; }
template <typename T>
T cr_of(const T& r, const T& g, const T& b) { return ((r * 0.5 + 128.0) - g * 0.4542) - b * 0.0458; }

inline unsigned char byte_of(double value) { return static_cast<unsigned char>(static_cast<int>(value)); }

}  // namespace

OCULET_VECTOR_KERNEL
void rgb_to_ycbcr(const unsigned char* rgb, int width, int height,
                  unsigned char* y, unsigned char* cb, unsigned char* cr)
{
    const int chroma_width = width / 2;
    for (int i = 0; i < height; ++i) {
        const unsigned char* row = rgb + 3 * i * width;
        unsigned char* y_row = y + i * width;
        int j = 0;
        for (; j + 4 <= width; j += 4) {
            const Channels p = channels<3>(row + 3 * j);
            store_bytes(y_row + j, truncate(luma_of(p.r, p.g, p.b)));
        }
        for (; j < width; ++j)
            y_row[j] = byte_of(luma_of<double>(row[3 * j], row[3 * j + 1], row[3 * j + 2]));

        if (i % 2 != 0)
            continue;
        // Chroma from the even columns of the even rows: sample c from pixel (i, 2c).
        unsigned char* cb_row = cb + chroma_width * (i / 2);
        unsigned char* cr_row = cr + chroma_width * (i / 2);
        const int samples = (width + 1) / 2;  // the even columns 0, 2, ..
        int c = 0;
        for (; c + 4 <= samples; c += 4) {
            const Channels p = channels<6>(row + 6 * c);
            store_bytes(cb_row + c, truncate(cb_of(p.r, p.g, p.b)));
            store_bytes(cr_row + c, truncate(cr_of(p.r, p.g, p.b)));
        }
        for (; c < samples; ++c) {
            const unsigned char* p = row + 6 * c;
            cb_row[c] = byte_of(cb_of<double>(p[0], p[1], p[2]));
            cr_row[c] = byte_of(cr_of<double>(p[0], p[1], p[2]));
        }
    }
}

namespace {

// Four RGB8 pixels from their channels (0..255 each) to p[0..11].
inline void store_pixels(unsigned char* p, v4si red, v4si green, v4si blue)
{
    typedef unsigned char v16qu __attribute__((vector_size(16)));
    const v16qu r = reinterpret_cast<v16qu>(red), g = reinterpret_cast<v16qu>(green),
                b = reinterpret_cast<v16qu>(blue);
    const v16qu rg = __builtin_shufflevector(r, g, 0, 16, 0, 4, 20, 4, 8, 24, 8, 12, 28, 12, 0, 0, 0, 0);
    const v16qu pixels = __builtin_shufflevector(rg, b, 0, 1, 16, 3, 4, 20, 6, 7, 24, 9, 10, 28, 0, 0, 0, 0);
    __builtin_memcpy(p, &pixels, 12);
}

// Truncated toward zero, then clamped to 0..255 (|value| < 500: always representable).
inline v4si truncated_and_clamped(const v4d& value)
{
    const v4si v = truncate(value);
    const v4si high = {255, 255, 255, 255};
    const v4si zero = {0, 0, 0, 0};
    return select(v < zero, zero, select(v > high, high, v));
}

// The inverse expressions, from Y and the signed differences cb, cr.
template <typename T>
T red_of(const T& y, const T&, const T& cr) { return y + cr * 1.5748; }
template <typename T>
T green_of(const T& y, const T& cb, const T& cr) { return (y - cb * 0.1873) - cr * 0.4681; }
template <typename T>
T blue_of(const T& y, const T& cb, const T&) { return y + cb * 1.8556; }

inline unsigned char truncate_and_clamp(double value)
{
    const int v = static_cast<int>(value);  // |value| < 500: always representable
    return static_cast<unsigned char>(v > 255 ? 255 : (v < 0 ? 0 : v));
}

}  // namespace

OCULET_VECTOR_KERNEL
void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                  int width, int height, unsigned char* rgb)
{
    const int chroma_width = width / 2;
    for (int row = 0; row < height; ++row) {
        const unsigned char* y_row = y + row * width;
        const unsigned char* cb_row = cb + chroma_width * (row / 2);
        const unsigned char* cr_row = cr + chroma_width * (row / 2);
        unsigned char* out = rgb + 3 * row * width;
        int column = 0;
        // Eight pixels, four chroma samples, in two halves of four lanes: lanes 0 and 1 take
        // chroma sample column / 2, lanes 2 and 3 the next one.
        for (; column + 8 <= width; column += 8) {
            const int k = column / 2;
            const v4si four = {128, 128, 128, 128};
            const v4d blue_differences = wide(load_bytes(cb_row + k) - four);
            const v4d red_differences = wide(load_bytes(cr_row + k) - four);
            for (int half = 0; half < 2; ++half) {
                const v4d luma = wide(load_bytes(y_row + column + 4 * half));
                const v4d blue_difference = half == 0
                    ? __builtin_shufflevector(blue_differences, blue_differences, 0, 0, 1, 1)
                    : __builtin_shufflevector(blue_differences, blue_differences, 2, 2, 3, 3);
                const v4d red_difference = half == 0
                    ? __builtin_shufflevector(red_differences, red_differences, 0, 0, 1, 1)
                    : __builtin_shufflevector(red_differences, red_differences, 2, 2, 3, 3);
                store_pixels(out + 3 * (column + 4 * half),
                             truncated_and_clamped(red_of(luma, blue_difference, red_difference)),
                             truncated_and_clamped(green_of(luma, blue_difference, red_difference)),
                             truncated_and_clamped(blue_of(luma, blue_difference, red_difference)));
            }
        }
        for (; column < width; ++column) {
            const int k = column / 2;
            const double luma = y_row[column];
            const double blue_difference = cb_row[k] - 128;
            const double red_difference = cr_row[k] - 128;
            out[3 * column] = truncate_and_clamp(red_of(luma, blue_difference, red_difference));
            out[3 * column + 1] = truncate_and_clamp(green_of(luma, blue_difference, red_difference));
            out[3 * column + 2] = truncate_and_clamp(blue_of(luma, blue_difference, red_difference));
        }
    }
}
