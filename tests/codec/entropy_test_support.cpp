/*
 * Builds the inputs for the entropy tests and wraps the C-style codec calls, copying their
 * malloc'ed results into vectors and freeing them. All randomness comes from the caller's
 * generator, so adding or reordering calls changes what later ones yield.
 */
#include "tests/codec/entropy_test_support.h"

#include "codec/compressed_frame.h"
#include "codec/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

OwnCode own_code(const Bytes& input)
{
    unsigned long histogram[256] = {};
    for (unsigned char b : input)
        ++histogram[b];
    OwnCode code;
    huffman_generate_word_lengths(histogram, code.lengths);
    // The call has to fill this table, but encoding needs only the lengths and words, so it is
    // dropped.
    unsigned char order[256];
    huffman_generate_codebook(code.lengths, code.codebook, order);
    return code;
}

Bytes compress_own(const Bytes& input)
{
    unsigned long length = 0;
    unsigned char* frame = huffman_compress_own_code(input.data(), input.size(), &length);
    EXPECT_NE(frame, nullptr);
    // EXPECT_NE records the failure without leaving the function, so null must be turned away
    // before the copy.
    if (!frame)
        return {};
    Bytes out(frame, frame + length);
    free(frame);
    return out;
}

std::optional<Bytes> decode_with(Decoder decoder, const Bytes& frame)
{
    // A marker value, so that a decoder which writes the length and then fails is noticed.
    const unsigned long untouched = 0xDEADBEEF;
    unsigned long count = untouched;
    unsigned char* out = decoder(frame.data(), frame.size(), &count);
    if (!out) {
        EXPECT_EQ(count, untouched) << "a null result must leave the length alone";
        return std::nullopt;
    }
    EXPECT_EQ(out[count], 0) << "the terminating zero byte is missing";
    Bytes bytes(out, out + count);
    free(out);
    return bytes;
}

Bytes skewed_bytes(std::mt19937_64& rng, std::size_t length)
{
    const int distinct = 2 + static_cast<int>(rng() % 255);
    std::vector<unsigned char> values(256);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), rng);
    // Ranges from 1.0, where all values are equally likely, to 3.4975, where each is about 0.29
    // times as likely as the one before.
    const double skew = 1.0 + static_cast<double>(rng() % 1000) / 400.0;
    std::vector<double> weights(distinct);
    for (int r = 0; r < distinct; ++r)
        weights[r] = std::pow(skew, -r);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    Bytes out(length);
    for (auto& b : out)
        b = values[pick(rng)];
    // Two distinct values at least, wherever the draw fell.
    if (length >= 2) {
        // A steep skew could otherwise draw values[0] alone and leave a histogram with a single
        // value.
        out[0] = values[0];
        out[1] = values[1];
    }
    return out;
}

std::vector<unsigned int> random_complete_lengths(std::mt19937_64& rng, unsigned int max_length)
{
    const std::size_t leaves = 2 + rng() % 255;
    // Two one-bit leaves are the smallest complete code: 1/2 + 1/2 = 1.
    std::vector<unsigned int> depths{1, 1};
    while (depths.size() < leaves) {
        std::vector<std::size_t> splittable;
        for (std::size_t i = 0; i < depths.size(); ++i)
            if (depths[i] < max_length)
                splittable.push_back(i);
        // Every leaf is at the limit, so the table may end with fewer leaves than drawn: a
        // max_length of 3 stops at eight.
        if (splittable.empty())
            break;
        // Favour the deepest leaves now and then, so that long codes occur.
        std::size_t i = splittable[rng() % splittable.size()];
        if (rng() % 4 == 0)
            i = *std::max_element(
                splittable.begin(), splittable.end(),
                [&](std::size_t a, std::size_t b) { return depths[a] < depths[b]; });
        // Splitting a leaf replaces it by two that are one bit deeper, which keeps the sum at 1:
        // {1, 1} becomes {2, 1, 2}, or 1/4 + 1/2 + 1/4.
        depths[i] += 1;
        depths.push_back(depths[i]);
    }
    std::vector<unsigned char> values(256);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), rng);
    // Values that receive no leaf keep length 0, which marks them as having no word.
    std::vector<unsigned int> lengths(256, 0);
    for (std::size_t i = 0; i < depths.size(); ++i)
        lengths[values[i]] = depths[i];
    return lengths;
}

Bytes frame_header(const unsigned int* lengths, uint64_t bit_count)
{
    Bytes frame(262);
    for (int v = 0; v < 256; ++v)
        frame[v] = static_cast<unsigned char>(lengths[v]);
    // Most significant byte first, and bits above the 48th are dropped: 2106 is stored as 0, 0, 0,
    // 0, 8, 58.
    for (int i = 0; i < 6; ++i)
        frame[256 + i] = static_cast<unsigned char>(bit_count >> (8 * (5 - i)));
    return frame;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n)
{
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}
