#pragma once
// Helpers shared by the entropy-codec tests: frames made with the codec's own code, decoding
// into vectors, and random inputs.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The Huffman code of the bytes' own histogram.
struct OwnCode {
    unsigned int lengths[256];
    unsigned long codebook[256];
};
OwnCode own_code(const Bytes& input);

// huffman_compress with the input's own code (console output swallowed).
Bytes compress_own(const Bytes& input);

// A decoder's result: the decoded bytes, or nothing for a null result. Checks that the
// returned buffer ends with the uncounted zero byte and that a null result left the length
// alone. Console output swallowed.
using Decoder = unsigned char* (*)(const unsigned char*, unsigned long, unsigned long*);
std::optional<Bytes> decode_with(Decoder decoder, const Bytes& frame);

// length bytes drawn from a skewed distribution: value v with weight about skew^-rank(v)
// over a random permutation of a random number of distinct values (at least two).
Bytes skewed_bytes(std::mt19937_64& rng, std::size_t length);

// n uniformly random bytes.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n);

// A random table of code lengths forming a complete prefix code over between two and 256
// random values, with no length above max_length: a random full binary tree.
std::vector<unsigned int> random_complete_lengths(std::mt19937_64& rng, unsigned int max_length);

// A 262-byte header: the given lengths and bit count.
Bytes frame_header(const unsigned int* lengths, uint64_t bit_count);
