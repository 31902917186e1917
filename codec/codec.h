#pragma once
// The codec's verbs over memory: an RGB8 frame to its compressed frame (compressed_frame.h),
// and a compressed frame back to the RGB8 picture a receiver shows. The per-frame pipeline
// (frame_pipeline.h) is encode_frame, the frame file written and read back, then
// decode_frame.
//
// Both take the worker pool their stages split over (worker_pool.h); null runs every stage on
// the calling thread, and the bytes are the same for every pool. Neither prints, keeps
// anything or throws. With a report (frame_report.h), each fills in the numbers of its part of
// the console record, its stage timings and how far it got (`reached`); the outcome and the
// fault line are the caller's to make from the result.

#include "codec/bytes.h"

#include <climits>

class WorkerPool;
struct FrameReport;

// Whether the codec takes a frame of width x height pixels. A frame needs one 8x8 tile, and
// 3 * width * height bytes (the largest buffer a frame needs, container.h) must stay within
// INT_MAX, since the stages index their buffers with int.
enum FrameSizeCheck {
    FRAME_SIZE_CODABLE = 0,
    FRAME_SIZE_TOO_SMALL = 1,  // narrower or lower than 8 pixels
    FRAME_SIZE_TOO_LARGE = 2,  // 3 * width * height above INT_MAX
};
inline int check_frame_size(int width, int height)
{
    if (width < 8 || height < 8)
        return FRAME_SIZE_TOO_SMALL;
    return 3LL * width * height > INT_MAX ? FRAME_SIZE_TOO_LARGE : FRAME_SIZE_CODABLE;
}

// The sizes a compressed frame decodes at: codable, and even (encode_frame crops to even).
inline bool decodable_frame_size(int width, int height)
{
    return check_frame_size(width, height) == FRAME_SIZE_CODABLE && width % 2 == 0 &&
           height % 2 == 0;
}

// What encode_frame made of a frame.
enum FrameEncodeResult {
    FRAME_ENCODED = 0,              // *frame holds the compressed frame
    FRAME_ENCODE_TOO_SMALL = 1,     // check_frame_size said FRAME_SIZE_TOO_SMALL
    FRAME_ENCODE_TOO_LARGE = 2,     // check_frame_size said FRAME_SIZE_TOO_LARGE
    FRAME_ENCODE_NO_CONTAINER = 3,  // no memory for the container (3 * width * height bytes)
    FRAME_ENCODE_NO_MEMORY = 4,     // no memory for the rest: the split, the code, the frame
};

// Encodes an RGB8 frame of width x height pixels (rows without gaps): the colour split inside
// the block encoder's tile loads, the three coefficient streams in their container, and the
// container under the Huffman code of its own byte histogram. An odd width or height is
// cropped to even by dropping the last column or row (never read). Returns a
// FrameEncodeResult; on success *frame holds the compressed frame and *length its bytes,
// otherwise both are left alone. With report: the cropped size, the stream and container
// lengths, the statistics and code lengths, the compressed length and ratio, each plane's
// first tile, the seconds of STAGE_DCT and STAGE_HUFFMAN, and reached (Compressing once the
// code is made, Compressed at the end).
int encode_frame(const unsigned char* rgb, int width, int height, WorkerPool* pool,
                 ByteBuffer* frame, unsigned long* length, FrameReport* report = nullptr);

// What decode_frame made of a frame. The page's decoder hands these numbers to the page.
enum FrameDecodeResult {
    FRAME_DECODED = 0,           // *rgb holds the picture
    FRAME_BAD_SIZE = 1,          // not decodable_frame_size
    FRAME_NOT_DECOMPRESSED = 2,  // huffman_decompress rejected the frame (or memory ran out)
    FRAME_CONTAINER_SHORT = 3,   // the decompressed bytes do not hold the streams they announce
    FRAME_NO_MEMORY = 4,         // the planes or the picture could not be allocated
};

// Decodes a compressed frame of length bytes (any bytes) as a width x height picture, as the
// per-frame pipeline reconstructs it: *rgb gets a new buffer of 3 * width * height bytes, RGB8
// rows without gaps. Returns a FrameDecodeResult; *rgb is left alone on failure. With report:
// the decompressed and stream lengths, each plane's first decoded tile, the seconds of
// STAGE_DECOMPRESSION, STAGE_IDCT and STAGE_RGB, and reached (Decompressed once the container
// is read, Decoded, then Converted).
int decode_frame(const unsigned char* frame, unsigned long length, int width, int height,
                 WorkerPool* pool, ByteBuffer* rgb, FrameReport* report = nullptr);

// Whether a compressed frame of length bytes can be what encode_frame made of a width x height
// picture, by its header alone, before 3 * width * height bytes are spent on decoding it: the
// size is decodable, the header is whole, the code bits it announces lie within the bytes, and
// they are enough for the Y plane's tiles (every tile takes two container bytes or more, and
// every container byte one code bit or more). A size claimed for a far smaller frame fails.
bool frame_fits_size(const unsigned char* frame, unsigned long length, int width, int height);
