// The codec's word-wise bit writer and table-driven decoder against the plain bit-at-a-time
// methods kept in entropy_reference.cpp: same bytes, same lengths, on well-formed frames of
// every shape; on hostile frames both must merely end, and the codec within its bounds.
#include "codec/compressed_frame.h"

#include "codec/huffman.h"
#include "tests/codec/entropy_reference.h"
#include "tests/codec/entropy_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// Both decoders on one frame; they must agree byte for byte.
void expect_same_decoding(const Bytes& frame, const char* what, int round)
{
    const auto fast = decode_with(huffman_decompress, frame);
    const auto plain = decode_with(reference_huffman_decompress, frame);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << what << " round " << round;
    if (fast) {
        EXPECT_TRUE(*fast == *plain) << what << " round " << round << ": " << fast->size() << " vs "
                                     << plain->size() << " bytes";
    }
}

}  // namespace

TEST(EntropyDifferential, BitWriterMatchesTheBitByBitOne)
{
    std::mt19937_64 rng(5);
    for (int round = 0; round < 50; ++round) {
        // Same junk-filled start for both, including a partly filled first byte.
        unsigned long capacity = 64 + rng() % 200;
        Bytes junk = random_bytes(rng, capacity);
        unsigned char* fast = static_cast<unsigned char*>(malloc(capacity));
        unsigned char* plain = static_cast<unsigned char*>(malloc(capacity));
        memcpy(fast, junk.data(), capacity);
        memcpy(plain, junk.data(), capacity);
        unsigned long fastCap = capacity, plainCap = capacity;
        unsigned long fastPos = 0, plainPos = 0;
        unsigned char fastBit = static_cast<unsigned char>(rng() % 8), plainBit = fastBit;

        for (int step = 0; step < 400; ++step) {
            const unsigned int count = rng() % 4 == 0 ? 64 - rng() % 3 : rng() % 65;
            const unsigned long code = rng();
            ASSERT_EQ(bitstream_append(&fast, &fastCap, &fastPos, &fastBit, count, code), 0);
            ASSERT_EQ(
                reference_bitstream_append(&plain, &plainCap, &plainPos, &plainBit, count, code),
                0);
            ASSERT_EQ(fastPos, plainPos);
            ASSERT_EQ(fastBit, plainBit);
            ASSERT_EQ(fastCap, plainCap) << "growth rule differs";
        }
        const unsigned long used = fastPos + (fastBit ? 1 : 0);
        EXPECT_EQ(memcmp(fast, plain, used), 0) << "round " << round;
        free(fast);
        free(plain);
    }
}

TEST(EntropyDifferential, CompressorMatchesTheBitByBitOne)
{
    std::mt19937_64 rng(17);
    for (int round = 0; round < 80; ++round) {
        const Bytes input =
            round % 4 == 0 ? random_bytes(rng, rng() % 3000) : skewed_bytes(rng, rng() % 30000);
        const OwnCode code = own_code(input);
        unsigned long fastLength = 0, plainLength = 0;
        unsigned char* fast =
            huffman_compress(input.data(), input.size(), code.lengths, code.codebook, &fastLength);
        unsigned char* plain = reference_huffman_compress(input.data(), input.size(), code.lengths,
                                                          code.codebook, &plainLength);
        ASSERT_NE(fast, nullptr);
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(fastLength, plainLength) << "round " << round;
        EXPECT_EQ(memcmp(fast, plain, fastLength), 0) << "round " << round;
        free(fast);
        free(plain);
    }
}

TEST(EntropyDifferential, CompressorMatchesOnLongCodeWords)
{
    // Fibonacci counts give code words up to 56 bits, the ones that cross accumulator words.
    std::mt19937_64 rng(23);
    unsigned long histogram[256] = {};
    unsigned long a = 1, b = 1;
    for (int i = 0; i < 57; ++i) {
        histogram[100 + i] = a;
        const unsigned long next = a + b;
        a = b;
        b = next;
    }
    unsigned int lengths[256];
    huffman_generate_word_lengths(histogram, lengths);
    unsigned long codebook[256];
    unsigned char order[256];
    {
        huffman_generate_codebook(lengths, codebook, order);
    }
    Bytes input(20000);
    for (auto& v : input)
        v = static_cast<unsigned char>(100 + rng() % 57);
    unsigned long fastLength = 0, plainLength = 0;
    unsigned char* fast =
        huffman_compress(input.data(), input.size(), lengths, codebook, &fastLength);
    unsigned char* plain =
        reference_huffman_compress(input.data(), input.size(), lengths, codebook, &plainLength);
    ASSERT_EQ(fastLength, plainLength);
    EXPECT_EQ(memcmp(fast, plain, fastLength), 0);
    const Bytes frame(fast, fast + fastLength);
    EXPECT_EQ(decode_with(huffman_decompress, frame), input);
    expect_same_decoding(frame, "long code words", 0);
    free(fast);
    free(plain);
}

