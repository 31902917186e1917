#pragma once
// Compressed frame: 256 code-length bytes, 6-byte big-endian bit count, code bits MSB first.

int bitstream_append(unsigned char** buffer, unsigned long* capacity, unsigned long* bytePos,
                     unsigned char* bitPos, unsigned int count, unsigned long code);

unsigned char* huffman_compress(const unsigned char* input, unsigned long length,
                                const unsigned int* lengths, const unsigned long* codebook,
                                unsigned long* outLength);

unsigned char* huffman_decompress(const unsigned char* frame, unsigned long length,
                                  unsigned long* outLength);
