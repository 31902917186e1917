// Huffman code construction: selection and tie rules, lengths, canonical code words, the
// record's line of code lengths, and the length-table check.
#include "codec/huffman.h"

#include "codec/frame_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Everything one set of lengths leads to, kept by value in fixed arrays so that a test can compare
// words, order and record line of the same code after the function that built it has returned.
struct Code {
    unsigned int lengths[256];
    unsigned long codebook[256];
    unsigned char order[256];
    std::string line;  // the record's line of these code lengths
};

// Reads exactly 256 lengths. Code words and order are derived from the copied lengths alone, and
// the record line is caught in a string stream so that it can be compared as text.
Code code_from_lengths(const unsigned int* lengths)
{
    Code c;
    std::copy(lengths, lengths + 256, c.lengths);
    huffman_generate_codebook(c.lengths, c.codebook, c.order);
    std::ostringstream line;
    print_code_lengths(line, c.lengths);
    c.line = line.str();
    return c;
}

// The histogram must have 256 entries, indexed by byte value. Only the lengths come from the
// counts; the rest follows from them in code_from_lengths.
Code code_from_histogram(const unsigned long* histogram)
{
    unsigned int lengths[256];
    huffman_generate_word_lengths(histogram, lengths);
    return code_from_lengths(lengths);
}

// Keys are used as indices unchecked, so they must lie in 0 to 255. Values not listed keep the
// count 0, which means that they do not occur.
std::vector<unsigned long> histogram_of(const std::map<int, unsigned long>& counts)
{
    std::vector<unsigned long> h(256, 0);
    for (const auto& [value, count] : counts)
        h[value] = count;
    return h;
}

// Cost of an optimal prefix code, by the textbook heap merge: every Huffman code has it,
// whatever its tie rules.
unsigned long optimal_cost(const std::vector<unsigned long>& histogram)
{
    // std::greater turns the queue, which otherwise gives its largest element, into one that gives
    // the smallest weight first.
    std::priority_queue<unsigned long, std::vector<unsigned long>, std::greater<>> heap;
    for (unsigned long c : histogram)
        if (c)
            heap.push(c);
    // Each merge puts one more bit on every occurrence below it, so the sum of the merged weights
    // is the total number of code bits. Counts 1, 1, 2, 2 merge to 2, 4 and 6, cost 12, the same
    // as lengths 3, 3, 2, 1 give. With fewer than two counts nothing merges and the cost is 0.
    unsigned long cost = 0;
    while (heap.size() > 1) {
        const unsigned long a = heap.top();
        heap.pop();
        const unsigned long b = heap.top();
        heap.pop();
        cost += a + b;
        heap.push(a + b);
    }
    return cost;
}

// The merge as its rules state it, slot by slot: a weight table, a membership row per slot,
// the two lightest from huffman_find_min2, the merged subtree in the lighter part's slot.
std::vector<unsigned int> lengths_by_the_rules(std::vector<unsigned long> weight)
{
    std::vector<unsigned int> lengths(256, 0);
    // Row s marks the values whose subtree now sits in slot s; at the start each slot holds just
    // its own value.
    std::vector<std::vector<bool>> member(256, std::vector<bool>(256, false));
    for (int v = 0; v < 256; ++v)
        member[v][v] = true;
    for (;;) {
        unsigned char a = 0, b = 0;
        huffman_find_min2(weight.data(), &a, &b);
        // A chosen slot of weight 0 means that fewer than two subtrees are left, so the tree is
        // finished. With one occurring value or none this happens on the first pass and all
        // lengths stay 0.
        if (weight[a] == 0 || weight[b] == 0)
            return lengths;
        // Joining two subtrees under a new node moves every value in either of them one level
        // down, hence one bit longer.
        for (int v = 0; v < 256; ++v)
            lengths[v] += member[a][v] || member[b][v];
        // The sum stays in slot a, whose index then decides later ties. Zeroing b retires it: its
        // old membership row remains, but a slot of weight 0 is never merged.
        weight[a] += weight[b];
        weight[b] = 0;
        for (int v = 0; v < 256; ++v)
            member[a][v] = member[a][v] || member[b][v];
    }
}

