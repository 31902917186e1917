#pragma once
// The block encoder and decoder as first written (block_codec_reference.cpp), with the
// signatures and the contracts of codec/block_codec.h.

namespace block_codec_reference {

void dct_full_image(const unsigned char* plane, int width, int height, signed char* out,
                    unsigned long* length, int* quant);

void inv_dct_full_image(int width, int height, unsigned char* plane, signed char* stream,
                        int stream_len, int* quant);

}  // namespace block_codec_reference
