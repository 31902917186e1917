// Compressed frame: exact layout, round trips, frames cut short or followed by other bytes,
// hostile frames, and the bit writer's contract.
#include "codec/compressed_frame.h"

#include "codec/huffman.h"
#include "tests/codec/codec_fixtures.h"
#include "tests/codec/entropy_reference.h"
#include "tests/codec/entropy_test_support.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

// Lets the allocation-failure tests ask for impossible sizes under AddressSanitizer too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The frequencies are 2 for 0x05 and 0x03 and 1 for 0x01 and 0x09. The tests below state exact
// bits and bytes worked out from this input, so changing it means working them all out again.
const Bytes kExampleInput = {0x05, 0x03, 0x01, 0x05, 0x09, 0x03};

// Both arrays are filled by make_example_code, which example_frame calls before each use, so no
// test depends on another having run first.
unsigned int example_lengths[256];
unsigned long example_codebook[256];

// The histogram is written out to match kExampleInput rather than counted from it, so the two must
// change together. The code words come out as 0 for 0x05, 10 for 0x03, 110 for 0x01 and 111 for
// 0x09.
void make_example_code()
{
    unsigned long histogram[256] = {};
    histogram[0x01] = 1;
    histogram[0x03] = 2;
    histogram[0x05] = 2;
    histogram[0x09] = 1;
    huffman_generate_word_lengths(histogram, example_lengths);
    // The codebook call needs room to write its order of the values; this helper has no use for it
    // afterwards.
    unsigned char order[256];
    huffman_generate_codebook(example_lengths, example_codebook, order);
}

// The compressor hands back a block to be released with free and its length through the last
// argument. Copying it into a vector here leaves the callers nothing to release.
Bytes example_frame()
{
    make_example_code();
    unsigned long length = 0;
    unsigned char* frame = huffman_compress(kExampleInput.data(), kExampleInput.size(),
                                            example_lengths, example_codebook, &length);
    Bytes out(frame, frame + length);
    free(frame);
    return out;
}

// Overwrites the 48-bit count in bytes 256 to 261, most significant byte first: the shift runs
// from 40 for i = 0 down to 0 for i = 5. The frame is passed by value, so the caller's frame keeps
// its own count.
Bytes with_bit_count(Bytes frame, uint64_t bit_count)
{
    for (int i = 0; i < 6; ++i)
        frame[256 + i] = static_cast<unsigned char>(bit_count >> (8 * (5 - i)));
    return frame;
}

}  // namespace

// The code words 0 10 110 0 111 10 make the 12 bits 0101 1001 1110, and four zero bits pad them to
// 0x59 0xE0. With 256 table bytes and 6 count bytes that gives 264.
TEST(CompressedFrame, WorkedExampleHasTheExactBytes)
{
    const Bytes frame = example_frame();
    ASSERT_EQ(frame.size(), 264u);
    for (int v = 0; v < 256; ++v) {
        // These lengths depend on a tie. Values 1 and 9 join to a pair of weight 2, as heavy as 3
        // and 5 each are; 3 then joins the pair and 5 keeps the one-bit word. Another choice would
        // also need 12 code bits but give a different table.
        const int expected = v == 1 ? 3 : v == 3 ? 2 : v == 5 ? 1 : v == 9 ? 3 : 0;
        EXPECT_EQ(frame[v], expected) << "table byte " << v;
    }
    const Bytes bitCount(frame.begin() + 256, frame.begin() + 262);
    // The count covers the 262 header bytes as well: 262 * 8 + 12 = 2108 = 0x083C.
    EXPECT_EQ(bitCount, (Bytes{0x00, 0x00, 0x00, 0x00, 0x08, 0x3C}));
    EXPECT_EQ(frame[262], 0x59);
    EXPECT_EQ(frame[263], 0xE0);
}

TEST(CompressedFrame, BitCountIsReadFromItsSixHeaderBytes)
{
    struct Case {
        Bytes bytes;  // header bytes 256..261
        unsigned long long bits;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00, 0x08, 0x3C}, 2108},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x010203040506ull},  // most significant first
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        Bytes frame(270, 0xAA);  // table and code bytes must not leak into the count
        std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + 256);
        EXPECT_EQ(compressed_frame_bit_count(frame.data()), c.bits);
    }
}

