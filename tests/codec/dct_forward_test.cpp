// Forward DCT kernels: the reference kernel, the unrolled kernel, and the generator that writes
// the unrolled kernel from its rules.

#include "codec/dct.h"
#include "tests/codec/dct_oracle.h"
#include "tools/forward_dct_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Block = std::vector<unsigned char>;

// Default stream formatting gives six significant digits. A tiny remainder would print as
// something like 1e-06 and a negative zero as -0, so the text "0" stands for an exact positive
// zero.
std::string printed(float value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// The first index x selects the row of eight, as in b[8 * x + y]; the coefficients are laid out
// the same way as F[8 * u + v].
Block block_from(unsigned char (*sample)(int x, int y))
{
    Block b(64);
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y)
            b[8 * x + y] = sample(x, y);
    return b;
}

// Random blocks of several characters: noise, smooth gradients, hard edges, extremes.
std::vector<Block> random_blocks(int count)
{
    // The fixed seed gives the same blocks on every run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Block> blocks;
    for (int n = 0; n < count; ++n) {
        Block b(64);
        const int kind = n % 4;
        // The slopes dx and dy lie between -16 and 16.
        const int base = byte(rng), dx = byte(rng) % 33 - 16, dy = byte(rng) % 33 - 16;
        for (int i = 0; i < 64; ++i) {
            const int x = i / 8, y = i % 8;
            // Drawn for every kind, though only plain noise keeps it, so the other kinds use up a
            // random number here too. Removing the draw for them would change all later blocks.
            int value = byte(rng);
            if (kind == 1)
                value = base + dx * x + dy * y + byte(rng) % 5;
            else if (kind == 2)
                value = (x * dx + y * dy > 0) ? 255 : 0;
            else if (kind == 3)
                value = byte(rng) < 128 ? 0 : 255;
            // Gradients leave the byte range: 255 + 16 * 7 + 16 * 7 + 4 = 483 at the top and -224
            // at the bottom. Clamping before the cast keeps them from wrapping round into hard
            // edges.
            b[i] = static_cast<unsigned char>(std::clamp(value, 0, 255));
        }
        blocks.push_back(b);
    }
    return blocks;
}

// The DC is the sum of the 64 samples divided by 8, hence 8 times the value. In the fast kernel
// equal samples must cancel exactly at the other frequencies, so it is compared without tolerance,
// unlike the reference kernel.
TEST(ForwardDct, UniformBlocksGiveOnlyDc)
{
    for (int value : {0, 1, 128, 241, 255}) {
        SCOPED_TRACE(value);
        const Block block(64, static_cast<unsigned char>(value));
        float fast[64], reference[64];
        compute_faster_DCT(block.data(), fast, 8);
        compute_DCT(block.data(), reference, 8);
        EXPECT_EQ(fast[0], 8.0f * value);  // 2040 for 255: unsigned samples, no level shift
        EXPECT_NEAR(reference[0], 8.0f * value, 1e-3);
        for (int n = 1; n < 64; ++n) {
            EXPECT_EQ(fast[n], 0.0f) << n;
            EXPECT_NEAR(reference[n], 0.0f, 2e-3) << n;
        }
    }
}

// A lone 1 at x = y = 0 lets each coefficient show its own weight times its scale. The scale is
// 0.25, with a further factor of 1/sqrt(2) for each frequency that is 0: 0.176777 for F(0,1) and
// 0.125 for F(0,0). The expected products are formed in double and rounded to float once.
TEST(ForwardDct, SingleSampleGivesTheRoundedWeightsTimesTheScale)
{
    Block block(64, 0);
    block[0] = 1;
    float F[64];
    compute_faster_DCT(block.data(), F, 8);
    EXPECT_EQ(F[0], 0.125f);
    EXPECT_EQ(F[1], static_cast<float>(0.98079 * 0.176777));
    EXPECT_EQ(F[8], static_cast<float>(0.98079 * 0.176777));
    EXPECT_EQ(F[9], static_cast<float>(0.96194 * 0.25));
    EXPECT_EQ(F[8 * 4 + 4], 0.125f);  // 0.5 * 0.25
}

