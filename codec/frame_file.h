#pragma once
// The frame file: a byte buffer written whole and read back whole.

void saveFileHuffman(const char* path, unsigned char* bytes, unsigned long count);

unsigned char* loadFileHuffman(const char* path, unsigned long* count);
