/*
 * Packs bytes into a Huffman frame and unpacks them again by the most direct route, as a yardstick
 * for the tests. Compressing stores the 256 code lengths, pushes each input byte's word through
 * the bit appender and fills in the bit count last, once it is known. Decompressing rebuilds the
 * codebook from those lengths and matches its words against the unread bits in a 64-bit window.
 * Both return a malloc'ed buffer that the caller frees, or null.
 */
#include "tests/codec/entropy_reference.h"

#include "codec/huffman.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A count of 64 is split off because shifting a 64-bit value by its full width is undefined.
uint64_t low_bits(uint64_t value, unsigned int count)
{
    return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
}

// Bits top - 1 down to top - count of the window (bit 0 least significant); bits at 64 or
// above have been shifted out and read as 0.
uint64_t window_bits(uint64_t window, unsigned int top, unsigned int count)
{
    const unsigned int bottom = top - count;
    if (bottom >= 64)
        return 0;
    return low_bits(window >> bottom, count);
}

}  // namespace

int reference_bitstream_append(unsigned char** buffer, unsigned long* capacity,
                               unsigned long* bytePos, unsigned char* bitPos, unsigned int count,
                               unsigned long code)
{
    // The reserve covers the longest append: 64 bits entered at bit 7 span nine bytes.
    if (*bytePos + 64 > *capacity) {
        const unsigned long larger = *capacity * 3 / 2;
        void* moved = realloc(*buffer, larger);
        if (!moved)
            return -1;
        *buffer = static_cast<unsigned char*>(moved);
        *capacity = larger;
    }
    // The highest of the count bits goes first. A byte is cleared when its first bit is written,
    // because fresh memory holds junk and the bits are only ORed in.
    for (unsigned int i = count; i-- > 0;) {
        if (*bitPos == 0)
            (*buffer)[*bytePos] = 0;
        if ((code >> i) & 1)
            (*buffer)[*bytePos] |= static_cast<unsigned char>(0x80 >> *bitPos);
        if (++*bitPos == 8) {
            *bitPos = 0;
            ++*bytePos;
        }
    }
    return 0;
}

unsigned char* reference_huffman_compress(const unsigned char* input, unsigned long length,
                                          const unsigned int* lengths,
                                          const unsigned long* codebook, unsigned long* outLength)
{
    unsigned long capacity = length / 4 + 276;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(capacity));
    if (!buffer)
        return nullptr;
    for (int v = 0; v < 256; ++v)
        buffer[v] = static_cast<unsigned char>(lengths[v]);
    for (int i = 256; i < 262; ++i)
        buffer[i] = 0;
    unsigned long bytePos = 262;
    unsigned char bitPos = 0;
    for (unsigned long i = 0; i < length; ++i) {
        if (reference_bitstream_append(&buffer, &capacity, &bytePos, &bitPos, lengths[input[i]],
                                       codebook[input[i]]) != 0) {
            free(buffer);
            return nullptr;
        }
    }
    // The position runs from the start of the frame, so the header counts too: ten bits of words
    // end at byte 263, bit 2, which gives 2106 and a length of 264.
    unsigned long bitCount = 8 * bytePos + bitPos;
    for (int i = 261; i >= 256; --i) {
        buffer[i] = static_cast<unsigned char>(bitCount);
        bitCount >>= 8;
    }
    *outLength = bytePos + (bitPos != 0 ? 1 : 0);
    return buffer;
}

unsigned char* reference_huffman_decompress(const unsigned char* frame, unsigned long length,
                                            unsigned long* outLength)
{
    if (length < 262)
        return nullptr;
    unsigned long capacity = length - 262;
    unsigned char* out = static_cast<unsigned char*>(malloc(capacity ? capacity : 1));
    if (!out)
        return nullptr;
    // Every code word takes at least one bit, so no frame of this length yields more.
    const unsigned long giveUp = 8 * (length - 262) + 64;

    unsigned int lengths[256];
    for (int v = 0; v < 256; ++v)
        lengths[v] = frame[v];
    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(lengths, codebook, order);

    // Values without a word have length 0, and zero bits match anything, so they must be passed
    // over.
    int first = 0;
    while (first < 256 && lengths[order[first]] == 0)
        ++first;
    // With no words at all every value matches and consumes nothing: a total of 2096 or less stops
    // after one value, a larger one runs into the guard.
    if (first == 256)
        first = 0;

    uint64_t total = 0;
    for (int i = 256; i < 262; ++i)
        total = (total << 8) | frame[i];

    uint64_t consumed = 2096;
    uint64_t window = 0;
    unsigned char waiting = 0;
    unsigned long count = 0;

    // Growing by half is too little for tiny frames: from 10 bytes it gives 15, so the size is
    // raised to 64.
    auto room = [&]() {
        if (capacity >= count + 64)
            return true;
        unsigned long larger = capacity * 3 / 2;
        if (larger < count + 64)
            larger = count + 64;
        void* moved = realloc(out, larger);
        if (!moved)
            return false;
        out = static_cast<unsigned char*>(moved);
        capacity = larger;
        return true;
    };
    if (!room()) {
        free(out);
        return nullptr;
    }

    for (unsigned long offset = 262; offset < length; ++offset) {
        window = (window << 8) | frame[offset];
        waiting = static_cast<unsigned char>(waiting + 8);
        bool matched = true;
        // After a match the pass goes on to later words, and a new pass finds the earlier ones.
        // With words 0, 10 and 11 and bits 100 left, the first pass takes 10, the second 0.
        while (matched) {
            matched = false;
            for (int s = first; s < 256; ++s) {
                const unsigned char v = order[s];
                const unsigned int bits = lengths[v];
                // Stopping here relies on order listing shorter words first.
                if (bits > waiting)
                    break;
                if (window_bits(window, waiting, bits) == low_bits(codebook[v], bits)) {
                    // The guard: room is checked once per byte, which only well-formed
                    // codes (no zero-length word matched) respect.
                    if (count >= giveUp || count + 1 >= capacity) {
                        free(out);
                        return nullptr;
                    }
                    out[count++] = v;
                    waiting = static_cast<unsigned char>(waiting - bits);
                    consumed += bits;
                    matched = true;
                }
                // Keeps the padding bits of the last byte from being decoded as words.
                if (consumed >= total)
                    break;
            }
            if (consumed >= total)
                break;
        }
        if (!room()) {
            free(out);
            return nullptr;
        }
        if (consumed >= total)
            break;
    }

    // In bounds, since room() ran after the last value was stored.
    out[count] = 0;
    *outLength = count;
    return out;
}