// Builds the expected record line without print_code_lengths: lengths ascending, so the zeros of
// unused values come first, with a space after each number, the last one included.
std::string sorted_line(std::vector<unsigned int> lengths)
{
    std::sort(lengths.begin(), lengths.end());
    std::string line;
    for (unsigned int l : lengths)
        line += std::to_string(l) + " ";
    return line + "\n";
}

}  // namespace

TEST(HuffmanFindMin2, PicksTheTwoLightestWithTiesToTheLowerSlot)
{
    // With fewer than two weights the free places go to the lowest slots of weight 0, which is
    // what ends the loop in lengths_by_the_rules. In the last case a signed comparison would take
    // 2^63 for a negative number and put slot 4 first.
    struct Case {
        const char* name;
        std::map<int, unsigned long> weights;
        int min1, min2;
    } cases[] = {
        {"no weights", {}, 0, 1},
        {"only slot 0", {{0, 9}}, 0, 1},
        {"only slot 7", {{7, 9}}, 7, 0},
        {"three-way tie keeps the lowest two", {{9, 2}, {3, 2}, {5, 2}}, 3, 5},
        {"slot 0 heavier than two later slots", {{0, 5}, {200, 1}, {100, 1}}, 100, 200},
        {"zero between two equal weights", {{0, 1}, {2, 1}}, 0, 2},
        {"later lighter slot displaces both", {{1, 4}, {2, 3}, {255, 1}}, 255, 2},
        {"unsigned comparison of huge weights", {{4, 1UL << 63}, {6, (1UL << 63) - 1}}, 6, 4},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned long> w = histogram_of(c.weights);
        // Neither output starts at a value that a case expects, so one left unwritten is noticed.
        unsigned char min1 = 77, min2 = 77;
        huffman_find_min2(w.data(), &min1, &min2);
        EXPECT_EQ(min1, c.min1) << c.name;
        EXPECT_EQ(min2, c.min2) << c.name;
    }
}

TEST(HuffmanCode, WorkedExampleGivesLengthsCodesOrderAndLine)
{
    // Keeping the lighter part's slot for a merged subtree gives 1, 2, 3, 3; the other slot
    // would give 2, 2, 2, 2.
    const auto h = histogram_of({{0x01, 1}, {0x03, 2}, {0x05, 2}, {0x09, 1}});
    // Slots 1 and 9 merge first, to weight 2 in slot 1. That ties with slots 3 and 5, so 1 and 3
    // merge next, to weight 4, and value 5 joins last with a single bit.
    const Code c = code_from_histogram(h.data());

    for (int v = 0; v < 256; ++v) {
        const unsigned int expected = v == 0x05                  ? 1
                                      : v == 0x03                ? 2
                                      : (v == 0x01 || v == 0x09) ? 3
                                                                 : 0;
        EXPECT_EQ(c.lengths[v], expected) << "value " << v;
    }
    // Canonical words count upward and gain a zero bit at each longer length: 0, then 10, then 110
    // and 111.
    EXPECT_EQ(c.codebook[0x05], 0u);
    EXPECT_EQ(c.codebook[0x03], 2u);
    EXPECT_EQ(c.codebook[0x01], 6u);
    EXPECT_EQ(c.codebook[0x09], 7u);
    for (int v = 0; v < 256; ++v) {
        if (c.lengths[v] == 0) {
            EXPECT_EQ(c.codebook[v], 0u) << "value " << v;
        }
    }

    std::string zeros;
    for (int i = 0; i < 252; ++i)
        zeros += "0 ";
    EXPECT_EQ(c.line, zeros + "1 2 3 3 \n");

    // Length 0 sorts first, so the 252 unused values fill places 0 to 251 in ascending order. With
    // 1, 3 and 5 in use, place 4 holds 7. The four coded values follow by length, then by value.
    EXPECT_EQ(c.order[0], 0x00);
    EXPECT_EQ(c.order[1], 0x02);
    EXPECT_EQ(c.order[4], 0x07);
    EXPECT_EQ(c.order[251], 0xFF);
    EXPECT_EQ(c.order[252], 0x05);
    EXPECT_EQ(c.order[253], 0x03);
    EXPECT_EQ(c.order[254], 0x01);
    EXPECT_EQ(c.order[255], 0x09);
}

