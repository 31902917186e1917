/*
 * Turns a FrameReport, which it only reads, into console text on whatever stream the caller
 * passes. print_frame_record compares how far the frame got with each step in ascending order and
 * hands the encoder and decoder parts to helpers, so a frame that stopped early yields a shorter
 * record. The fault line has its own function, so the caller can send it to a different stream.
 */
#include "codec/frame_report.h"

#include "codec/container.h"

#include <algorithm>
#include <ostream>

namespace {

template <typename T>
void print_block(std::ostream& out, const char* title, const T* block)
{
    out << title << '\n';
    for (int line = 0; line < 8; ++line) {
        for (int n = 8 * line; n < 8 * line + 8; ++n)
            out << block[n] << ' ';
        out << '\n';
    }
}

void print_byte_block(std::ostream& out, const char* title, const unsigned char* block)
{
    int values[64];  // as numbers, not characters
    std::copy(block, block + 64, values);
    print_block(out, title, values);
}

void print_encoding(std::ostream& out, const FrameReport& r)
{
    print_first_tile(out, r.encoded[0]);
    // Counts the header and the Y stream alone: with 5000 bytes of Y the line shows 5012.
    out << "- byte length: " << CONTAINER_HEADER_BYTES + r.streamLength[0] << " B\n";
    print_first_tile(out, r.encoded[1]);
    print_first_tile(out, r.encoded[2]);
    out << "3*DCT seconds: " << r.seconds[STAGE_DCT] << '\n';
    out << "output_lengths_YPbPr: " << r.streamLength[0] << ' ' << r.streamLength[1] << ' '
        << r.streamLength[2] << '\n';
    out << "Entropy: " << r.entropy << " bpp\n";
    out << "Exposure: " << r.exposure << '\n';
    // The question mark is literal text; the sum is printed, not tested.
    out << "Kraft-McMillan: " << r.kraft << " <= 1?\n";
    out << "Source entropy: " << r.entropy << ", huffman avg len: " << r.averageLength << '\n';
    print_code_lengths(out, r.codeLengths);
}

void print_decoding(std::ostream& out, const FrameReport& r, FrameReached reached)
{
    // The decoder rebuilds its code from the read-back frame's table, which is the encoder's:
    // the frame is only decompressed once it read back byte for byte as written.
    print_code_lengths(out, r.codeLengths);
    out << "Decompressed " << r.decompressedLength << " bytes\n";
    out << "Reconstruct decompression seconds: " << r.seconds[STAGE_DECOMPRESSION] << '\n';
    out << "len_bytes_YCbCr: " << r.readStreamLength[0] << ' ' << r.readStreamLength[1] << ' '
        << r.readStreamLength[2] << '\n';
    if (reached < FrameReached::Decoded)
        return;
    for (const FirstTileDecoding& tile : r.decoded)
        print_first_tile(out, tile);
    out << "Reconstruct iDCT seconds: " << r.seconds[STAGE_IDCT] << '\n';
}

}  // namespace

void print_code_lengths(std::ostream& out, const unsigned int* lengths)
{
    // Sorts a copy, because the caller's table is const and indexed by byte value. Zeros, for
    // values without a code word, come out first.
    unsigned int sorted[256];
    std::copy(lengths, lengths + 256, sorted);
    std::sort(sorted, sorted + 256);
    for (unsigned int length : sorted)
        out << length << ' ';
    out << '\n';
}

void print_first_tile(std::ostream& out, const FirstTileEncoding& tile)
{
    if (!tile.present)
        return;
    print_byte_block(out, " 1 Raw pixel block:", tile.pixels);
    print_block(out, " 2 Raw float block:", tile.coefficients);
    print_block(out, " 3 Zig-zag block:", tile.quantised);
    if (tile.firstAcWritten)
        out << "-> float: " << tile.firstAc << ", tochar: " << static_cast<int>(tile.firstAcByte)
            << ", output: " << static_cast<int>(tile.firstAcByte) << '\n';
}

void print_first_tile(std::ostream& out, const FirstTileDecoding& tile)
{
    if (!tile.present)
        return;
    print_block(out, " Float block after dequantization:", tile.coefficients);
    print_byte_block(out, " Pixel block after dequantization:", tile.pixels);
    out << "----------------------\n\n";
}

void print_frame_record(std::ostream& out, const FrameReport& r)
{
    // The enumerators are declared in pipeline order, so >= means that the step was reached;
    // reordering them would break these tests. With Compressed, for example, the first two blocks
    // print and the later ones don't.
    const FrameReached reached = r.reached;
    if (reached >= FrameReached::Compressing)
        print_encoding(out, r);
    if (reached >= FrameReached::Compressed) {
        out << "Compression input len: " << r.containerLength << ", out len: " << r.compressedLength
            << ", ratio: " << r.ratio << '\n';
        out << "Huffman seconds: " << r.seconds[STAGE_HUFFMAN] << '\n';
    }
    if (reached >= FrameReached::ReadBack)
        out << "Reconstruct file I/O seconds: " << r.seconds[STAGE_FILE_IO] << '\n';
    if (reached >= FrameReached::Decompressed)
        print_decoding(out, r, reached);
    if (reached >= FrameReached::Converted)
        out << "Reconstruct RGB seconds: " << r.seconds[STAGE_RGB] << '\n';
    out.flush();
}

void print_frame_fault(std::ostream& out, const FrameReport& report)
{
    // Tests the text, not the outcome: a report with an empty fault prints nothing, whatever its
    // outcome says.
    if (!report.fault.empty())
        out << "oculet: " << report.fault << std::endl;
}
