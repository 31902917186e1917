#pragma once
// Block encoder and decoder: one plane <-> its coefficient stream.
//
// Plane: width*height unsigned samples, row-major (sample (row r, column c) at r*width + c), used
// as they are (no level shift). It is cut into (width/8) x (height/8) tiles; the last width%8
// columns and height%8 rows belong to no tile and are not coded. Tile (i, j) covers columns
// 8i..8i+7 and rows 8j..8j+7 and is gathered transposed: block[8a + b] = sample (8j + b, 8i + a),
// so that in a coefficient's natural index 8u + v, u is the horizontal and v the vertical
// frequency.
//
// Coefficient stream of one plane: no header, no length, no padding; its length travels beside
// it (the frame container's header, container.h). Tiles in column-major order: down block
// column 0, then down block column 1, ... Each tile is one block:
//
//   +----+-----------------------------+-----+
//   | DC | AC 1 .. AC L-1 (L-1 bytes)  | 'x' |
//   +----+-----------------------------+-----+
//
//   DC    quantised DC value truncated toward zero, low 8 bits (120 = 'x' is possible here)
//   AC k  quantised value at zig-zag position k, truncated, a signed byte in -127..127, never 120
//   'x'   STOP_BYTE, end of block
//
// Format notes:
// - Quantised value k = F[zig_indexes[k]] / quant[zig_indexes[k]] in single precision.
// - L is the last zig-zag position whose value truncates to non-zero. The value at L itself is
//   not written: the AC bytes stop one position short, so that value decodes as 0 (the codec's
//   loss includes it). Zeros before L are written as zero bytes; there is no run-length coding.
// - A block takes 2 to 64 bytes (at most 62 AC bytes), so a stream never exceeds 64 bytes a tile.
// - A reader takes the first byte of a block as DC whatever it is, then AC bytes until 'x' or
//   until 63 AC bytes were read; positions not read are zero.
//
// Nothing here prints. The encoder and decoder can hand back what the console record shows of
// a plane's first tile (its blocks, and the encoder's first AC byte); frame_report.h prints them.

#include "codec/first_tile.h"

// Encodes every whole tile of plane (width*height bytes) into out, from out[0] on, and sets
// *length to the stream's length (0 when the plane holds no tile). out must hold 64 bytes per
// tile, all of which may be written (the bytes past the stream are then of no meaning). quant
// is 64 positive divisors in natural order (tables.h), read only. The caller owns all buffers;
// nothing is allocated. With first_tile, the first tile's blocks are stored there (present
// stays false when the plane holds no tile).
void dct_full_image(const unsigned char* plane, int width, int height, signed char* out,
                    unsigned long* length, int* quant, FirstTileEncoding* first_tile = nullptr);

// Decodes a coefficient stream of stream_len bytes into the whole tiles of plane
// (width*height bytes, caller-owned); samples outside whole tiles are left as they were. quant
// must be the encoder's table. Never reads at or beyond stream_len, and reads nothing when
// stream_len <= 0. A stream that runs out inside a block: that block is decoded from the bytes
// read (positions not read are zero) and written; the tiles after it are left untouched. Bytes
// after the last block are ignored. Nothing is validated or reported. With first_tile, the
// first tile's blocks are stored there (present stays false when no tile is decoded).
void inv_dct_full_image(int width, int height, unsigned char* plane, signed char* stream,
                        int stream_len, int* quant, FirstTileDecoding* first_tile = nullptr);

// Whole blocks in a coefficient stream of length bytes, walked as inv_dct_full_image reads it:
// a DC byte, then AC bytes up to and including STOP_BYTE or up to the 63rd AC byte. *spare gets
// the bytes of an unfinished last block (0 for a stream the encoder made), which the decoder
// still decodes into one more tile. Reads nothing at or beyond length.
unsigned long count_stream_blocks(const unsigned char* stream, unsigned long length,
                                  unsigned long* spare);
