// The wide kernels (codec/kernels.h) against the plain ones they stand in for, bit for bit and
// byte for byte: the eight-tile forward DCT on a million blocks, the tile loads from RGB rows,
// the column encoder (lengths, streams, the bytes past them left alone) and the RGB conversion
// on frames of many sizes and pixel kinds, with tables that drive every byte rule. Skipped with
// a message where the processor or the build has no wide kernels.

#include "codec/block_columns.h"
#include "codec/colour.h"
#include "codec/dct.h"
#include "codec/kernels.h"
#include "codec/tables.h"
#include "codec/wide_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

#define SKIP_WITHOUT_WIDE_KERNELS()                                                               \
    do {                                                                                          \
        if (!wide_kernels_available())                                                            \
            GTEST_SKIP() << "no wide kernels here: the processor lacks AVX-512 (F, DQ, BW, VL) " \
                            "or the build is not for x86-64";                                     \
    } while (0)

// Runs the plain kernels for the life of the object, the wide ones after it.
struct PlainKernels {
    PlainKernels() { force_plain_kernels(true); }
    ~PlainKernels() { force_plain_kernels(false); }
};

enum class Pixels { noise, smooth, extremes, grey };

// stride bytes a row (at least 3 * width); the padding holds bytes no output may depend on.
Bytes make_rgb(Pixels kind, int width, int height, long long stride, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes rgb(static_cast<size_t>(stride) * height);
    for (auto& b : rgb)
        b = static_cast<unsigned char>(rng());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                unsigned char& v = rgb[static_cast<size_t>(y) * stride + 3 * x + c];
                switch (kind) {
                case Pixels::noise:
                    break;
                case Pixels::smooth:
                    v = static_cast<unsigned char>((x * (c + 1) + 3 * y + rng() % 5) % 256);
                    break;
                case Pixels::extremes:
                    v = rng() % 2 ? 255 : 0;
                    break;
                case Pixels::grey:
                    v = static_cast<unsigned char>((x + y) % 256);
                    break;
                }
            }
    return rgb;
}

#if defined(OCULET_WIDE_KERNELS)

TEST(WideKernels, AreInUseWhereAvailableUnlessTurnedOff)
{
    SKIP_WITHOUT_WIDE_KERNELS();
    const char* setting = std::getenv("OCULET_CODEC_KERNELS");
    if (setting && std::strcmp(setting, "plain") == 0)
        GTEST_SKIP() << "OCULET_CODEC_KERNELS=plain";
    EXPECT_TRUE(wide_kernels_in_use());
    {
        PlainKernels plain;
        EXPECT_FALSE(wide_kernels_in_use());
    }
    EXPECT_TRUE(wide_kernels_in_use());
}

