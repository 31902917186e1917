#pragma once
// Reading a compressed frame without knowing the picture it came from: the checks that tell a
// frame from other bytes, the block counts of its three coefficient streams, the picture sizes
// those counts allow, and the reconstruction at a chosen size.
//
// Standard C++ over byte buffers, no Qt and no files, so that a fuzz target can link it alone.
// Nothing here trusts its input: every length is checked against the bytes that hold it. The
// streams are walked and decoded with the codec's own functions.

#include <string>
#include <vector>

// What a frame holds, as far as it can be told without its picture size.
struct FrameInspection {
    unsigned long frameLength = 0;         // bytes given
    int codedValues = 0;                   // byte values with a code word
    unsigned shortestCode = 0;             // shortest and longest code length in bits
    unsigned longestCode = 0;              // (both 0 when no value has a code word)
    unsigned long long bitCount = 0;       // header's bit count, the header's own bits included
    unsigned long trailingBytes = 0;       // bytes after the one that holds the last code bit
    std::vector<unsigned char> container;  // the decompressed frame container
    unsigned long streamLength[3] = {};    // Y, Cb, Cr stream lengths from its header
    unsigned long streamBlocks[3] = {};    // whole 8x8 blocks in each stream
    unsigned long streamSpare[3] = {};     // bytes after each stream's last block
};

struct PictureSize {
    int width;
    int height;
};

// Checks and unpacks a compressed frame of `length` bytes. Returns false with a one-line reason
// in *error (no trailing full stop) when the bytes are not a compressed frame: shorter than its
// header, a bit count below the header's bits or past the data, code lengths that are no prefix
// code or too long to decode, or a container whose header or streams do not fit what the code
// bits decode to. *out is complete only on success.
bool inspect_frame(const unsigned char* frame, unsigned long length, FrameInspection* out,
                   std::string* error);

// Luma and chroma block counts of an even width x height frame.
unsigned long luma_blocks(int width, int height);
unsigned long chroma_blocks(int width, int height);

// True when the frame's streams are exactly those of a width x height picture: even sizes of at
// least 8x8 whose block grids match the Y, Cb and Cr block counts, with no unfinished block.
bool frame_fits_size(const FrameInspection& frame, int width, int height);

// Why no picture size fits the frame's streams (an unfinished block, Cb and Cr block counts
// that differ, no tile grid for the counts), or "" when some size fits.
std::string size_misfit_reason(const FrameInspection& frame);

// Block grids (columns x rows of 8x8 luma tiles) that fit the frame's block counts: every
// columns * rows == Y blocks with (columns / 2) * (rows / 2) == chroma blocks. Each grid is met
// by 16 picture sizes, 8 * columns + {0, 2, 4, 6} by 8 * rows + {0, 2, 4, 6}.
std::vector<PictureSize> fitting_block_grids(const FrameInspection& frame);

// Up to `most` picture sizes that fit, likeliest first: the common camera sizes that fit, in
// the order of that list; then the sizes within the grids' ranges whose shape is exactly a
// common one (4:3, 16:9, 3:2, ...); then the grids' sizes without leftover columns or rows
// (8 * columns by 8 * rows) by closeness to a 4:3 or 16:9 shape. Empty when nothing fits.
std::vector<PictureSize> likely_sizes(const FrameInspection& frame, size_t most);

// The report of the `info` command, one fact per line, ending with a line break.
std::string describe_frame(const FrameInspection& frame);

// Decodes the frame as a width x height picture (call frame_fits_size first) into rgb, which
// is resized to width * height * 3 bytes (RGB8, rows without gaps), over pool (null: this
// thread). The same reconstruction the per-frame pipeline shows. False when memory for the
// planes runs out.
class WorkerPool;
bool reconstruct_frame(const FrameInspection& frame, int width, int height, WorkerPool* pool,
                       std::vector<unsigned char>* rgb);
