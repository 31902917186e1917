// The page's frame decoder: the codec's own decode_frame, built to WebAssembly by emscripten
// (services/viewer/CMakeLists.txt), behind one C entry point. Nothing here decodes by itself,
// so the page shows what the window and every receiver decode, to the bit.
//
// The module is a standalone WebAssembly reactor, without emscripten's JavaScript glue. It
// imports only the C library's exit, its monotonic clock (the decoder times its stages as the
// program does) and a notice of memory growth, which decoder.js answers, and it exports its
// memory, malloc, free and oculet_decode. decoder.js copies a frame into a malloc'ed buffer
// and calls oculet_decode, which writes the picture into another; both are kept for the next
// frame. The page's workers wrap the picture where it lies (the memory's buffer may have been
// replaced by a growth during the call) as an ImageData.

#include "codec/codec.h"

#include <cstddef>
#include <cstring>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

extern "C" {

// Decodes length bytes of compressed frame as a width x height picture into out: RGB8
// (3 bytes a pixel) when rgba is 0, else RGBA8 with opaque alpha (4 bytes a pixel, the
// layout of a canvas's ImageData). out must hold width * height * (rgba ? 4 : 3) bytes.
// Returns a FrameDecodeResult (codec/codec.h): 0 when out holds the picture.
__attribute__((used, visibility("default"))) int oculet_decode(const unsigned char* frame,
                                                               unsigned long length, int width,
                                                               int height, unsigned char* out,
                                                               int rgba)
{
    ByteBuffer rgb;
    const int result = decode_frame(frame, length, width, height, nullptr, &rgb);
    if (result != FRAME_DECODED)
        return result;
    const size_t pixels = size_t(width) * size_t(height);
    const unsigned char* const from = rgb.get();
    if (!rgba) {
        std::memcpy(out, from, 3 * pixels);
        return result;
    }
    size_t i = 0;
#if defined(__wasm_simd128__)
    // Four pixels a step: 16 bytes read (the last 4 belong to the next pixels, so the last
    // step stops a pixel early), spread to four RGBA8 pixels, alpha set.
    const v128_t opaque = wasm_i32x4_splat(int(0xff000000u));
    for (; i + 6 <= pixels; i += 4) {
        const v128_t rgb3 = wasm_v128_load(from + 3 * i);
        const v128_t spread =
            wasm_i8x16_shuffle(rgb3, rgb3, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
        wasm_v128_store(out + 4 * i,
                        wasm_v128_or(wasm_v128_and(spread, wasm_i32x4_splat(0xffffff)), opaque));
    }
#endif
    for (; i < pixels; ++i) {
        out[4 * i + 0] = from[3 * i + 0];
        out[4 * i + 1] = from[3 * i + 1];
        out[4 * i + 2] = from[3 * i + 2];
        out[4 * i + 3] = 255;
    }
    return result;
}
}
