// Block encoder and decoder: the coefficient stream, its range rules, the first-tile logs, and
// streams that run out or are garbled.

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/dct.h"
#include "codec/frame_report.h"
#include "codec/tables.h"
#include "tests/codec/codec_fixtures.h"
#include "tests/codec/dct_oracle.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<signed char>;
// The end byte is 120, which is 'x'. The expected streams below spell it X, so they follow the
// constant; its value is pinned by the last check of this file.
constexpr signed char X = STOP_BYTE;

// A row-major picture of one byte per sample with no padding between rows. at() does no range
// check, so callers keep row below height and column below width. The parentheses in samples(w *
// h, fill) select the count-and-value constructor; braces would make a list of two elements.
struct Plane {
    int width, height;
    std::vector<unsigned char> samples;
    Plane(int w, int h, unsigned char fill = 0) : width(w), height(h), samples(w * h, fill) {}
    unsigned char& at(int row, int column) { return samples[row * width + column]; }
};

// Returns a fresh copy on every call, because the codec takes the table as a non-const int pointer
// and the shared array should not be handed out for writing.
std::vector<int> quant_table() { return {luminance_quant_table, luminance_quant_table + 64}; }

// Encodes the whole plane and returns just the bytes that were produced. The first tile's log goes
// to std::cout, so a test that wants to read it must have a ConsoleCapture alive before calling
// this.
Bytes encode(const Plane& plane, std::vector<int> quant = quant_table())
{
    const int tiles = (plane.width / 8) * (plane.height / 8);
    // A block takes at most 64 bytes: one for DC, up to 62 for AC, since the last non-zero
    // position is dropped, and the end byte. The extra byte keeps the buffer non-empty when the
    // plane holds no whole tile.
    Bytes out(64 * tiles + 1, 0);
    // A value that no plane here can produce, so the encoder has to set the length itself. If it
    // added to the old value or left it alone, as it might for a plane without tiles, the bound
    // below would fail.
    unsigned long length = 12345;
    FirstTileEncoding first;
    dct_full_image(plane.samples.data(), plane.width, plane.height, out.data(), &length,
                   quant.data(), &first);
    print_first_tile(std::cout, first);
    EXPECT_LE(length, 64u * tiles);
    out.resize(length);
    return out;
}

// Decodes from a heap copy of exactly stream_len bytes (when that is positive), so a sanitizer
// sees any read at or beyond the end.
void decode(Plane& plane, const Bytes& stream, int stream_len,
            std::vector<int> quant = quant_table())
{
    // A negative length gives an empty copy, but stream_len itself is passed on unchanged, so the
    // decoder still meets the negative number. Callers give a stream of at least stream_len bytes;
    // otherwise the tail of the copy would be uninitialised.
    const size_t size = std::max(stream_len, 0);
    std::unique_ptr<signed char[]> exact(new signed char[size == 0 ? 1 : size]);
    std::copy(stream.begin(), stream.begin() + std::min(size, stream.size()), exact.get());
    FirstTileDecoding first;
    inv_dct_full_image(plane.width, plane.height, plane.samples.data(), exact.get(), stream_len,
                       quant.data(), &first);
    print_first_tile(std::cout, first);
}

void decode(Plane& plane, const Bytes& stream)
{
    decode(plane, stream, static_cast<int>(stream.size()));
}

// i is the block column and j the block row, the same order as in the codec's loops. The tile must
// lie wholly inside the plane, as at() does not check.
bool tile_is(Plane& plane, int i, int j, int value)
{
    for (int r = 8 * j; r < 8 * j + 8; ++r)
        for (int c = 8 * i; c < 8 * i + 8; ++c)
            if (plane.at(r, c) != value)
                return false;
    return true;
}

// Each number is followed by a space, the last one too, because the log lines end that way and are
// compared as whole strings.
std::string numbers_line(const std::vector<std::string>& values)
{
    std::string line;
    for (const std::string& v : values)
        line += v + " ";
    return line;
}