TEST(CompressedFrame, WorkedExampleDecodesBackSilently)
{
    const Bytes frame = example_frame();
    unsigned long count = 0;
    ConsoleCapture capture;
    unsigned char* out = huffman_decompress(frame.data(), frame.size(), &count);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + count), kExampleInput);
    // One zero byte stands behind the last value and is not included in count.
    EXPECT_EQ(out[6], 0);
    free(out);
    EXPECT_EQ(capture.text(), "");  // the console record is printed from the frame report alone
}

// The count 0x0830 is 2096, the header's own bits and nothing more. One byte 0x7A and 5000 zeros
// give the same frame as no input at all, so decoding returns an empty result, which is distinct
// from a null one.
TEST(CompressedFrame, FewerThanTwoDistinctValuesGiveTheBareHeader)
{
    const Bytes inputs[] = {{}, {0x7A}, Bytes(5000, 0x00)};
    for (const Bytes& input : inputs) {
        const Bytes frame = compress_own(input);
        ASSERT_EQ(frame.size(), 262u) << input.size();
        for (int v = 0; v < 256; ++v)
            EXPECT_EQ(frame[v], 0) << v;
        EXPECT_EQ(Bytes(frame.begin() + 256, frame.end()),
                  (Bytes{0x00, 0x00, 0x00, 0x00, 0x08, 0x30}));
        const auto decoded = decode_with(huffman_decompress, frame);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->empty());
    }
}

TEST(CompressedFrame, CodeBitsOnAByteBoundaryNeedNoPaddingByte)
{
    // All 256 values equally often: every code word is the byte itself, 8 bits long.
    Bytes input;
    // 37 is odd, so v * 37 modulo 256 meets every byte value once per round, and three rounds give
    // each value a count of three.
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 256; ++v)
            input.push_back(static_cast<unsigned char>(v * 37 + round));
    const Bytes frame = compress_own(input);
    ASSERT_EQ(frame.size(), 262 + input.size());
    EXPECT_EQ(Bytes(frame.begin() + 262, frame.end()), input);
    // The decoded result is an optional, so a null from the decoder compares unequal to any bytes
    // and fails here without a check of its own.
    EXPECT_EQ(decode_with(huffman_decompress, frame), input);

    // Two one-bit values, 16 of them: 16 code bits, bit count 2112 = 264 * 8.
    Bytes twoValues(16, 0x20);
    // The rarer value has the word 1 and sits at positions 3 and 15, so the bits are 0001 0000
    // 0000 0001, the bytes 0x10 0x01. The count 2096 + 16 = 2112 is 0x0840.
    twoValues[3] = twoValues[15] = 0x21;
    const Bytes small = compress_own(twoValues);
    ASSERT_EQ(small.size(), 264u);
    EXPECT_EQ(small[260], 0x08);
    EXPECT_EQ(small[261], 0x40);
    EXPECT_EQ(small[262], 0x10);
    EXPECT_EQ(small[263], 0x01);
    EXPECT_EQ(decode_with(huffman_decompress, small), twoValues);
}

TEST(CompressedFrame, RandomSkewedBuffersRoundTripAlsoWithBytesAfterTheFrame)
{
    std::mt19937_64 rng(7);
    for (int round = 0; round < 60; ++round) {
        const Bytes input = skewed_bytes(rng, 2 + rng() % 20000);
        Bytes frame = compress_own(input);
        EXPECT_EQ(decode_with(huffman_decompress, frame), input) << "round " << round;

        // With 1 to 100 random bytes behind the frame, the bit count in the header has to end the
        // decoding; going by the length passed in would turn the tail into further values.
        const std::size_t extra = 1 + rng() % 100;
        for (std::size_t i = 0; i < extra; ++i)
            frame.push_back(static_cast<unsigned char>(rng()));
        EXPECT_EQ(decode_with(huffman_decompress, frame), input) << "round " << round << " + bytes";
    }
}