// The ramp runs from 0 to 224 with mean 112, so the DC is 8 * 112 = 896. Around that mean it is
// antisymmetric, which cancels the even frequencies. The transposed block must give the same
// numbers down the first column, F[8 * u], which catches swapped indices.
TEST(ForwardDct, RampsGiveOddFrequenciesAlongTheirIndexOnly)
{
    // s(x, y) = 32y varies along the second index; its transpose along the first.
    const Block along_second =
        block_from([](int, int y) { return static_cast<unsigned char>(32 * y); });
    const Block along_first =
        block_from([](int x, int) { return static_cast<unsigned char>(32 * x); });
    const char* expected[8] = {"896", "-583.095", "0", "-60.9538",
                               "0",   "-18.1825", "0", "-4.58885"};
    float row[64], column[64];
    compute_faster_DCT(along_second.data(), row, 8);
    compute_faster_DCT(along_first.data(), column, 8);
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            SCOPED_TRACE(testing::Message() << "F(" << u << "," << v << ")");
            EXPECT_EQ(printed(row[8 * u + v]), u == 0 ? expected[v] : "0");
            EXPECT_EQ(printed(column[8 * u + v]), v == 0 ? expected[u] : "0");
        }
}

TEST(ForwardDct, FastKernelFollowsItsRuleToTheBit)
{
    for (const Block& block : random_blocks(4000)) {
        float fast[64], rule[64];
        compute_faster_DCT(block.data(), fast, 8);
        dct_oracle::forward_by_rule(block.data(), rule);
        // Comparing the memory is stricter than comparing the values: it also tells 0 from -0, and
        // it allows no difference in the last bit.
        ASSERT_EQ(0, std::memcmp(fast, rule, sizeof fast));
    }
}

// Keeps the largest absolute error over all coefficients of 300 blocks for each kernel. The fast
// kernel gets the wider limit because its weights are rounded to a few decimals.
TEST(ForwardDct, BothKernelsStayCloseToTheExactTransform)
{
    double worst_fast = 0, worst_reference = 0;
    for (const Block& block : random_blocks(300)) {
        float fast[64], reference[64];
        double exact[64];
        compute_faster_DCT(block.data(), fast, 8);
        compute_DCT(block.data(), reference, 8);
        dct_oracle::exact_forward(block.data(), exact);
        for (int n = 0; n < 64; ++n) {
            worst_fast = std::max(worst_fast, std::fabs(fast[n] - exact[n]));
            worst_reference = std::max(worst_reference, std::fabs(reference[n] - exact[n]));
        }
    }
    EXPECT_LT(worst_fast, 0.007);
    EXPECT_LT(worst_reference, 0.003);
}

// F(2,2) is element 8 * 2 + 2 = 18. The lower limit shows that this block really comes close to
// the bound of 0.007, so the bound could hardly be set tighter.
TEST(ForwardDct, WorstBlockForCoefficient22StaysWithinTheBound)
{
    // Samples of 255 wherever the rounded weight of F(2,2) exceeds the exact one, 0 elsewhere:
    // the rounding errors all add up.
    Block block(64);
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            const dct_oracle::Term a = dct_oracle::term(x, 2), b = dct_oracle::term(y, 2);
            // Each basis value for frequency 2 includes a factor of 1/2, so multiplying by 4
            // leaves the bare product of two cosines, which is what the rounded weight stands for.
            const double exact = 4 * dct_oracle::basis(x, 2) * dct_oracle::basis(y, 2);
            const double rounded =
                a.sign * b.sign * dct_oracle::weight(dct_oracle::pair_of(a.index, b.index));
            block[8 * x + y] = rounded > exact ? 255 : 0;
        }
    float fast[64];
    double exact[64];
    compute_faster_DCT(block.data(), fast, 8);
    dct_oracle::exact_forward(block.data(), exact);
    EXPECT_GT(std::fabs(fast[18] - exact[18]), 0.0065);
    EXPECT_LT(std::fabs(fast[18] - exact[18]), 0.007);
}

