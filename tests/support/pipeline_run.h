#pragma once
// One frame through the program's per-frame pipeline with everything it hands out captured:
// the console record and its standard-error line as the program prints them from the report,
// the compressed frame given to the frame service and the reconstruction.

#include "codec/frame_pipeline.h"

#include <string>
#include <vector>

struct PipelineRun {
    FrameOutcome outcome = FrameOutcome::Shown;
    std::string record;                         // standard output
    std::string errors;                         // standard error
    std::vector<unsigned char> published;       // the compressed frame, empty if none
    std::vector<unsigned char> reconstruction;  // RGB8, empty if nothing was shown
    int width = 0, height = 0;                  // of the reconstruction (cropped to even)
};

// frame_path is the frame file the pipeline writes and reads back; pool as the pipeline takes
// it (null: one thread).
class WorkerPool;
PipelineRun run_pipeline_captured(const unsigned char* rgb, int width, int height,
                                  const char* frame_path, double exposure = 10000,
                                  WorkerPool* pool = nullptr);
