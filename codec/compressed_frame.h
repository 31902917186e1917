#pragma once
// Compressed frame: a byte buffer Huffman-coded with a code of its own, carrying that code.
//
//   offset  size             field
//   ------  ---------------  ----------------------------------------------------------------
//        0  256              code-length table: byte v = code length of value v in bits
//                            (0 = no code word); the code itself is rebuilt from these
//                            lengths by huffman_generate_codebook (huffman.h)
//      256  6                bit count, unsigned, big-endian (byte 256 most significant):
//                            2096 + number of code bits, i.e. the bit offset from the start
//                            of the frame just past the last code bit (2096 = 262 * 8)
//      262  ceil(bits / 8)   code bits: the code word of each input byte in input order,
//                            each most significant bit first, packed from bit 0x80 of a byte
//                            down to 0x01; the unused low bits of the last byte are 0
//
// The frame is ceil(bit count / 8) bytes long; there is no magic number, version or checksum.
//
// Format notes:
// - An input with fewer than two distinct byte values gets an all-zero length table and no
//   code bits: its frame is 262 bytes ending 00 00 00 00 08 30 and decodes to nothing.
// - Decoding stops once the bit count is reached, so bytes that follow a frame are ignored, and
//   a code word is decoded only when all its bits are present, so a frame cut short decodes to
//   a prefix of its input.
// - The decoder accepts code lengths up to HUFFMAN_MAX_DECODABLE_LENGTH (57) bits.
//
// Every returned buffer is allocated with malloc and belongs to the caller, who frees it.

constexpr unsigned long CODE_LENGTH_TABLE_BYTES = 256;  // the code-length table, offset 0
constexpr unsigned long BIT_COUNT_BYTES = 6;            // the bit count, after the table
// The header: code-length table and bit count; the code bits start right after it.
constexpr unsigned long COMPRESSED_HEADER_BYTES = CODE_LENGTH_TABLE_BYTES + BIT_COUNT_BYTES;
constexpr unsigned long COMPRESSED_HEADER_BITS = 8 * COMPRESSED_HEADER_BYTES;

// The bit count of a frame, read from its header; frame must hold COMPRESSED_HEADER_BYTES.
unsigned long long compressed_frame_bit_count(const unsigned char* frame);

// Appends the low count bits of code (0 <= count <= 64), most significant first, to a bit
// writer: *buffer of *capacity bytes, filled up to byte *bytePos, bit *bitPos (0..7, 0 being
// bit 0x80). Bits already in the byte being filled are kept; bytes are written only as they
// receive bits. Before appending, when fewer than 64 bytes are free past *bytePos, the buffer
// is reallocated to capacity * 3 / 2 bytes (at least *bytePos + 64), which may move it. Returns
// 0 on success and -1 when that growth fails or count exceeds 64; then nothing is appended and
// *buffer still points to the old, valid buffer.
int bitstream_append(unsigned char** buffer, unsigned long* capacity, unsigned long* bytePos,
                     unsigned char* bitPos, unsigned int count, unsigned long code);

// Compresses length bytes of input with a code-length table and codebook (huffman.h) made
// from a histogram in which every byte value of the input occurs. Values of length 0 append
// no bits. Stores the frame length in *outLength and returns the new frame; returns null
// (and leaves *outLength alone) when memory runs out or a byte of the input has a code
// longer than 64 bits, which no codebook entry can hold.
unsigned char* huffman_compress(const unsigned char* input, unsigned long length,
                                const unsigned int* lengths, const unsigned long* codebook,
                                unsigned long* outLength);

// huffman_compress with the code a frame of the program carries: the one built from the
// input's own byte histogram (huffman_generate_word_lengths). Returns null as huffman_compress.
unsigned char* huffman_compress_own_code(const unsigned char* input, unsigned long length,
                                         unsigned long* outLength);

// huffman_compress with the input cut into stripes coded side by side over pool (null: on this
// thread) and joined to the bit: the same frame, byte for byte, for every pool.
class WorkerPool;
unsigned char* huffman_compress_split(const unsigned char* input, unsigned long length,
                                      const unsigned int* lengths, const unsigned long* codebook,
                                      WorkerPool* pool, unsigned long* outLength);

// Decodes a compressed frame of length bytes. Returns a new buffer with the decoded bytes
// followed by one zero byte that is not counted, and stores their number in *outLength.
// Accepts any byte string and takes time linear in its length. Returns null, leaving
// *outLength alone, when: length < 262; memory runs out; the length table is over-subscribed
// or holds a length above 57 (see huffman_check_lengths); or the table is all zero while code
// bytes follow and the bit count announces code bits (nothing could ever be consumed).
// An incomplete table decodes up to the first bits that match no code word. A bit count
// beyond the data decodes what the data holds; a bit count of 2096 or less decodes at most the
// first code word.
unsigned char* huffman_decompress(const unsigned char* frame, unsigned long length,
                                  unsigned long* outLength);

// huffman_decompress with the code bits cut into pieces decoded side by side over pool (null:
// on this thread) from guessed starts, each checked against where the words before it truly
// end: the same bytes for every pool.
unsigned char* huffman_decompress_split(const unsigned char* frame, unsigned long length,
                                        WorkerPool* pool, unsigned long* outLength);
