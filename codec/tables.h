#pragma once
// Fixed tables shared by the block encoder and decoder.

// End-of-block byte of the coefficient stream: the character 'x'.
constexpr signed char STOP_BYTE = 'x';

// zig_indexes[k] = natural index (8u + v) of the coefficient at zig-zag position k.
// ITU-T T.81 Figure A.6.
extern const int zig_indexes[64];

// Quantisation divisors in natural order (index 8u + v), row-major as printed.
// ITU-T T.81 Annex K, Table K.1 (luminance).
extern const int luminance_quant_table[64];