TEST(CompressedFrame, FrameCutShortDecodesToAPrefix)
{
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
        const Bytes input = skewed_bytes(rng, 2 + rng() % 5000);
        const Bytes frame = compress_own(input);
        std::size_t previous = 0;
        // Longer cuts never give fewer bytes; the full frame gives them all.
        for (std::size_t cut = 262; cut <= frame.size(); cut += 1 + rng() % 97) {
            const auto decoded =
                decode_with(huffman_decompress, Bytes(frame.begin(), frame.begin() + cut));
            ASSERT_TRUE(decoded.has_value());
            // std::equal below reads as many values from input as the decoder returned, so a
            // longer result has to end the test here first.
            ASSERT_LE(decoded->size(), input.size());
            EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), input.begin()))
                << "cut " << cut;
            EXPECT_GE(decoded->size(), previous);
            previous = decoded->size();
        }
        // One byte short loses at least the last value.
        const auto lastByteGone =
            decode_with(huffman_decompress, Bytes(frame.begin(), frame.end() - 1));
        // A frame of 262 bytes holds no code bits. Cutting it leaves 261 bytes and a null result,
        // which must not be dereferenced.
        if (frame.size() > 262) {
            EXPECT_LT(lastByteGone->size(), input.size());
        }
    }
}

TEST(CompressedFrame, GoldenFramesDecodeAndCompressBackToTheSameBytes)
{
    // Frames of an independent implementation: decoding them and compressing the result with
    // its own code must give every byte back, which pins the tie rules and the code numbering.
    const std::string dir = codec_fixtures::golden_dir();
    if (dir.empty())
        GTEST_SKIP() << "golden outputs not found (set OCULET_GOLDEN_DIR)";
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    std::string row;
    std::getline(manifest, row);  // column names
    int frames = 0;
    while (std::getline(manifest, row)) {
        std::istringstream fields(row);
        std::string name, size;
        unsigned long containerBytes = 0, frameBytes = 0;
        // The size column is read only to reach the two numbers behind it. Extraction splits at
        // white space, so a blank inside a name would shift the columns.
        fields >> name >> size >> containerBytes >> frameBytes;
        std::ifstream file(dir + "/" + name + ".kwf2", std::ios::binary);
        const Bytes frame{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        ASSERT_EQ(frame.size(), frameBytes) << name;

        const auto container = decode_with(huffman_decompress, frame);
        ASSERT_TRUE(container.has_value()) << name;
        EXPECT_EQ(container->size(), containerBytes) << name;
        EXPECT_EQ(decode_with(reference_huffman_decompress, frame), container) << name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both frames byte by byte.
        EXPECT_TRUE(compress_own(*container) == frame) << name << ": compressed differently";
        ++frames;
    }
    // A manifest that cannot be opened yields no rows; without this check the test would then pass
    // having compared nothing.
    EXPECT_GT(frames, 0) << "the manifest lists no frames";
}

// Together the cases pin where decoding ends: a code word is taken if it starts before the bit
// count and lies within the data, and the first one is taken even if the count is too small. The
// example's words start at code bits 0, 1, 3, 6, 7 and 10, so 2096 + 5 gives three values and 2096
// + 11 still gives all six.
TEST(CompressedFrame, HostileFramesEndWithNullOrTheBytesTheyHold)
{
    const Bytes example = example_frame();
    unsigned int zero[256] = {};
    // In the case that uses this table, 0x00 0x0F begins with twelve zero bits, hence twelve times
    // 0x41 before the first 1 bit.
    unsigned int one_word[256] = {};  // incomplete: only "0" is a code word, of value 0x41
    one_word[0x41] = 1;
    // One bit offers only the two words 0 and 1, so three such lengths cannot form a code.
    unsigned int three_one_bit[256] = {};
    three_one_bit[1] = three_one_bit[2] = three_one_bit[3] = 1;
    unsigned int too_long[256] = {};
    too_long[0] = 1;
    too_long[1] = 58;

    auto plus = [](Bytes frame, const Bytes& tail) {
        frame.insert(frame.end(), tail.begin(), tail.end());
        return frame;
    };
    // For the count of 2096 + 1000 the example has just 16 bits of data. The 12 code bits leave
    // four padding zeros, and each reads as the word 0, which adds 0x05 four times.
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> expected;  // nothing: a null result
    } cases[] = {
        {"empty input", {}, std::nullopt},
        {"261 bytes", Bytes(261, 0), std::nullopt},
        {"no code words, code bits announced, bytes follow",
         plus(frame_header(zero, 2096 + 64), Bytes(8, 0xA5)), std::nullopt},
        {"no code words, bit count 2096, bytes follow",
         plus(frame_header(zero, 2096), Bytes(4, 0xA5)), Bytes{0x00}},
        {"no code words, no bytes, any bit count", frame_header(zero, 0xFFFFFFFFFFFF), Bytes{}},
        {"over-subscribed lengths", plus(frame_header(three_one_bit, 2200), Bytes(40, 0x00)),
         std::nullopt},
        {"a length above 57", plus(frame_header(too_long, 2200), Bytes(40, 0x00)), std::nullopt},
        {"incomplete code stops at the first unused word",
         plus(frame_header(one_word, 2096 + 64), Bytes{0x00, 0x0F, 0x00}), Bytes(12, 0x41)},
        {"bit count below 2096 decodes the first code word only", with_bit_count(example, 100),
         Bytes{0x05}},
        {"bit count of exactly 2096 likewise", with_bit_count(example, 2096), Bytes{0x05}},
        {"bit count beyond the data decodes the zero padding too",
         with_bit_count(example, 2096 + 1000),
         Bytes{0x05, 0x03, 0x01, 0x05, 0x09, 0x03, 0x05, 0x05, 0x05, 0x05}},
        {"bit count inside the last code word still decodes it", with_bit_count(example, 2096 + 11),
         kExampleInput},
        {"bytes after the frame are ignored", plus(example, Bytes(1000, 0xFF)), kExampleInput},
        {"bit count ends before the data does", with_bit_count(example, 2096 + 5),
         Bytes{0x05, 0x03, 0x01}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_with(huffman_decompress, c.frame), c.expected) << c.name;
}

TEST(CompressedFrame, HugeBitCountOverRandomDataStaysWithinTheData)
{
    std::mt19937_64 rng(3);
    for (int round = 0; round < 20; ++round) {
        // A complete code has no unused words, so random bits can go on decoding until the data
        // left is too short for the next word. With lengths up to 57 that leaves 56 bits at most.
        const auto lengths = random_complete_lengths(rng, 57);
        Bytes frame = frame_header(lengths.data(), 0xFFFFFFFFFFFF);
        const std::size_t data = rng() % 100000;
        for (std::size_t i = 0; i < data; ++i)
            frame.push_back(static_cast<unsigned char>(rng()));
        const auto decoded = decode_with(huffman_decompress, frame);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_LE(decoded->size(), 8 * data);
        unsigned long bits = 0;
        for (unsigned char v : *decoded) {
            // Length 0 marks a value without a code word, which the decoder must not produce.
            ASSERT_NE(lengths[v], 0u);
            bits += lengths[v];
        }
        // Every value decoded lies within the data, and fewer than 57 bits were left over.
        EXPECT_LE(bits, 8 * data);
        EXPECT_LT(8 * data - bits, 57u);
    }
}

TEST(CompressedFrame, FailedAllocationGivesNull)
{
    // A length that cannot be allocated; the decoder gives up before reading the frame.
    const Bytes frame = example_frame();
    unsigned long count = 12345;
    EXPECT_EQ(huffman_decompress(frame.data(), 1UL << 62, &count), nullptr);
    // On failure the count keeps the value it had before the call.
    EXPECT_EQ(count, 12345u);
}

// bytePos is the index of the byte being filled and bitPos the number of its bits already used.
// Five bits 00011 behind 101 give 0xA3, and the stray 0x10 turns that into 0xB3.
TEST(BitstreamAppend, AppendsMostSignificantBitFirstAndKeepsBitsAlreadyThere)
{
    unsigned long capacity = 128;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(capacity));
    // The fill shows what an append touches: byte 9 ends as 0xAA with its unused low bit cleared,
    // so a newly entered byte starts from zero, while byte 10 is still 0xFF.
    memset(buffer, 0xFF, capacity);
    buffer[0] = 0xA0 | 0x10;  // three bits "101" written, and a stray bit below them that stays
    unsigned long bytePos = 0;
    unsigned char bitPos = 3;

    struct Step {
        unsigned int count;
        unsigned long code;
    } steps[] = {
        {0, 0xFFFF},                 // nothing
        {5, 0xFFFFFFE3},             // "00011": only the low five bits count
        {64, 0x8000000000000001UL},  // a full word
        {7, 0x55},                   // "1010101"
    };
    for (const Step& s : steps)
        ASSERT_EQ(bitstream_append(&buffer, &capacity, &bytePos, &bitPos, s.count, s.code), 0);

    // 3 + 5 + 64 + 7 = 79 bits: bytes 0..8 full, 7 bits into byte 9.
    EXPECT_EQ(bytePos, 9u);
    EXPECT_EQ(bitPos, 7);
    const Bytes expected = {0xB3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xFF};
    EXPECT_EQ(Bytes(buffer, buffer + 11), expected);
    free(buffer);
}

