#pragma once
// Which build of the codec's vector kernels the frame stages run.
//
// The plain kernels (simd.h: four lanes, with an AVX2 clone on x86-64) run everywhere. On
// x86-64 the codec also holds wide kernels of eight lanes (simd_wide.h), compiled for AVX-512
// (F, DQ, BW and VL, without fused multiply-add) in sources of their own; they compute every
// output with the same operations in the same order as the plain ones, only more outputs at
// once, so the bytes are the same. They are chosen once, at the first call, where the processor
// has those features, unless the environment variable OCULET_CODEC_KERNELS is "plain".

// The processor and this build have the wide kernels.
bool wide_kernels_available();

// The wide kernels run: available and not turned off.
bool wide_kernels_in_use();

// For the tests: runs the plain kernels (true) or, where available, the wide ones (false) from
// now on, whatever OCULET_CODEC_KERNELS says. Not to be called while a frame is being coded.
void force_plain_kernels(bool plain);
