#pragma once
// Huffman code construction: code lengths from a byte histogram, canonical code words.

void huffman_find_min2(const unsigned long* weights, unsigned char* min1, unsigned char* min2);

void huffman_generate_word_lengths(const unsigned long* histogram, unsigned int* lengths);

int uint_comp(const void* a, const void* b);

// Fills codebook (256 right-aligned code words) and symbol order; prints the sorted lengths.
void huffman_generate_codebook(const unsigned int* lengths, unsigned long* codebook,
                               unsigned char* order);