TEST(BitstreamAppend, GrowsByHalfWhenFewerThan64BytesAreFree)
{
    // With capacity 129 and position 100 only 29 bytes are free, and 129 + 64 = 193. For capacity
    // 10 half again gives 15, so the minimum of 64 applies.
    struct Case {
        unsigned long capacity, bytePos, expected;
    } cases[] = {
        {128, 64, 128},   // exactly 64 free: no growth
        {128, 65, 192},   // 63 free: grows by half
        {129, 100, 193},  // rounded down
        {10, 0, 64},      // half again would still be too little: enough for one word
    };
    for (const Case& c : cases) {
        unsigned long capacity = c.capacity;
        unsigned long bytePos = c.bytePos;
        unsigned char bitPos = 0;
        unsigned char* buffer = static_cast<unsigned char*>(calloc(capacity, 1));
        // Sixty-four one bits fill eight whole bytes. The buffer was zeroed, so 0xFF in the eighth
        // shows that the end of the word arrived.
        ASSERT_EQ(bitstream_append(&buffer, &capacity, &bytePos, &bitPos, 64, ~0UL), 0);
        EXPECT_EQ(capacity, c.expected) << c.capacity << "/" << c.bytePos;
        EXPECT_EQ(bytePos, c.bytePos + 8);
        EXPECT_EQ(buffer[c.bytePos + 7], 0xFF);
        // Growth may have moved the block, so the pointer released is the one the call left in
        // buffer.
        free(buffer);
    }
}

TEST(BitstreamAppend, FailedGrowthAppendsNothingAndKeepsTheBuffer)
{
    unsigned char* original = static_cast<unsigned char*>(malloc(16));
    memset(original, 0x11, 16);
    unsigned char* buffer = original;
    // Pretend the buffer is enormous and nearly full, so the growth cannot be allocated.
    unsigned long capacity = 1UL << 62;
    // The block really has 16 bytes while this position lies far outside it, so a write made
    // before the growth succeeded would not go unnoticed.
    unsigned long bytePos = capacity - 1;
    unsigned char bitPos = 5;
    EXPECT_EQ(bitstream_append(&buffer, &capacity, &bytePos, &bitPos, 8, 0xFF), -1);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(capacity, 1UL << 62);
    EXPECT_EQ(bytePos, (1UL << 62) - 1);
    EXPECT_EQ(bitPos, 5);

    // More than 64 bits at once is refused as well.
    unsigned long smallCapacity = 16;
    unsigned long start = 0;
    bitPos = 0;
    EXPECT_EQ(bitstream_append(&buffer, &smallCapacity, &start, &bitPos, 65, 0), -1);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(buffer[0], 0x11);
    free(buffer);
}