// N does not change the work of the fast kernel: 4 and 16 must give the same 8 by 8 result.
TEST(ForwardDct, FastKernelTouchesExactly64ValuesWhateverN)
{
    for (int N : {4, 8, 16}) {
        SCOPED_TRACE(N);
        // The input ends a heap allocation of 64 bytes, so a sanitizer sees any read beyond it.
        std::unique_ptr<unsigned char[]> block(new unsigned char[64]);
        for (int n = 0; n < 64; ++n)
            block[n] = static_cast<unsigned char>(n * 3);
        // The 16 values behind the result hold -7 as a guard; any write past element 63 would
        // change one of them.
        float out[80];
        std::fill(std::begin(out), std::end(out), -7.0f);
        compute_faster_DCT(block.get(), out, N);
        float rule[64];
        dct_oracle::forward_by_rule(block.get(), rule);
        EXPECT_EQ(0, std::memcmp(out, rule, sizeof rule));
        for (int n = 64; n < 80; ++n)
            EXPECT_EQ(out[n], -7.0f);
    }
}

// For samples of 100 the DC is 100, 200 and 400 for N = 1, 2 and 4. With N = 0 the kernel must
// neither read the null block nor write the output.
TEST(ReferenceDct, OtherBlockSizesAndAnEmptyOne)
{
    // N = 1: the coefficient is the sample; N = 2 and 4: the DC is N times the mean.
    for (int N : {1, 2, 4}) {
        SCOPED_TRACE(N);
        std::vector<unsigned char> block(N * N, 100);
        std::vector<float> F(N * N);
        compute_DCT(block.data(), F.data(), N);
        EXPECT_NEAR(F[0], 100.0f * N, 1e-3);
        for (int n = 1; n < N * N; ++n)
            EXPECT_NEAR(F[n], 0.0f, 1e-3);
    }
    float untouched = 5.0f;
    compute_DCT(nullptr, &untouched, 0);
    EXPECT_EQ(untouched, 5.0f);
}

// The generator's rules.

TEST(ForwardDctRules, RoundedWeightsMatchThePrintedTables)
{
    for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 8; ++l)
            EXPECT_EQ(forward_dct_rules::rounded_weight(k, l), dct_oracle::printed_weight[k][l])
                << "{" << k << "," << l << "}";
}

// Checks all 64 pairs of sample position p and frequency w. The sign is kept apart from the index,
// so that samples sharing a weight can be added or subtracted before one multiplication.
TEST(ForwardDctRules, CosineIndexAndSignMatchTheCosine)
{
    for (int p = 0; p < 8; ++p)
        for (int w = 0; w < 8; ++w) {
            const DctCosineTerm rule = dct_cosine_term(p, w);
            const dct_oracle::Term numeric = dct_oracle::term(p, w);
            EXPECT_EQ(rule.index, numeric.index) << p << " " << w;
            EXPECT_EQ(rule.sign, numeric.sign) << p << " " << w;
        }
}

