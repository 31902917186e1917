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
void rgb_to_ycbcr(const unsigned char* rgb, int width, int height,
                  unsigned char* y, unsigned char* cb, unsigned char* cr);

// Fills rgb (width*height*3 bytes) from the three planes; each channel is truncated toward
// zero and clamped to 0..255.
void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                  int width, int height, unsigned char* rgb);
