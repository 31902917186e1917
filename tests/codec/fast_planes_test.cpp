// The fast block encoder, block decoder and colour conversion against their first, plain
// versions (block_codec_reference.cpp, colour_reference.h) on whole planes and frames: the same
// stream bytes, the same samples, the same log lines, byte for byte.

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/frame_report.h"
#include "codec/tables.h"
#include "tests/codec/block_codec_reference.h"
#include "tests/codec/colour_reference.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Stream = std::vector<signed char>;

// Plane contents.
enum class Picture { noise, natural, extremes, constant };

// A width x height plane. natural: smooth shading, a few hard edges and mild noise, the mix of
// flat, graded and busy tiles of a photograph.
Bytes make_plane(Picture picture, int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), jitter(-3, 3);
    Bytes plane(static_cast<size_t>(width) * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            int v = 0;
            switch (picture) {
            case Picture::noise:
                v = byte(rng);
                break;
            case Picture::extremes:
                v = byte(rng) < 128 ? 0 : 255;
                break;
            case Picture::constant:
                v = 77;
                break;
            case Picture::natural:
                v = static_cast<int>(128 + 60 * std::sin(c * 0.05 + seed) * std::cos(r * 0.07)) +
                    ((c / 13 + r / 11) % 3 == 0 ? 50 : 0) + jitter(rng);
                break;
            }
            plane[static_cast<size_t>(r) * width + c] =
                static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    return plane;
}

// The codec's encoder and decoder with their first tiles printed to std::cout as the console
// record prints them, next to the plain versions, which print as they go.
void fast_encoder(const unsigned char* plane, int width, int height, signed char* out,
                  unsigned long* length, int* quant)
{
    FirstTileEncoding first;
    dct_full_image(plane, width, height, out, length, quant, &first);
    print_first_tile(std::cout, first);
}

void fast_decoder(int width, int height, unsigned char* plane, signed char* stream, int stream_len,
                  int* quant)
{
    FirstTileDecoding first;
    inv_dct_full_image(width, height, plane, stream, stream_len, quant, &first);
    print_first_tile(std::cout, first);
}

struct Encoded {
    Stream stream;
    unsigned long length = 0;
    std::string log;
};

Encoded encode_with(void (*encoder)(const unsigned char*, int, int, signed char*, unsigned long*,
                                    int*),
                    const Bytes& plane, int width, int height, std::vector<int> quant)
{
    Encoded e;
    e.stream.assign(64 * static_cast<size_t>(width / 8) * (height / 8) + 1, 0);
    ConsoleCapture log;
    encoder(plane.data(), width, height, e.stream.data(), &e.length, quant.data());
    e.log = log.text();
    e.stream.resize(e.length);
    return e;
}

struct Decoded {
    Bytes plane;
    std::string log;
};

Decoded decode_with(void (*decoder)(int, int, unsigned char*, signed char*, int, int*),
                    Stream stream, int stream_len, int width, int height, std::vector<int> quant)
{
    Decoded d;
    d.plane.assign(static_cast<size_t>(width) * height, 0);
    for (size_t i = 0; i < d.plane.size(); ++i)
        d.plane[i] = static_cast<unsigned char>(i * 37);  // what samples outside whole tiles keep
    stream.resize(std::max<size_t>(stream.size(), 1));
    ConsoleCapture log;
    decoder(width, height, d.plane.data(), stream.data(), stream_len, quant.data());
    d.log = log.text();
    return d;
}

std::vector<int> luminance() { return {luminance_quant_table, luminance_quant_table + 64}; }

struct Size {
    int width, height;
};
// 1, 2, 4 + 1 and other tile counts that leave partial groups of four, with and without
// columns and rows outside whole tiles.
const Size sizes[] = {{8, 8},    {16, 8},  {8, 24}, {40, 8}, {24, 24},  {59, 45},
                      {104, 24}, {64, 48}, {8, 7},  {7, 16}, {136, 40}, {33, 17}};

