#pragma once
// Frame container: a 12-byte header of three big-endian 32-bit stream lengths (Y, Cb, Cr),
// followed by the three coefficient streams without gaps.

// Writes bytes 0..11; bits above 31 of each length are dropped.
void write_container_header(unsigned char* container, unsigned long yLength,
                            unsigned long cbLength, unsigned long crLength);

// Reads bytes 0..11. Checks nothing.
void read_container_header(const unsigned char* container, unsigned long* yLength,
                           unsigned long* cbLength, unsigned long* crLength);