// Formats through a stream with default settings, as the log does, so both round to six
// significant digits. std::to_string would print 1024 as 1024.000000 for a float and match
// nothing.
template <typename T>
std::string text_of(T value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// The tile rising by 8 from 100 to 156, from top to bottom (constant along each row) or from
// left to right (constant down each column).
enum class Ramp { down_rows, across_columns };
Plane ramp(Ramp direction)
{
    Plane p(8, 8);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            p.at(r, c) =
                static_cast<unsigned char>(100 + 8 * (direction == Ramp::down_rows ? r : c));
    return p;
}

// The first-tile logs below are the encoder's and decoder's first tiles printed to std::cout by
// the helpers above, as the console record prints them.

// Encoder.

TEST(BlockEncoder, UniformTilesAndTheirDecoding)
{
    // A flat tile has a DC coefficient of 8 times its value, and the table divides it by 16. For
    // 241 that is 1928 / 16 = 120.5, cut to 120; decoding gives 120 * 16 / 8 = 240. The halves
    // lost in truncation explain why 255 and 241 come back one lower.
    struct Case {
        int value;
        Bytes stream;
        int decoded;
    } cases[] = {
        {0, {0, X}, 0},
        {128, {64, X}, 128},
        {255, {127, X}, 254},  // 2040 / 16 = 127.5, truncated
        {241, {X, X}, 240},    // DC 120 is written as it is: the first byte is always DC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ConsoleCapture quiet;
        const Bytes stream = encode(Plane(8, 8, static_cast<unsigned char>(c.value)));
        EXPECT_EQ(stream, c.stream);
        // The prefill of 77 is none of the expected results, so a tile that the decoder failed to
        // write cannot pass.
        Plane decoded(8, 8, 77);
        decode(decoded, stream);
        EXPECT_TRUE(tile_is(decoded, 0, 0, c.decoded));
    }
}

// The encoder finds the last position whose value truncates to non-zero and writes only the
// positions before it. The two ramps differ because the table is not symmetric: the third harmonic
// is about -15.2 in both, which over 16 is -0.95 and truncates to 0, but over 14 is -1.09 and
// counts as -1.
TEST(BlockEncoder, RampsDropTheirLastNonZeroValue)
{
    ConsoleCapture log;
    // Rising rows: the only non-zero AC value (-13.25 at position 1) is the last one, not written.
    EXPECT_EQ(encode(ramp(Ramp::down_rows)), (Bytes{64, X}));
    // This has to be checked before the second encode, which does write position 1 and so prints
    // that line into the same capture.
    EXPECT_EQ(log.text().find("-> float: "), std::string::npos);
    // Rising columns: positions 1 to 8 written, the -1 at position 9 is not.
    EXPECT_EQ(encode(ramp(Ramp::across_columns)), (Bytes{64, 0, -12, 0, 0, 0, 0, 0, 0, X}));
}

TEST(BlockEncoder, FirstTileLogLineByLine)
{
    const Plane plane = ramp(Ramp::across_columns);
    ConsoleCapture log;
    encode(plane);

    // Expected text, from the tile itself, the rule-following evaluation of the transform and
    // the zig-zag path walked afresh.
    unsigned char block[64];
    // a is the tile column and b the row, so the block is stored column by column. That is why
    // each logged line of this tile repeats one value: line a is the column holding 100 + 8 * a.
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            block[8 * a + b] = static_cast<unsigned char>(100 + 8 * a);
    float F[64];
    dct_oracle::forward_by_rule(block, F);
    const std::vector<int> zigzag = codec_fixtures::zigzag_walk();
    std::vector<std::string> expected{" 1 Raw pixel block:"};
    for (int a = 0; a < 8; ++a)
        expected.push_back(numbers_line(std::vector<std::string>(8, std::to_string(100 + 8 * a))));
    expected.push_back(" 2 Raw float block:");
    for (int line = 0; line < 8; ++line) {
        std::vector<std::string> values;
        for (int n = 8 * line; n < 8 * line + 8; ++n)
            values.push_back(text_of(F[n]));
        expected.push_back(numbers_line(values));
    }
    expected.push_back(" 3 Zig-zag block:");
    for (int line = 0; line < 8; ++line) {
        std::vector<std::string> values;
        // The value logged here is the quotient before any truncation or clamping, so fractions
        // show. Both the coefficient and its divisor are looked up by natural index, zigzag[k].
        for (int k = 8 * line; k < 8 * line + 8; ++k)
            values.push_back(
                text_of(F[zigzag[k]] / static_cast<float>(luminance_quant_table[zigzag[k]])));
        expected.push_back(numbers_line(values));
    }
    // Position 1 is zero for this ramp, yet it is written because non-zero values follow at
    // positions 2 and 9; the line depends on the position being written, not on its value.
    expected.push_back("-> float: 0, tochar: 0, output: 0");
    EXPECT_EQ(codec_fixtures::lines_of(log.text()), expected);
    // A check of the expected text itself against a number worked out by hand: the samples average
    // 128, so DC is 8 * 128 = 1024. Index 10 is the line after the first heading, its eight lines
    // and the second heading.
    EXPECT_EQ(expected[10], "1024 0 0 0 0 0 0 0 ");
}

// The first plane has eight tiles and the second one, so a log for each tile would give nine
// headings, and a log kept across calls would give one.
TEST(BlockEncoder, LogsOnlyTheFirstTileOfEachCall)
{
    ConsoleCapture log;
    encode(Plane(32, 16, 128));
    encode(Plane(8, 8, 0));
    const std::string text = log.text();
    size_t headings = 0;
    for (size_t at = text.find(" 1 Raw pixel block:"); at != std::string::npos;
         at = text.find(" 1 Raw pixel block:", at + 1))
        ++headings;
    EXPECT_EQ(headings, 2u);
}

TEST(BlockEncoder, TilesInColumnMajorOrderAndRemaindersDropped)
{
    // Tiles TL 0, BL 64, TR 128, BR 255; columns 16..19 and rows 16..19 hold noise that must
    // not reach the stream.
    Plane plane(20, 20);
    std::mt19937 rng(3);
    for (unsigned char& s : plane.samples)
        s = static_cast<unsigned char>(rng());
    // Flat tiles shrink to half their value and an end byte, so 64 becomes 32 and 255 becomes 127.
    // The four values differ, so the expected stream shows the order: down the left block column
    // first, then down the right one.
    const int value[2][2] = {{0, 64}, {128, 255}};  // [block column][block row]
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int r = 8 * j; r < 8 * j + 8; ++r)
                for (int c = 8 * i; c < 8 * i + 8; ++c)
                    plane.at(r, c) = static_cast<unsigned char>(value[i][j]);
    ConsoleCapture quiet;
    EXPECT_EQ(encode(plane), (Bytes{0, X, 32, X, 64, X, 127, X}));
}