TEST(WideKernels, ForwardDctX8EqualsTheSingleBlockKernelOnAMillionBlocks)
{
    SKIP_WITHOUT_WIDE_KERNELS();
    std::mt19937 rng(20260101);
    long mismatches = 0;
    for (int call = 0; call < 125000; ++call) {
        unsigned char blocks[8][64];
        for (int t = 0; t < 8; ++t) {
            // Noise, extremes, a constant, a single spike: the sums' range and their cancellation.
            const int kind = static_cast<int>(rng() % 4);
            const unsigned char base = static_cast<unsigned char>(rng());
            for (int n = 0; n < 64; ++n)
                blocks[t][n] = kind == 0   ? static_cast<unsigned char>(rng())
                               : kind == 1 ? (rng() % 2 ? 255 : 0)
                                           : base;
            if (kind == 3)
                blocks[t][rng() % 64] = 255;
        }
        unsigned char interleaved[512];
        for (int n = 0; n < 64; ++n)
            for (int t = 0; t < 8; ++t)
                interleaved[8 * n + t] = blocks[t][n];
        float lanes[512 + 8];
        lanes[512] = 7.5f;
        compute_faster_DCT_x8(interleaved, lanes);
        ASSERT_EQ(lanes[512], 7.5f) << "written past the 512 coefficients";
        for (int t = 0; t < 8; ++t) {
            float single[64];
            compute_faster_DCT(blocks[t], single, 8);
            for (int n = 0; n < 64; ++n)
                if (std::memcmp(&lanes[8 * n + t], &single[n], sizeof(float)) != 0 &&
                    mismatches++ == 0)
                    ADD_FAILURE() << "call " << call << ", lane " << t << ", coefficient " << n
                                  << ": " << lanes[8 * n + t] << " instead of " << single[n];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(WideKernels, TileLoadsGiveThePlainTiles)
{
    SKIP_WITHOUT_WIDE_KERNELS();
    // A 16 x 16 frame whose last row ends the buffer: a read past the pixels the loads may
    // read would leave it (the sanitizer build sees that).
    for (Pixels kind : {Pixels::noise, Pixels::extremes, Pixels::grey, Pixels::smooth})
        for (long long stride : {48LL, 61LL}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", stride "
                                            << stride);
            Bytes rgb = make_rgb(kind, 16, 16, stride, static_cast<unsigned>(stride));
            rgb.resize(static_cast<size_t>(stride) * 15 + 48);
            rgb.shrink_to_fit();
            unsigned char plain[2][64], wide[2][64];
            rgb_tile_to_y(rgb.data() + 8 * stride + 24, stride, plain[0]);
            rgb_tile_to_y_wide(rgb.data() + 8 * stride + 24, stride, wide[0]);
            EXPECT_EQ(0, std::memcmp(plain[0], wide[0], 64)) << "Y";
            rgb_tiles_to_chroma(rgb.data(), stride, plain[0], plain[1]);
            rgb_tiles_to_chroma_wide(rgb.data(), stride, wide[0], wide[1]);
            EXPECT_EQ(0, std::memcmp(plain, wide, sizeof plain)) << "Cb, Cr";
        }
}

// A frame's planes through the column encoder with one kernel build.
struct EncodedColumns {
    std::vector<signed char> streams[3];
    std::vector<unsigned long> lengths[3];
};

EncodedColumns encode_columns(const RgbFrameTiles& frame, int first, int end, const int* quant)
{
    EncodedColumns e;
    const size_t rows[3] = {static_cast<size_t>(frame.height / 8),
                            static_cast<size_t>(frame.height / 16),
                            static_cast<size_t>(frame.height / 16)};
    const size_t columns[3] = {static_cast<size_t>(frame.width / 8),
                               static_cast<size_t>(frame.width / 16),
                               static_cast<size_t>(frame.width / 16)};
    for (int p = 0; p < 3; ++p) {
        e.streams[p].assign(64 * rows[p] * columns[p], 0x55);
        e.lengths[p].assign(columns[p], 999);
    }
    encode_y_columns(frame, first, end, e.streams[0].data(), e.lengths[0].data(), quant);
    const int chroma_end = end < static_cast<int>(columns[1]) ? end : static_cast<int>(columns[1]);
    encode_chroma_columns(frame, first, chroma_end, e.streams[1].data(), e.lengths[1].data(),
                          e.streams[2].data(), e.lengths[2].data(), quant);
    return e;
}

TEST(WideKernels, ColumnEncoderGivesThePlainStreams)
{
    SKIP_WITHOUT_WIDE_KERNELS();
    struct Table {
        const char* name;
        int divisor;  // every divisor, or -1 for the luminance table
    };
    // The luminance table; ones, whose values pass 127 and the end byte; a large divisor that
    // leaves most blocks a DC; zero, whose infinities and NaNs take the saturating paths.
    const Table tables[] = {{"luminance", -1}, {"ones", 1}, {"255", 255}, {"zero", 0}};
    struct Frame {
        int width, height;
        int first, end;  // the luma columns encoded
    };
    // Column counts that leave every remainder of eight, ranges that start off a multiple of
    // eight, a frame of one chroma tile.
    const Frame frames[] = {{16, 16, 0, 2},   {48, 32, 0, 6},   {136, 16, 0, 17},
                            {200, 48, 4, 25}, {304, 16, 12, 37}, {128, 64, 3, 11}};
    for (const Table& table : tables)
        for (Pixels kind : {Pixels::noise, Pixels::smooth, Pixels::extremes})
            for (const Frame& f : frames) {
                SCOPED_TRACE(testing::Message() << table.name << ", kind " << static_cast<int>(kind)
                                                << ", " << f.width << "x" << f.height
                                                << ", columns " << f.first << ".." << f.end);
                int quant[64];
                for (int n = 0; n < 64; ++n)
                    quant[n] = table.divisor < 0 ? luminance_quant_table[n] : table.divisor;
                const long long stride = 3LL * f.width + 5;
                const Bytes rgb = make_rgb(kind, f.width, f.height, stride, f.width + f.end);
                const RgbFrameTiles frame{rgb.data(), stride, f.width, f.height};
                EncodedColumns plain;
                {
                    PlainKernels use_plain;
                    plain = encode_columns(frame, f.first, f.end, quant);
                }
                const EncodedColumns wide = encode_columns(frame, f.first, f.end, quant);
                for (int p = 0; p < 3; ++p) {
                    EXPECT_TRUE(plain.lengths[p] == wide.lengths[p]) << "plane " << p;
                    EXPECT_TRUE(plain.streams[p] == wide.streams[p]) << "plane " << p;
                }
            }
}

TEST(WideKernels, RgbConversionGivesThePlainPixels)
{
    SKIP_WITHOUT_WIDE_KERNELS();
    // Widths that leave every remainder of the sixteen-pixel step, odd heights, bands of rows.
    struct Case {
        int width, height, first_row, end_row;
    };
    const Case cases[] = {{2, 2, 0, 2},    {16, 4, 0, 4},    {18, 3, 0, 3},  {30, 6, 2, 4},
                          {46, 9, 4, 100}, {64, 8, 0, 8},    {98, 5, 0, 5},  {130, 4, 2, 4},
                          {642, 7, 0, 7},  {1920, 2, 0, 2}};
    for (Pixels kind : {Pixels::noise, Pixels::extremes})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", rows "
                                            << c.first_row << ".." << c.end_row);
            const size_t luma = static_cast<size_t>(c.width) * c.height;
            const size_t chroma = static_cast<size_t>(c.width / 2) * ((c.height + 1) / 2);
            const Bytes planes = make_rgb(kind, c.width, c.height, 3LL * c.width, c.width);
            const unsigned char* y = planes.data();
            const unsigned char* cb = y + luma;
            const unsigned char* cr = cb + chroma;
            Bytes plain(3 * luma + 1, 0xEE), wide(3 * luma + 1, 0xEE);
            {
                PlainKernels use_plain;
                ycbcr_to_rgb_rows(y, cb, cr, c.width, c.height, c.first_row, c.end_row,
                                  plain.data());
            }
            ycbcr_to_rgb_rows_wide(y, cb, cr, c.width, c.height, c.first_row, c.end_row,
                                   wide.data());
            EXPECT_TRUE(plain == wide);
        }
}

#else

TEST(WideKernels, AreNotBuiltHere)
{
    EXPECT_FALSE(wide_kernels_available());
    EXPECT_FALSE(wide_kernels_in_use());
    GTEST_SKIP() << "no wide kernels in this build (not x86-64): the plain kernels run";
}

#endif

}  // namespace
