#pragma once
// Vector types of the codec's wide kernels (kernels.h): eight lanes, for the sources built for
// AVX-512 only (codec/CMakeLists.txt). As in simd.h, each lane performs exactly the IEEE
// operations of the scalar kernel on one value.
//
// Only those sources include this header, and it includes nothing of the codec's that defines
// code: every function here has internal linkage, so that no copy built for AVX-512 can be
// the one the linker keeps for the rest of the codec.

#include <immintrin.h>

typedef double v8d __attribute__((vector_size(64)));          // 8 doubles
typedef float v8f __attribute__((vector_size(32)));           // 8 floats
typedef int v8si __attribute__((vector_size(32)));            // 8 signed 32-bit integers
typedef long long v8di __attribute__((vector_size(64)));      // 8 signed 64-bit integers
typedef unsigned char v8qu __attribute__((vector_size(8)));   // 8 bytes
typedef unsigned char v32qu __attribute__((vector_size(32)));  // 32 bytes
typedef unsigned char v64qu __attribute__((vector_size(64)));  // 64 bytes

// The conversions are written with the instruction-set functions: the compilers split the
// generic ones into halves or single lanes here. Those functions are never built out of line.
// The zero-masking forms with every lane kept are the plain instructions; the others make
// GCC 12 warn about the undefined vector inside them.

// Bytes p[0..7] as eight integers.
static inline v8si load_bytes_x8(const unsigned char* p)
{
    return reinterpret_cast<v8si>(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Exact widening to double.
static inline v8d wide(const v8si& v)
{
    return reinterpret_cast<v8d>(_mm512_maskz_cvtepi32_pd(0xFF, reinterpret_cast<__m256i>(v)));
}

// Rounded to the nearest float, as static_cast<float> rounds one double.
static inline v8f narrow(const v8d& v)
{
    return reinterpret_cast<v8f>(_mm512_maskz_cvtpd_ps(0xFF, reinterpret_cast<__m512d>(v)));
}

// Truncated toward zero; every lane must be in the range of int.
static inline v8si truncate(const v8d& v)
{
    return reinterpret_cast<v8si>(_mm512_maskz_cvttpd_epi32(0xFF, reinterpret_cast<__m512d>(v)));
}

// The low byte of each lane to p[0..7].
static inline void store_bytes_x8(unsigned char* p, const v8si& v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                     _mm256_maskz_cvtepi32_epi8(0xFF, reinterpret_cast<__m256i>(v)));
}
