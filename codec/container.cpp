/*
 * Stores and loads the plane lengths by shifting single bytes, so the layout is the same on
 * little-endian and big-endian hosts.
 */
#include "codec/container.h"

static void write_big_endian32(unsigned char* at, unsigned long value)
{
    // Each cast keeps the low eight bits: 70000 (0x11170) is stored as 00 01 11 70.
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

static unsigned long read_big_endian32(const unsigned char* at)
{
    // Bytes are widened before the shift because they would otherwise promote to int, where 0x80
    // << 24 reaches the sign bit.
    return (static_cast<unsigned long>(at[0]) << 24) | (static_cast<unsigned long>(at[1]) << 16) |
           (static_cast<unsigned long>(at[2]) << 8) | static_cast<unsigned long>(at[3]);
}

void write_container_header(unsigned char* container, unsigned long yLength, unsigned long cbLength,
                            unsigned long crLength)
{
    // The offsets 0, 4 and 8 must match those in read_container_header.
    write_big_endian32(container, yLength);
    write_big_endian32(container + 4, cbLength);
    write_big_endian32(container + 8, crLength);
}

void read_container_header(const unsigned char* container, unsigned long* yLength,
                           unsigned long* cbLength, unsigned long* crLength)
{
    *yLength = read_big_endian32(container);
    *cbLength = read_big_endian32(container + 4);
    *crLength = read_big_endian32(container + 8);
}
