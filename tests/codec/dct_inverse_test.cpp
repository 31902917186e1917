// Inverse DCT kernels: the reference kernel (rounds, saturates to bytes) and the table-driven
// fast kernel (truncates, no clamp).

#include "codec/dct.h"
#include "codec/tables.h"
#include "tests/codec/dct_oracle.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Blocks like the decoder's: at each position a signed byte times the quantisation divisor.
// Small bytes dominate, as in real streams, with some at the extremes.
std::vector<std::vector<float>> dequantised_blocks(int count)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any_byte(-128, 127), small(-6, 6), position(0, 63);
    std::vector<std::vector<float>> blocks;
    for (int n = 0; n < count; ++n) {
        std::vector<float> F(64, 0.0f);
        const int kind = n % 3;
        for (int i = 0; i < 64; ++i) {
            int b = 0;
            if (kind == 0)
                b = any_byte(rng);
            else if (kind == 1 && position(rng) < 20)
                b = small(rng);
            F[i] = static_cast<float>(b) * static_cast<float>(luminance_quant_table[i]);
        }
        if (kind == 1)
            F[0] = static_cast<float>(any_byte(rng) & 127) * 16.0f;
        blocks.push_back(F);
    }
    return blocks;
}

TEST(InverseDct, DcOnlyBlocksGiveEightTruncatedCopies)
{
    struct Case {
        float dc;
        int expected;
    } cases[] = {
        {0.0f, 0},     {1024.0f, 128}, {16.0f * 127, 254}, {1000.0f, 125}, {-256.0f, -32},
        {799.76f, 99}, {-5.6f, 0},     {-10.4f, -1},       {4000.0f, 500}, {7.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dc);
        float F[64] = {};
        F[0] = c.dc;
        int out[64];
        compute_faster_inv_DCT(F, out, 8);
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(out[n], c.expected) << n;
    }
}

TEST(InverseDct, FastKernelSaturatesAtTheIntegerLimits)
{
    for (float dc : {1e12f, -1e12f}) {
        float F[64] = {};
        F[0] = dc;
        int out[64];
        compute_faster_inv_DCT(F, out, 8);
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(out[n], dc > 0 ? INT_MAX : INT_MIN);
    }
}

TEST(InverseDct, FastKernelFollowsItsRuleToTheBit)
{
    for (const auto& F : dequantised_blocks(3000)) {
        int fast[64], rule[64];
        compute_faster_inv_DCT(F.data(), fast, 8);
        dct_oracle::inverse_by_rule(F.data(), rule);
        ASSERT_EQ(0, std::memcmp(fast, rule, sizeof fast));
    }
    // Arbitrary non-integral coefficients too.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> any(-3000.0f, 3000.0f);
    for (int n = 0; n < 1000; ++n) {
        float F[64];
        for (float& f : F)
            f = any(rng);
        int fast[64], rule[64];
        compute_faster_inv_DCT(F, fast, 8);
        dct_oracle::inverse_by_rule(F, rule);
        ASSERT_EQ(0, std::memcmp(fast, rule, sizeof fast));
    }
}

TEST(InverseDct, AdditionOrderShowsWhereLargeTermsCancel)
{
    // Ordinary blocks hide the order of the additions in the truncation. Here a few AC values
    // up to 1e16 are cancelled at output 0 by the DC value, so that output lands in the integer
    // range while the rounding of the partial sums (a few units at that size) depends on the
    // order: ascending class constants, DC last.
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> position(1, 63);
    std::uniform_real_distribution<double> magnitude(1e14, 1e16);
    int in_range = 0;
    for (int trial = 0; trial < 500; ++trial) {
        float F[64] = {};
        double at_output0 = 0;
        for (int n = 0; n < 4; ++n) {
            const int i = position(rng);
            F[i] = static_cast<float>((rng() % 2 ? 1 : -1) * magnitude(rng));
        }
        for (int i = 1; i < 64; ++i)
            at_output0 += F[i] * dct_oracle::basis(0, i / 8) * dct_oracle::basis(0, i % 8);
        F[0] = static_cast<float>(-at_output0 * 8);
        int fast[64], rule[64];
        compute_faster_inv_DCT(F, fast, 8);
        dct_oracle::inverse_by_rule(F, rule);
        ASSERT_EQ(0, std::memcmp(fast, rule, sizeof fast)) << "trial " << trial;
        in_range += fast[0] != INT_MAX && fast[0] != INT_MIN;
    }
    EXPECT_GT(in_range, 100);
}

TEST(InverseDct, FastKernelIsWithinItsBoundOfTheExactTransform)
{
    // The value before truncation lies within 0.23 of the exact one; truncation is monotonic.
    for (const auto& F : dequantised_blocks(600)) {
        int fast[64];
        double exact[64];
        compute_faster_inv_DCT(F.data(), fast, 8);
        dct_oracle::exact_inverse(F.data(), exact);
        for (int n = 0; n < 64; ++n) {
            ASSERT_GE(fast[n], static_cast<int>(std::trunc(exact[n] - 0.23))) << n;
            ASSERT_LE(fast[n], static_cast<int>(std::trunc(exact[n] + 0.23))) << n;
        }
    }
}

TEST(InverseDct, ReferenceRoundsWhereTheFastKernelTruncates)
{
    for (const auto& F : dequantised_blocks(150)) {
        int fast[64];
        unsigned char reference[64];
        compute_faster_inv_DCT(F.data(), fast, 8);
        compute_iDCT(F.data(), reference, 8);
        for (int n = 0; n < 64; ++n)
            if (fast[n] >= 0 && fast[n] <= 255) {
                EXPECT_GE(reference[n], fast[n]) << n;
                EXPECT_LE(reference[n], fast[n] + 1) << n;
            }
    }
}

TEST(InverseDct, ReferenceRoundsHalfUpAndSaturates)
{
    // For N = 1 the single output is the coefficient itself, rounded and saturated.
    struct Case {
        float coefficient;
        int expected;
    } cases[] = {
        {17.5f, 18},   {17.49f, 17},   {-0.3f, 0}, {-3.0f, 0}, {260.0f, 255},
        {254.5f, 255}, {254.49f, 254}, {-0.5f, 0}, {0.0f, 0},
    };
    for (const Case& c : cases) {
        unsigned char out = 77;
        compute_iDCT(&c.coefficient, &out, 1);
        EXPECT_EQ(out, c.expected) << c.coefficient;
    }
}

TEST(InverseDct, AllZeroBlocks)
{
    const float zeros[64] = {};
    int fast[64];
    unsigned char reference[64];
    std::memset(reference, 9, sizeof reference);
    compute_faster_inv_DCT(zeros, fast, 8);
    compute_iDCT(zeros, reference, 8);
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(fast[n], 0);
        EXPECT_EQ(reference[n], 0);
    }
}

TEST(InverseDct, FastKernelTouchesExactly64ValuesWhateverN)
{
    for (int N : {4, 16}) {
        SCOPED_TRACE(N);
        // The input ends a heap allocation of 64 floats, so a sanitizer sees any read beyond it.
        std::unique_ptr<float[]> F(new float[64]);
        for (int n = 0; n < 64; ++n)
            F[n] = static_cast<float>(n % 7) * 10.0f;
        int out[80], expected[64];
        std::fill(std::begin(out), std::end(out), -99);
        compute_faster_inv_DCT(F.get(), out, N);
        compute_faster_inv_DCT(F.get(), expected, 8);
        EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
        for (int n = 64; n < 80; ++n)
            EXPECT_EQ(out[n], -99);
    }
}

}  // namespace
