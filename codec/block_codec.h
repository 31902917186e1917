#pragma once
// Block encoder and decoder: one plane <-> its coefficient stream.

// Encodes every whole 8x8 tile of the plane (column-major tile order) into out.
// out needs 64 bytes per tile; *length receives the stream length. Logs the first tile.
void dct_full_image(const unsigned char* plane, int width, int height, signed char* out,
                    unsigned long* length, int* quant);

// Decodes a coefficient stream into the whole tiles of plane. Never reads at or beyond
// stream_len. Logs the first tile.
void inv_dct_full_image(int width, int height, unsigned char* plane, signed char* stream,
                        int stream_len, int* quant);
