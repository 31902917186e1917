#pragma once
// One camera frame through the whole codec and back, as the program runs it: encode_frame
// (codec.h), the frame file written and read back, decode_frame. The window and the benchmark
// run this, and each prints (or reads) what it needs from the report.

#include "codec/frame_report.h"

#include <functional>

struct FramePipelineHooks {
    // Gets the compressed frame once the frame file has been written, whether or not that
    // write succeeded, before the file is read back (the window copies it for the frame
    // service). May be empty.
    std::function<void(unsigned char* frame, unsigned long length)> publish;
};

// Runs the pipeline on an RGB8 frame of width x height pixels (rows without gaps). An odd
// width or height is cropped to even by dropping the last column or row. frame_path is the
// frame file ("frame.kwf2" in the program). Prints nothing: the record and the fault line,
// if any, are the caller's to print from the report (frame_report.h). The stages split their
// work over pool (worker_pool.h; null: all on this thread) and return only when the frame is
// done; the report is the same for every pool, timings aside. With a pool, the frame file is
// written beside the decoding, which then decodes the frame's bytes in memory: they are shown
// only when the file reads back as the same bytes.
class WorkerPool;
FrameReport run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                               const char* frame_path, const FramePipelineHooks& hooks,
                               WorkerPool* pool);

// Makes the C library keep freed frame buffers for the next frame instead of returning them to
// the system (see frame_pipeline.cpp for the cost it saves). A process-wide setting: a program
// that runs frames calls it once, at the start of main. Does nothing outside the GNU C library.
void keep_freed_frame_memory();
