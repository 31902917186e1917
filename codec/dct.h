#pragma once
// 8x8 DCT kernels: two forward, two inverse, each a slow reference beside a fast kernel.
//
// Blocks are row-major. Input sample s(x, y) and output sample f(x, y) sit at x*N + y;
// coefficient F(u, v) sits at u*N + v, frequency u belonging to the first index x and v to the
// second index y. The transform is the orthonormal 2-D DCT-II and its inverse:
//   F(u, v) = C(u) C(v) sum_x sum_y s(x, y) cos((2x+1) u pi / 2N) cos((2y+1) v pi / 2N),
//   C(0) = 1/sqrt(N), C(k) = sqrt(2/N).
// Samples are unsigned bytes used as they are (no level shift): the DC of an 8x8 block is
// 8 x its mean, 0..2040.
//
// All four are pure functions of their arguments (reentrant, no state, no allocation). The
// caller owns both arrays, which must not overlap. The fast kernels' results are defined to the
// bit by the rules in dct_forward.cpp and dct_inverse.cpp; the reference kernels only by their
// precisions (dct_reference.cpp).

// Reference forward DCT of an NxN block (N >= 1; N <= 0 writes nothing): reads N*N samples,
// writes N*N coefficients, single precision, every cosine computed at run time.
void compute_DCT(const unsigned char* block, float* coefficients, int N);

// Unrolled 8x8 forward DCT: integer group sums times rounded weights in double, one float
// rounding per coefficient. Within 0.007 of the exact transform. N is ignored: always reads
// 64 samples and writes 64 coefficients.
void compute_faster_DCT(const unsigned char* block, float* coefficients, int N);

// compute_faster_DCT on four blocks at once, every result equal to the bit (generated from the
// same rules, dct_forward_x4.cpp). The blocks are interleaved: sample n of block t is at
// blocks[4n + t] (256 bytes), coefficient n of block t at coefficients[4n + t] (256 floats).
void compute_faster_DCT_x4(const unsigned char* blocks, float* coefficients);

// Reference inverse DCT of an NxN block (N >= 1; N <= 0 writes nothing): reads N*N
// coefficients, writes N*N bytes rounded half up and saturated to 0..255.
void compute_iDCT(const float* coefficients, unsigned char* out, int N);

// Fast 8x8 inverse DCT: reads 64 coefficients, writes 64 values truncated toward zero and
// saturated only at the 32-bit limits (the caller clamps to 0..255). For the decoder's blocks the
// value before truncation is within 0.23 of the exact transform. N is ignored.
void compute_faster_inv_DCT(const float* coefficients, int* out, int N);

// compute_faster_inv_DCT for a block whose coefficients are zero (+0 or -0) wherever bit n of
// nonzero is clear, every result equal to the bit; bit 0 is ignored (the DC is always read).
// The work grows with the coefficients named: a block with only a DC costs one truncation. A
// mask with all bits set is valid for any block.
void compute_sparse_inv_DCT(const float* coefficients, unsigned long long nonzero, int* out);

// compute_sparse_inv_DCT with each output clamped to 0..255 and written transposed into a
// tile of a plane: output (x, y), at index 8x + y of the block, goes to tile[y * stride + x].
// This is the block decoder's placement; the results are those of compute_faster_inv_DCT
// clamped.
void compute_sparse_inv_DCT_tile(const float* coefficients, unsigned long long nonzero,
                                 unsigned char* tile, int stride);

// The two facts the fast kernels are built on, shared with the forward kernel's generator.

// cos((2 * position + 1) * frequency * pi / 16) = sign * cos(index * pi / 16), index 0..7.
struct DctCosineTerm {
    int index;
    int sign;  // +1 or -1
};
constexpr DctCosineTerm dct_cosine_term(int position, int frequency)
{
    const int a = (2 * position + 1) * frequency % 32;  // the angle in sixteenths of pi, one period
    if (a <= 7)
        return {a, +1};
    if (a <= 16)
        return {16 - a, -1};
    if (a <= 24)
        return {a - 16, -1};
    return {32 - a, +1};
}

// C(u) C(v) for N = 8 as the fast kernels write it: 0.125 for (0, 0), 0.176777 when exactly one
// of u, v is 0, 0.25 when neither is.
constexpr double dct_scale(int u, int v)
{
    if (u == 0 && v == 0)
        return 0.125;
    if (u == 0 || v == 0)
        return 0.176777;
    return 0.25;
}
