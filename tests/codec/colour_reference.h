#pragma once
// The colour conversion as first written: one pixel at a time, chroma indices from a division
// and a remainder per pixel. Kept literally as the oracle of the differential tests of the row
// by row, vector lane conversion in codec/colour.cpp, which must give the same bytes.

namespace colour_reference {

inline void rgb_to_ycbcr(const unsigned char* rgb, int width, int height, unsigned char* y,
                         unsigned char* cb, unsigned char* cr)
{
    const int chroma_width = width / 2;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const int p = i * width + j;
            const double r = rgb[3 * p];
            const double g = rgb[3 * p + 1];
            const double b = rgb[3 * p + 2];
            y[p] = static_cast<unsigned char>(
                static_cast<int>((r * 0.2126 + g * 0.7152) + b * 0.0722));
            if (i % 2 == 0 && j % 2 == 0) {
                const int k = chroma_width * (i / 2) + j / 2;
                cb[k] = static_cast<unsigned char>(
                    static_cast<int>(((r * -0.1146 + 128.0) - g * 0.3854) + b * 0.5));
                cr[k] = static_cast<unsigned char>(
                    static_cast<int>(((r * 0.5 + 128.0) - g * 0.4542) - b * 0.0458));
            }
        }
    }
}

inline unsigned char truncate_and_clamp(double value)
{
    const int v = static_cast<int>(value);  // |value| < 500: always representable
    return static_cast<unsigned char>(v > 255 ? 255 : (v < 0 ? 0 : v));
}

inline void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                         int width, int height, unsigned char* rgb)
{
    const int chroma_width = width / 2;
    const int pixels = width * height;
    for (int p = 0; p < pixels; ++p) {
        const int row = p / width;
        const int column = p % width;
        const int k = chroma_width * (row / 2) + column / 2;
        const double luma = y[p];
        const double blue_difference = cb[k] - 128;
        const double red_difference = cr[k] - 128;
        rgb[3 * p] = truncate_and_clamp(luma + red_difference * 1.5748);
        rgb[3 * p + 1] =
            truncate_and_clamp((luma - blue_difference * 0.1873) - red_difference * 0.4681);
        rgb[3 * p + 2] = truncate_and_clamp(luma + blue_difference * 1.8556);
    }
}

}  // namespace colour_reference
