// The vector kernels against the plain 8x8 kernels they stand in for on the per-frame path,
// value for value and bit for bit: compute_faster_DCT_x4 against compute_faster_DCT, and
// compute_sparse_inv_DCT and its tile form against compute_faster_inv_DCT, on a million and on
// 400 000 blocks of many characters (a fixed seed), then on the cases that the fast paths treat
// apart.

#include "codec/dct.h"
#include "codec/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint32_t bits_of(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Forward: sample blocks.

enum SampleKind {
    noise,          // any byte anywhere
    smooth,         // a gradient with a little noise, as in photographs
    edge,           // 0 on one side of a line, 255 on the other
    extremes,       // 0 or 255 at random
    constant,       // one value: every AC group sum cancels
    mirrored,       // s(x, y) = s(7 - x, y) = s(x, 7 - y): the odd-frequency sums cancel
    antisymmetric,  // s(7 - x, 7 - y) = 255 - s(x, y): large sums that cancel in part
    spikes,         // a few samples of 255 or 1 in a block of zeros
    sample_kind_count
};

void fill_samples(std::mt19937& rng, SampleKind kind, unsigned char* s)
{
    std::uniform_int_distribution<int> byte(0, 255), step(-24, 24), noise_amount(0, 6);
    const int base = byte(rng), dx = step(rng), dy = step(rng), wobble = noise_amount(rng);
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            int v = 0;
            switch (kind) {
            case noise:
                v = byte(rng);
                break;
            case smooth:
                v = base + dx * x + dy * y + (wobble ? byte(rng) % (wobble + 1) : 0);
                break;
            case edge:
                v = dx * (x - 3) + dy * (y - 4) > 0 ? 255 : 0;
                break;
            case extremes:
                v = byte(rng) < 128 ? 0 : 255;
                break;
            case constant:
                v = base;
                break;
            default:
                v = byte(rng);
                break;
            }
            s[8 * x + y] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    if (kind == mirrored) {
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y)
                s[8 * x + y] = s[8 * std::min(x, 7 - x) + std::min(y, 7 - y)];
    } else if (kind == antisymmetric) {
        for (int n = 0; n < 32; ++n)
            s[63 - n] = static_cast<unsigned char>(255 - s[n]);
    } else if (kind == spikes) {
        std::fill(s, s + 64, 0);
        for (int k = byte(rng) % 4; k >= 0; --k)
            s[byte(rng) % 64] = byte(rng) < 128 ? 255 : 1;
    }
}