TEST(FastBlockCodec, EncoderGivesTheReferenceStreamAndLog)
{
    const std::vector<int> table = luminance();
    const std::vector<int> unit(64, 1);  // large quantised values: the range rules at work
    // Zero divisors give infinities (clamped) and, for zero coefficients, NaN (written as 0).
    std::vector<int> zeros = table;
    for (int n = 0; n < 64; n += 3)
        zeros[n] = 0;
    const std::vector<int>* const tables[] = {&table, &unit, &zeros};
    for (Picture picture : {Picture::noise, Picture::natural, Picture::extremes, Picture::constant})
        for (const Size& size : sizes)
            for (const std::vector<int>* quant : tables) {
                SCOPED_TRACE(testing::Message()
                             << "picture " << static_cast<int>(picture) << ", " << size.width << "x"
                             << size.height << (quant == &unit ? ", unit table" : "")
                             << (quant == &zeros ? ", zero divisors" : ""));
                const Bytes plane =
                    make_plane(picture, size.width, size.height, size.width * 131 + size.height);
                const Encoded fast =
                    encode_with(fast_encoder, plane, size.width, size.height, *quant);
                const Encoded plain = encode_with(block_codec_reference::dct_full_image, plane,
                                                  size.width, size.height, *quant);
                EXPECT_EQ(fast.length, plain.length);
                EXPECT_TRUE(fast.stream == plain.stream);
                EXPECT_EQ(fast.log, plain.log);
            }
}

TEST(FastBlockCodec, DecoderGivesTheReferenceSamplesAndLog)
{
    // Tables with negative and zero divisors make -0 and zero coefficients from zero and
    // non-zero bytes; the first tile's log shows them as the plain decoder does.
    std::vector<int> table = luminance();
    std::vector<int> signed_table = luminance();
    for (int n = 0; n < 64; n += 3)
        signed_table[n] = -signed_table[n];
    std::vector<int> with_zeros = luminance();
    for (int n = 5; n < 64; n += 7)
        with_zeros[n] = 0;
    for (Picture picture : {Picture::noise, Picture::natural, Picture::extremes, Picture::constant})
        for (const Size& size : sizes)
            for (const std::vector<int>* quant : {&table, &signed_table, &with_zeros}) {
                SCOPED_TRACE(testing::Message() << "picture " << static_cast<int>(picture) << ", "
                                                << size.width << "x" << size.height);
                const Bytes plane =
                    make_plane(picture, size.width, size.height, size.width * 7 + size.height);
                const Stream stream = encode_with(block_codec_reference::dct_full_image, plane,
                                                  size.width, size.height, luminance())
                                          .stream;
                const int length = static_cast<int>(stream.size());
                // The whole stream, and streams that run out inside the plane.
                for (int len : {length, length / 2, length - 1, 1, 0}) {
                    SCOPED_TRACE(len);
                    const Decoded fast =
                        decode_with(fast_decoder, stream, len, size.width, size.height, *quant);
                    const Decoded plain = decode_with(block_codec_reference::inv_dct_full_image,
                                                      stream, len, size.width, size.height, *quant);
                    EXPECT_TRUE(fast.plane == plain.plane);
                    EXPECT_EQ(fast.log, plain.log);
                }
            }
}

TEST(FastBlockCodec, DecoderFollowsTheReferenceThroughGarbledStreams)
{
    // Random bytes with many end-of-block bytes: blocks of every length, up to 63 AC bytes
    // without an end byte, and DC bytes of 0x78.
    std::mt19937 rng(5150);
    std::uniform_int_distribution<int> byte(-128, 127), coin(0, 5);
    for (int round = 0; round < 60; ++round) {
        const Size size = sizes[round % (sizeof sizes / sizeof sizes[0])];
        Stream stream(64 * static_cast<size_t>(size.width / 8) * (size.height / 8) + 8);
        for (signed char& b : stream)
            b = static_cast<signed char>(coin(rng) == 0 ? STOP_BYTE
                                                        : (coin(rng) < 3 ? 0 : byte(rng)));
        const int len = static_cast<int>(stream.size());
        const Decoded fast =
            decode_with(fast_decoder, stream, len, size.width, size.height, luminance());
        const Decoded plain = decode_with(block_codec_reference::inv_dct_full_image, stream, len,
                                          size.width, size.height, luminance());
        EXPECT_TRUE(fast.plane == plain.plane) << round;
        EXPECT_EQ(fast.log, plain.log) << round;
    }
}

// Colour conversion.

struct ColourFrame {
    int width, height;
    Bytes rgb;
};

enum class Colours { random, extremes, grey };

