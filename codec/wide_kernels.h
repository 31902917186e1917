#pragma once
// The wide kernels (kernels.h), internal to the codec: each gives exactly the bytes of the plain
// kernel named beside it, for more outputs at once. Callable only where wide_kernels_available().

#include "codec/block_columns.h"

#if defined(OCULET_WIDE_KERNELS)

// compute_faster_DCT on eight blocks, interleaved: sample n of block t at blocks[8n + t]
// (512 bytes), coefficient n of block t at coefficients[8n + t] (512 floats).
void compute_faster_DCT_x8(const unsigned char* blocks, float* coefficients);

// encode_y_columns and encode_chroma_columns (block_columns.h), eight block columns at a time.
void encode_y_columns_wide(const RgbFrameTiles& frame, int first, int end, signed char* out,
                           unsigned long* lengths, const int* quant);
void encode_chroma_columns_wide(const RgbFrameTiles& frame, int first, int end, signed char* cb,
                                unsigned long* cbLengths, signed char* cr,
                                unsigned long* crLengths, const int* quant);

// rgb_tile_to_y and rgb_tiles_to_chroma (colour.h), a tile row of eight pixels at a time.
void rgb_tile_to_y_wide(const unsigned char* rgb, long long stride, unsigned char* tile);
void rgb_tiles_to_chroma_wide(const unsigned char* rgb, long long stride, unsigned char* cb_tile,
                              unsigned char* cr_tile);

// ycbcr_to_rgb_rows (colour.h), eight pixels at a time.
void ycbcr_to_rgb_rows_wide(const unsigned char* y, const unsigned char* cb,
                            const unsigned char* cr, int width, int height, int first_row,
                            int end_row, unsigned char* rgb);

#endif
