/*
 * Runs one frame with a hook that copies the published bytes, then turns the returned report into
 * strings and copies its pixels, so the result owns everything it holds.
 */
#include "tests/support/pipeline_run.h"

#include <sstream>

PipelineRun run_pipeline_captured(const unsigned char* rgb, int width, int height,
                                  const char* frame_path, double exposure, WorkerPool* pool)
{
    PipelineRun run;
    FramePipelineHooks hooks;
    hooks.publish = [&run](unsigned char* frame, unsigned long length) {
        run.published.assign(frame, frame + length);
    };
    const FrameReport report =
        run_frame_pipeline(rgb, width, height, exposure, frame_path, hooks, pool);
    run.outcome = report.outcome;
    std::ostringstream record, errors;
    print_frame_record(record, report);
    print_frame_fault(errors, report);
    run.record = record.str();
    run.errors = errors.str();
    // Other outcomes leave the reconstruction empty and its size 0. The size comes from the
    // report, not the arguments: a picture cropped from 41x24 to 40x24 has 2880 bytes.
    if (report.outcome == FrameOutcome::Shown) {
        const unsigned char* pixels = report.reconstruction.get();
        run.reconstruction.assign(pixels,
                                  pixels + 3 * size_t(report.width) * size_t(report.height));
        run.width = report.width;
        run.height = report.height;
    }
    return run;
}
