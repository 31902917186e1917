// Compressed frame codec (layout in compressed_frame.h).
//
// Encoding packs whole code words into a 64-bit accumulator and stores it eight bytes at a
// time; decoding looks the next PRIMARY_BITS bits up in a table that gives every code word
// (up to three) lying whole within them, and, for the rare longer code words, walks the
// lengths of the canonical code (the words of one length are consecutive numbers). Both
// produce exactly the bytes of the plain bit-at-a-time methods, which the tests keep as their
// reference.
#include "codec/compressed_frame.h"

#include "codec/byte_counts.h"
#include "codec/bytes.h"
#include "codec/huffman.h"
#include "codec/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr unsigned int PRIMARY_BITS = 11;  // index width of the decoder's lookup table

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
    unsigned char* out;  // next byte to complete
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
        unsigned int length;  // in bits, above PRIMARY_BITS
        uint64_t first;       // code word of the first value of this length
        unsigned int count;   // values of this length
        unsigned int index;   // position of the first of them in the symbol order
    } longs[HUFFMAN_MAX_DECODABLE_LENGTH] = {};
    unsigned int longCount = 0;
    const unsigned char* order = nullptr;
    // run[bits] = the code words that the next PRIMARY_BITS bits hold whole, one after the
    // other: values in bits 0-7, 8-15 and 16-23, their total length in bits 24-27, their
    // number (0..3) in bits 28-29. 0 when the bits begin with a longer code word or none.
    uint32_t run[1u << PRIMARY_BITS] = {};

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
        constexpr unsigned int mask = (1u << PRIMARY_BITS) - 1;
        for (unsigned int bits = 0; bits <= mask; ++bits) {
            uint32_t entry = 0;
            unsigned int used = 0, count = 0;
            while (count < 3) {
                // The bits after the words found so far, zeros shifted in behind them: a word
                // found there lies whole within the PRIMARY_BITS bits only if it is no longer
                // than the bits that are left.
                const uint16_t next = primary[(bits << used) & mask];
                const unsigned int length = next >> 8;
                if (next == 0 || used + length > PRIMARY_BITS)
                    break;
                entry |= static_cast<uint32_t>(next & 0xFF) << (8 * count);
                used += length;
                ++count;
            }
            run[bits] = entry | used << 24 | count << 28;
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

// Reads code words from the code bits, starting at any bit position.
struct WordReader {
    const CanonicalDecoder& decoder;
    const unsigned char* next;  // next code byte to load
    const unsigned char* end;   // past the last code byte
    uint64_t bits = 0;          // waiting bits, left-aligned; zeros below the waiting ones
    unsigned int have = 0;      // number of waiting bits
    uint64_t position;          // code bits consumed, counted from the first code bit

    WordReader(const CanonicalDecoder& d, const unsigned char* data, unsigned long dataBytes,
               uint64_t start)
        : decoder(d), next(data + (start / 8 < dataBytes ? start / 8 : dataBytes)),
          end(data + dataBytes), position(start)
    {
        refill();
        const unsigned int skip = static_cast<unsigned int>(start % 8);
        if (have >= skip) {
            bits <<= skip;
            have -= skip;
        }
    }

    void refill()
    {
        while (have <= 56 && next < end) {
            bits |= static_cast<uint64_t>(*next++) << (56 - have);
            have += 8;
        }
    }

    // The code words (up to three) that the next PRIMARY_BITS bits hold whole, written to
    // out[0..2] when they lie within the data and end at or before limit; returns how many
    // count (0: none taken, read one at a time instead).
    unsigned int some(unsigned char* out, uint64_t limit)
    {
        refill();
        const uint32_t words = decoder.run[bits >> (64 - PRIMARY_BITS)];
        const unsigned int runLength = (words >> 24) & 0xF;
        if (words == 0 || runLength > have || position + runLength > limit)
            return 0;
        out[0] = static_cast<unsigned char>(words);
        out[1] = static_cast<unsigned char>(words >> 8);
        out[2] = static_cast<unsigned char>(words >> 16);
        bits <<= runLength;
        have -= runLength;
        position += runLength;
        return words >> 28;
    }

    // The next code word to *value; false, with nothing consumed, when no code word matches
    // here or it runs past the end of the data.
    bool one(unsigned char* value)
    {
        refill();
        const unsigned int wordLength = decoder.match(bits, value);
        if (wordLength == 0 || wordLength > have)
            return false;
        bits <<= wordLength;
        have -= wordLength;
        position += wordLength;
        return true;
    }
    // Decodes code words to out, up to three a look-up, while the position is below limit and
    // below stop (a word that starts below stop is taken whole) and at least three of the room
    // values at out are free. Returns how many were written; sets *failed when no code word
    // matches or one runs past the end of the data.
    unsigned long many(unsigned char* out, unsigned long room, uint64_t limit, uint64_t stop,
                       bool* failed)
    {
        unsigned long count = 0;
        while (position < limit && position < stop && count + 3 <= room) {
            if (const unsigned int taken = some(out + count, limit)) {
                count += taken;
                continue;
            }
            if (!one(out + count)) {
                *failed = true;
                break;
            }
            ++count;
        }
        return count;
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

unsigned long long compressed_frame_bit_count(const unsigned char* frame)
{
    unsigned long long bits = 0;
    for (unsigned long i = 0; i < BIT_COUNT_BYTES; ++i)
        bits = (bits << 8) | frame[CODE_LENGTH_TABLE_BYTES + i];
    return bits;
}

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
        const unsigned int chunk =
            static_cast<unsigned int>(low_bits(bits >> (remaining - take), take));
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
    return huffman_compress_split(input, length, lengths, codebook, nullptr, outLength);
}

unsigned char* huffman_compress_own_code(const unsigned char* input, unsigned long length,
                                         unsigned long* outLength)
{
    ByteCounts counts;
    if (!count_bytes(input, length, nullptr, &counts))
        return nullptr;
    unsigned int lengths[256];
    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_word_lengths(counts.total, lengths);
    huffman_generate_codebook(lengths, codebook, order);
    return huffman_compress_counted(input, length, lengths, codebook, counts, nullptr, outLength);
}

namespace {

// Appends the code words of input[0 .. length-1] to out, which already begins with phase
// (0..7) bits (written as zeros here: the first byte is to be merged with the bits before it).
// Writes ceil((phase + bits) / 8) bytes and up to eight more of slack.
void encode_piece(const unsigned char* input, unsigned long length, const unsigned int* lengths,
                  const uint64_t* word, unsigned char* out, unsigned int phase)
{
    BitPacker packer{out};
    packer.pending = phase;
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
}

// One stripe of the input: its code bits, and where they begin in the frame.
struct Stripe {
    unsigned long bits = 0;     // code bits of the stripe
    unsigned long offset = 0;   // code bits before it
    unsigned long scratch = 0;  // where it is packed in the scratch buffer
};

}  // namespace

namespace {

void count_stripe(const unsigned char* from, const unsigned char* end, unsigned long* counts)
{
    ByteTally tally;
    tally.add(from, end);
    tally.add_to(counts);
}

}  // namespace

void ByteTally::add(const unsigned char* from, const unsigned char* end)
{
    for (; end - from >= 4; from += 4) {
        ++tables_[0][from[0]];
        ++tables_[1][from[1]];
        ++tables_[2][from[2]];
        ++tables_[3][from[3]];
    }
    for (; from < end; ++from)
        ++tables_[0][*from];
}

void ByteTally::add_to(unsigned long* counts) const
{
    for (int v = 0; v < 256; ++v)
        counts[v] += tables_[0][v] + tables_[1][v] + tables_[2][v] + tables_[3][v];
}

void ByteCounts::add_up()
{
    std::fill(total, total + 256, 0);
    for (int k = 0; k < stripes; ++k)
        for (int v = 0; v < 256; ++v)
            total[v] += perStripe[256 * size_t(k) + v];
}

bool count_bytes(const unsigned char* input, unsigned long length, WorkerPool* pool,
                 ByteCounts* counts)
{
    counts->stripes = length < 65536 ? 1 : task_count(pool);
    counts->perStripe.reset(new (std::nothrow) unsigned long[256 * size_t(counts->stripes)]());
    if (!counts->perStripe)
        return false;
    try {
        run_tasks(pool, counts->stripes, [&](int k) {
            count_stripe(input + counts->stripe_start(length, k),
                         input + counts->stripe_start(length, k + 1),
                         counts->perStripe.get() + 256 * size_t(k));
        });
    } catch (const std::bad_alloc&) {  // the pool's task list
        return false;
    }
    counts->starts.clear();
    counts->add_up();
    return true;
}

unsigned char* huffman_compress_split(const unsigned char* input, unsigned long length,
                                      const unsigned int* lengths, const unsigned long* codebook,
                                      WorkerPool* pool, unsigned long* outLength)
{
    ByteCounts counts;
    if (!count_bytes(input, length, pool, &counts))
        return nullptr;
    return huffman_compress_counted(input, length, lengths, codebook, counts, pool, outLength);
}

namespace {

// Each stripe's code bits follow from its own histogram, which gives every stripe its bit
// offset in the frame. The stripes are then packed side by side, each into a scratch area of
// its own, starting at its offset's bit within a byte, and joined in order: the byte a stripe
// shares with the one before it is the OR of the two.
unsigned char* compress_stripes(const unsigned char* input, unsigned long length,
                                const unsigned int* lengths, const unsigned long* codebook,
                                const ByteCounts& counts, WorkerPool* pool,
                                unsigned long* outLength)
{
    const int count = counts.stripes;
    const std::unique_ptr<Stripe[]> stripes(new (std::nothrow) Stripe[count]);
    if (!stripes)
        return nullptr;
    unsigned long codeBits = 0;
    unsigned long scratchBytes = 0;
    for (int k = 0; k < count; ++k) {
        Stripe& p = stripes[k];
        const unsigned long* const histogram = counts.perStripe.get() + 256 * size_t(k);
        for (int v = 0; v < 256; ++v) {
            if (histogram[v] == 0)
                continue;
            if (lengths[v] > 64)
                return nullptr;  // no codebook entry holds such a word
            p.bits += histogram[v] * lengths[v];
        }
        p.offset = codeBits;
        codeBits += p.bits;
        p.scratch = scratchBytes;
        scratchBytes += (p.offset % 8 + p.bits + 7) / 8 + 8;
    }

    const unsigned long frameLength = COMPRESSED_HEADER_BYTES + (codeBits + 7) / 8;
    ByteBuffer frame = allocate_bytes(frameLength + 8);
    if (!frame)
        return nullptr;
    for (int v = 0; v < 256; ++v)
        frame.get()[v] = static_cast<unsigned char>(lengths[v]);
    const unsigned long bitCount = COMPRESSED_HEADER_BITS + codeBits;
    for (unsigned long i = 0; i < BIT_COUNT_BYTES; ++i)
        frame.get()[CODE_LENGTH_TABLE_BYTES + i] =
            static_cast<unsigned char>(bitCount >> (8 * (BIT_COUNT_BYTES - 1 - i)));

    uint64_t word[256];  // code words without stray bits above their length
    for (int v = 0; v < 256; ++v)
        word[v] = lengths[v] > 64 ? 0 : low_bits(codebook[v], lengths[v]);

    unsigned char* const code = frame.get() + COMPRESSED_HEADER_BYTES;
    if (count == 1) {
        encode_piece(input, length, lengths, word, code, 0);
        *outLength = frameLength;
        return frame.release();
    }
    const ByteBuffer scratch = allocate_bytes(scratchBytes);
    if (!scratch)
        return nullptr;
    run_tasks(pool, count, [&](int k) {
        const Stripe& p = stripes[k];
        const unsigned long first = counts.stripe_start(length, k);
        encode_piece(input + first, counts.stripe_start(length, k + 1) - first, lengths, word,
                     scratch.get() + p.scratch, static_cast<unsigned int>(p.offset % 8));
    });
    for (int k = 0; k < count; ++k) {
        const Stripe& p = stripes[k];
        const unsigned long bytes = (p.offset % 8 + p.bits + 7) / 8;
        if (bytes == 0)
            continue;
        unsigned char* at = code + p.offset / 8;
        const unsigned char* from = scratch.get() + p.scratch;
        if (p.offset % 8 != 0)  // the first byte holds the end of the previous stripe
            *at++ |= *from++;
        std::memcpy(at, from, bytes - (p.offset % 8 != 0 ? 1 : 0));
    }
    *outLength = frameLength;
    return frame.release();
}

}  // namespace

unsigned char* huffman_compress_counted(const unsigned char* input, unsigned long length,
                                        const unsigned int* lengths, const unsigned long* codebook,
                                        const ByteCounts& counts, WorkerPool* pool,
                                        unsigned long* outLength)
{
    try {
        return compress_stripes(input, length, lengths, codebook, counts, pool, outLength);
    } catch (const std::bad_alloc&) {  // the pool's task list
        return nullptr;
    }
}

namespace {

// How many of a piece's first code words note where they begin, for the piece before it to
// find a common boundary; a guess lands on one within a few words.
constexpr unsigned int SYNC_WORDS = 256;

// One piece of the code bits, decoded from a guessed start.
struct DecodedPiece {
    uint64_t start = 0, stop = 0;  // the guess, and where the piece's words end (the next guess)
    // Not cleared first: only the values decoded are read. Megabytes at 1080p, which a
    // vector would zero on this thread before the pieces start.
    ByteBuffer values;
    unsigned long room = 0;       // bytes at values
    unsigned long count = 0;      // values decoded
    uint64_t end = 0;             // position after the last of them
    bool ended = false;           // stopped before stop: no code word, past the data or the limit
    uint64_t begins[SYNC_WORDS];  // where each of the first values begins
    unsigned int noted = 0;
};

// The bit stream is cut into pieces at guessed bit positions, and each piece is decoded side by
// side from its guess to the first word boundary past the next guess. A guess may fall inside
// a code word; the words decoded from there are wrong only until their boundaries meet the
// true ones, after which both read the same words. The pieces are then joined in order: from
// the true end of the previous piece, words are decoded one at a time until a boundary is one
// that the piece noted; from there the piece's own words are the true ones. A piece whose noted
// boundaries are never met is decoded again from the true end, so the result is always the
// plain decoder's. Returns null when memory runs out.
unsigned char* decode_split(const CanonicalDecoder& decoder, const unsigned int* lengths,
                            const unsigned char* data, unsigned long dataBytes, uint64_t limit,
                            WorkerPool* pool, unsigned long* outLength)
{
    unsigned int shortest = 64;
    for (int v = 0; v < 256; ++v)
        if (lengths[v] != 0 && lengths[v] < shortest)
            shortest = lengths[v];
    const uint64_t bits = std::min<uint64_t>(limit, 8ull * dataBytes);
    const int count = task_count(pool);
    const std::unique_ptr<DecodedPiece[]> pieces(new (std::nothrow) DecodedPiece[count]);
    if (!pieces)
        return nullptr;
    for (int k = 0; k < count; ++k) {
        DecodedPiece& p = pieces[k];
        p.start = bits / count * k;
        p.stop = k + 1 == count ? limit : bits / count * (k + 1);
        p.room = static_cast<unsigned long>((std::min(p.stop, bits) - p.start) / shortest + 8);
        p.values = allocate_bytes(p.room);
        if (!p.values)
            return nullptr;
    }
    run_tasks(pool, count, [&](int k) {
        DecodedPiece& p = pieces[k];
        WordReader reader(decoder, data, dataBytes, p.start);
        unsigned char* const values = p.values.get();
        bool failed = false;
        while (p.noted < SYNC_WORDS && reader.position < limit && reader.position < p.stop) {
            p.begins[p.noted++] = reader.position;
            if (!reader.one(values + p.count)) {
                failed = true;
                break;
            }
            ++p.count;
        }
        if (!failed)
            p.count += reader.many(values + p.count, p.room - p.count, limit, p.stop, &failed);
        p.end = reader.position;
        p.ended = failed || reader.position >= limit;
    });

    // Room for every value the bits can hold and the closing zero byte.
    const unsigned long capacity = static_cast<unsigned long>(bits / shortest + 64);
    ByteBuffer out = allocate_bytes(capacity);
    if (!out)
        return nullptr;
    unsigned long total = pieces[0].count;
    std::memcpy(out.get(), pieces[0].values.get(), total);
    uint64_t at = pieces[0].end;  // the true end of the words so far
    bool done = pieces[0].ended;
    for (int k = 1; k < count && !done; ++k) {
        const DecodedPiece& p = pieces[k];
        WordReader reader(decoder, data, dataBytes, at);
        unsigned int noted = 0;
        bool met = false;
        while (!done) {
            while (noted < p.noted && p.begins[noted] < reader.position)
                ++noted;
            if (noted == p.noted)
                break;
            if (p.begins[noted] == reader.position) {
                met = true;
                break;
            }
            done = reader.position >= limit || !reader.one(out.get() + total);
            total += done ? 0 : 1;
        }
        if (done)
            break;
        if (met) {
            std::memcpy(out.get() + total, p.values.get() + noted, p.count - noted);
            total += p.count - noted;
            at = p.end;
            done = p.ended;
            continue;
        }
        // No boundary in common: this piece word by word from the true end.
        total += reader.many(out.get() + total, capacity - 1 - total, limit, p.stop, &done);
        at = reader.position;
        done = done || reader.position >= limit;
    }
    out.get()[total] = 0;
    *outLength = total;
    return out.release();
}

unsigned char* decompress(const unsigned char* frame, unsigned long length, WorkerPool* pool,
                          unsigned long* outLength)
{
    if (length < COMPRESSED_HEADER_BYTES)
        return nullptr;
    const unsigned long dataBytes = length - COMPRESSED_HEADER_BYTES;
    // Sized for the usual frame at once: a container takes two to four times its compressed
    // bytes. The loop grows the buffer for the others.
    unsigned long capacity = dataBytes < 16 ? 64 : 4 * dataBytes + 64;
    ByteBuffer out = allocate_bytes(capacity);
    if (!out)
        return nullptr;

    unsigned int lengths[256];
    for (int v = 0; v < 256; ++v)
        lengths[v] = frame[v];
    uint64_t codebook[256];
    unsigned char order[256];
    huffman_generate_codebook64(lengths, codebook, order);

    const int table = huffman_check_lengths(frame);
    if (table == HUFFMAN_LENGTHS_TOO_LONG || table == HUFFMAN_LENGTHS_OVERSUBSCRIBED)
        return nullptr;

    const uint64_t total = compressed_frame_bit_count(frame);
    const unsigned char* data = frame + COMPRESSED_HEADER_BYTES;
    unsigned long count = 0;

    if (dataBytes == 0) {
        // Nothing to decode.
    } else if (total <= COMPRESSED_HEADER_BITS) {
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
        if (bits <= 8 &&
            static_cast<uint64_t>(data[0] >> (8 - bits)) == low_bits(codebook[value], bits))
            out.get()[count++] = value;
    } else if (table == HUFFMAN_LENGTHS_EMPTY) {
        // Code bits are announced but no value has a code word: none can ever be consumed.
        return nullptr;
    } else {
        CanonicalDecoder decoder;
        decoder.build(lengths, codebook, order);

        const uint64_t limit = total - COMPRESSED_HEADER_BITS;
        if (pool && dataBytes >= 65536) {
            out.reset();
            return decode_split(decoder, lengths, data, dataBytes, limit, pool, outLength);
        }
        WordReader reader(decoder, data, dataBytes, 0);
        bool failed = false;
        for (;;) {
            // The closing zero byte stays free.
            count += reader.many(out.get() + count, capacity - 1 - count, limit, limit, &failed);
            if (failed || reader.position >= limit)
                break;
            unsigned char* buffer = out.release();
            const bool grown = grow(&buffer, &capacity, count + 64);
            out.reset(buffer);
            if (!grown)
                return nullptr;
        }
    }

    out.get()[count] = 0;
    *outLength = count;
    return out.release();
}

}  // namespace

unsigned char* huffman_decompress(const unsigned char* frame, unsigned long length,
                                  unsigned long* outLength)
{
    return huffman_decompress_split(frame, length, nullptr, outLength);
}

unsigned char* huffman_decompress_split(const unsigned char* frame, unsigned long length,
                                        WorkerPool* pool, unsigned long* outLength)
{
    // What allocates besides the buffers (the pool's task list) may throw.
    try {
        return decompress(frame, length, pool, outLength);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
