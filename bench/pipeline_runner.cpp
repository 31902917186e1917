/*
 * Makes one timed call of the frame pipeline and copies its report into a PipelineRun, with no
 * publish hook set.
 */
#include "bench/pipeline_runner.h"

#include "codec/frame_pipeline.h"

#include <chrono>

const char* const stage_headings[STAGE_COUNT] = {"DCT",    "Huffman", "file I/O",
                                                 "decomp", "iDCT",    "RGB"};

PipelineRun PipelineRunner::run(const BenchFrame& frame, WorkerPool* pool)
{
    PipelineRun result;
    const auto start = std::chrono::steady_clock::now();
    const FrameReport report = run_frame_pipeline(frame.rgb.data(), frame.width, frame.height, 0.0,
                                                  framePath_.c_str(), FramePipelineHooks(), pool);
    result.totalSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // totalSeconds is already set here, so a failed run still carries its wall time, while its
    // stage times stay zero.
    if (report.outcome != FrameOutcome::Shown) {
        result.why = "the pipeline ended with: " + report.fault;
        return result;
    }
    for (int stage = 0; stage < STAGE_COUNT; ++stage)
        result.stageSeconds[stage] = report.seconds[stage];
    result.ok = true;
    return result;
}
