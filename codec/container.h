#pragma once
// Frame container: the uncompressed byte form of one encoded frame.
//
//   offset            size      field
//   0                 4         Y length   (unsigned, big-endian)
//   4                 4         Cb length  (unsigned, big-endian)
//   8                 4         Cr length  (unsigned, big-endian)
//   12                Y length  Y plane's coefficient stream   (format: block_codec.h)
//   12 + Y            Cb length Cb plane's coefficient stream
//   12 + Y + Cb       Cr length Cr plane's coefficient stream
//
// Format notes:
// - No signature, version, checksum or picture size: the decoder must know the frame's width
//   and height from elsewhere.
// - The streams follow each other with no gap or alignment; an empty stream (a plane smaller
//   than one 8x8 tile) has length 0 and the next one starts at the same offset.
// - Lengths are unsigned 64-bit in memory; the header keeps their low 32 bits.
// - A buffer of 3 * width * height bytes always holds a frame's container: a tile's stream
//   takes at most 64 bytes, so the three streams together need at most 1.5 * width * height.

// Length of the header; the Y stream starts right after it.
constexpr unsigned long CONTAINER_HEADER_BYTES = 12;

// Writes the header, bytes 0..11 of container (which must hold 12 bytes), most significant
// byte first. Bits above 31 of each length are dropped.
void write_container_header(unsigned char* container, unsigned long yLength, unsigned long cbLength,
                            unsigned long crLength);

// Reads the three lengths from bytes 0..11 of container. Checks nothing: the caller must
// make sure the announced streams lie within the bytes it holds.
void read_container_header(const unsigned char* container, unsigned long* yLength,
                           unsigned long* cbLength, unsigned long* crLength);
