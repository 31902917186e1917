#include "codec/frame_pipeline.h"

#include "codec/codec.h"
#include "codec/frame_file.h"
#include "codec/stage_clock.h"
#include "codec/worker_pool.h"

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

bool write_frame(const char* path, const FramePipelineHooks& hooks, unsigned char* frame,
                 ReplacedFile* replaced, FrameReport& r)
{
    errno = 0;
    const bool written = write_frame_file(path, frame, r.compressedLength, replaced);
    const int writeError = errno;
    if (hooks.publish)
        hooks.publish(frame, r.compressedLength);
    if (!written)
        return fail(r, FrameOutcome::FileFailed,
                    std::string("cannot write the frame file ") + path + ": " +
                        (writeError ? std::strerror(writeError) : "write failed") +
                        "; frame not shown");
    return true;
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

}  // namespace

FrameReport run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                               const char* frame_path, const FramePipelineHooks& hooks,
                               WorkerPool* pool)
{
    FrameReport report;
    report.exposure = exposure;
    ByteBuffer frame;
    ByteBuffer readBack;
    unsigned long readLength = 0;
    ReplacedFile replaced;
    if (!encode(rgb, width, height, pool, &frame, report) ||
        !write_frame(frame_path, hooks, frame.get(), &replaced, report))
        return report;
    // The new file has its name, so the previous frame's file is nobody's any more: a worker
    // lets it go while this frame is read back and decoded.
    const AsideJob release(pool, [&replaced] { replaced.release(); });
    if (read_frame_back(frame_path, frame.get(), &readBack, &readLength, report))
        decode(readBack.get(), readLength, pool, report);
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