// The counts follow from how many cosine magnitudes a frequency has: one for 0 and 4, two for 2
// and 6, four for the odd ones. Two odd frequencies give 4 pairs of equal magnitudes with 4
// samples each and 6 mixed pairs with 8 each: 10 groups, and 16 + 48 = 64 samples.
TEST(ForwardDctRules, GroupCountsPerKindOfFrequency)
{
    const forward_dct_rules::Plan plan = forward_dct_rules::make_plan();
    // Kind: 0, 4, mid (2, 6) or odd; groups and samples per group, by the pair of kinds.
    auto kind = [](int w) { return w == 0 ? 0 : w == 4 ? 4 : w % 2 == 0 ? 2 : 1; };
    struct Case {
        int kind_a, kind_b;
        size_t groups;
        std::vector<int> sizes;  // the group sizes that occur
    } cases[] = {
        {0, 0, 1, {64}}, {0, 1, 4, {16}}, {0, 2, 2, {32}},     {0, 4, 1, {64}}, {1, 1, 10, {4, 8}},
        {1, 2, 8, {8}},  {1, 4, 4, {16}}, {2, 2, 3, {16, 32}}, {2, 4, 2, {32}}, {4, 4, 1, {64}},
    };
    for (const auto& c : plan.coefficients) {
        SCOPED_TRACE(testing::Message() << "F(" << c.u << "," << c.v << ")");
        // Sorting the two kinds lets F(u,v) and F(v,u) share one row of the table.
        const int a = std::min(kind(c.u), kind(c.v)), b = std::max(kind(c.u), kind(c.v));
        const Case* expected = nullptr;
        for (const Case& k : cases)
            if (k.kind_a == a && k.kind_b == b)
                expected = &k;
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(c.products.size(), expected->groups);
        for (size_t i = 0; i < c.products.size(); ++i) {
            const auto& sign = plan.sets[c.products[i].set].sign;
            // A set has a sign for each of the 64 samples, with 0 for those outside it, so the
            // entries that are not 0 give its size.
            const int size = static_cast<int>(64 - std::count(sign.begin(), sign.end(), 0));
            EXPECT_NE(std::find(expected->sizes.begin(), expected->sizes.end(), size),
                      expected->sizes.end());
            // Strictly ascending weights mean that no weight occurs twice in a coefficient. They
            // also fix the order of the products, which matters because float sums depend on it.
            if (i > 0) {
                EXPECT_LT(c.products[i - 1].weight, c.products[i].weight);
            }
        }
    }
}

// The 384 products are the group counts summed over all 64 coefficients; the 16 with two odd
// frequencies alone bring 16 * 10 = 160. They share 156 signed sets: a minimum of 1 use means that
// no set is left over, and the busiest serves 8 products.
TEST(ForwardDctRules, DistinctSignedSetsAndProducts)
{
    const forward_dct_rules::Plan plan = forward_dct_rules::make_plan();
    EXPECT_EQ(plan.sets.size(), 156u);
    std::vector<int> uses(plan.sets.size(), 0);
    size_t products = 0;
    for (const auto& c : plan.coefficients) {
        products += c.products.size();
        for (const auto& p : c.products)
            ++uses[p.set];
    }
    EXPECT_EQ(products, 384u);
    EXPECT_EQ(*std::min_element(uses.begin(), uses.end()), 1);
    EXPECT_EQ(*std::max_element(uses.begin(), uses.end()), 8);
}

// Any edit made by hand to one of the three kernel files fails here, since the text must match
// byte for byte. A change to a kernel therefore goes into the rules first, and the files are then
// written again from them.
TEST(ForwardDctRules, CommittedKernelsAreWhatTheGeneratorWritesNow)
{
    const forward_dct_rules::Plan plan = forward_dct_rules::make_plan();
    struct Case {
        const char* file;
        void (*write)(std::ostream&, const forward_dct_rules::Plan&);
    } cases[] = {
        {"/codec/dct_forward.cpp", forward_dct_rules::write_kernel},
        {"/codec/dct_forward_x4.cpp", forward_dct_rules::write_kernel_x4},
        {"/codec/dct_forward_x8.cpp", forward_dct_rules::write_kernel_x8},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(OCULET_SOURCE_DIR) + c.file;
        // Binary mode keeps line endings as they are on disk, so they count in the comparison too.
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << "cannot read " << path;
        std::ostringstream committed, generated;
        committed << file.rdbuf();
        c.write(generated, plan);
        EXPECT_TRUE(committed.str() == generated.str())
            << path
            << " differs from the generator's output; rebuild target regenerate_forward_dct";
    }
}

}  // namespace