TEST(BlockEncoder, TileCounts)
{
    // Each flat tile of 128 costs two bytes, DC and end byte, so half the stream size is the tile
    // count. Dimensions are divided by 8 rounding down: 540 rows give 67 tiles and leave 4 rows
    // out, and a side of 7 gives none.
    struct Case {
        int width, height, tiles;
    } cases[] = {{20, 8, 2}, {8, 540, 67}, {16, 16, 4}, {7, 8, 0}, {8, 7, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ConsoleCapture log;
        const Bytes stream = encode(Plane(c.width, c.height, 128));
        EXPECT_EQ(stream.size(), 2u * c.tiles);
        if (c.tiles == 0) {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// The stream that the format demands for one block, from the kernel's coefficients.
Bytes expected_block(const unsigned char* block, const std::vector<int>& quant)
{
    const std::vector<int> zigzag = codec_fixtures::zigzag_walk();
    float F[64];
    // The codec's own kernel supplies the coefficients, so a mismatch points to the stream rules
    // rather than to rounding in the transform. The zig-zag order is walked afresh instead of
    // taken from the codec's table.
    compute_faster_DCT(block, F, 8);
    float Q[64];
    int last = 0;
    for (int k = 0; k < 64; ++k) {
        Q[k] = F[zigzag[k]] / static_cast<float>(quant[zigzag[k]]);
        if (k > 0 && std::trunc(Q[k]) != 0)
            last = k;
    }
    // DC keeps its low eight bits and is neither clamped nor moved off the end byte. With a
    // divisor of 1 a white tile gives 2040, or 0x7F8, which is stored as 0xF8 and reads back as
    // -8.
    Bytes bytes{static_cast<signed char>(static_cast<int>(Q[0]) & 0xFF)};
    for (int k = 1; k < last; ++k) {
        // AC values are truncated toward zero and limited to 127 either way, and 120 is then
        // lowered to 119, since a reader would take it for the end of the block. So 120.7 becomes
        // 119, while -120.7 stays -120, a different byte.
        const int v = std::clamp(static_cast<int>(std::trunc(Q[k])), -127, 127);
        bytes.push_back(static_cast<signed char>(v == 120 ? 119 : v));
    }
    bytes.push_back(X);
    return bytes;
}

TEST(BlockEncoder, RandomPlanesFollowTheStreamFormat)
{
    // The system table gives short blocks with small values. With all ones the coefficients are
    // written undivided, so the clamp, the replacement of 120 and the wrapping of DC come into
    // play.
    struct Table {
        const char* name;
        std::vector<int> quant;
    } tables[] = {{"system table", quant_table()}, {"all ones", std::vector<int>(64, 1)}};
    std::mt19937 rng(5);
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        Plane plane(64, 48);
        for (int r = 0; r < plane.height; ++r)
            for (int c = 0; c < plane.width; ++c) {
                const int tile = (r / 8) * 8 + c / 8;
                // Stays within 28 to 228, so the cast to a byte does not wrap. The tile number
                // changes phase and frequency, giving the blocks different lengths, and every
                // third tile is noise instead.
                const int smooth = 128 + static_cast<int>(100 * std::sin(r * 0.3 + tile) *
                                                          std::cos(c * (0.1 + 0.05 * tile)));
                plane.at(r, c) = static_cast<unsigned char>(tile % 3 == 0 ? rng() % 256 : smooth);
            }
        ConsoleCapture quiet;
        const Bytes stream = encode(plane, table.quant);
        Bytes expected;
        // The expected blocks are joined with the block column outermost, as the stream has them;
        // swapping these loops would give the right blocks in the wrong order.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 6; ++j) {
                unsigned char block[64];
                for (int a = 0; a < 8; ++a)
                    for (int b = 0; b < 8; ++b)
                        block[8 * a + b] = plane.at(8 * j + b, 8 * i + a);
                const Bytes one = expected_block(block, table.quant);
                expected.insert(expected.end(), one.begin(), one.end());
            }
        EXPECT_EQ(stream, expected);
    }
}

// A plane whose first tile's quantised value at zig-zag position 1 (with an all-ones table)
// satisfies `wanted`, and has a later non-zero value so that position 1 is written.
Plane first_tile_with(bool (*wanted)(float))
{
    const std::vector<int> ones(64, 1);
    // The upper half of the tile is t and the lower half 255 - t, with d in one corner. A step of
    // t moves the coefficient at position 1 by about 7.2, which can jump over a range one unit
    // wide such as 120 to 121; a step of d moves it by about 0.17 and lands inside.
    for (int t = 0; t < 256; ++t)
        for (int d = 0; d < 256; ++d) {
            Plane p(8, 8);
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    p.at(r, c) = static_cast<unsigned char>(r < 4 ? t : 255 - t);
            p.at(0, 0) = static_cast<unsigned char>(d);
            unsigned char block[64];
            for (int a = 0; a < 8; ++a)
                for (int b = 0; b < 8; ++b)
                    block[8 * a + b] = p.at(b, a);
            float F[64];
            compute_faster_DCT(block, F, 8);
            // Natural index 3 is zig-zag position 6. A value of at least 1 there means position 1
            // is not the last non-zero one, which would be dropped from the stream.
            if (wanted(F[1]) && std::fabs(F[3]) >= 1)
                return p;
        }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and a black tile returned for the caller to go on with.
    ADD_FAILURE() << "no tile found";
    return Plane(8, 8);
}

TEST(BlockEncoder, RangeRulesShowInTheFirstAcLine)
{
    struct Case {
        const char* name;
        bool (*wanted)(float);
        int byte;
        const char* line;  // the whole "-> float: " line where the rules fix the value
    } cases[] = {
        {"127 and above", [](float v) { return v >= 127; }, 127,
         "-> float: 127, tochar: 127, output: 127"},
        {"-127 and below", [](float v) { return v <= -127; }, -127,
         "-> float: -127, tochar: -127, output: -127"},
        {"120.x", [](float v) { return v >= 120 && v < 121; }, 119,
         "-> float: 119, tochar: 119, output: 119"},
        {"119.x", [](float v) { return v >= 119 && v < 120; }, 119, nullptr},
        {"-120.x", [](float v) { return v <= -120 && v > -121; }, -120, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plane plane = first_tile_with(c.wanted);
        ConsoleCapture log;
        const Bytes stream = encode(plane, std::vector<int>(64, 1));
        ASSERT_GE(stream.size(), 3u);
        EXPECT_EQ(stream[1], c.byte);
        const std::vector<std::string> lines = codec_fixtures::lines_of(log.text());
        // Three headings with eight lines each make 27, and the line for position 1 is the 28th,
        // at index 27.
        ASSERT_EQ(lines.size(), 28u);
        // Where a rule replaces the value, the logged float is a whole number and the full line is
        // known. For 119.x and -120.x the fraction depends on the tile found, so only the start
        // and the end of the line are compared.
        if (c.line) {
            EXPECT_EQ(lines[27], c.line);
        } else {
            const std::string tail =
                ", tochar: " + std::to_string(c.byte) + ", output: " + std::to_string(c.byte);
            EXPECT_EQ(lines[27].substr(0, 10), "-> float: ");
            EXPECT_EQ(lines[27].substr(lines[27].size() - tail.size()), tail);
        }
    }
}

// Decoder.

TEST(BlockDecoder, SingleBlocks)
{
    // Samples are truncated and then limited to 0..255. DC -16 gives -256 / 8 = -32, shown as 0.
    // The AC byte 5 times 11 is 55, which adds about 9.5 to the top row: 137.5 becomes 137. A
    // stream that stops early decodes as if the remaining coefficients were zero.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<int> rows;  // the tile's rows, each constant
    } cases[] = {
        {"DC 64", {64, X}, std::vector<int>(8, 128)},
        {"DC 127", {127, X}, std::vector<int>(8, 254)},
        {"DC 'x' then end", {X, X}, std::vector<int>(8, 240)},
        {"negative DC", {-16, X}, std::vector<int>(8, 0)},
        {"one AC value", {64, 5, X}, {137, 136, 133, 129, 126, 122, 119, 118}},
        {"stream ends inside the block", {64, 5}, {137, 136, 133, 129, 126, 122, 119, 118}},
        {"stream ends after DC", {64}, std::vector<int>(8, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane(8, 8, 7);
        ConsoleCapture quiet;
        decode(plane, c.stream);
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 8; ++col)
                ASSERT_EQ(plane.at(r, col), c.rows[r]) << r << "," << col;
    }
}

TEST(BlockDecoder, FirstTileLogLineByLine)
{
    Plane plane(16, 8);
    ConsoleCapture log;
    decode(plane, Bytes{64, 5, X, 10, X});
    // The first line holds 64 * 16 and 5 * 11. The second tile's DC of 10 must not show up
    // anywhere in the log.
    std::vector<std::string> expected{" Float block after dequantization:", "1024 55 0 0 0 0 0 0 "};
    for (int line = 1; line < 8; ++line)
        expected.push_back("0 0 0 0 0 0 0 0 ");
    expected.push_back(" Pixel block after dequantization:");
    for (int line = 0; line < 8; ++line)
        expected.push_back("137 136 133 129 126 122 119 118 ");  // one tile column a line
    expected.push_back("----------------------");
    expected.push_back("");
    EXPECT_EQ(codec_fixtures::lines_of(log.text()), expected);
}

TEST(BlockDecoder, FourTilesInColumnMajorOrder)
{
    Plane plane(16, 16);
    ConsoleCapture log;
    decode(plane, Bytes{10, X, 20, X, 30, X, 40, X});
    EXPECT_TRUE(tile_is(plane, 0, 0, 20));
    EXPECT_TRUE(tile_is(plane, 0, 1, 40));
    EXPECT_TRUE(tile_is(plane, 1, 0, 60));
    EXPECT_TRUE(tile_is(plane, 1, 1, 80));
    const std::string text = log.text();
    // Hyphens can be counted because these flat tiles have no negative coefficients, so no minus
    // signs mix with the 22 of the separator.
    EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 22);  // one log: the first tile's
}

// After 63 AC bytes the block is full and the decoder goes on without looking for an end byte. If
// it expected one, it would swallow the 32 and the second tile would be wrong.
TEST(BlockDecoder, BlockWith63AcBytesEndsWithoutStopByte)
{
    Bytes stream{64};
    stream.insert(stream.end(), 63, 0);
    stream.insert(stream.end(), {32, X});
    Plane plane(16, 8);
    ConsoleCapture quiet;
    decode(plane, stream);
    EXPECT_TRUE(tile_is(plane, 0, 0, 128));
    EXPECT_TRUE(tile_is(plane, 1, 0, 64));  // 32 was taken as the next block's DC
}

TEST(BlockDecoder, WritesWholeTilesOnly)
{
    Plane plane(20, 12, 9);
    ConsoleCapture quiet;
    decode(plane, Bytes{10, X, 20, X});
    EXPECT_TRUE(tile_is(plane, 0, 0, 20));
    EXPECT_TRUE(tile_is(plane, 1, 0, 40));
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 20; ++c)
            if (r >= 8 || c >= 16) {
                ASSERT_EQ(plane.at(r, c), 9) << r << "," << c;
            }

    // A plane 7 wide has no tile column, so nothing is read, written or logged although the stream
    // holds a block.
    Plane narrow(7, 16, 9);
    ConsoleCapture log;
    decode(narrow, Bytes{10, X});
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(std::count(narrow.samples.begin(), narrow.samples.end(), 9), 7 * 16);
}

TEST(BlockDecoder, StreamThatRunsOutEndsThePlane)
{
    // Two tiles, prefilled with 7: a tile that is not reached keeps it.
    struct Case {
        const char* name;
        Bytes stream;
        // The length handed to the decoder, which may be less than the bytes in stream, or
        // negative. In the case ending after the second DC, three bytes still give the second tile
        // 30 * 16 / 8 = 60.
        int stream_len;
        int left, right;
        bool logged;
    } cases[] = {
        {"empty", {}, 0, 7, 7, false},
        {"negative length", {10, X, 20, X}, -5, 7, 7, false},
        {"length zero with bytes present", {10, X, 20, X}, 0, 7, 7, false},
        {"ends at a block boundary", {10, X, 20, X}, 2, 20, 7, true},
        {"ends after the second DC", {10, X, 30, X}, 3, 20, 60, true},
        {"ends inside the first block", {10, 0, 0}, 3, 20, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane(16, 8, 7);
        ConsoleCapture log;
        decode(plane, c.stream, c.stream_len);
        EXPECT_TRUE(tile_is(plane, 0, 0, c.left));
        EXPECT_TRUE(tile_is(plane, 1, 0, c.right));
        EXPECT_EQ(log.text().empty(), !c.logged);
    }
}

TEST(BlockDecoder, GarbledStreamsAreNeverReadPastTheirEnd)
{
    // The same stream followed by two different tails: a decoder that looked past stream_len
    // would see the difference. (The exact-size copy in decode() is for the sanitizer run.)
    std::mt19937 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
        const int length = static_cast<int>(rng() % 200);
        Bytes stream(length);
        // Odd trials use arbitrary bytes. Even ones mix about a quarter end bytes with values from
        // 0 to 6, which makes many short blocks and so puts the end of the stream at varied places
        // in a block.
        for (signed char& b : stream)
            b = static_cast<signed char>(trial % 2 ? rng() : (rng() % 4 == 0 ? X : rng() % 7));
        Bytes tail_a(64, X), tail_b(64, 100);
        Bytes with_a = stream, with_b = stream;
        with_a.insert(with_a.end(), tail_a.begin(), tail_a.end());
        with_b.insert(with_b.end(), tail_b.begin(), tail_b.end());
        // All three planes share one prefill, so tiles the stream does not reach compare equal and
        // a difference can come only from what was decoded.
        Plane exact(40, 32, 3), a(40, 32, 3), b(40, 32, 3);
        ConsoleCapture quiet;
        decode(exact, stream);
        std::vector<int> quant = quant_table();
        inv_dct_full_image(40, 32, a.samples.data(), with_a.data(), length, quant.data());
        inv_dct_full_image(40, 32, b.samples.data(), with_b.data(), length, quant.data());
        ASSERT_EQ(a.samples, b.samples) << "trial " << trial;
        ASSERT_EQ(a.samples, exact.samples) << "trial " << trial;
    }
}

// Counting a stream's blocks without decoding it.

struct StreamCase {
    const char* name;
    std::vector<unsigned char> stream;
    // Blocks that are complete, by an end byte or by 63 AC bytes. spare counts the bytes left
    // after the last of them, so a lone DC is no block and one spare byte.
    unsigned long blocks;
    unsigned long spare;
};

// Test names and failure messages show the case by its name.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// The DC byte gets the same value. ac must not be the end byte, or the block would be over at its
// first AC position.
std::vector<unsigned char> full_block(unsigned char ac)  // DC and 63 AC bytes, no end byte
{
    return std::vector<unsigned char>(64, ac);
}

std::vector<unsigned char> joined(std::vector<unsigned char> a, const std::vector<unsigned char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const StreamCase kStreams[] = {
    {"empty", {}, 0, 0},
    {"dc_only", {64, 'x'}, 1, 0},
    {"dc_byte_equal_to_end_byte_is_a_value", {'x', 'x'}, 1, 0},
    {"two_blocks", {5, 1, 0xF4, 'x', 7, 'x'}, 2, 0},
    {"63_ac_bytes_end_without_end_byte", joined(full_block(3), {'x', 'x'}), 2, 0},
    {"end_byte_after_63_ac_bytes_is_next_dc", joined(full_block(3), {'x'}), 1, 1},
    {"lone_dc", {'x'}, 0, 1},
    {"unfinished_second_block", {64, 'x', 10, 2, 3}, 1, 3},
};

class StreamBlocks : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamBlocks, AreCountedAsTheDecoderReadsThem)
{
    const StreamCase& c = GetParam();
    // Starts at a value none of the cases expects, so the function has to write it even when
    // nothing is left over.
    unsigned long spare = 99;
    EXPECT_EQ(count_stream_blocks(c.stream.data(), c.stream.size(), &spare), c.blocks);
    EXPECT_EQ(spare, c.spare);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, StreamBlocks, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& p) {
                             return std::string(p.param.name);
                         });

