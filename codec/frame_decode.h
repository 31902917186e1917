#pragma once
// The way back from a compressed frame to the picture: the container's three planes (shared by
// the per-frame pipeline and the command-line tool) and the whole decode to RGB8 (the browser's
// WebAssembly decoder and the tests that hold it to this build).

struct FirstTileDecoding;
class WorkerPool;

// Reads the container's header into the three stream lengths and checks that the streams
// lie within the container's length bytes (the header alone trusts them). False when the
// container is shorter than its header or than the streams it announces.
bool read_container_streams(const unsigned char* container, unsigned long length,
                            unsigned long* yLength, unsigned long* cbLength,
                            unsigned long* crLength);

// Decodes the three streams of a checked container into the planes of a width x height
// frame (width and height even): y holds width*height samples, cb and cr (width/2)*(height/2).
// The planes are first filled with 0 (luma) and 128 (chroma), so the samples outside whole
// tiles come out black and uncoloured. With first_tiles (three entries: Y, Cb, Cr), each
// plane's first decoded tile is stored there (block_codec.h). With a pool, ranges of block
// columns of the three planes are decoded side by side, with the same results.
void decode_container_planes(const unsigned char* container, unsigned long yLength,
                             unsigned long cbLength, unsigned long crLength, int width,
                             int height, int* quant, unsigned char* y, unsigned char* cb,
                             unsigned char* cr, FirstTileDecoding* first_tiles = nullptr,
                             WorkerPool* pool = nullptr);

// decode_container_planes with the program's quantisation table, then the planes to RGB8: the
// reconstruction the per-frame pipeline shows, into rgb (3 * width * height bytes, rows without
// gaps). The planes are allocated here and freed before the return; pool as for
// decode_container_planes. Returns false, with rgb untouched, when they cannot be allocated.
bool decode_container_rgb(const unsigned char* container, unsigned long yLength,
                          unsigned long cbLength, unsigned long crLength, int width, int height,
                          unsigned char* rgb, WorkerPool* pool = nullptr);

// What decode_frame_rgb made of a frame.
enum FrameDecodeResult {
    FRAME_DECODED = 0,          // rgb holds the picture
    FRAME_BAD_SIZE = 1,         // width or height odd, below 8, or 3 * width * height above INT_MAX
    FRAME_NOT_DECOMPRESSED = 2, // huffman_decompress rejected the frame (or memory ran out)
    FRAME_CONTAINER_SHORT = 3,  // the decompressed bytes do not hold the streams they announce
    FRAME_NO_MEMORY = 4,        // the planes could not be allocated
};

// Decodes a compressed frame of length bytes as a width x height picture into rgb (width *
// height * 3 bytes, RGB8, caller-owned), as the per-frame pipeline reconstructs it. Returns a
// FrameDecodeResult; on failure rgb is left untouched. Accepts any bytes; prints nothing.
int decode_frame_rgb(const unsigned char* frame, unsigned long length, int width, int height,
                     unsigned char* rgb);
