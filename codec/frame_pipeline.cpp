#include "codec/frame_pipeline.h"

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_file.h"
#include "codec/huffman.h"
#include "codec/tables.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Clock = std::chrono::system_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
}

// Each frame allocates and frees megabytes of buffers. By default the C library hands such
// large blocks straight back to the system, so every frame starts on fresh pages and pays a
// page fault per 4 KiB it touches (milliseconds per frame at 1080p). Keeping freed memory in
// the heap lets the next frame's allocations reuse the same pages; what is resident stays at
// one frame's worth.
void keepFreedFrameMemory()
{
#if defined(__GLIBC__)
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
        return true;
    }();
    (void)done;
#endif
}

// Every heap buffer of one frame; all are released when the frame is done, however it ends.
struct FrameBuffers {
    unsigned char* cropped = nullptr;
    unsigned char* y = nullptr;
    unsigned char* cb = nullptr;
    unsigned char* cr = nullptr;
    unsigned char* container = nullptr;
    unsigned char* compressed = nullptr;
    unsigned char* readBack = nullptr;
    unsigned char* decoded = nullptr;
    unsigned char* decodedY = nullptr;
    unsigned char* decodedCb = nullptr;
    unsigned char* decodedCr = nullptr;
    unsigned char* reconstruction = nullptr;

    FrameBuffers() = default;
    FrameBuffers(const FrameBuffers&) = delete;
    FrameBuffers& operator=(const FrameBuffers&) = delete;
    ~FrameBuffers()
    {
        for (unsigned char* p : {cropped, y, cb, cr, container, compressed, readBack, decoded,
                                 decodedY, decodedCb, decodedCr, reconstruction})
            std::free(p);
    }
};

unsigned char* allocate(long long bytes)
{
    return static_cast<unsigned char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1));
}

FrameOutcome fail(FrameOutcome outcome, const char* why)
{
    std::cerr << "oculet: " << why << std::endl;
    return outcome;
}

// Drops the last column and/or row so that the chroma sampling stays inside the planes.
const unsigned char* cropToEven(const unsigned char* rgb, int width, int height, int evenWidth,
                                int evenHeight, unsigned char* out)
{
    if (evenWidth == width && evenHeight == height)
        return rgb;
    for (int row = 0; row < evenHeight; ++row)
        std::memcpy(out + 3LL * row * evenWidth, rgb + 3LL * row * width, 3 * size_t(evenWidth));
    return out;
}

} // namespace

