#pragma once
// The pieces the frame encoder and decoder (frame_encode.cpp, frame_decode.cpp) split a plane's
// work into, for the worker pool: internal to the codec, beside the whole-plane functions of
// block_codec.h, whose formats they follow. Tiles are counted in stream order (tile t is tile
// column t / rows, tile row t % rows, rows = height / 8 of the plane); encoded or decoded piece
// by piece in that order, any cut gives exactly the stream and the plane of the whole-plane
// functions.

#include "codec/first_tile.h"

#include <cstdint>

// An RGB8 frame whose planes the encoder reads straight from its rows (colour.h), as
// rgb_to_ycbcr would make them: width x height pixels (both even) from rgb, rows stride bytes
// apart.
struct RgbFrameTiles {
    const unsigned char* rgb;
    long long stride;
    int width;
    int height;
};

// Encodes block columns first .. end - 1 of the frame's Y plane, each into a stream of its own:
// column c at out + 64 * rows * c (rows = height / 8), its length to lengths[c]. Each column
// may write all of its 64 * rows bytes. One after the other, the columns' streams are
// dct_full_image's stream of the plane.
void encode_y_columns(const RgbFrameTiles& frame, int first, int end, signed char* out,
                      unsigned long* lengths, const int* quant);

// The same for block columns first .. end - 1 of the Cb and Cr planes at once (rows =
// height / 16), each plane into its own buffer.
void encode_chroma_columns(const RgbFrameTiles& frame, int first, int end, signed char* cb,
                           unsigned long* cbLengths, signed char* cr, unsigned long* crLengths,
                           const int* quant);

// Stores in first_tile what dct_full_image stores of the first tile of plane 0 (Y), 1 (Cb) or
// 2 (Cr) of the frame, which must hold a tile of that plane.
void first_rgb_tile(const RgbFrameTiles& frame, int plane, const int* quant,
                    FirstTileEncoding* first_tile);

// Decodes tiles first .. end - 1 of a plane (as inv_dct_full_image), the first of them from
// stream[position]; tile 0, when in the range, also goes to first_tile (may be null). Stops
// where the stream runs out, as inv_dct_full_image does, and returns the position after the
// last block read.
int inv_dct_tiles(int width, int height, unsigned char* plane, const signed char* stream,
                  int stream_len, int position, int first, int end, const int* quant,
                  FirstTileDecoding* first_tile);

// Marks where the stop bytes are, 64 bytes to a word: bit b of marks[w] is set when
// bytes[64 * w + b] is STOP_BYTE. Writes words first .. end - 1 (below length / 64 + 2), the
// bits at and past length clear, so that pieces of the marks can be made side by side.
void mark_stop_bytes(const signed char* bytes, unsigned long length, unsigned long first,
                     unsigned long end, uint64_t* marks);

// Stores where the tiles that begin bands of tile rows lie in a plane's stream, from its stop
// bytes alone: band b of block column i begins at tile row first_rows[b] (ascending, the first
// 0), at starts[bands * i + b] (width / 8 * bands entries). The stream's stream_len bytes begin
// at byte offset of bytes that mark_stop_bytes marked whole into marks. A band that begins at
// or past stream_len is not in the stream; one that begins past the plane's last tile row
// begins where the column ends.
void find_block_starts(int width, int height, unsigned long offset, int stream_len,
                       const uint64_t* marks, int bands, const int* first_rows, int* starts);
