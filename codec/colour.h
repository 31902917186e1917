#pragma once
// RGB8 <-> Y, Cb, Cr planes.
//
// Layouts (all bytes 0..255, rows one after the other with no gap):
//   RGB8   width*height pixels of 3 bytes R, G, B; pixel (row i, column j) at 3*(i*width + j).
//   Y      width*height samples; sample (i, j) at i*width + j.
//   Cb, Cr (width/2)*(height/2) samples each, offset 128 (128 = no colour); chroma sample
//          (r, c) at r*(width/2) + c. It belongs to the 2x2 pixel block whose top-left pixel
//          is (2r, 2c): the forward direction takes it from that pixel alone (no averaging), the
//          inverse direction gives it to all four pixels.
//
// The weights are BT.709's. Both directions compute in double precision, in the grouping
// written in colour.cpp, and truncate toward zero, so that every result is exact to the bit.
//
// Width and height must be positive and even: with an odd size the chroma index of the last
// row or column falls outside the chroma planes. The caller owns every buffer; neither
// function allocates, fails or keeps anything.

// Fills y (width*height bytes), cb and cr ((width/2)*(height/2) bytes each) from rgb
// (width*height*3 bytes). Needs no clamp: the sums lie in 0..255.5.
void rgb_to_ycbcr(const unsigned char* rgb, int width, int height, unsigned char* y,
                  unsigned char* cb, unsigned char* cr);

// Fills rgb (width*height*3 bytes) from the three planes; each channel is truncated toward
// zero and clamped to 0..255.
void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                  int width, int height, unsigned char* rgb);

// ycbcr_to_rgb for the rows first_row .. end_row - 1 only (first_row even), reading the chroma
// rows they share: the frame's other rows are left as they were, so bands of rows can be
// converted side by side.
void ycbcr_to_rgb_rows(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                       int width, int height, int first_row, int end_row, unsigned char* rgb);

// The samples of one 8x8 tile computed straight from the RGB8 rows (stride bytes apart), with
// exactly rgb_to_ycbcr's results, so that the block encoder reads the camera frame without a
// plane written in between. Tiles are row-major: tile[8 * row + column].
//   rgb_tile_to_y:       rgb points at the tile's top-left pixel; reads 8 x 8 pixels.
//   rgb_tiles_to_chroma: Cb and Cr tiles (r, c) at once; rgb points at pixel (16r, 16c); reads
//                        the even pixels of the even rows of 16 x 16 pixels.
void rgb_tile_to_y(const unsigned char* rgb, long long stride, unsigned char* tile);
void rgb_tiles_to_chroma(const unsigned char* rgb, long long stride, unsigned char* cb_tile,
                         unsigned char* cr_tile);