FrameOutcome run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                                const char* frame_path, const FramePipelineHooks& hooks)
{
    keepFreedFrameMemory();
    if (width < 8 || height < 8)
        return fail(FrameOutcome::TooSmall, "frame smaller than 8x8 pixels skipped");
    if (3LL * width * height > INT_MAX)
        return fail(FrameOutcome::OutOfMemory, "frame too large for the codec; skipped");

    const int W = width & ~1;
    const int H = height & ~1;
    const int lumaBytes = W * H;
    const int chromaBytes = (W * H) / 4;

    FrameBuffers b;
    if (W != width || H != height) {
        b.cropped = allocate(3LL * W * H);
        if (!b.cropped)
            return fail(FrameOutcome::OutOfMemory, "no memory for the frame; skipped");
    }
    const unsigned char* pixels = cropToEven(rgb, width, height, W, H, b.cropped);

    b.y = allocate(lumaBytes);
    b.cb = allocate(chromaBytes);
    b.cr = allocate(chromaBytes);
    if (!b.y || !b.cb || !b.cr)
        return fail(FrameOutcome::OutOfMemory, "no memory for the frame's planes; skipped");
    rgb_to_ycbcr(pixels, W, H, b.y, b.cb, b.cr);

    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);
    b.container = allocate(3LL * W * H);
    if (!b.container)
        return fail(FrameOutcome::OutOfMemory, "no memory for the frame container; skipped");
    signed char* const streams = reinterpret_cast<signed char*>(b.container);

    Clock::time_point start = Clock::now();
    unsigned long yLength = 0, cbLength = 0, crLength = 0;
    unsigned long position = 12;
    dct_full_image(b.y, W, H, streams + position, &yLength, quant);
    position += yLength;
    std::cout << "- byte length: " << position << " B" << std::endl;
    dct_full_image(b.cb, W / 2, H / 2, streams + position, &cbLength, quant);
    position += cbLength;
    dct_full_image(b.cr, W / 2, H / 2, streams + position, &crLength, quant);
    position += crLength;
    const unsigned long N = position;
    std::cout << "3*DCT seconds: " << secondsSince(start) << std::endl;
    start = Clock::now();

    std::cout << "output_lengths_YPbPr: " << yLength << " " << cbLength << " " << crLength
              << std::endl;
    write_container_header(b.container, yLength, cbLength, crLength);

    unsigned long histogram[256] = {};
    for (unsigned long i = 0; i < N; ++i)
        ++histogram[b.container[i]];

    double entropy = 0;
    for (int v = 0; v < 256; ++v) {
        const double p = static_cast<double>(histogram[v] + 1) / static_cast<double>(N);
        entropy = entropy - std::log2(p) * p;
    }
    std::cout << "Entropy: " << entropy << " bpp" << std::endl;
    std::cout << "Exposure: " << exposure << std::endl;

    unsigned int lengths[256];
    huffman_generate_word_lengths(histogram, lengths);

    double codedBits = 0;
    double kraft = 0;
    for (int v = 0; v < 256; ++v) {
        codedBits += static_cast<double>(histogram[v] * static_cast<unsigned long>(lengths[v]));
        if (lengths[v] != 0)
            kraft = kraft + 1 / std::pow(2.0, static_cast<double>(lengths[v]));
    }
    const double averageLength = codedBits / static_cast<double>(N);
    std::cout << "Kraft-McMillan: " << kraft << " <= 1?" << std::endl;
    std::cout << "Source entropy: " << entropy << ", huffman avg len: " << averageLength
              << std::endl;

    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(lengths, codebook, order);

    unsigned long compressedLength = 0;
    b.compressed = huffman_compress(b.container, N, lengths, codebook, &compressedLength);
    if (!b.compressed)
        return fail(FrameOutcome::OutOfMemory, "no memory to compress the frame; skipped");
    const float ratio = static_cast<float>(compressedLength) / static_cast<float>(N);
    std::cout << "Compression input len: " << N << ", out len: " << compressedLength
              << ", ratio: " << ratio << std::endl;
    std::cout << "Huffman seconds: " << secondsSince(start) << std::endl;

    errno = 0;
    const bool written = write_frame_file(frame_path, b.compressed, compressedLength);
    const int writeError = errno;
    if (hooks.publish)
        hooks.publish(b.compressed, compressedLength);
    if (!written) {
        std::cerr << "oculet: cannot write the frame file " << frame_path << ": "
                  << (writeError ? std::strerror(writeError) : "write failed")
                  << "; frame not shown" << std::endl;
        return FrameOutcome::FileFailed;
    }

    start = Clock::now();
    unsigned long readLength = 0;
    b.readBack = loadFileHuffman(frame_path, &readLength);
    std::cout << "Reconstruct file I/O seconds: " << secondsSince(start) << std::endl;
    if (!b.readBack)
        return fail(FrameOutcome::OutOfMemory, "no memory to read the frame file back; frame not shown");
    // Another process may have replaced or cut the file since it was written; whatever it
    // holds now is not this frame, and showing it would show a stale or corrupt picture.
    if (readLength != compressedLength ||
        std::memcmp(b.readBack, b.compressed, compressedLength) != 0) {
        std::cerr << "oculet: the frame file " << frame_path << " read back " << readLength
                  << " bytes that are not the " << compressedLength
                  << " bytes just written; frame not shown" << std::endl;
        return FrameOutcome::FileFailed;
    }
    start = Clock::now();

    unsigned long decodedLength = 0;
    b.decoded = huffman_decompress(b.readBack, readLength, &decodedLength);
    if (!b.decoded)
        return fail(FrameOutcome::DecodeFailed, "the frame file did not decompress; frame not shown");
    std::cout << "Decompressed " << decodedLength << " bytes" << std::endl;
    std::cout << "Reconstruct decompression seconds: " << secondsSince(start) << std::endl;
    start = Clock::now();

    unsigned long yRead = 0, cbRead = 0, crRead = 0;
    const bool streamsFit = read_container_streams(b.decoded, decodedLength, &yRead, &cbRead, &crRead);
    std::cout << "len_bytes_YCbCr: " << yRead << " " << cbRead << " " << crRead << std::endl;
    if (!streamsFit)
        return fail(FrameOutcome::DecodeFailed,
                    "the decompressed frame is shorter than its container header says; frame not shown");

    b.decodedY = allocate(lumaBytes);
    b.decodedCb = allocate(chromaBytes);
    b.decodedCr = allocate(chromaBytes);
    b.reconstruction = allocate(3LL * W * H);
    if (!b.decodedY || !b.decodedCb || !b.decodedCr || !b.reconstruction)
        return fail(FrameOutcome::OutOfMemory, "no memory to decode the frame; frame not shown");
    decode_container_planes(b.decoded, yRead, cbRead, crRead, W, H, quant, b.decodedY,
                            b.decodedCb, b.decodedCr);
    std::cout << "Reconstruct iDCT seconds: " << secondsSince(start) << std::endl;
    start = Clock::now();

    ycbcr_to_rgb(b.decodedY, b.decodedCb, b.decodedCr, W, H, b.reconstruction);
    std::cout << "Reconstruct RGB seconds: " << secondsSince(start) << std::endl;

    if (hooks.show)
        hooks.show(b.reconstruction, W, H);
    return FrameOutcome::Shown;
}
