// Reference DCT kernels: the defining double sums for any NxN block, every cosine computed at
// run time (2 * N^4 single-precision cosines a block). Slow and plain on purpose: they define
// the transform that the fast kernels (dct_forward.cpp, dct_inverse.cpp) approximate, and are
// not on the per-frame path.
//
// Precision, shared by both directions: the normalisations c0 = 1/sqrt(N) and
// c1 = sqrt(2) * c0 are formed in double and kept as floats; each angle (2p+1) * pi * w / 2N is
// formed in double with pi to eight decimals and kept as a float; cosines, terms and the running
// sum are single precision.

#include "codec/dct.h"

#include <cmath>

namespace {

constexpr double pi_8_decimals = 3.14159265;

struct Normalisation {
    float c0;  // 1 / sqrt(N): frequency 0
    float c1;  // sqrt(2) / sqrt(N): every other frequency
    float of(int frequency) const { return frequency == 0 ? c0 : c1; }
};

Normalisation normalisation(int N)
{
    const float c0 = static_cast<float>(1.0 / std::sqrt(static_cast<double>(N)));
    return {c0, static_cast<float>(std::sqrt(2.0) * static_cast<double>(c0))};
}

float angle(int position, int frequency, int N)
{
    return static_cast<float>((2 * position + 1) * pi_8_decimals * frequency / (N + N));
}

}  // namespace

void compute_DCT(const unsigned char* block, float* coefficients, int N)
{
    const Normalisation c = normalisation(N);
    for (int u = 0; u < N; ++u) {
        for (int v = 0; v < N; ++v) {
            float sum = 0.0f;
            for (int x = 0; x < N; ++x) {
                for (int y = 0; y < N; ++y) {
                    const float sample = block[x * N + y];
                    const float term =
                        (std::cos(angle(x, u, N)) * sample) * std::cos(angle(y, v, N));
                    sum = sum + term;
                }
            }
            coefficients[u * N + v] = c.of(v) * (sum * c.of(u));
        }
    }
}

void compute_iDCT(const float* coefficients, unsigned char* out, int N)
{
    const Normalisation c = normalisation(N);
    for (int x = 0; x < N; ++x) {
        for (int y = 0; y < N; ++y) {
            float sum = 0.0f;
            for (int u = 0; u < N; ++u) {
                for (int v = 0; v < N; ++v) {
                    const float term = (((c.of(u) * c.of(v)) * coefficients[u * N + v]) *
                                        std::cos(angle(x, u, N))) *
                                       std::cos(angle(y, v, N));
                    sum = sum + term;
                }
            }
            // Round half up, saturating: below -0.5 gives 0, 254.5 and above gives 255.
            const double rounded = static_cast<double>(sum) + 0.5;
            out[x * N + y] = rounded >= 255.0 ? 255
                             : rounded > 0.0 ? static_cast<unsigned char>(static_cast<int>(rounded))
                                             : 0;
        }
    }
}
