#include "codec/frame_pipeline.h"

#include "codec/codec.h"
#include "codec/frame_file.h"
#include "codec/stage_clock.h"
#include "codec/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

bool fail(FrameReport& r, FrameOutcome outcome, std::string why)
{
    r.outcome = outcome;
    r.fault = std::move(why);
    return false;
}

bool encode(const unsigned char* rgb, int width, int height, WorkerPool* pool, ByteBuffer* frame,
            FrameReport& r)
{
    unsigned long length = 0;
    switch (encode_frame(rgb, width, height, pool, frame, &length, &r)) {
    case FRAME_ENCODED:
        return true;
    case FRAME_ENCODE_TOO_SMALL:
        return fail(r, FrameOutcome::TooSmall, "frame smaller than 8x8 pixels skipped");
    case FRAME_ENCODE_TOO_LARGE:
        return fail(r, FrameOutcome::OutOfMemory, "frame too large for the codec; skipped");
    case FRAME_ENCODE_NO_CONTAINER:
        return fail(r, FrameOutcome::OutOfMemory, "no memory for the frame container; skipped");
    default:
        return fail(r, FrameOutcome::OutOfMemory, "no memory to compress the frame; skipped");
    }
}

// What writing the frame file gave: whether it was written, and else errno's reason.
struct FileWrite {
    bool written = false;
    int error = 0;
};

FileWrite write_file(const char* path, const unsigned char* frame, unsigned long length,
                     ReplacedFile* replaced)
{
    errno = 0;
    FileWrite result;
    result.written = write_frame_file(path, frame, length, replaced);
    result.error = errno;
    return result;
}

bool file_written(const char* path, const FileWrite& write, FrameReport& r)
{
    if (write.written)
        return true;
    return fail(r, FrameOutcome::FileFailed,
                std::string("cannot write the frame file ") + path + ": " +
                    (write.error ? std::strerror(write.error) : "write failed") +
                    "; frame not shown");
}

bool read_frame_back(const char* path, const unsigned char* frame, ByteBuffer* readBack,
                     unsigned long* readLength, FrameReport& r)
{
    const StageClock::time_point start = StageClock::now();
    readBack->reset(loadFileHuffman(path, readLength));
    r.seconds[STAGE_FILE_IO] = seconds_since(start);
    r.reached = FrameReached::ReadBack;
    if (!*readBack)
        return fail(r, FrameOutcome::OutOfMemory,
                    "no memory to read the frame file back; frame not shown");
    // Another process may have replaced or cut the file since it was written; whatever it
    // holds now is not this frame, and showing it would show a stale or corrupt picture.
    if (*readLength != r.compressedLength ||
        std::memcmp(readBack->get(), frame, r.compressedLength) != 0)
        return fail(r, FrameOutcome::FileFailed,
                    std::string("the frame file ") + path + " read back " +
                        std::to_string(*readLength) + " bytes that are not the " +
                        std::to_string(r.compressedLength) +
                        " bytes just written; frame not shown");
    return true;
}

bool decode(const unsigned char* frame, unsigned long length, WorkerPool* pool, FrameReport& r)
{
    switch (decode_frame(frame, length, r.width, r.height, pool, &r.reconstruction, &r)) {
    case FRAME_DECODED:
        r.outcome = FrameOutcome::Shown;
        return true;
    case FRAME_NOT_DECOMPRESSED:
        return fail(r, FrameOutcome::DecodeFailed,
                    "the frame file did not decompress; frame not shown");
    case FRAME_CONTAINER_SHORT:
        return fail(r, FrameOutcome::DecodeFailed,
                    "the decompressed frame is shorter than its container header says; frame "
                    "not shown");
    default:
        return fail(r, FrameOutcome::OutOfMemory, "no memory to decode the frame; frame not shown");
    }
}

// Moves what decoding filled in of decoded (everything after the read-back) into report.
void take_decoding(FrameReport& report, FrameReport& decoded)
{
    report.outcome = decoded.outcome;
    report.fault = std::move(decoded.fault);
    report.reached = decoded.reached;
    for (int stage : {STAGE_DECOMPRESSION, STAGE_IDCT, STAGE_RGB})
        report.seconds[stage] = decoded.seconds[stage];
    report.decompressedLength = decoded.decompressedLength;
    std::copy(decoded.readStreamLength, decoded.readStreamLength + 3, report.readStreamLength);
    std::copy(decoded.decoded, decoded.decoded + 3, report.decoded);
    report.reconstruction = std::move(decoded.reconstruction);
}

}  // namespace

FrameReport run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                               const char* frame_path, const FramePipelineHooks& hooks,
                               WorkerPool* pool)
{
    FrameReport report;
    report.exposure = exposure;
    ByteBuffer frame;
    if (!encode(rgb, width, height, pool, &frame, report))
        return report;

    // With workers, one of them writes the frame file, and then lets go of the file it
    // replaced (the previous frame's, whose storage the system frees then), while the others
    // decode the frame from memory: the bytes the file must read back as, or the frame is not
    // shown. Without, each step waits for the one before.
    ReplacedFile replaced;
    FileWrite write;
    FrameReport decoded;
    decoded.width = report.width;
    decoded.height = report.height;
    decoded.reached = FrameReached::ReadBack;
    {
        const AsideJob writing(pool, [&] {
            const StageClock::time_point start = StageClock::now();
            write = write_file(frame_path, frame.get(), report.compressedLength, &replaced);
            replaced.release();
            report.writeSeconds = seconds_since(start);
        });
        if (pool)
            decode(frame.get(), report.compressedLength, pool, decoded);
    }
    if (hooks.publish)
        hooks.publish(frame.get(), report.compressedLength);
    ByteBuffer readBack;
    unsigned long readLength = 0;
    if (!file_written(frame_path, write, report) ||
        !read_frame_back(frame_path, frame.get(), &readBack, &readLength, report))
        return report;
    if (pool)
        take_decoding(report, decoded);
    else
        decode(readBack.get(), readLength, nullptr, report);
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
