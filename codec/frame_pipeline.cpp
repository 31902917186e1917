#include "codec/frame_pipeline.h"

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
#include <cstring>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
}

MallocBytes allocate(long long bytes)
{
    return MallocBytes(static_cast<unsigned char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1)));
}

// One frame's sizes and heap buffers; all are released when the frame is done, however it
// ends, except the reconstruction, which moves to the report.
struct FrameWork {
    int width = 0, height = 0;  // cropped to even
    long long lumaBytes = 0, chromaBytes = 0;
    int quant[64];
    WorkerPool* pool = nullptr;  // the program's, null for one thread

    const unsigned char* pixels = nullptr;  // the camera frame, read in place
    long long stride = 0;        // bytes from one of its rows to the next
    MallocBytes container;       // 3 * width * height bytes, enough for any container
    MallocBytes compressed;
    MallocBytes readBack;
    unsigned long readLength = 0;
    MallocBytes decompressed;
    MallocBytes decodedY, decodedCb, decodedCr;
};

bool fail(FrameReport& r, FrameOutcome outcome, std::string why)
{
    r.outcome = outcome;
    r.fault = std::move(why);
    return false;
}

// Checks the size and crops to even by dropping the last column and/or row, so that the
// chroma sampling stays inside the planes. Nothing is copied: the rows keep the camera's row
// length, so an odd width's last column is simply never read.
bool take_frame(const unsigned char* rgb, int width, int height, FrameWork& w, FrameReport& r)
{
    if (width < 8 || height < 8)
        return fail(r, FrameOutcome::TooSmall, "frame smaller than 8x8 pixels skipped");
    if (3LL * width * height > INT_MAX)
        return fail(r, FrameOutcome::OutOfMemory, "frame too large for the codec; skipped");
    w.width = width & ~1;
    w.height = height & ~1;
    r.width = w.width;
    r.height = w.height;
    w.lumaBytes = 1LL * w.width * w.height;
    w.chromaBytes = w.lumaBytes / 4;
    w.pixels = rgb;
    w.stride = 3LL * width;
    w.pool = codec_pool();
    return true;
}

// The three planes' coefficient streams into the container, after its header; the
// colour split happens inside, tile by tile.
bool encode_planes(FrameWork& w, FrameReport& r)
{
    std::memcpy(w.quant, luminance_quant_table, sizeof w.quant);
    w.container = allocate(3 * w.lumaBytes);
    if (!w.container)
        return fail(r, FrameOutcome::OutOfMemory, "no memory for the frame container; skipped");

    const Clock::time_point start = Clock::now();
    encode_frame_container(w.pixels, w.stride, w.width, w.height, w.quant, w.pool,
                           w.container.get(), r.streamLength, r.encoded);
    r.containerLength = CONTAINER_HEADER_BYTES + r.streamLength[0] + r.streamLength[1] + r.streamLength[2];
    r.seconds[STAGE_DCT] = secondsSince(start);
    return true;
}

// The byte histogram of the container, counted in pieces side by side.
void count_bytes(const unsigned char* bytes, unsigned long length, WorkerPool* pool,
                 unsigned long* histogram)
{
    const int pieces = length < 65536 ? 1 : task_count(pool);
    std::vector<unsigned long> counts(256 * size_t(pieces), 0);
    run_tasks(pool, pieces, [&](int k) {
        unsigned long* own = counts.data() + 256 * size_t(k);
        const unsigned long end = k + 1 == pieces ? length : length / pieces * (k + 1);
        for (unsigned long i = length / pieces * k; i < end; ++i)
            ++own[bytes[i]];
    });
    for (int k = 0; k < pieces; ++k)
        for (int v = 0; v < 256; ++v)
            histogram[v] += counts[256 * size_t(k) + v];
}

// The record's statistics of the container and the code lengths made from its histogram.
void measure_container(const unsigned char* container, unsigned long n, WorkerPool* pool,
                       FrameReport& r)
{
    unsigned long histogram[256] = {};
    count_bytes(container, n, pool, histogram);

    double entropy = 0;
    for (int v = 0; v < 256; ++v) {
        const double p = static_cast<double>(histogram[v] + 1) / static_cast<double>(n);
        entropy = entropy - std::log2(p) * p;
    }
    r.entropy = entropy;

    huffman_generate_word_lengths(histogram, r.codeLengths);
    double codedBits = 0;
    double kraft = 0;
    for (int v = 0; v < 256; ++v) {
        codedBits += static_cast<double>(histogram[v] * static_cast<unsigned long>(r.codeLengths[v]));
        if (r.codeLengths[v] != 0)
            kraft = kraft + 1 / std::pow(2.0, static_cast<double>(r.codeLengths[v]));
    }
    r.kraft = kraft;
    r.averageLength = codedBits / static_cast<double>(n);
}

