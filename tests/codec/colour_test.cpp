// Colour conversion between RGB8 and the Y, Cb, Cr planes.

#include "codec/colour.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;

// The expected numbers follow the formulas of colour_reference.h, cut off rather than rounded.
// Grey 46 sums to a hair under 128 for Cr, hence 127, and blue's Cb of 255.5 becomes 255 without a
// clamp. Reordering the sums or computing in float can change such borderline cases.
TEST(RgbToYcbcr, UniformPixels)
{
    // Truncation toward zero of double sums, e.g. white's Y is 254.99999999999997.
    struct Case {
        Rgb rgb;
        int y, cb, cr;
    } cases[] = {
        {{255, 255, 255}, 254, 128, 128}, {{5, 5, 5}, 4, 128, 128},
        {{46, 46, 46}, 46, 128, 127},     {{0, 0, 255}, 18, 255, 116},
        {{255, 255, 0}, 236, 0, 139},     {{255, 0, 0}, 54, 98, 255},
        {{0, 0, 0}, 0, 128, 128},         {{10, 200, 30}, 147, 64, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2]);
        std::vector<unsigned char> rgb;
        // Four equal pixels form a 2 x 2 frame, which has exactly one chroma sample, so the
        // addresses of two single bytes serve as the Cb and Cr planes.
        for (int p = 0; p < 4; ++p)
            rgb.insert(rgb.end(), c.rgb.begin(), c.rgb.end());
        unsigned char y[4], cb, cr;
        rgb_to_ycbcr(rgb.data(), 2, 2, y, &cb, &cr);
        for (unsigned char sample : y)
            EXPECT_EQ(sample, c.y);
        EXPECT_EQ(cb, c.cb);
        EXPECT_EQ(cr, c.cr);
    }
}

TEST(RgbToYcbcr, ChromaComesFromTheTopLeftPixelOfEachBlock)
{
    // 4 x 2 frame: the left block's top-left pixel is black, the rest red; the right block's
    // top-left pixel is red, the rest black.
    const Rgb black{0, 0, 0}, red{255, 0, 0};
    // Averaging over a block would show up here: the left block, three parts red, would give Cb
    // 106 and the right one 120, instead of 128 and 98.
    const Rgb pixels[2][4] = {{black, red, red, black}, {red, red, black, black}};
    std::vector<unsigned char> rgb;
    for (const auto& row : pixels)
        for (const Rgb& p : row)
            rgb.insert(rgb.end(), p.begin(), p.end());
    unsigned char y[8], cb[2], cr[2];
    rgb_to_ycbcr(rgb.data(), 4, 2, y, cb, cr);
    EXPECT_EQ(cb[0], 128);
    EXPECT_EQ(cr[0], 128);
    EXPECT_EQ(cb[1], 98);
    EXPECT_EQ(cr[1], 255);
    const int expected_y[8] = {0, 54, 54, 0, 54, 54, 0, 0};
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(y[p], expected_y[p]) << p;
}

// With both chroma samples at 128 the colour differences are zero, so every channel must equal
// luma exactly, at both ends of the range too.
TEST(YcbcrToRgb, NeutralChromaGivesGrey)
{
    for (int luma : {0, 1, 77, 128, 254, 255}) {
        const unsigned char y[4] = {
            static_cast<unsigned char>(luma), static_cast<unsigned char>(luma),
            static_cast<unsigned char>(luma), static_cast<unsigned char>(luma)};
        const unsigned char neutral = 128;
        unsigned char rgb[12];
        ycbcr_to_rgb(y, &neutral, &neutral, 2, 2, rgb);
        for (unsigned char channel : rgb)
            EXPECT_EQ(channel, luma);
    }
}

TEST(YcbcrToRgb, TruncatesAndClamps)
{
    // Traced for {100, 30, 220}: the differences are -98 and 92, so red is 100 + 144.88, cut to
    // 244, green is 100 + 18.36 - 43.07, cut to 75, and blue, 100 - 181.85, is negative and
    // becomes 0.
    struct Case {
        int y, cb, cr;
        Rgb rgb;
    } cases[] = {
        {255, 128, 255, {255, 195, 255}},  // red 454 clamps to 255
        {0, 0, 128, {0, 23, 0}},           // blue -237 clamps to 0
        {100, 30, 220, {244, 75, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "," << c.cb << "," << c.cr);
        const unsigned char y[4] = {
            static_cast<unsigned char>(c.y), static_cast<unsigned char>(c.y),
            static_cast<unsigned char>(c.y), static_cast<unsigned char>(c.y)};
        const unsigned char cb = static_cast<unsigned char>(c.cb),
                            cr = static_cast<unsigned char>(c.cr);
        unsigned char rgb[12];
        ycbcr_to_rgb(y, &cb, &cr, 2, 2, rgb);
        for (int p = 0; p < 4; ++p)
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_EQ(rgb[3 * p + channel], c.rgb[channel]) << p << " " << channel;
    }
}

TEST(YcbcrToRgb, EachChromaSampleServesItsTwoByTwoBlock)
{
    // 4 x 4 frame, chroma 2 x 2 with a different Cb per block: blue tells the blocks apart.
    const unsigned char y[16] = {100, 100, 100, 100, 100, 100, 100, 100,
                                 100, 100, 100, 100, 100, 100, 100, 100};
    const unsigned char cb[4] = {128, 138, 148, 158};
    const unsigned char cr[4] = {128, 128, 128, 128};
    unsigned char rgb[48];
    ycbcr_to_rgb(y, cb, cr, 4, 4, rgb);
    const int blue_of_block[4] = {100, 118, 137, 155};  // 100 + (cb - 128) * 1.8556, truncated
    // Pixel row 3, column 1 belongs to block 2 * 1 + 0 = 2, whose Cb is 148, so its blue is 100 +
    // 20 * 1.8556 = 137.112, cut to 137.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(rgb[3 * (4 * row + column) + 2], blue_of_block[2 * (row / 2) + column / 2])
                << row << "," << column;
}

}  // namespace