// A code word needs at least one merge, so a single occurring value gets length 0 and no word,
// however large its count.
TEST(HuffmanCode, FewerThanTwoValuesGiveTheEmptyCode)
{
    const std::vector<unsigned long> histograms[] = {
        histogram_of({}),
        histogram_of({{0x00, 5}}),
        histogram_of({{0x42, 1000000}}),
    };
    for (const auto& h : histograms) {
        const Code c = code_from_histogram(h.data());
        std::string zeros;
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(c.lengths[v], 0u);
            EXPECT_EQ(c.codebook[v], 0u);
            EXPECT_EQ(c.order[v], v);
            zeros += "0 ";
        }
        EXPECT_EQ(c.line, zeros + "\n");
    }
}

TEST(HuffmanCode, TwoValuesGetOneBitEachWhateverTheirCounts)
{
    const auto h = histogram_of({{0xC8, 1}, {0x11, 999999}});
    const Code c = code_from_histogram(h.data());
    EXPECT_EQ(c.lengths[0x11], 1u);
    EXPECT_EQ(c.lengths[0xC8], 1u);
    // Both lengths are 1, so the lower value takes the lower word.
    EXPECT_EQ(c.codebook[0x11], 0u);
    EXPECT_EQ(c.codebook[0xC8], 1u);
}

// 256 equal weights pair off evenly into a tree of 8 levels. All 8-bit words are then in use, and
// handing them out by ascending value gives each value itself.
TEST(HuffmanCode, EqualCountsOnAllValuesGiveTheIdentityCode)
{
    const std::vector<unsigned long> h(256, 3);
    const Code c = code_from_histogram(h.data());
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(c.lengths[v], 8u);
        EXPECT_EQ(c.codebook[v], static_cast<unsigned long>(v));
        EXPECT_EQ(c.order[v], v);
    }
}

TEST(HuffmanCode, FibonacciCountsGiveTheLongestCodes)
{
    for (int n : {3, 20, 57}) {
        // Counts 1, 1, 2, 3, 5, ... on the values 10, 11, ...: the two rarest get n - 1 bits,
        // each later one a bit less, the commonest 1 bit.
        std::vector<unsigned long> h(256, 0);
        // The counts before any term add up to less than the term after it, so the merged subtree
        // always joins the next count and the tree becomes a chain. For n = 3 the counts 1, 1, 2
        // give lengths 2, 2, 1.
        unsigned long a = 1, b = 1;
        for (int i = 0; i < n; ++i) {
            h[10 + i] = a;
            const unsigned long next = a + b;
            a = b;
            b = next;
        }
        unsigned int lengths[256];
        huffman_generate_word_lengths(h.data(), lengths);
        // The first value shares the deepest level with the second, so the formula n - i of the
        // loop below does not cover it.
        EXPECT_EQ(lengths[10], static_cast<unsigned int>(n - 1)) << n;
        for (int i = 1; i < n; ++i)
            EXPECT_EQ(lengths[10 + i], static_cast<unsigned int>(n - i)) << n << " " << i;
    }
}

