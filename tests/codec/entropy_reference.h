#pragma once
// Plain bit-at-a-time versions of the compressed-frame methods, written straight from their
// description. The codec replaces them with word-wise and table-driven methods; the tests run
// both and compare every byte. The header's numbers (262 bytes, 2096 bits) are written out
// here rather than taken from compressed_frame.h, so that the two cannot share a mistake.

// Bit writer that appends one bit per step; grows to capacity * 3 / 2 when fewer than 64 bytes
// are free. Returns 0, or -1 when the growth fails.
int reference_bitstream_append(unsigned char** buffer, unsigned long* capacity,
                               unsigned long* bytePos, unsigned char* bitPos, unsigned int count,
                               unsigned long code);

// Compressor over reference_bitstream_append, starting from length / 4 + 276 bytes.
unsigned char* reference_huffman_compress(const unsigned char* input, unsigned long length,
                                          const unsigned int* lengths,
                                          const unsigned long* codebook, unsigned long* outLength);

// Decoder that tries the code words one symbol-order position at a time, in passes.
// The one addition to the description: it gives up (returns null) once it has produced more
// values than any frame of this length can hold, or more than its per-byte room check made
// space for; both only happen on input that would make the plain method loop without end or
// write past its buffer. Bits that have left the 64-bit window read as 0.
unsigned char* reference_huffman_decompress(const unsigned char* frame, unsigned long length,
                                            unsigned long* outLength);
