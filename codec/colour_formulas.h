#pragma once
// The colour conversion's expressions (colour.h), written once for a double and for vectors of
// any width, shared by the plain kernels (colour.cpp) and the wide ones (colour_wide.cpp).
//
// They have internal linkage: the wide kernels' source is built for AVX-512, and its copies must
// never be the ones the rest of the codec links to.

namespace {

// The forward expressions.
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

inline unsigned char truncate_and_clamp(double value)
{
    const int v = static_cast<int>(value);  // |value| < 500: always representable
    return static_cast<unsigned char>(v > 255 ? 255 : (v < 0 ? 0 : v));
}

// The inverse conversion one pixel at a time, for the columns from column on of the rows row
// .. row + rows - 1 (rows 1 or 2, sharing the chroma rows cb_row and cr_row).
inline void pixels_one_by_one(const unsigned char* y, const unsigned char* cb_row,
                              const unsigned char* cr_row, int width, int row, int rows,
                              int column, unsigned char* rgb)
{
    for (; column < width; ++column) {
        const int k = column / 2;
        const ChromaTerms<double> terms = chroma_terms<double>(cb_row[k] - 128, cr_row[k] - 128);
        for (int r = row; r < row + rows; ++r) {
            const int p = r * width + column;
            const double luma = y[p];
            rgb[3 * p] = truncate_and_clamp(red_of(luma, terms));
            rgb[3 * p + 1] = truncate_and_clamp(green_of(luma, terms));
            rgb[3 * p + 2] = truncate_and_clamp(blue_of(luma, terms));
        }
    }
}

}  // namespace