TEST(HuffmanCode, RandomHistogramsGiveOptimalCompletePrefixCodes)
{
    std::mt19937_64 rng(20260101);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned long> h(256, 0);
        const int values = 2 + static_cast<int>(rng() % 255);
        const int spread = 1 + static_cast<int>(rng() % 40);
        // Draws may hit the same value again and then add up, so fewer values can occur than were
        // drawn.
        for (int i = 0; i < values; ++i)
            h[rng() % 256] +=
                1 + (rng() % 1000) / (1 + rng() % spread) + (rng() % 3 == 0 ? rng() % 100000 : 0);
        // With one value the code is empty, and the completeness check below would not hold.
        if (std::count_if(h.begin(), h.end(), [](unsigned long c) { return c != 0; }) < 2)
            continue;

        const Code c = code_from_histogram(h.data());
        unsigned char stored[256];
        unsigned long cost = 0;
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(c.lengths[v] == 0, h[v] == 0) << "value " << v;
            // The counts total less than 26 million, far too few for a code word beyond 57 bits,
            // so the narrowing loses nothing and the table check cannot find a length too long.
            stored[v] = static_cast<unsigned char>(c.lengths[v]);
            cost += h[v] * c.lengths[v];
        }
        // Stops the test on failure, because the shifts below rely on lengths that are within the
        // limit.
        ASSERT_EQ(huffman_check_lengths(stored), HUFFMAN_LENGTHS_COMPLETE) << "round " << round;
        EXPECT_EQ(cost, optimal_cost(h)) << "round " << round;
        EXPECT_EQ(c.line, sorted_line(std::vector<unsigned int>(c.lengths, c.lengths + 256)));

        // Prefix-free, shorter words first in the order, equal lengths by ascending value.
        for (int a = 0; a < 256; ++a) {
            if (!c.lengths[a])
                continue;
            EXPECT_LT(c.codebook[a], 1UL << c.lengths[a]);
            for (int b = 0; b < 256; ++b) {
                // Only words at least as long as a's are compared. Equal lengths give a shift of
                // 0, so two values sharing one word are caught too.
                if (a == b || !c.lengths[b] || c.lengths[b] < c.lengths[a])
                    continue;
                EXPECT_NE(c.codebook[b] >> (c.lengths[b] - c.lengths[a]), c.codebook[a])
                    << a << " is a prefix of " << b;
            }
        }
        for (int i = 1; i < 256; ++i) {
            const unsigned char p = c.order[i - 1], q = c.order[i];
            // The comparison is strict for every neighbouring pair, so no value can appear twice
            // and the 256 places hold each value exactly once.
            EXPECT_TRUE(c.lengths[p] < c.lengths[q] || (c.lengths[p] == c.lengths[q] && p < q));
        }
    }
}

TEST(HuffmanCode, LengthsAreThoseOfTheSlotBySlotMerge)
{
    // Ties decide the lengths, not only the code words: histograms with few distinct counts
    // (many ties, and merged subtrees tying with single values), as well as spread ones.
    std::mt19937_64 rng(20261225);
    const struct {
        const char* name;
        int values;            // occurring values at most
        unsigned long counts;  // counts drawn from 1 .. counts
    } kinds[] = {
        {"two counts", 256, 2},  {"four counts", 256, 4},         {"few values, ties", 12, 3},
        {"spread", 256, 100000}, {"few values, spread", 5, 1000}, {"huge counts", 256, 1UL << 40},
    };
    for (const auto& kind : kinds) {
        for (int round = 0; round < 40; ++round) {
            std::vector<unsigned long> h(256, 0);
            const int values = 1 + static_cast<int>(rng() % kind.values);
            // Assigned, not added as in the test above, so that counts stay within the kind's
            // range and ties remain frequent.
            for (int i = 0; i < values; ++i)
                h[rng() % 256] = 1 + rng() % kind.counts;
            unsigned int lengths[256];
            huffman_generate_word_lengths(h.data(), lengths);
            ASSERT_EQ(std::vector<unsigned int>(lengths, lengths + 256), lengths_by_the_rules(h))
                << kind.name << ", round " << round;
        }
    }
}

TEST(HuffmanCode, SameLengthsTwiceGiveTheSameCode)
{
    // Three words of 2 bits and two of 3 bits fill the code exactly: 3/4 + 2/8 = 1. The lengths
    // are set out of value order, and value 0 is coded like any other.
    unsigned int lengths[256] = {};
    lengths[200] = 2;
    lengths[7] = 2;
    lengths[99] = 3;
    lengths[0] = 3;
    lengths[128] = 2;
    unsigned long codebook1[256], codebook2[256];
    unsigned char order1[256], order2[256];
    huffman_generate_codebook(lengths, codebook1, order1);
    huffman_generate_codebook(lengths, codebook2, order2);
    EXPECT_TRUE(std::equal(codebook1, codebook1 + 256, codebook2));
    EXPECT_TRUE(std::equal(order1, order1 + 256, order2));
    // Length 2: 7 -> 00, 128 -> 01, 200 -> 10; length 3: 0 -> 110, 99 -> 111.
    EXPECT_EQ(codebook1[7], 0u);
    EXPECT_EQ(codebook1[128], 1u);
    EXPECT_EQ(codebook1[200], 2u);
    // The step to length 3 takes the word after 10, which is 11, and appends a zero: 110.
    EXPECT_EQ(codebook1[0], 6u);
    EXPECT_EQ(codebook1[99], 7u);
}