// The tiles the decoder writes for a stream: those that differ from the plane's prefill in one
// of two runs with different prefills (no tile can decode to both).
int tiles_written(const Bytes& stream, int width, int height)
{
    // A block with DC 0 decodes to black and would look untouched on the dark plane; the light
    // plane reveals it, and the reverse holds for a white tile.
    Plane dark(width, height, 0), light(width, height, 255);
    decode(dark, stream);
    decode(light, stream);
    int written = 0;
    for (int i = 0; i < width / 8; ++i)
        for (int j = 0; j < height / 8; ++j)
            written += !tile_is(dark, i, j, 0) || !tile_is(light, i, j, 255);
    return written;
}

TEST(StreamBlockCount, MatchesTheTilesTheDecoderWritesForGarbledStreams)
{
    std::mt19937 rng(21);
    ConsoleCapture quiet;
    for (int trial = 0; trial < 200; ++trial) {
        // Up to 300 bytes, at least one a block: the plane's 300 tiles outlast the stream.
        const int length = static_cast<int>(rng() % 300);
        Bytes stream(length);
        for (signed char& b : stream)
            b = static_cast<signed char>(rng() % 5 == 0 ? X : (trial % 2 ? rng() : rng() % 3));
        unsigned long spare = 0;
        const unsigned long blocks = count_stream_blocks(
            reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &spare);
        // The decoder also writes a tile for a block cut short by the end of the stream, while the
        // count leaves it out. The two agree once any spare bytes are counted as one more tile.
        ASSERT_EQ(static_cast<int>(blocks) + (spare > 0), tiles_written(stream, 8 * 300, 8))
            << "trial " << trial;
    }
}

