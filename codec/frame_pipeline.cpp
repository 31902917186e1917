#include "codec/frame_pipeline.h"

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
#include <cstring>
#include <string>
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

    MallocBytes cropped;         // the frame cropped to even, when it was odd
    const unsigned char* pixels = nullptr;  // the frame or its cropped copy
    MallocBytes y, cb, cr;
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

bool check_size(int width, int height, FrameReport& r)
{
    if (width < 8 || height < 8)
        return fail(r, FrameOutcome::TooSmall, "frame smaller than 8x8 pixels skipped");
    if (3LL * width * height > INT_MAX)
        return fail(r, FrameOutcome::OutOfMemory, "frame too large for the codec; skipped");
    return true;
}

// Crops to even by dropping the last column and/or row, so that the chroma sampling stays
// inside the planes, and converts to the three planes.
bool to_planes(const unsigned char* rgb, int width, int height, FrameWork& w, FrameReport& r)
{
    w.width = width & ~1;
    w.height = height & ~1;
    r.width = w.width;
    r.height = w.height;
    w.lumaBytes = 1LL * w.width * w.height;
    w.chromaBytes = w.lumaBytes / 4;
    w.pixels = rgb;
    if (w.width != width || w.height != height) {
        w.cropped = allocate(3 * w.lumaBytes);
        if (!w.cropped)
            return fail(r, FrameOutcome::OutOfMemory, "no memory for the frame; skipped");
        for (int row = 0; row < w.height; ++row)
            std::memcpy(w.cropped.get() + 3LL * row * w.width, rgb + 3LL * row * width,
                        3 * size_t(w.width));
        w.pixels = w.cropped.get();
    }
    w.y = allocate(w.lumaBytes);
    w.cb = allocate(w.chromaBytes);
    w.cr = allocate(w.chromaBytes);
    if (!w.y || !w.cb || !w.cr)
        return fail(r, FrameOutcome::OutOfMemory, "no memory for the frame's planes; skipped");
    rgb_to_ycbcr(w.pixels, w.width, w.height, w.y.get(), w.cb.get(), w.cr.get());
    return true;
}

// The three planes' coefficient streams into the container, after its 12-byte header.
bool encode_planes(FrameWork& w, FrameReport& r)
{
    std::memcpy(w.quant, luminance_quant_table, sizeof w.quant);
    w.container = allocate(3 * w.lumaBytes);
    if (!w.container)
        return fail(r, FrameOutcome::OutOfMemory, "no memory for the frame container; skipped");
    signed char* const streams = reinterpret_cast<signed char*>(w.container.get());

    const Clock::time_point start = Clock::now();
    const unsigned char* planes[3] = {w.y.get(), w.cb.get(), w.cr.get()};
    unsigned long position = 12;
    for (int p = 0; p < 3; ++p) {
        const int scale = p == 0 ? 1 : 2;
        dct_full_image(planes[p], w.width / scale, w.height / scale, streams + position,
                       &r.streamLength[p], w.quant, &r.encoded[p]);
        position += r.streamLength[p];
    }
    r.containerLength = position;
    r.seconds[STAGE_DCT] = secondsSince(start);
    return true;
}

// The record's statistics of the container and the code lengths made from its histogram.
void measure_container(const unsigned char* container, unsigned long n, FrameReport& r)
{
    unsigned long histogram[256] = {};
    for (unsigned long i = 0; i < n; ++i)
        ++histogram[container[i]];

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
    measure_container(w.container.get(), r.containerLength, r);

    unsigned long codebook[256];
    unsigned char order[256];
    huffman_generate_codebook(r.codeLengths, codebook, order);
    r.reached = FrameReached::Compressing;

    w.compressed.reset(huffman_compress(w.container.get(), r.containerLength, r.codeLengths,
                                        codebook, &r.compressedLength));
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
    w.decompressed.reset(huffman_decompress(w.readBack.get(), w.readLength, &r.decompressedLength));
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
                            w.decodedCr.get(), r.decoded);
    r.seconds[STAGE_IDCT] = secondsSince(start);
    r.reached = FrameReached::Decoded;
    return true;
}

void to_rgb(FrameWork& w, FrameReport& r)
{
    const Clock::time_point start = Clock::now();
    ycbcr_to_rgb(w.decodedY.get(), w.decodedCb.get(), w.decodedCr.get(), w.width, w.height,
                 r.reconstruction.get());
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
    if (check_size(width, height, report) && to_planes(rgb, width, height, work, report) &&
        encode_planes(work, report) && compress_container(work, report) &&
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