// The result is exactly -1, 0 or 1. Returning the difference as an int would fail for 0 against
// 0xFFFFFFFF, which wraps round to 1.
TEST(HuffmanCode, UintCompOrdersTheWholeUnsignedRange)
{
    struct Case {
        unsigned int a, b;
        int expected;
    } cases[] = {
        {0, 0, 0},
        {1, 2, -1},
        {2, 1, 1},
        {0, 0xFFFFFFFFu, -1},
        {0xFFFFFFFFu, 0, 1},
        {0x80000000u, 0x7FFFFFFFu, 1},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint_comp(&c.a, &c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(HuffmanCheckLengths, ClassifiesStoredTables)
{
    // A length l takes up 2^-l of the code space, and the class depends on the sum. Lengths 1, 2,
    // 3 give 7/8, incomplete; 1, 2, 3, 3 give 1, complete; three of length 1 give 3/2,
    // over-subscribed. A length above 57 is reported before any sum counts.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> lengths;  // (value, length); the rest 0
        int fill;                                  // length of every value not listed
        int expected;
    } cases[] = {
        {"all zero", {}, 0, HUFFMAN_LENGTHS_EMPTY},
        {"two one-bit words", {{3, 1}, {4, 1}}, 0, HUFFMAN_LENGTHS_COMPLETE},
        {"worked example", {{5, 1}, {3, 2}, {1, 3}, {9, 3}}, 0, HUFFMAN_LENGTHS_COMPLETE},
        {"all values eight bits", {}, 8, HUFFMAN_LENGTHS_COMPLETE},
        {"one word only", {{0, 1}}, 0, HUFFMAN_LENGTHS_INCOMPLETE},
        {"a word missing at the deepest level",
         {{0, 1}, {1, 2}, {2, 3}},
         0,
         HUFFMAN_LENGTHS_INCOMPLETE},
        {"three one-bit words", {{0, 1}, {1, 1}, {2, 1}}, 0, HUFFMAN_LENGTHS_OVERSUBSCRIBED},
        {"all values one bit", {}, 1, HUFFMAN_LENGTHS_OVERSUBSCRIBED},
        {"one length of 58", {{0, 1}, {1, 58}}, 0, HUFFMAN_LENGTHS_TOO_LONG},
        {"too long wins over over-subscribed",
         {{0, 1}, {1, 1}, {2, 1}, {3, 255}},
         0,
         HUFFMAN_LENGTHS_TOO_LONG},
    };
    for (const Case& c : cases) {
        unsigned char table[256];
        // The fill comes first, since the listed pairs overwrite it.
        std::fill(table, table + 256, static_cast<unsigned char>(c.fill));
        for (const auto& [value, length] : c.lengths)
            table[value] = static_cast<unsigned char>(length);
        EXPECT_EQ(huffman_check_lengths(table), c.expected) << c.name;
    }

    // The deepest decodable code: lengths 1, 2, ..., 56, 57, 57.
    unsigned char chain[256] = {};
    for (int i = 0; i < 57; ++i)
        chain[i] = static_cast<unsigned char>(i + 1);
    chain[57] = 57;
    EXPECT_EQ(huffman_check_lengths(chain), HUFFMAN_LENGTHS_COMPLETE);
    // Without the last word the sum falls short of 1 by only 2^-57. A double would round that to
    // 1, so the check has to be exact.
    chain[57] = 0;
    EXPECT_EQ(huffman_check_lengths(chain), HUFFMAN_LENGTHS_INCOMPLETE);
}