// Both directions.

TEST(BlockCodec, RoundTripKeepsOnlyTheCodecsLoss)
{
    Plane plane(96, 64);
    for (int r = 0; r < plane.height; ++r)
        for (int c = 0; c < plane.width; ++c) {
            const double v =
                120 + 70 * std::sin(c / 9.0) * std::cos(r / 13.0) + 20 * std::sin((r + c) / 3.0);
            plane.at(r, c) = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
        }
    ConsoleCapture quiet;
    const Bytes stream = encode(plane);
    Plane decoded(96, 64);
    decode(decoded, stream);
    double squared = 0;
    for (size_t n = 0; n < plane.samples.size(); ++n)
        squared += std::pow(plane.samples[n] - decoded.samples[n], 2);
    // Peak signal-to-noise ratio: 255 squared over the mean squared error, in decibels. The limit
    // of 32 below allows a mean squared error of about 41.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / plane.samples.size()));
    EXPECT_GT(psnr, 32.0);  // about 35.8 dB for this picture
}

TEST(BlockCodec, MatchesTheGoldenRecordOfTheFormulaFrame)
{
    const std::string dir = codec_fixtures::golden_dir();
    if (dir.empty())
        GTEST_SKIP() << "golden outputs not found (set OCULET_GOLDEN_DIR)";
    const std::vector<std::string> record =
        codec_fixtures::file_lines(dir + "/formula_48x32.record.txt");
    // Finds the first line that begins with the prefix; rfind with position 0 tests only the start
    // of the line. A missing line is recorded as a failure and gives record.size().
    auto index_of = [&](const std::string& prefix) {
        for (size_t n = 0; n < record.size(); ++n)
            if (record[n].rfind(prefix, 0) == 0)
                return n;
        ADD_FAILURE() << "no line " << prefix;
        return record.size();
    };
    auto slice = [&](size_t from, size_t to) {
        return std::vector<std::string>(record.begin() + from, record.begin() + to);
    };
    // The marker lines divide the record: the luma encoder log comes before the byte length, the
    // two chroma logs lie between it and the DCT time, and the decoder logs between the stream
    // lengths and the iDCT time. The times serve only as borders and their values are not
    // compared.
    const size_t byte_length = index_of("- byte length: "), dct_time = index_of("3*DCT seconds: ");
    const size_t lengths = index_of("len_bytes_YCbCr: "),
                 idct_time = index_of("Reconstruct iDCT seconds: ");
    ASSERT_LT(idct_time, record.size());

    const int W = 48, H = 32;
    const std::vector<unsigned char> rgb = codec_fixtures::formula_frame(W, H);
    std::vector<unsigned char> y(W * H), cb(W * H / 4), cr(W * H / 4);
    rgb_to_ycbcr(rgb.data(), W, H, y.data(), cb.data(), cr.data());
    std::vector<int> quant = quant_table();
    // The worst case is 64 bytes for each tile of 64 samples, so the three planes need at most 1.5
    // * W * H bytes; this is twice that.
    Bytes container(3 * W * H);
    unsigned long y_length, cb_length, cr_length;
    FirstTileEncoding encoded[3];
    // The streams are packed end to end, so the order of the calls matters: each one starts at the
    // sum of the lengths already returned. The decoder calls below use the same offsets.
    dct_full_image(y.data(), W, H, container.data(), &y_length, quant.data(), &encoded[0]);
    dct_full_image(cb.data(), W / 2, H / 2, container.data() + y_length, &cb_length, quant.data(),
                   &encoded[1]);
    dct_full_image(cr.data(), W / 2, H / 2, container.data() + y_length + cb_length, &cr_length,
                   quant.data(), &encoded[2]);
    {
        ConsoleCapture log;
        print_first_tile(std::cout, encoded[0]);
        EXPECT_EQ(codec_fixtures::lines_of(log.text()), slice(0, byte_length));
    }
    {
        ConsoleCapture log;
        print_first_tile(std::cout, encoded[1]);
        print_first_tile(std::cout, encoded[2]);
        EXPECT_EQ(codec_fixtures::lines_of(log.text()), slice(byte_length + 1, dct_time));
    }
    EXPECT_EQ(record[byte_length], "- byte length: " + std::to_string(12 + y_length) + " B");
    EXPECT_EQ(record[lengths], "len_bytes_YCbCr: " + std::to_string(y_length) + " " +
                                   std::to_string(cb_length) + " " + std::to_string(cr_length));
    {
        std::vector<unsigned char> dy(W * H, 0), dcb(W * H / 4, 128), dcr(W * H / 4, 128);
        FirstTileDecoding decoded[3];
        inv_dct_full_image(W, H, dy.data(), container.data(), static_cast<int>(y_length),
                           quant.data(), &decoded[0]);
        inv_dct_full_image(W / 2, H / 2, dcb.data(), container.data() + y_length,
                           static_cast<int>(cb_length), quant.data(), &decoded[1]);
        inv_dct_full_image(W / 2, H / 2, dcr.data(), container.data() + y_length + cb_length,
                           static_cast<int>(cr_length), quant.data(), &decoded[2]);
        ConsoleCapture log;
        for (const FirstTileDecoding& tile : decoded)
            print_first_tile(std::cout, tile);
        EXPECT_EQ(codec_fixtures::lines_of(log.text()), slice(lengths + 1, idct_time));
    }
}