TEST(ForwardDctX4, EqualsTheSingleBlockKernelOnAMillionBlocks)
{
    std::mt19937 rng(20250101);
    std::uniform_int_distribution<int> kind_of(0, sample_kind_count - 1);
    long mismatches = 0;
    for (int call = 0; call < 250000; ++call) {
        unsigned char blocks[4][64];
        SampleKind kinds[4];
        for (int t = 0; t < 4; ++t) {
            kinds[t] = static_cast<SampleKind>(kind_of(rng));
            fill_samples(rng, kinds[t], blocks[t]);
        }
        unsigned char interleaved[256];
        for (int n = 0; n < 64; ++n)
            for (int t = 0; t < 4; ++t)
                interleaved[4 * n + t] = blocks[t][n];
        float lanes[256];
        compute_faster_DCT_x4(interleaved, lanes);
        for (int t = 0; t < 4; ++t) {
            float single[64];
            compute_faster_DCT(blocks[t], single, 8);
            for (int n = 0; n < 64; ++n) {
                if (bits_of(lanes[4 * n + t]) == bits_of(single[n]))
                    continue;
                if (mismatches++ == 0)
                    ADD_FAILURE() << "call " << call << ", lane " << t << ", kind " << kinds[t]
                                  << ", coefficient " << n << ": " << lanes[4 * n + t]
                                  << " instead of " << single[n];
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ForwardDctX4, EachLaneIsItsOwnBlockAndNothingElseIsTouched)
{
    // One block with a single sample in lane t only: the other lanes stay all zero, and the
    // kernel writes the 256 coefficients and nothing around them.
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        unsigned char interleaved[256] = {};
        interleaved[4 * 9 + t] = 200;  // sample (1, 1)
        unsigned char single[64] = {};
        single[9] = 200;
        float expected[64];
        compute_faster_DCT(single, expected, 8);
        std::vector<float> out(256 + 16, 7.5f);
        compute_faster_DCT_x4(interleaved, out.data() + 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(out[i], 7.5f);
            EXPECT_EQ(out[264 + i], 7.5f);
        }
        for (int n = 0; n < 64; ++n)
            for (int lane = 0; lane < 4; ++lane) {
                const float got = out[8 + 4 * n + lane];
                if (lane == t) {
                    ASSERT_EQ(bits_of(got), bits_of(expected[n])) << n;
                } else {
                    ASSERT_EQ(got, 0.0f) << n << " lane " << lane;
                }
            }
    }
}

// Inverse: coefficient blocks.

// Every output the plain kernel gives, and the two sparse forms checked against it: the integer
// outputs bit for bit, the tile clamped to 0..255 and placed transposed, its margins untouched.
struct InverseCheck {
    long mismatches = 0;

    void run(const float* F, unsigned long long nonzero, const char* what, long index)
    {
        int expected[64], sparse[64];
        compute_faster_inv_DCT(F, expected, 8);
        compute_sparse_inv_DCT(F, nonzero, sparse);
        constexpr int stride = 11;
        unsigned char tile[8 * stride];
        std::memset(tile, 0xA5, sizeof tile);
        compute_sparse_inv_DCT_tile(F, nonzero, tile, stride);
        for (int n = 0; n < 64; ++n) {
            const int x = n / 8, y = n % 8;
            const int clamped = std::clamp(expected[n], 0, 255);
            if (sparse[n] == expected[n] && tile[y * stride + x] == clamped)
                continue;
            if (mismatches++ == 0)
                ADD_FAILURE() << what << " block " << index << ", output " << n << ": " << sparse[n]
                              << " and tile " << int(tile[y * stride + x]) << " instead of "
                              << expected[n];
        }
        for (int y = 0; y < 8; ++y)
            for (int x = 8; x < stride; ++x)
                if (tile[y * stride + x] != 0xA5 && mismatches++ == 0)
                    ADD_FAILURE() << what << " block " << index << " wrote outside the tile";
    }
};

unsigned long long mask_of(const float* F)
{
    unsigned long long mask = 0;
    for (int n = 0; n < 64; ++n)
        if (F[n] != 0.0f)
            mask |= 1ull << n;
    return mask;
}

// A byte as the decoder sees them: mostly small, sometimes at the limits.
int stream_byte(std::mt19937& rng)
{
    std::uniform_int_distribution<int> choice(0, 9), small(1, 6), any(1, 127);
    const int magnitude = choice(rng) < 8 ? small(rng) : any(rng);
    return choice(rng) % 2 ? magnitude : -magnitude;
}

// A decoder block with `count` non-zero AC coefficients at random positions (byte x divisor);
// positions left zero are -0 or +0 at random, as a negative divisor would make them.
void decoder_block(std::mt19937& rng, int count, float* F)
{
    std::uniform_int_distribution<int> dc(-128, 127), coin(0, 1);
    for (int n = 0; n < 64; ++n)
        F[n] = coin(rng) ? -0.0f : 0.0f;
    F[0] = static_cast<float>(dc(rng)) * static_cast<float>(luminance_quant_table[0]);
    int positions[63];  // the first count of a random permutation of 1..63
    for (int n = 1; n < 64; ++n)
        positions[n - 1] = n;
    for (int i = 0; i < count; ++i) {
        std::swap(positions[i], positions[i + static_cast<int>(rng() % (63 - i))]);
        const int n = positions[i];
        F[n] = static_cast<float>(stream_byte(rng)) * static_cast<float>(luminance_quant_table[n]);
    }
}

TEST(SparseInverseDct, EqualsThePlainKernelOnDecoderBlocksOfEveryDensity)
{
    // Non-zero AC counts weighted toward the sparse blocks that dominate real streams, with
    // dense ones and every count in between present.
    std::mt19937 rng(424242);
    std::uniform_int_distribution<int> bucket(0, 9), few(3, 8), many(9, 40), dense(41, 63),
        coin(0, 3);
    InverseCheck check;
    for (long i = 0; i < 400000; ++i) {
        const int b = bucket(rng);
        const int count = b < 2   ? 0
                          : b < 4 ? 1
                          : b < 5 ? 2
                          : b < 7 ? few(rng)
                          : b < 9 ? many(rng)
                                  : dense(rng);
        float F[64];
        decoder_block(rng, count, F);
        unsigned long long mask = mask_of(F);
        // A mask may name zeros too: the DC bit, a few random positions, or all of them.
        const int widen = coin(rng);
        if (widen == 1)
            mask |= 1ull | (1ull << (rng() % 64)) | (1ull << (rng() % 64));
        else if (widen == 2 && count > 30)
            mask = ~0ull;
        check.run(F, mask, "decoder", i);
    }
    EXPECT_EQ(check.mismatches, 0);
}

TEST(SparseInverseDct, EqualsThePlainKernelOnExtremeAndCancellingBlocks)
{
    std::mt19937 rng(99);
    InverseCheck check;
    long index = 0;
    // Every AC byte at +-127 times the table, the DC at its limits.
    for (int round = 0; round < 20000; ++round, ++index) {
        float F[64];
        for (int n = 0; n < 64; ++n)
            F[n] = static_cast<float>(rng() % 2 ? 127 : -127) *
                   static_cast<float>(luminance_quant_table[n]);
        F[0] = static_cast<float>(round % 2 ? 127 : -128) *
               static_cast<float>(luminance_quant_table[0]);
        check.run(F, mask_of(F), "extreme", index);
    }
    // Transposed pairs F(u, v) = +-F(v, u) have the same prescale, so at many outputs their class
    // sum is exactly zero although both members are not: the kernel must still take the class.
    std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
    for (int round = 0; round < 20000; ++round, ++index) {
        float F[64] = {};
        F[0] = value(rng);
        for (int k = 0; k < 1 + round % 6; ++k) {
            const int u = rng() % 8, v = rng() % 8;
            if (u == v)
                continue;
            const float f = value(rng);
            F[8 * u + v] = f;
            F[8 * v + u] = rng() % 2 ? f : -f;
        }
        check.run(F, mask_of(F), "cancelling", index);
    }
    // Any floats, magnitudes far beyond the decoder's, with the mask naming every position.
    std::uniform_real_distribution<float> exponent(-8.0f, 12.0f);
    for (int round = 0; round < 20000; ++round, ++index) {
        float F[64];
        for (float& f : F)
            f = (rng() % 2 ? 1.0f : -1.0f) * std::pow(10.0f, exponent(rng)) *
                (rng() % 3 == 0 ? 0.0f : 1.0f);
        check.run(F, ~0ull, "any float", index);
    }
    EXPECT_EQ(check.mismatches, 0);
}

TEST(SparseInverseDct, AddsInTheSameOrderWhereLargeTermsCancel)
{
    // Ordinary blocks hide the order of the additions in the truncation. Here a few AC values
    // up to 1e16 are cancelled by the DC at one output, chosen at random, so that the output
    // lands in the integer range while the rounding of the partial sums (units at that size)
    // shows any change of order: ascending class constants, the DC last.
    std::mt19937 rng(31337);
    std::uniform_real_distribution<double> magnitude(1e14, 1e16);
    auto basis = [](int p, int w) {
        return (w == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * p + 1) * w * std::acos(-1.0) / 16);
    };
    InverseCheck check;
    int in_range = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        float F[64] = {};
        for (int k = 0; k < 2 + trial % 5; ++k)
            F[1 + rng() % 63] = static_cast<float>((rng() % 2 ? 1 : -1) * magnitude(rng));
        const int x = rng() % 8, y = rng() % 8;
        double at_output = 0;
        for (int i = 1; i < 64; ++i)
            at_output += F[i] * basis(x, i / 8) * basis(y, i % 8);
        F[0] = static_cast<float>(-at_output * 8);
        check.run(F, mask_of(F), "cancelled", trial);
        int out[64];
        compute_faster_inv_DCT(F, out, 8);
        in_range += out[8 * x + y] != INT_MAX && out[8 * x + y] != INT_MIN;
    }
    EXPECT_EQ(check.mismatches, 0);
    EXPECT_GT(in_range, 2000);  // enough outputs where the order decides the integer
}

