#pragma once
// Vector types of the codec's fast kernels, and the attribute that gives them an AVX2 build.
//
// The kernels are written with the GCC/Clang vector extensions: each lane performs, in order,
// exactly the IEEE operations that the scalar kernel performs on one value, so that a kernel
// computes several blocks (or several outputs of one block) at once with results identical to
// the bit. Operations on these types are element-wise; on a target without 256-bit registers
// the compiler splits them in halves, with the same results. On AArch64 they become NEON
// registers of two doubles (or four floats); the cross build of make test compares its outputs
// with the x86-64 build's byte for byte. In the page's vector decoder (WebAssembly with
// -msimd128) they become 128-bit vectors too, a few conversions written out below; the web
// decoder's test compares its pictures with this build's byte for byte.
//
// On x86-64 with GCC a function marked OCULET_VECTOR_KERNEL is built twice, for AVX2 and for
// the baseline, and the loader picks the AVX2 build where the processor has it. AVX2 does not
// include fused multiply-add (a separate feature), and the build forbids contraction anyway
// (-ffp-contract=off), so both builds compute the same results. Clang refuses to inline the
// helpers below, built for the baseline, into an AVX2 clone, so with Clang the kernels are
// built for the baseline only (same results, slower). Where the processor has AVX-512, the
// codec runs wide kernels of eight lanes instead of some of these (kernels.h, simd_wide.h).
//
// The helpers below return these vectors by value. They are inline and, in an optimised build,
// never called across an ABI boundary. Without optimisation GCC calls them (and the kernels'
// lambdas) out of line, built for the baseline, from the AVX2 clone, which expects 32-byte
// vectors back in registers where the baseline returns them in memory: such a build crashes,
// so unoptimised builds make no AVX2 clones. GCC's note that a 32-byte vector is returned differently with and without AVX
// is turned off for the sources that use them (codec/CMakeLists.txt), not here, so that it
// stays on for every other file.

typedef double v4d __attribute__((vector_size(32)));           // 4 doubles
typedef float v4f __attribute__((vector_size(16)));            // 4 floats
typedef int v4si __attribute__((vector_size(16)));             // 4 signed 32-bit integers
typedef long long v4di __attribute__((vector_size(32)));       // 4 signed 64-bit integers (masks)
typedef unsigned char v4qu __attribute__((vector_size(4)));    // 4 bytes
typedef unsigned char v16qu __attribute__((vector_size(16)));  // 16 bytes

#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && defined(__OPTIMIZE__)
#define OCULET_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define OCULET_VECTOR_KERNEL
#endif

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
// WebAssembly's vectors hold two doubles, and clang 14 converts between four-lane vectors of
// doubles and of integers lane by lane there, and gathers four bytes one by one; each half is
// converted by one instruction instead, and the bytes are loaded at once.
typedef double v2d __attribute__((vector_size(16)));
inline v128_t low_half(const v4d& v) { return v128_t(v2d(__builtin_shufflevector(v, v, 0, 1))); }
inline v128_t high_half(const v4d& v) { return v128_t(v2d(__builtin_shufflevector(v, v, 2, 3))); }
inline v4d joined(v128_t low, v128_t high)
{
    return __builtin_shufflevector(v2d(low), v2d(high), 0, 1, 2, 3);
}
#endif

// Conversions written as the compiler turns them into single instructions (a whole-vector
// widening conversion is split in halves by some compilers).

// Bytes p[0..3] as four integers.
inline v4si load_bytes(const unsigned char* p)
{
#if defined(__wasm_simd128__)
    return v4si(wasm_u32x4_extend_low_u16x8(wasm_u16x8_extend_low_u8x16(wasm_v128_load32_zero(p))));
#else
    return v4si{p[0], p[1], p[2], p[3]};
#endif
}

// Exact widening to double.
inline v4d wide(v4si v)
{
#if defined(__wasm_simd128__)
    const v128_t all = v128_t(v);
    return joined(wasm_f64x2_convert_low_i32x4(all),
                  wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(all, all, 2, 3, 2, 3)));
#else
    return v4d{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
#endif
}
inline v4d wide(v4f v) { return v4d{double(v[0]), double(v[1]), double(v[2]), double(v[3])}; }

// Rounded to the nearest float, as static_cast<float> rounds one double.
inline v4f narrow(const v4d& v) { return __builtin_convertvector(v, v4f); }

// Truncated toward zero; every lane must be in the range of int (where the saturating
// conversion of WebAssembly gives the same).
inline v4si truncate(const v4d& v)
{
#if defined(__wasm_simd128__)
    return v4si(wasm_i32x4_shuffle(wasm_i32x4_trunc_sat_f64x2_zero(low_half(v)),
                                   wasm_i32x4_trunc_sat_f64x2_zero(high_half(v)), 0, 1, 4, 5));
#else
    return __builtin_convertvector(v, v4si);
#endif
}

// The low byte of each lane to p[0..3].
inline void store_bytes(unsigned char* p, v4si v)
{
    const v16qu bytes = reinterpret_cast<v16qu>(v);
    const v4qu low = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12);
    __builtin_memcpy(p, &low, sizeof low);
}

// Lanes where mask is all ones take a, the others b.
inline v4d select(const v4di& mask, const v4d& a, const v4d& b)
{
    const v4di bits = (mask & reinterpret_cast<v4di>(a)) | (~mask & reinterpret_cast<v4di>(b));
    return reinterpret_cast<v4d>(bits);
}
inline v4si select(v4si mask, v4si a, v4si b) { return (mask & a) | (~mask & b); }
