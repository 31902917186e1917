#pragma once
// The codec's one owning byte buffer: memory from malloc, released with free, so that a buffer
// a codec function hands over (huffman_compress, loadFileHuffman, encode_frame, ...) may also
// be passed on to C code, or to a picture that frees it with free.

#include <cstddef>
#include <cstdlib>
#include <memory>

struct FreeWithFree {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using ByteBuffer = std::unique_ptr<unsigned char, FreeWithFree>;

// A new buffer of size bytes (one byte when size is 0), uninitialised; null when memory runs
// out. Never throws.
inline ByteBuffer allocate_bytes(std::size_t size)
{
    return ByteBuffer(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
}