TEST(SparseInverseDct, SpecialValuesAndZeroSigns)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> set;  // natural index, value
    } cases[] = {
        {"all zero", {}},
        {"negative zero DC", {{0, -0.0f}}},
        {"negative zero everywhere", {{0, -0.0f}, {1, -0.0f}, {9, -0.0f}, {63, -0.0f}}},
        {"DC only, 1000", {{0, 1000.0f}}},
        {"DC only, negative", {{0, -256.0f}}},
        {"DC saturates high", {{0, 1e12f}}},
        {"DC saturates low", {{0, -1e12f}}},
        {"one AC, saturates", {{0, 0.0f}, {1, 3e10f}}},
        {"NaN DC", {{0, nan}}},
        {"NaN AC", {{0, 800.0f}, {10, nan}}},
        {"infinite AC", {{0, 800.0f}, {5, inf}}},
        {"opposite infinities in one class", {{1, inf}, {8, -inf}}},
        {"one AC cancels another exactly", {{1, 55.0f}, {8, -55.0f}}},
    };
    InverseCheck check;
    long index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float F[64] = {};
        unsigned long long mask = 0;
        for (const auto& [n, v] : c.set) {
            F[n] = v;
            mask |= 1ull << n;
        }
        check.run(F, mask, c.name, index++);
        check.run(F, ~0ull, c.name, index++);
    }
    EXPECT_EQ(check.mismatches, 0);
}

TEST(SparseInverseDct, CoefficientsOutsideTheMaskAreLeftOut)
{
    // The mask is a promise, not a hint: a coefficient it leaves out is taken as zero, so a
    // block of DC 1000 plus an unnamed AC coefficient decodes as the DC alone.
    float F[64] = {};
    F[0] = 1000.0f;
    F[1] = 480.0f;
    int out[64];
    compute_sparse_inv_DCT(F, 0, out);
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(out[n], 125) << n;
    compute_sparse_inv_DCT(F, 1ull << 1, out);
    int expected[64];
    compute_faster_inv_DCT(F, expected, 8);
    EXPECT_NE(expected[0], 125);
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(out[n], expected[n]) << n;
}

}  // namespace