// Tables.

TEST(CodecTables, ZigZagIsThePathAlongTheAntiDiagonals)
{
    const std::vector<int> walk = codec_fixtures::zigzag_walk();
    std::vector<int> table(zig_indexes, zig_indexes + 64);
    EXPECT_EQ(table, walk);
    // Sorting shows that each index from 0 to 63 occurs once. With a repeated index two stream
    // values would land on one coefficient and another would stay zero.
    std::sort(table.begin(), table.end());
    for (int n = 0; n < 64; ++n)
        ASSERT_EQ(table[n], n) << "not a permutation";
}

// The whole table, copied here from ITU-T T.81 Annex K, Table K.1 as printed (row u, column v),
// not from the codec's own copy.
TEST(CodecTables, QuantisationTableAsPrinted)
{
    // The table is not symmetric, with 11 at index 1 and 12 at index 8, so a transposed copy fails
    // too. The empty comments at the line ends keep a formatter from joining the rows of eight.
    const std::vector<int> printed = {
        16, 11, 10, 16, 24,  40,  51,  61,   //
        12, 12, 14, 19, 26,  58,  60,  55,   //
        14, 13, 16, 24, 40,  57,  69,  56,   //
        14, 17, 22, 29, 51,  87,  80,  62,   //
        18, 22, 37, 56, 68,  109, 103, 77,   //
        24, 35, 55, 64, 81,  104, 113, 92,   //
        49, 64, 78, 87, 103, 121, 120, 101,  //
        72, 92, 95, 98, 112, 100, 103, 99,
    };
    EXPECT_EQ(std::vector<int>(luminance_quant_table, luminance_quant_table + 64), printed);
    EXPECT_EQ(STOP_BYTE, 0x78);
}

}  // namespace
