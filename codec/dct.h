#pragma once
// 8x8 DCT kernels. Input/output blocks are row-major; coefficient F(u, v) at u*N + v.

// Reference forward DCT-II for an NxN block, straight from the definition (single precision).
void compute_DCT(const unsigned char* block, float* coefficients, int N);

// Unrolled 8x8 forward DCT: integer group sums times rounded weights in double.
// N is ignored: always reads 64 samples and writes 64 values.
void compute_faster_DCT(const unsigned char* block, float* coefficients, int N);

// Reference inverse DCT for an NxN block; rounds and saturates to 0..255.
void compute_iDCT(const float* coefficients, unsigned char* out, int N);

// Unrolled 8x8 inverse DCT; truncates toward zero, no clamp. N is ignored.
void compute_faster_inv_DCT(const float* coefficients, int* out, int N);