bool compress_container(FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    write_container_header(w.container.get(), r.streamLength[0], r.streamLength[1], r.streamLength[2]);
    measure_container(w.container.get(), r.containerLength, w.pool, r);

    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(r.codeLengths, codebook, order);
    r.reached = FrameReached::Compressing;

    w.compressed.reset(huffman_compress_split(w.container.get(), r.containerLength, r.codeLengths,
                                              codebook, w.pool, &r.compressedLength));
    if (!w.compressed)
        return fail(r, FrameOutcome::OutOfMemory, "no memory to compress the frame; skipped");
    r.ratio = static_cast<float>(r.compressedLength) / static_cast<float>(r.containerLength);
    r.seconds[STAGE_HUFFMAN] = secondsSince(start);
    r.reached = FrameReached::Compressed;
    return true;
}

bool write_frame(const char* path, const FramePipelineHooks& hooks, FrameWork& w, FrameReport& r)
{
    errno = 0;
    const bool written = write_frame_file(path, w.compressed.get(), r.compressedLength);
    const int writeError = errno;
    if (hooks.publish)
        hooks.publish(w.compressed.get(), r.compressedLength);
    if (!written)
        return fail(r, FrameOutcome::FileFailed,
                    std::string("cannot write the frame file ") + path + ": " +
                        (writeError ? std::strerror(writeError) : "write failed") +
                        "; frame not shown");
    return true;
}

bool read_frame_back(const char* path, FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    w.readBack.reset(loadFileHuffman(path, &w.readLength));
    r.seconds[STAGE_FILE_IO] = secondsSince(start);
    r.reached = FrameReached::ReadBack;
    if (!w.readBack)
        return fail(r, FrameOutcome::OutOfMemory,
                    "no memory to read the frame file back; frame not shown");
    // Another process may have replaced or cut the file since it was written; whatever it
    // holds now is not this frame, and showing it would show a stale or corrupt picture.
    if (w.readLength != r.compressedLength ||
        std::memcmp(w.readBack.get(), w.compressed.get(), r.compressedLength) != 0)
        return fail(r, FrameOutcome::FileFailed,
                    std::string("the frame file ") + path + " read back " +
                        std::to_string(w.readLength) + " bytes that are not the " +
                        std::to_string(r.compressedLength) + " bytes just written; frame not shown");
    return true;
}

bool decompress_frame(FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    w.decompressed.reset(huffman_decompress_split(w.readBack.get(), w.readLength, w.pool,
                                                  &r.decompressedLength));
    if (!w.decompressed)
        return fail(r, FrameOutcome::DecodeFailed, "the frame file did not decompress; frame not shown");
    r.seconds[STAGE_DECOMPRESSION] = secondsSince(start);
    return true;
}

bool decode_planes(FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    unsigned long* const lengths = r.readStreamLength;
    const bool streamsFit = read_container_streams(w.decompressed.get(), r.decompressedLength,
                                                   &lengths[0], &lengths[1], &lengths[2]);
    r.reached = FrameReached::Decompressed;
    if (!streamsFit)
        return fail(r, FrameOutcome::DecodeFailed,
                    "the decompressed frame is shorter than its container header says; frame not shown");

    w.decodedY = allocate(w.lumaBytes);
    w.decodedCb = allocate(w.chromaBytes);
    w.decodedCr = allocate(w.chromaBytes);
    r.reconstruction = allocate(3 * w.lumaBytes);
    if (!w.decodedY || !w.decodedCb || !w.decodedCr || !r.reconstruction) {
        r.reconstruction.reset();
        return fail(r, FrameOutcome::OutOfMemory, "no memory to decode the frame; frame not shown");
    }
    decode_container_planes(w.decompressed.get(), lengths[0], lengths[1], lengths[2], w.width,
                            w.height, w.quant, w.decodedY.get(), w.decodedCb.get(),
                            w.decodedCr.get(), r.decoded, w.pool);
    r.seconds[STAGE_IDCT] = secondsSince(start);
    r.reached = FrameReached::Decoded;
    return true;
}

void to_rgb(FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    // In bands of row pairs, side by side.
    const int pairs = w.height / 2;
    const int bands = std::min(task_count(w.pool), pairs);
    run_tasks(w.pool, bands, [&](int k) {
        ycbcr_to_rgb_rows(w.decodedY.get(), w.decodedCb.get(), w.decodedCr.get(), w.width,
                          w.height, 2 * (pairs * k / bands), 2 * (pairs * (k + 1) / bands),
                          r.reconstruction.get());
    });
    r.seconds[STAGE_RGB] = secondsSince(start);
    r.reached = FrameReached::Converted;
    r.outcome = FrameOutcome::Shown;
}

} // namespace

FrameReport run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                               const char* frame_path, const FramePipelineHooks& hooks)
{
    FrameReport report;
    report.exposure = exposure;
    FrameWork work;
    if (take_frame(rgb, width, height, work, report) && encode_planes(work, report) && compress_container(work, report) &&
        write_frame(frame_path, hooks, work, report) && read_frame_back(frame_path, work, report) &&
        decompress_frame(work, report) && decode_planes(work, report))
        to_rgb(work, report);
    return report;
}

// Each frame allocates and frees megabytes of buffers. By default the C library hands such
// large blocks straight back to the system, so every frame starts on fresh pages and pays a
// page fault per 4 KiB it touches (milliseconds per frame at 1080p). Keeping freed memory in
// the heap lets the next frame's allocations reuse the same pages; what is resident stays at
// one frame's worth.
void keep_freed_frame_memory()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
}
