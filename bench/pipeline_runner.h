#pragma once
// Runs the program's per-frame pipeline and keeps the six stage timings of its report.

#include "bench/frames.h"

#include "codec/frame_report.h"

#include <string>

// A short column heading for each timed stage (FrameStage order).
extern const char* const stage_headings[STAGE_COUNT];

struct PipelineRun {
    bool ok = false;
    std::string why;                        // when not ok
    double stageSeconds[STAGE_COUNT] = {};  // as the report gave them
    double totalSeconds = 0;                // wall time of the whole call, untimed steps included
};

class WorkerPool;

// frame_path: where the pipeline writes and reads back its frame file.
class PipelineRunner {
public:
    explicit PipelineRunner(std::string framePath) : framePath_(std::move(framePath)) {}

    // One frame through the pipeline, its stages split over pool (null: one thread). A run
    // that does not end with the picture shown is not ok.
    PipelineRun run(const BenchFrame& frame, WorkerPool* pool);

private:
    std::string framePath_;
};
