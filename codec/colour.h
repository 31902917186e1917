#pragma once
// RGB8 <-> Y, Cb, Cr planes (BT.709 weights, chroma picked from the top-left pixel of
// each 2x2 block). Width and height must be positive and even.

// rgb: width*height*3 bytes. y: width*height bytes; cb, cr: (width/2)*(height/2) bytes each.
void rgb_to_ycbcr(const unsigned char* rgb, int width, int height,
                  unsigned char* y, unsigned char* cb, unsigned char* cr);

// The inverse; every chroma sample serves the four pixels of its block.
void ycbcr_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                  int width, int height, unsigned char* rgb);
