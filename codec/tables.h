#pragma once
// Fixed tables shared by the block encoder and decoder (block_codec.h). All are constant and
// read only; the encoder and decoder take the quantisation table by pointer so that a caller
// may pass a copy or another table of 64 positive divisors.

// End-of-block byte of the coefficient stream: the character 'x' (0x78). An AC byte never
// takes this value; a DC byte may.
constexpr signed char STOP_BYTE = 'x';

// The largest coefficient byte below the stop byte ('w', 119): an AC value that would truncate
// to STOP_BYTE is written as this instead.
constexpr signed char LARGEST_AC_BELOW_STOP = STOP_BYTE - 1;

// zig_indexes[k] = natural index (8u + v) of the coefficient at zig-zag position k.
// Laid out by zig-zag position, eight positions a line. ITU-T T.81 Figure A.6.
extern const int zig_indexes[64];

// luminance_quant_table[8u + v] = divisor of the coefficient at natural index 8u + v,
// row-major as the standard prints it (DC divisor 16). ITU-T T.81 Annex K, Table K.1.
extern const int luminance_quant_table[64];
