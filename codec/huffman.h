#pragma once
// Huffman code construction: code lengths from a byte histogram, canonical code words.
//
// Every table here has 256 entries indexed by byte value. The rules below (which slots are
// merged, which slot a merged subtree keeps, how equal lengths are ordered, how code words are
// numbered) are part of the compressed-frame format: the decoder rebuilds the codebook from the
// stored lengths alone, so the encoder and decoder must agree to the bit.
//
//   histogram[v]  number of bytes of value v (0 = the value does not occur)
//   lengths[v]    code length of v in bits (0 = v has no code word)
//   codebook[v]   code word of v, right-aligned: the low lengths[v] bits, the most significant
//                 of them sent first; 0 for values without a code word
//   order[i]      byte values by ascending length, equal lengths by ascending value

#include <cstdint>

// Longest code length the compressed-frame decoder handles (its 64-bit bit window must hold
// one code word plus the 7 bits of a partly used byte). Histograms of fewer than 10^12 bytes
// never give a longer code.
constexpr unsigned int HUFFMAN_MAX_DECODABLE_LENGTH = 57;

// Finds the two lightest non-zero weights of a 256-entry table. Ties go to the lower slot.
// With at least two non-zero weights, *min1 is the lightest slot and *min2 the next one.
// With fewer, at least one of the two slots named has weight 0: no non-zero weight gives
// (0, 1); a single one at slot k gives (k, 0) for k >= 1 and (0, 1) for k = 0.
void huffman_find_min2(const unsigned long* weights, unsigned char* min1, unsigned char* min2);

// Builds the code lengths of a Huffman code for the histogram (read only) into lengths (all
// 256 entries overwritten). Repeatedly merges the two lightest subtrees; the merged subtree
// keeps the slot of the lighter part and competes in later ties under that slot number. No
// length limit is applied. With at least two occurring values the lengths form a complete
// prefix code and values that do not occur get 0; with fewer than two, every length is 0.
// Never fails; allocates nothing.
void huffman_generate_word_lengths(const unsigned long* histogram, unsigned int* lengths);

// qsort comparator over unsigned int: -1, 0 or 1 as *a is below, equal to or above *b.
int uint_comp(const void* a, const void* b);

// Fills codebook (256 right-aligned canonical code words) and order (the symbol order) from
// lengths (read only). Code words are numbered as in a canonical code: the first value of the
// shortest length gets 0, values of one length get consecutive numbers in byte-value order,
// and a longer length continues from the last shorter word plus one, shifted left by the
// difference. Where that shift would reach 64 bits (only for lengths no decoder here accepts),
// the running code word becomes 0 instead of being shifted by an undefined amount. Never fails.
void huffman_generate_codebook(const unsigned int* lengths, unsigned long* codebook,
                               unsigned char* order);

// The same, with code words held in 64 bits whatever the width of long: the decoder takes its
// code from here so that code words above 32 bits survive where long has 32 bits (the page's
// WebAssembly build of the decoder).
void huffman_generate_codebook64(const unsigned int* lengths, uint64_t* codebook,
                                 unsigned char* order);

// What a stored code-length table (256 bytes, as in a compressed frame) describes.
enum HuffmanLengthsCheck {
    HUFFMAN_LENGTHS_COMPLETE = 0,        // a complete prefix code (Kraft sum exactly 1)
    HUFFMAN_LENGTHS_EMPTY = 1,           // no value has a code word
    HUFFMAN_LENGTHS_INCOMPLETE = 2,      // a prefix code with unused code space (sum below 1)
    HUFFMAN_LENGTHS_OVERSUBSCRIBED = 3,  // not a prefix code (Kraft sum above 1)
    HUFFMAN_LENGTHS_TOO_LONG = 4,        // some length exceeds HUFFMAN_MAX_DECODABLE_LENGTH
};

// Classifies a table of 256 code lengths; TOO_LONG is reported before any other finding.
// Tables made by huffman_generate_word_lengths are COMPLETE, or EMPTY when fewer than two
// values occurred. Reads only the table; never fails.
int huffman_check_lengths(const unsigned char lengths[256]);
