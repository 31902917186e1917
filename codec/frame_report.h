#pragma once
// What one frame's trip through the codec found: its stage timings, stream lengths,
// statistics, the first tiles' blocks, how it ended and the reconstruction. encode_frame and
// decode_frame (codec.h) fill in their parts, the pipeline (frame_pipeline.h) or the tool the
// file step and the outcome. The console record of the frame is printed from it by
// print_frame_record, and nothing else prints it; the bench reads the same numbers.
//
// The record, line by line (N = 12 + Y + Cb + Cr, the container's length; each "[first tile]"
// is there only for a plane with at least one whole tile, see block_codec.h for its blocks):
//
//   [Y encoder first tile]                 " 1 Raw pixel block:", " 2 Raw float block:",
//                                          " 3 Zig-zag block:" (8 lines each), then
//                                          "-> float: V, tochar: B, output: B" when the
//                                          tile's zig-zag position 1 was written
//   - byte length: <12 + Y> B
//   [Cb encoder first tile] [Cr encoder first tile]
//   3*DCT seconds: <s>
//   output_lengths_YPbPr: <Y> <Cb> <Cr>
//   Entropy: <e> bpp
//   Exposure: <exposure>
//   Kraft-McMillan: <k> <= 1?
//   Source entropy: <e>, huffman avg len: <a>
//   <the 256 code lengths in ascending order, each followed by a space>
//   Compression input len: <N>, out len: <compressed>, ratio: <compressed / N>
//   Huffman seconds: <s>
//   Reconstruct file I/O seconds: <s>
//   <the 256 code lengths again, as the decoder rebuilt them>
//   Decompressed <N> bytes
//   Reconstruct decompression seconds: <s>
//   len_bytes_YCbCr: <Y> <Cb> <Cr>         as read back from the container's header
//   [Y, Cb, Cr decoder first tiles]        " Float block after dequantization:",
//                                          " Pixel block after dequantization:" (8 lines each),
//                                          22 hyphens and an empty line
//   Reconstruct iDCT seconds: <s>
//   Reconstruct RGB seconds: <s>
//
// A frame that fails stops the record after the last line of the step it reached (the report's
// `reached`) and carries one fault line for standard error instead.

#include "codec/block_codec.h"
#include "codec/bytes.h"

#include <iosfwd>
#include <string>

enum class FrameOutcome {
    Shown,         // decoded; the reconstruction is in the report
    TooSmall,      // narrower or lower than 8 pixels: skipped
    OutOfMemory,   // an allocation failed; nothing decoded
    FileFailed,    // the frame file could not be written, or read back intact
    DecodeFailed,  // the read-back frame did not decompress
};

// The timed stages, in record order (index into FrameReport::seconds).
enum FrameStage {
    STAGE_DCT,            // the colour split and the three planes through the block encoder
    STAGE_HUFFMAN,        // statistics, code and compression
    STAGE_FILE_IO,        // reading the frame file back
    STAGE_DECOMPRESSION,  // the read-back frame decompressed
    STAGE_IDCT,           // the container's streams back to planes
    STAGE_RGB,            // the planes back to RGB
    STAGE_COUNT
};

// How far a frame got; each step adds its lines to the record (see the drawing above).
enum class FrameReached {
    Nothing,       // refused or out of memory before the encoder: no record lines
    Compressing,   // encoded and measured: the record up to the encoder's code-length line
    Compressed,    // ... and compressed: up to "Huffman seconds"
    ReadBack,      // ... written and read back: up to "Reconstruct file I/O seconds"
    Decompressed,  // ... decompressed: up to "len_bytes_YCbCr"
    Decoded,       // ... planes decoded: up to "Reconstruct iDCT seconds"
    Converted,     // ... converted to RGB: the whole record
};

struct FrameReport {
    FrameOutcome outcome = FrameOutcome::Shown;
    FrameReached reached = FrameReached::Nothing;
    std::string fault;  // why the frame was not shown, without the program's prefix; else empty

    double seconds[STAGE_COUNT] = {};  // stages reached; the others stay 0
    // Writing the frame file and letting go of the one it replaced, on whichever thread did it
    // (with workers, beside the decoding); no line of the record, the bench reads it.
    double writeSeconds = 0;
    double exposure = 0;               // for the record's "Exposure: " line

    unsigned long streamLength[3] = {};      // Y, Cb, Cr coefficient streams as encoded
    unsigned long containerLength = 0;       // its header and the three streams
    unsigned long compressedLength = 0;      // the compressed frame, as written to the frame file
    unsigned long decompressedLength = 0;    // what the read-back frame decompressed to
    unsigned long readStreamLength[3] = {};  // the stream lengths in the read-back container

    // Sum over all 256 byte values of -p log2 p with p = (count + 1) / containerLength: every
    // value counts once more than it occurs, so small containers can exceed 8 bits.
    double entropy = 0;
    double kraft = 0;                    // Kraft-McMillan sum of the code lengths
    double averageLength = 0;            // code bits per container byte
    float ratio = 0;                     // compressedLength / containerLength
    unsigned int codeLengths[256] = {};  // code length of each byte value

    FirstTileEncoding encoded[3];  // Y, Cb, Cr
    FirstTileDecoding decoded[3];  // Y, Cb, Cr

    ByteBuffer reconstruction;  // RGB8, width x height, rows without gaps; set when Shown
    int width = 0, height = 0;  // the frame cropped to even
};

// Prints the console record of the frame: every line the report reached (the drawing above),
// each ended by a newline, numbers in the stream's format (the default one for the program's
// record), and flushes once at the end.
void print_frame_record(std::ostream& out, const FrameReport& report);

// Prints "oculet: " and the fault with a newline, when the report has one.
void print_frame_fault(std::ostream& out, const FrameReport& report);

// The parts of the record that print_frame_record prints more than once: the 256 code lengths
// in ascending order, each followed by a space, on one line; a plane's first tile.
void print_code_lengths(std::ostream& out, const unsigned int* lengths);
void print_first_tile(std::ostream& out, const FirstTileEncoding& tile);
void print_first_tile(std::ostream& out, const FirstTileDecoding& tile);
