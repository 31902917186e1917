#pragma once
// One camera frame through the whole codec and back, with its statistics, stage timings and
// console record. The window, the command-line tool and the benchmark all run this.

#include <functional>

struct FramePipelineHooks {
    // Gets the compressed frame right after it has been written to the frame file
    // (the window copies it for the frame service). May be empty.
    std::function<void(unsigned char* frame, unsigned long length)> publish;
    // Gets the reconstruction (RGB8, rows without gaps); the buffer is freed on return.
    // May be empty.
    std::function<void(const unsigned char* rgb, int width, int height)> show;
};

enum class FrameOutcome {
    Shown,          // decoded and handed to show
    TooSmall,       // narrower or lower than 8 pixels: skipped
    OutOfMemory,    // an allocation failed; nothing decoded
    FileFailed,     // the frame file could not be written, or read back intact
    DecodeFailed,   // the read-back frame did not decompress
};

// Runs the pipeline on an RGB8 frame of width x height pixels (rows without gaps). An odd
// width or height is cropped to even by dropping the last column or row. frame_path is the
// frame file ("frame.kwf2" in the program). Failures print one line on standard error.
FrameOutcome run_frame_pipeline(const unsigned char* rgb, int width, int height, double exposure,
                                const char* frame_path, const FramePipelineHooks& hooks);
