#include "codec/frame_pipeline.h"

#include "codec/block_codec.h"
#include "codec/colour.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_encode.h"
#include "codec/frame_file.h"
#include "codec/huffman.h"
#include "codec/tables.h"
#include "codec/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>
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
        for (unsigned char* p : {container, compressed, readBack, decoded,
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

// The byte histogram of the container, counted in pieces side by side.
void count_bytes(const unsigned char* bytes, unsigned long length, WorkerPool* pool,
                 unsigned long* histogram)
{
    const int pieces = length < 65536 ? 1 : task_count(pool);
    std::vector<unsigned long> counts(256 * size_t(pieces), 0);
    run_tasks(pool, pieces, [&](int k) {
        unsigned long* own = counts.data() + 256 * k;
        const unsigned long end = k + 1 == pieces ? length : length / pieces * (k + 1);
        for (unsigned long i = length / pieces * k; i < end; ++i)
            ++own[bytes[i]];
    });
    for (int k = 0; k < pieces; ++k)
        for (int v = 0; v < 256; ++v)
            histogram[v] += counts[256 * size_t(k) + v];
}

// The reconstruction in bands of row pairs side by side.
void convert_to_rgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                    int width, int height, WorkerPool* pool, unsigned char* rgb)
{
    const int pairs = height / 2;
    const int bands = std::min(task_count(pool), std::max(pairs, 1));
    run_tasks(pool, bands, [&](int k) {
        ycbcr_to_rgb_rows(y, cb, cr, width, height, 2 * (pairs * k / bands),
                          2 * (pairs * (k + 1) / bands), rgb);
    });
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
    WorkerPool* const pool = codec_pool();

    int quant[64];
    std::memcpy(quant, luminance_quant_table, sizeof quant);
    b.container = allocate(3LL * W * H);
    if (!b.container)
        return fail(FrameOutcome::OutOfMemory, "no memory for the frame container; skipped");

    // The even-sized frame is read in place: its rows keep the camera's row length, so an odd
    // width's last column is simply never read.
    Clock::time_point start = Clock::now();
    unsigned long streamLengths[3];
    encode_frame_container(rgb, 3LL * width, W, H, quant, pool, b.container, streamLengths);
    const unsigned long yLength = streamLengths[0], cbLength = streamLengths[1],
                        crLength = streamLengths[2];
    const unsigned long N = 12 + yLength + cbLength + crLength;
    std::cout << "3*DCT seconds: " << secondsSince(start) << std::endl;
    start = Clock::now();

    std::cout << "output_lengths_YPbPr: " << yLength << " " << cbLength << " " << crLength
              << std::endl;
    write_container_header(b.container, yLength, cbLength, crLength);

    unsigned long histogram[256] = {};
    count_bytes(b.container, N, pool, histogram);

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
    b.compressed = huffman_compress_split(b.container, N, lengths, codebook, pool, &compressedLength);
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
                            b.decodedCb, b.decodedCr, pool);
    std::cout << "Reconstruct iDCT seconds: " << secondsSince(start) << std::endl;
    start = Clock::now();

    convert_to_rgb(b.decodedY, b.decodedCb, b.decodedCr, W, H, pool, b.reconstruction);
    std::cout << "Reconstruct RGB seconds: " << secondsSince(start) << std::endl;

    if (hooks.show)
        hooks.show(b.reconstruction, W, H);
    return FrameOutcome::Shown;
}
