// Huffman code construction over the 256 byte values.
//
// Lengths come from the textbook bottom-up merge: the two lightest subtrees, chosen as
// huffman_find_min2 chooses them, become one, and every member of both gets one bit more. The
// subtrees wait in a heap and their members in lists, so a frame's code takes microseconds;
// scanning all 256 slots and membership rows for each of up to 255 merges took a tenth of a
// millisecond, serial in every frame.
#include "codec/huffman.h"

#include <algorithm>
#include <cstdlib>

void huffman_find_min2(const unsigned long* weights, unsigned char* min1, unsigned char* min2)
{
    unsigned int a = 0;  // lightest slot so far
    unsigned int b = 1;  // second lightest slot so far
    for (unsigned int i = 1; i < 256; ++i) {
        if (weights[i] == 0)
            continue;
        if (weights[i] < weights[a] || weights[a] == 0) {
            b = a;
            a = i;
        } else if (weights[i] < weights[b] || weights[b] == 0) {
            b = i;
        }
    }
    *min1 = static_cast<unsigned char>(a);
    *min2 = static_cast<unsigned char>(b);
}

void huffman_generate_word_lengths(const unsigned long* histogram, unsigned int* lengths)
{
    // The subtrees by (weight, slot), lightest first: the order huffman_find_min2 picks the two
    // lightest in, ties to the lower slot. Each slot's members are a list through next.
    struct Subtree {
        unsigned long weight;
        unsigned int slot;
    };
    const auto heavier = [](const Subtree& x, const Subtree& y) {
        return x.weight != y.weight ? x.weight > y.weight : x.slot > y.slot;
    };
    Subtree heap[256];
    int subtrees = 0;
    int first[256], last[256], next[256];
    for (int v = 0; v < 256; ++v) {
        lengths[v] = 0;
        first[v] = last[v] = v;
        next[v] = -1;
        if (histogram[v] != 0)
            heap[subtrees++] = {histogram[v], static_cast<unsigned int>(v)};
    }
    std::make_heap(heap, heap + subtrees, heavier);

    while (subtrees >= 2) {
        std::pop_heap(heap, heap + subtrees--, heavier);
        const Subtree a = heap[subtrees];
        std::pop_heap(heap, heap + subtrees--, heavier);
        const Subtree b = heap[subtrees];
        for (int v = first[a.slot]; v >= 0; v = next[v])
            ++lengths[v];
        for (int v = first[b.slot]; v >= 0; v = next[v])
            ++lengths[v];
        // The merged subtree keeps the lighter part's slot.
        next[last[a.slot]] = first[b.slot];
        last[a.slot] = last[b.slot];
        heap[subtrees++] = {a.weight + b.weight, a.slot};
        std::push_heap(heap, heap + subtrees, heavier);
    }
}

int uint_comp(const void* a, const void* b)
{
    const unsigned int x = *static_cast<const unsigned int*>(a);
    const unsigned int y = *static_cast<const unsigned int*>(b);
    if (x < y)
        return -1;
    return x > y ? 1 : 0;
}

void huffman_generate_codebook(const unsigned int* lengths, unsigned long* codebook,
                               unsigned char* order)
{
    uint64_t words[256];
    huffman_generate_codebook64(lengths, words, order);
    for (int v = 0; v < 256; ++v)
        codebook[v] = static_cast<unsigned long>(words[v]);
}

void huffman_generate_codebook64(const unsigned int* lengths, uint64_t* codebook,
                                 unsigned char* order)
{
    unsigned int sorted[256];
    std::copy(lengths, lengths + 256, sorted);
    qsort(sorted, 256, sizeof sorted[0], uint_comp);

    // Stable by construction: values start in ascending order.
    unsigned char symbols[256];
    for (int v = 0; v < 256; ++v)
        symbols[v] = static_cast<unsigned char>(v);
    std::stable_sort(symbols, symbols + 256, [lengths](unsigned char x, unsigned char y) {
        return lengths[x] < lengths[y];
    });

    uint64_t code = 0;          // running canonical code word
    unsigned int previous = 0;  // length of the last value that got a code word; 0 = none yet
    for (int i = 0; i < 256; ++i) {
        const unsigned int length = sorted[i];
        const unsigned char s = symbols[i];
        if (length == 0) {
            codebook[s] = 0;
        } else if (previous == 0) {
            codebook[s] = code;
            previous = length;
        } else {
            ++code;
            if (length > previous) {
                const unsigned int shift = length - previous;
                code = shift < 64 ? code << shift : 0;
            }
            codebook[s] = code;
            previous = length;
        }
    }
    std::copy(symbols, symbols + 256, order);
}

int huffman_check_lengths(const unsigned char lengths[256])
{
    constexpr unsigned int maxLength = HUFFMAN_MAX_DECODABLE_LENGTH;
    for (int v = 0; v < 256; ++v)
        if (lengths[v] > maxLength)
            return HUFFMAN_LENGTHS_TOO_LONG;

    // Kraft sum in units of 2^-maxLength. Each term is at most 2^56 and the loop stops as soon
    // as the sum passes 2^maxLength, so it never overflows.
    const uint64_t full = uint64_t{1} << maxLength;
    uint64_t sum = 0;
    bool any = false;
    for (int v = 0; v < 256; ++v) {
        if (lengths[v] == 0)
            continue;
        any = true;
        sum += uint64_t{1} << (maxLength - lengths[v]);
        if (sum > full)
            return HUFFMAN_LENGTHS_OVERSUBSCRIBED;
    }
    if (!any)
        return HUFFMAN_LENGTHS_EMPTY;
    return sum == full ? HUFFMAN_LENGTHS_COMPLETE : HUFFMAN_LENGTHS_INCOMPLETE;
}
