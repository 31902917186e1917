// The block encoder and decoder as first written: one tile at a time through the plain 8x8
// kernels (compute_faster_DCT, compute_faster_inv_DCT), every coefficient set and cleared for
// every block. Kept literally as the oracle of the differential tests of the fast paths in
// codec/block_codec.cpp, which must give the same bytes, samples and log lines. It writes
// its format numbers out (119 for an AC value of 'x') instead of taking the codec's named
// ones, so that a wrong constant there cannot hide behind the same one here.

#include "tests/codec/block_codec_reference.h"

#include "codec/dct.h"
#include "codec/tables.h"

#include <climits>
#include <iostream>

namespace block_codec_reference {

// First-tile log of each call (lines end with a newline and a flush; numbers in the stream's
// default format, each followed by a space):
//   encoder: " 1 Raw pixel block:" + 8 lines of the gathered block (one tile column a line),
//            " 2 Raw float block:" + 8 lines of the coefficients in natural order,
//            " 3 Zig-zag block:"   + 8 lines of the quantised values in zig-zag order,
//            and, if zig-zag position 1 is written, "-> float: V, tochar: T, output: B".
//   decoder: " Float block after dequantization:" + 8 lines of the coefficients,
//            " Pixel block after dequantization:" + 8 lines of the clamped samples,
//            22 hyphens and an empty line.

namespace {

template <typename T>
void log_block(const char* title, const T* block)
{
    std::cout << title << std::endl;
    for (int line = 0; line < 8; ++line) {
        for (int n = 8 * line; n < 8 * line + 8; ++n)
            std::cout << block[n] << " ";
        std::cout << std::endl;
    }
}

void log_bytes(const char* title, const unsigned char* block)
{
    int values[64];
    for (int n = 0; n < 64; ++n)
        values[n] = block[n];
    log_block(title, values);
}

// Float to int, truncating toward zero; out-of-range values saturate and NaN gives 0, so that
// a table with a zero divisor cannot make the conversion undefined.
int truncate_to_int(float value)
{
    if (value >= 2147483648.0f)
        return INT_MAX;
    if (value > -2147483904.0f)  // the float just below -2^31 is -2^31 - 256
        return static_cast<int>(value);
    return value != value ? 0 : INT_MIN;
}

}  // namespace

void dct_full_image(const unsigned char* plane, int width, int height, signed char* out,
                    unsigned long* length, int* quant)
{
    *length = 0;
    const int columns = width / 8;
    const int rows = height / 8;
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            const bool first_tile = i == 0 && j == 0;
            unsigned char block[64];
            for (int a = 0; a < 8; ++a)
                for (int b = 0; b < 8; ++b)
                    block[8 * a + b] = plane[(8 * j + b) * width + 8 * i + a];
            if (first_tile)
                log_bytes(" 1 Raw pixel block:", block);

            float coefficients[64];
            compute_faster_DCT(block, coefficients, 8);
            if (first_tile)
                log_block(" 2 Raw float block:", coefficients);

            float quantised[64];  // zig-zag order
            for (int k = 0; k < 64; ++k) {
                const int z = zig_indexes[k];
                quantised[k] = coefficients[z] / static_cast<float>(quant[z]);
            }
            if (first_tile)
                log_block(" 3 Zig-zag block:", quantised);

            int last = 0;  // last zig-zag position whose value truncates to non-zero
            for (int k = 1; k < 64; ++k)
                if (quantised[k] >= 1.0f || quantised[k] <= -1.0f)
                    last = k;

            out[(*length)++] = static_cast<signed char>(truncate_to_int(quantised[0]) & 0xFF);
            for (int k = 1; k < last; ++k) {
                float v = quantised[k];
                if (v >= 127.0f)
                    v = 127.0f;
                if (v <= -127.0f)
                    v = -127.0f;
                if (truncate_to_int(v) == STOP_BYTE)
                    v = 119.0f;
                quantised[k] = v;
                out[(*length)++] = static_cast<signed char>(truncate_to_int(v));
                if (first_tile && k == 1)
                    std::cout << "-> float: " << v << ", tochar: "
                              << static_cast<int>(static_cast<signed char>(truncate_to_int(v)))
                              << ", output: " << static_cast<int>(out[*length - 1]) << std::endl;
            }
            out[(*length)++] = STOP_BYTE;
        }
    }
}

void inv_dct_full_image(int width, int height, unsigned char* plane, signed char* stream,
                        int stream_len, int* quant)
{
    const int columns = width / 8;
    const int rows = height / 8;
    int position = 0;  // read position, across all blocks of the plane
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            // A stream that has run out ends the plane here: this tile and the ones after it
            // keep what the caller's plane held.
            if (position >= stream_len)
                return;
            float coefficients[64] = {};
            coefficients[0] = static_cast<float>(stream[position++]) * static_cast<float>(quant[0]);
            for (int k = 1; k < 64 && position < stream_len; ++k) {
                const signed char b = stream[position++];
                if (b == STOP_BYTE)
                    break;
                const int z = zig_indexes[k];
                coefficients[z] = static_cast<float>(b) * static_cast<float>(quant[z]);
            }
            const bool first_tile = i == 0 && j == 0;
            if (first_tile)
                log_block(" Float block after dequantization:", coefficients);

            int samples[64];
            compute_faster_inv_DCT(coefficients, samples, 8);
            unsigned char pixels[64];
            for (int n = 0; n < 64; ++n)
                pixels[n] = static_cast<unsigned char>(
                    samples[n] < 0 ? 0 : (samples[n] > 255 ? 255 : samples[n]));
            if (first_tile) {
                log_bytes(" Pixel block after dequantization:", pixels);
                std::cout << "----------------------" << std::endl;
                std::cout << std::endl;
            }

            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    plane[(8 * j + c) * width + 8 * i + r] = pixels[8 * r + c];
        }
    }
}

}  // namespace block_codec_reference
