// The frame container's 12-byte header.

#include "codec/container.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each length takes four bytes, in the order Y, Cb, Cr: 1000 is 0x03E8, 300 is 0x012C and 260 is
// 0x0104.
TEST(ContainerHeader, BigEndianLengths)
{
    unsigned char header[13];
    header[12] = 0xAB;
    write_container_header(header, 1000, 300, 260);
    const std::vector<unsigned char> expected{0x00, 0x00, 0x03, 0xE8, 0x00, 0x00,
                                              0x01, 0x2C, 0x00, 0x00, 0x01, 0x04};
    EXPECT_EQ(std::vector<unsigned char>(header, header + 12), expected);
    EXPECT_EQ(header[12], 0xAB);  // nothing past the header
}

// Covers lengths that need the top byte, from 1 << 24 up to 0xFFFFFFFF, the largest that four
// bytes can hold.
TEST(ContainerHeader, RoundTrip)
{
    struct Case {
        unsigned long y, cb, cr;
    } cases[] = {
        {0, 0, 0},
        {1000, 300, 260},
        {1u << 24, (1u << 24) + 1, 0x01020304},
        {0xFFFFFFFFul, 0x80000000ul, 0x7FFFFFFFul},
        {650, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned char header[12];
        write_container_header(header, c.y, c.cb, c.cr);
        // Starting from 1 shows that the reader really stores the zero lengths.
        unsigned long y = 1, cb = 1, cr = 1;
        read_container_header(header, &y, &cb, &cr);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(cb, c.cb);
        EXPECT_EQ(cr, c.cr);
    }
}

// Only the low 32 bits are stored, so (1 << 32) + 5 comes back as 5 and 1 << 33 as 0. The shifts
// need an unsigned long of 64 bits.
TEST(ContainerHeader, BitsAbove31AreDropped)
{
    unsigned char header[12];
    write_container_header(header, (1ul << 32) + 5, (3ul << 40) | 0xFF, 1ul << 33);
    unsigned long y, cb, cr;
    read_container_header(header, &y, &cb, &cr);
    EXPECT_EQ(y, 5u);
    EXPECT_EQ(cb, 0xFFu);
    EXPECT_EQ(cr, 0u);
}

// The bytes are written by hand, so a mistake shared by writer and reader cannot hide. Top bytes
// of 0x80 and above would expose sign extension into the upper half of a 64-bit result.
TEST(ContainerHeader, ReaderUsesAllFourBytes)
{
    const unsigned char header[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34,
                                      0x56, 0x78, 0x80, 0,    0,    1};
    unsigned long y, cb, cr;
    read_container_header(header, &y, &cb, &cr);
    EXPECT_EQ(y, 0xFFFFFFFFu);
    EXPECT_EQ(cb, 0x12345678u);
    EXPECT_EQ(cr, 0x80000001u);
}

}  // namespace
