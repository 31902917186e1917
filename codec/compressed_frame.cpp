// Compressed frame codec (layout in compressed_frame.h).
//
// Encoding packs whole code words into a 64-bit accumulator and stores it eight bytes at a
// time; decoding looks the next code word up in a table indexed by the next PRIMARY_BITS bits
// and, for the rare longer code words, walks the lengths of the canonical code (the words of
// one length are consecutive numbers). Both produce exactly the bytes of the plain
// bit-at-a-time methods, which the tests keep as their reference.
#include "codec/compressed_frame.h"

#include "codec/huffman.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned long HEADER_BYTES = 262;  // length table + bit count
constexpr unsigned long HEADER_BITS = HEADER_BYTES * 8;
constexpr unsigned int PRIMARY_BITS = 11;    // index width of the decoder's lookup table

uint64_t low_bits(uint64_t value, unsigned int count)
{
    return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
}

void store_be64(unsigned char* out, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

// Code bits waiting to be stored, right-aligned in acc; bits above the newest `pending` are
// stale and never stored.
struct BitPacker {
    unsigned char* out;    // next byte to complete
    uint64_t acc = 0;
    unsigned int pending = 0;

    // Stores every complete byte and the partial one (low bits zero); pending drops below 8.
    // Writes eight bytes at out, so the buffer needs eight bytes of slack.
    void spill()
    {
        store_be64(out, pending ? acc << (64 - pending) : 0);
        out += pending >> 3;
        pending &= 7;
    }

    // Appends count (at most 56) right-aligned bits.
    void put(uint64_t bits, unsigned int count)
    {
        if (pending + count > 64)
            spill();
        acc = (acc << count) | bits;
        pending += count;
    }
};

// Reads code words from the code bytes of a frame, most significant bit first.
struct CanonicalDecoder {
    // primary[bits] = (length << 8) | value of the code word of at most PRIMARY_BITS bits that
    // the next PRIMARY_BITS bits begin with; 0 when none does.
    uint16_t primary[1u << PRIMARY_BITS] = {};
    struct LongLength {
        unsigned int length;   // in bits, above PRIMARY_BITS
        uint64_t first;        // code word of the first value of this length
        unsigned int count;    // values of this length
        unsigned int index;    // position of the first of them in the symbol order
    } longs[HUFFMAN_MAX_DECODABLE_LENGTH] = {};
    unsigned int longCount = 0;
    const unsigned char* order = nullptr;

    // Needs a prefix code (not over-subscribed) with no length above the decodable maximum.
    void build(const unsigned int* lengths, const uint64_t* codebook,
               const unsigned char* symbolOrder)
    {
        order = symbolOrder;
        for (unsigned int i = 0; i < 256; ++i) {
            const unsigned char value = symbolOrder[i];
            const unsigned int length = lengths[value];
            if (length == 0)
                continue;
            if (length <= PRIMARY_BITS) {
                const unsigned int span = 1u << (PRIMARY_BITS - length);
                const unsigned int start = static_cast<unsigned int>(codebook[value]) * span;
                const uint16_t entry = static_cast<uint16_t>((length << 8) | value);
                for (unsigned int k = 0; k < span; ++k)
                    primary[start + k] = entry;
            } else if (longCount > 0 && longs[longCount - 1].length == length) {
                ++longs[longCount - 1].count;
            } else {
                longs[longCount++] = {length, codebook[value], 1, i};
            }
        }
    }

    // Finds the code word that the left-aligned bits begin with. Returns its length (0 when
    // no code word matches) and stores its value.
    unsigned int match(uint64_t bits, unsigned char* value) const
    {
        const uint16_t entry = primary[bits >> (64 - PRIMARY_BITS)];
        if (entry) {
            *value = static_cast<unsigned char>(entry);
            return entry >> 8;
        }
        for (unsigned int g = 0; g < longCount; ++g) {
            const LongLength& l = longs[g];
            const uint64_t offset = (bits >> (64 - l.length)) - l.first;
            if (offset < l.count) {
                *value = order[l.index + offset];
                return l.length;
            }
        }
        return 0;
    }
};

bool grow(unsigned char** buffer, unsigned long* capacity, unsigned long needed)
{
    unsigned long larger = *capacity / 2 * 3 + (*capacity % 2) * 3 / 2;  // capacity * 3 / 2
    if (larger < needed)
        larger = needed;
    void* moved = realloc(*buffer, larger);
    if (!moved)
        return false;
    *buffer = static_cast<unsigned char*>(moved);
    *capacity = larger;
    return true;
}

}  // namespace

int bitstream_append(unsigned char** buffer, unsigned long* capacity, unsigned long* bytePos,
                     unsigned char* bitPos, unsigned int count, unsigned long code)
{
    if (count > 64)
        return -1;
    if (*bytePos + 64 > *capacity && !grow(buffer, capacity, *bytePos + 64))
        return -1;

    unsigned char* byte = *buffer + *bytePos;
    unsigned int used = *bitPos;  // bits of *byte already filled
    unsigned int remaining = count;
    const uint64_t bits = low_bits(code, count);
    while (remaining > 0) {
        const unsigned int room = 8 - used;
        const unsigned int take = remaining < room ? remaining : room;
        const unsigned int chunk = static_cast<unsigned int>(low_bits(bits >> (remaining - take), take));
        if (used == 0)
            *byte = 0;
        *byte = static_cast<unsigned char>(*byte | (chunk << (room - take)));
        used += take;
        remaining -= take;
        if (used == 8) {
            used = 0;
            ++byte;
        }
    }
    *bytePos = static_cast<unsigned long>(byte - *buffer);
    *bitPos = static_cast<unsigned char>(used);
    return 0;
}