TEST(EntropyDifferential, DecodersAgreeOnCompressedBuffersWholeCutAndExtended)
{
    std::mt19937_64 rng(29);
    for (int round = 0; round < 40; ++round) {
        const Bytes input = skewed_bytes(rng, 2 + rng() % 4000);
        const Bytes frame = compress_own(input);
        EXPECT_EQ(decode_with(reference_huffman_decompress, frame), input) << "round " << round;
        expect_same_decoding(frame, "whole", round);

        const std::size_t cut = 262 + rng() % (frame.size() - 261);
        expect_same_decoding(Bytes(frame.begin(), frame.begin() + cut), "cut", round);

        Bytes extended = frame;
        const Bytes tail = random_bytes(rng, 1 + rng() % 64);
        extended.insert(extended.end(), tail.begin(), tail.end());
        expect_same_decoding(extended, "extended", round);
    }
}

TEST(EntropyDifferential, DecodersAgreeOnRandomCompleteCodesOverRandomBits)
{
    // Any bits decode under a complete code; any bit count, short, exact or far beyond the data.
    std::mt19937_64 rng(31);
    for (int round = 0; round < 300; ++round) {
        const auto lengths = random_complete_lengths(rng, round % 3 == 0 ? 57 : 16);
        const std::size_t data = rng() % 1500;
        uint64_t bitCount;
        switch (rng() % 4) {
        case 0:
            bitCount = rng() % 2200;
            break;  // at or below 2096 too
        case 1:
            bitCount = 2096 + rng() % (8 * data + 1);
            break;  // inside the data
        case 2:
            bitCount = 2096 + 8 * data + rng() % 200;
            break;  // just beyond it
        default:
            bitCount = 0xFFFFFFFFFFFF;
            break;
        }
        Bytes frame = frame_header(lengths.data(), bitCount);
        const Bytes bits = random_bytes(rng, data);
        frame.insert(frame.end(), bits.begin(), bits.end());
        expect_same_decoding(frame, "random complete code", round);
    }
}

TEST(EntropyDifferential, HostileFramesEndSafelyInBothDecoders)
{
    std::mt19937_64 rng(37);
    for (int round = 0; round < 300; ++round) {
        unsigned int lengths[256] = {};
        const int kind = round % 4;
        const int used = kind == 0 ? 0 : 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < used; ++i)
            lengths[rng() % 256] =
                kind == 3 ? static_cast<unsigned int>(rng() % 256)
                          : 1 + static_cast<unsigned int>(rng() % (kind == 1 ? 8 : 57));
        const std::size_t data = rng() % 600;
        Bytes frame = frame_header(lengths, rng() % 2 ? 0xFFFFFFFFFFFF : rng() % 10000);
        const Bytes bits = random_bytes(rng, data);
        frame.insert(frame.end(), bits.begin(), bits.end());

        const auto fast = decode_with(huffman_decompress, frame);
        const auto plain = decode_with(reference_huffman_decompress, frame);
        if (fast) {
            // Every value it produced has a code word (or the table has none at all), and
            // no more came out than the bits can hold.
            EXPECT_LE(fast->size(), 8 * data + 1) << "round " << round;
            unsigned char stored[256];
            for (int v = 0; v < 256; ++v)
                stored[v] = static_cast<unsigned char>(lengths[v]);
            const int check = huffman_check_lengths(stored);
            EXPECT_TRUE(check == HUFFMAN_LENGTHS_COMPLETE || check == HUFFMAN_LENGTHS_INCOMPLETE ||
                        check == HUFFMAN_LENGTHS_EMPTY);
            // Up to where the plain method starts reading bits that have left its window, an
            // incomplete code decodes the same: the codec stops there, so it gives a prefix.
            if (plain && check == HUFFMAN_LENGTHS_INCOMPLETE) {
                ASSERT_LE(fast->size(), plain->size()) << "round " << round;
                EXPECT_TRUE(std::equal(fast->begin(), fast->end(), plain->begin()))
                    << "round " << round;
            }
        }
    }
}
