// The page's frame decoder: the codec's own decode_frame, built to WebAssembly by emscripten
// (app/CMakeLists.txt), behind one C entry point. Nothing here decodes by itself, so the page
// shows what the window and every receiver decode, to the bit.
//
// The module is a standalone WebAssembly reactor, without emscripten's JavaScript glue. It
// imports only the C library's exit, its monotonic clock (the decoder times its stages as the
// program does) and a notice of memory growth, which decoder.js answers, and it exports its
// memory, malloc, free and oculet_decode. The page copies a frame into a malloc'ed buffer,
// calls oculet_decode, reads the picture out of the memory (whose buffer may have been
// replaced by a growth during the call) and frees both buffers.

#include "codec/codec.h"

#include <cstddef>
#include <cstring>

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
    for (size_t i = 0; i < pixels; ++i) {
        out[4 * i + 0] = from[3 * i + 0];
        out[4 * i + 1] = from[3 * i + 1];
        out[4 * i + 2] = from[3 * i + 2];
        out[4 * i + 3] = 255;
    }
    return result;
}
}
