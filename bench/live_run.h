#pragma once
// The live mode: the program's loop as it runs on a board, frames offered at the camera's pace
// with the window's thread (and the workers) idle between them, rather than back to back.
//
// Each frame is what the acquisition loop does with it: the emulated camera's retrieve, the
// conversion to RGB8, the pipeline (whose publish hook copies the compressed frame, as the
// window does for the frame service) and the reconstruction handed to a picture without a
// copy. Timed per frame: the conversion, the six stages and the frame file's write (from the
// report; with workers the write runs on one of them beside the decoding), the copy for the
// outputs and the rest of the pipeline call on this thread (its untimed steps: allocation, the
// joins, the wait for the write). The whole process's CPU time over the timed frames, waits
// included, divided by their count, is what the board pays.

#include "bench/frames.h"
#include "codec/frame_report.h"

#include <string>

class WorkerPool;

struct LiveFigures {
    bool ok = false;
    std::string why;                        // when not ok
    int frames = 0;                         // timed frames
    double framesPerSecond = 0;             // the rate they came at
    double convertSeconds = 0;              // medians per frame, from here on
    double stageSeconds[STAGE_COUNT] = {};  // as the report gives them
    double stagesSeconds = 0;               // the six together
    double writeSeconds = 0;                // the frame file written, the replaced one let go
    double restSeconds = 0;                 // the pipeline call less its stages, copy and write
    double copySeconds = 0;                 // the compressed frame copied for the outputs
    double cpuSeconds = 0;                  // the process's CPU time per frame (not a median)
};

struct LiveSettings {
    std::string picture;  // the emulated camera's source (SARN_CAMERA's form)
    double fps = 30;
    int warmUp = 15;  // untimed frames first, at least 1
    int frames = 150;
    std::string framePath;  // the frame file
};

// Opens the emulated camera on settings.picture, grabs warmUp + frames frames through the loop
// above with the stages split over pool (null: one thread) and measures the timed ones. Not ok
// when the camera fails or a frame is not shown.
LiveFigures run_live(const LiveSettings& settings, WorkerPool* pool);

// Writes frame as a binary PPM file (which the emulated camera reads, and holds in its
// sensor's order as it would any still picture); false with why when it cannot.
bool write_ppm(const BenchFrame& frame, const std::string& path, std::string* why);