ColourFrame make_frame(Colours colours, int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    ColourFrame f{width, height, Bytes(3 * static_cast<size_t>(width) * height)};
    for (size_t p = 0; p < f.rgb.size() / 3; ++p) {
        const int grey = byte(rng);
        for (int c = 0; c < 3; ++c) {
            const int v = colours == Colours::random     ? byte(rng)
                          : colours == Colours::extremes ? (byte(rng) < 128 ? 0 : 255)
                                                         : grey;
            f.rgb[3 * p + c] = static_cast<unsigned char>(v);
        }
    }
    return f;
}

// Even sizes whose widths leave every remainder of the four- and eight-pixel steps.
const Size frame_sizes[] = {{2, 2},   {4, 2},   {6, 4},  {8, 8},  {10, 6}, {14, 2},
                            {30, 10}, {64, 36}, {98, 4}, {2, 16}, {642, 6}};

TEST(FastColour, ForwardGivesTheReferencePlanes)
{
    for (Colours colours : {Colours::random, Colours::extremes, Colours::grey})
        for (const Size& size : frame_sizes) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << ", colours "
                                            << static_cast<int>(colours));
            const ColourFrame f =
                make_frame(colours, size.width, size.height, size.width + 1000 * size.height);
            const size_t luma = static_cast<size_t>(size.width) * size.height, chroma = luma / 4;
            // One spare byte after each plane catches a write past its end.
            Bytes y(luma + 1, 0xEE), cb(chroma + 1, 0xEE), cr(chroma + 1, 0xEE);
            Bytes ry(luma + 1, 0xEE), rcb(chroma + 1, 0xEE), rcr(chroma + 1, 0xEE);
            rgb_to_ycbcr(f.rgb.data(), size.width, size.height, y.data(), cb.data(), cr.data());
            colour_reference::rgb_to_ycbcr(f.rgb.data(), size.width, size.height, ry.data(),
                                           rcb.data(), rcr.data());
            EXPECT_TRUE(y == ry);
            EXPECT_TRUE(cb == rcb);
            EXPECT_TRUE(cr == rcr);
        }
}

TEST(FastColour, InverseGivesTheReferencePixels)
{
    // Random planes, and planes of 0 and 255 only, which drive every channel into both clamps.
    for (Colours colours : {Colours::random, Colours::extremes})
        for (const Size& size : frame_sizes) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << ", colours "
                                            << static_cast<int>(colours));
            const size_t luma = static_cast<size_t>(size.width) * size.height, chroma = luma / 4;
            const ColourFrame source =
                make_frame(colours, size.width, size.height, 77 + size.width);
            const Bytes y(source.rgb.begin(), source.rgb.begin() + luma);
            const Bytes cb(source.rgb.begin() + luma, source.rgb.begin() + luma + chroma);
            const Bytes cr(source.rgb.begin() + luma + chroma,
                           source.rgb.begin() + luma + 2 * chroma);
            Bytes rgb(3 * luma + 1, 0xEE), reference(3 * luma + 1, 0xEE);
            ycbcr_to_rgb(y.data(), cb.data(), cr.data(), size.width, size.height, rgb.data());
            colour_reference::ycbcr_to_rgb(y.data(), cb.data(), cr.data(), size.width, size.height,
                                           reference.data());
            EXPECT_TRUE(rgb == reference);
        }
}

TEST(FastColour, EveryLumaAndChromaCombinationGivesTheReferencePixels)
{
    // A 512 x 512 frame holds every pair of Cb and Cr, one 2 x 2 block each; across 64 frames
    // the four pixels of each block take every Y value.
    const int width = 512, height = 512;
    Bytes y(width * height), cb(width * height / 4), cr(width * height / 4);
    for (size_t k = 0; k < cb.size(); ++k) {
        cb[k] = static_cast<unsigned char>(k % 256);
        cr[k] = static_cast<unsigned char>(k / 256);
    }
    Bytes rgb(3 * y.size()), reference(3 * y.size());
    for (int base = 0; base < 256; base += 4) {
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                y[r * width + c] = static_cast<unsigned char>(base + 2 * (r % 2) + c % 2);
        ycbcr_to_rgb(y.data(), cb.data(), cr.data(), width, height, rgb.data());
        colour_reference::ycbcr_to_rgb(y.data(), cb.data(), cr.data(), width, height,
                                       reference.data());
        EXPECT_TRUE(rgb == reference) << "Y from " << base;
    }
}

}  // namespace
