#include "support/pipeline_run.h"

#include "support/temp_dir.h"

#include <iostream>
#include <sstream>

PipelineRun run_pipeline_captured(const unsigned char* rgb, int width, int height,
                                  const char* frame_path, double exposure)
{
    PipelineRun run;
    FramePipelineHooks hooks;
    hooks.publish = [&run](unsigned char* frame, unsigned long length) {
        run.published.assign(frame, frame + length);
    };
    hooks.show = [&run](const unsigned char* pixels, int w, int h) {
        run.reconstruction.assign(pixels, pixels + 3 * size_t(w) * size_t(h));
        run.width = w;
        run.height = h;
    };
    std::ostringstream errors;
    std::streambuf* const oldErrors = std::cerr.rdbuf(errors.rdbuf());
    {
        CoutCapture out;
        run.outcome = run_frame_pipeline(rgb, width, height, exposure, frame_path, hooks);
        run.record = out.text();
    }
    std::cerr.rdbuf(oldErrors);
    run.errors = errors.str();
    return run;
}