unsigned char* huffman_compress(const unsigned char* input, unsigned long length,
                                const unsigned int* lengths, const unsigned long* codebook,
                                unsigned long* outLength)
{
    // Size the frame exactly first, so it is allocated once.
    unsigned long histogram[256] = {};
    for (unsigned long i = 0; i < length; ++i)
        ++histogram[input[i]];
    unsigned long codeBits = 0;
    for (int v = 0; v < 256; ++v) {
        if (histogram[v] == 0)
            continue;
        if (lengths[v] > 64)
            return nullptr;
        codeBits += histogram[v] * lengths[v];
    }
    const unsigned long frameLength = HEADER_BYTES + (codeBits + 7) / 8;
    unsigned char* frame = static_cast<unsigned char*>(malloc(frameLength + 8));
    if (!frame)
        return nullptr;

    for (int v = 0; v < 256; ++v)
        frame[v] = static_cast<unsigned char>(lengths[v]);
    const unsigned long bitCount = HEADER_BITS + codeBits;
    for (int i = 0; i < 6; ++i)
        frame[256 + i] = static_cast<unsigned char>(bitCount >> (8 * (5 - i)));

    uint64_t word[256];  // code words without stray bits above their length
    for (int v = 0; v < 256; ++v)
        word[v] = lengths[v] > 64 ? 0 : low_bits(codebook[v], lengths[v]);

    BitPacker packer{frame + HEADER_BYTES};
    for (unsigned long i = 0; i < length; ++i) {
        const unsigned char b = input[i];
        const unsigned int bits = lengths[b];
        if (bits <= 56) {
            packer.put(word[b], bits);
        } else {
            packer.put(word[b] >> 32, bits - 32);
            packer.put(word[b] & 0xFFFFFFFFu, 32);
        }
    }
    packer.spill();

    *outLength = frameLength;
    return frame;
}

unsigned char* huffman_decompress(const unsigned char* frame, unsigned long length,
                                  unsigned long* outLength)
{
    if (length < HEADER_BYTES)
        return nullptr;
    const unsigned long dataBytes = length - HEADER_BYTES;
    unsigned long capacity = dataBytes < 64 ? 64 : dataBytes;
    unsigned char* out = static_cast<unsigned char*>(malloc(capacity));
    if (!out)
        return nullptr;

    unsigned int lengths[256];
    for (int v = 0; v < 256; ++v)
        lengths[v] = frame[v];
    uint64_t codebook[256];
    unsigned char order[256];
    huffman_generate_codebook64(lengths, codebook, order);

    const int table = huffman_check_lengths(frame);
    if (table == HUFFMAN_LENGTHS_TOO_LONG || table == HUFFMAN_LENGTHS_OVERSUBSCRIBED) {
        free(out);
        return nullptr;
    }

    uint64_t total = 0;  // bit count from the header
    for (int i = 0; i < 6; ++i)
        total = (total << 8) | frame[256 + i];
    const unsigned char* data = frame + HEADER_BYTES;
    unsigned long count = 0;

    if (dataBytes == 0) {
        // Nothing to decode.
    } else if (total <= HEADER_BITS) {
        // The bit count is reached before the first code word, yet one look at the first
        // code byte is still taken: the first value of the symbol order comes out when its
        // (all-zero) code word fits in that byte and begins it.
        unsigned int first = 0;  // first position of the order with a code word, else 0
        while (first < 256 && lengths[order[first]] == 0)
            ++first;
        if (first == 256)
            first = 0;
        const unsigned char value = order[first];
        const unsigned int bits = lengths[value];
        if (bits <= 8 && static_cast<uint64_t>(data[0] >> (8 - bits)) == low_bits(codebook[value], bits))
            out[count++] = value;
    } else if (table == HUFFMAN_LENGTHS_EMPTY) {
        // Code bits are announced but no value has a code word: none can ever be consumed.
        free(out);
        return nullptr;
    } else {
        CanonicalDecoder decoder;
        decoder.build(lengths, codebook, order);

        const unsigned char* next = data;
        const unsigned char* end = data + dataBytes;
        uint64_t bits = 0;       // waiting bits, left-aligned; zeros below the waiting ones
        unsigned int have = 0;   // number of waiting bits
        uint64_t position = 0;   // code bits consumed
        const uint64_t limit = total - HEADER_BITS;
        while (position < limit) {
            while (have <= 56 && next < end) {
                bits |= static_cast<uint64_t>(*next++) << (56 - have);
                have += 8;
            }
            unsigned char value = 0;
            const unsigned int wordLength = decoder.match(bits, &value);
            if (wordLength == 0 || wordLength > have)
                break;  // no code word here, or it runs past the end of the input
            if (count + 1 >= capacity && !grow(&out, &capacity, count + 64)) {
                free(out);
                return nullptr;
            }
            out[count++] = value;
            bits <<= wordLength;
            have -= wordLength;
            position += wordLength;
        }
    }

    out[count] = 0;
    *outLength = count;
    return out;
}
