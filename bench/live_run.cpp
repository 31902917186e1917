/*
 * Runs the emulated camera through a loop of grabbing, converting and compressing on the calling
 * thread, and reduces the timings to figures per frame. run_live holds the emulator's setup around
 * grab, which does the loop; failures come back as a why text, SDK exceptions included. Stage and
 * step times are sampled per frame and reduced to medians, while CPU and wall time are read once
 * at each end of the timed span.
 */
#include "bench/live_run.h"

#include "bench/median.h"
#include "codec/frame_pipeline.h"
#include "sarn/emulator_control.h"
#include "sarn/sarn.h"

#include <QByteArray>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// This clock adds up the CPU time of all the process's threads, so with workers the CPU time of a
// span can exceed its wall time.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// The SDK's initialisation and its emulator settings, undone when the run ends however it
// ends.
struct EmulatedCamera {
    EmulatedCamera(const std::string& source, double fps)
    {
        Sarn::SarnInitialize();
        Sarn::Emulator::setSource(source);
        Sarn::Emulator::setFrameRate(fps);
    }
    // Undoes the constructor in reverse: the emulator's settings are reset while the SDK is still
    // initialised.
    ~EmulatedCamera()
    {
        Sarn::Emulator::reset();
        Sarn::SarnTerminate(false);
    }
};

// Grabs and measures; throws the SDK's exceptions and returns figures not ok for a frame the
// pipeline did not show.
LiveFigures grab(const LiveSettings& settings, WorkerPool* pool)
{
    LiveFigures figures;
    Sarn::CDeviceInfo info;
    info.SetDeviceClass("TavrinZeda");
    Sarn::CInstantCamera camera(Sarn::CTlFactory::GetInstance().createDevice(info),
                                Sarn::CleanupDestroyDevice);
    camera.open();
    camera.beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);

    Sarn::CImageFormatConverter converter;
    converter.setOutputPixelFormat(Sarn::PixelType_RGB8);
    Sarn::CSarnImage image;
    Sarn::CGrabResultPtr result;
    QByteArray published;
    double copySeconds = 0;
    FramePipelineHooks hooks;
    // The hook's time is kept in copySeconds, outside the lambda, so that the loop can subtract it
    // from the pipeline call and record it as a figure of its own.
    hooks.publish = [&](unsigned char* frame, unsigned long length) {
        const Clock::time_point start = Clock::now();
        published = QByteArray(reinterpret_cast<const char*>(frame), static_cast<int>(length));
        copySeconds = secondsBetween(start, Clock::now());
    };

    std::vector<double> convert, stage[STAGE_COUNT], stages, write, rest, copy;
    double cpuStart = 0;
    Clock::time_point wallStart;
    const int total = settings.warmUp + settings.frames;
    for (int n = 0; n < total; ++n) {
        // With this timeout mode a missing frame gives false rather than an exception, so it is
        // reported here and not in run_live's handler.
        if (!camera.fetchResult(10000, result, Sarn::TimeoutReturnFalse)) {
            figures.why = "no frame from the emulated camera within 10 s";
            return figures;
        }
        if (!result->GrabSucceeded()) {
            figures.why = "the emulated camera's grab failed";
            return figures;
        }
        const Clock::time_point start = Clock::now();
        converter.Convert(image, result);
        const Clock::time_point converted = Clock::now();
        const Sarn::CSarnImage& rgb = image;
        FrameReport report = run_frame_pipeline(
            static_cast<const unsigned char*>(rgb.GetBuffer()), static_cast<int>(rgb.width()),
            static_cast<int>(rgb.height()), 0.0, settings.framePath.c_str(), hooks, pool);
        const Clock::time_point called = Clock::now();
        if (report.outcome != FrameOutcome::Shown) {
            figures.why = "the pipeline ended with: " + report.fault;
            return figures;
        }
        // The outputs' picture shares the reconstruction, as the window's does.
        unsigned char* const pixels = report.reconstruction.release();
        // release() has given up the report's ownership, so the image's cleanup function must free
        // the pixels. It runs when the last QImage sharing them goes, here at the end of each
        // pass, warm-up passes included.
        const QImage picture(
            pixels, report.width, report.height, 3 * report.width, QImage::Format_RGB888,
            [](void* p) { std::free(p); }, pixels);

        // With warmUp 15 and frames 150, passes 0 to 14 are untimed, the clocks are read at the
        // end of pass 14, and passes 15 to 164 give the 150 samples. warmUp must be at least 1, or
        // the starting points would never be set.
        if (n < settings.warmUp) {
            // The timed span starts as the last untimed frame ends, so that it covers whole
            // cycles of work and waiting.
            if (n + 1 == settings.warmUp) {
                cpuStart = processCpuSeconds();
                wallStart = Clock::now();
            }
            continue;
        }
        double sum = 0;
        for (int s = 0; s < STAGE_COUNT; ++s) {
            stage[s].push_back(report.seconds[s]);
            sum += report.seconds[s];
        }
        // An example for the rest below: a call of 20 ms with 14 ms of stages, 1 ms of copying and
        // a 3 ms write leaves 2 ms without workers. With workers the write is not subtracted, and
        // the same numbers leave 5 ms.
        convert.push_back(secondsBetween(start, converted));
        stages.push_back(sum);
        write.push_back(report.writeSeconds);
        // Without workers the write is a step of the call; with them it runs beside it.
        rest.push_back(secondsBetween(converted, called) - sum - copySeconds -
                       (pool ? 0 : report.writeSeconds));
        copy.push_back(copySeconds);
    }
    // Both clocks are read before the camera is stopped, so its shutdown is not charged to the
    // frames.
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = secondsBetween(wallStart, Clock::now());
    camera.endGrabbing();
    camera.close();

    figures.frames = settings.frames;
    figures.framesPerSecond = settings.frames / wall;
    figures.convertSeconds = median(convert);
    for (int s = 0; s < STAGE_COUNT; ++s)
        figures.stageSeconds[s] = median(stage[s]);
    figures.stagesSeconds = median(stages);
    figures.writeSeconds = median(write);
    figures.restSeconds = median(rest);
    figures.copySeconds = median(copy);
    figures.cpuSeconds = cpu / settings.frames;
    figures.ok = true;
    return figures;
}

}  // namespace

LiveFigures run_live(const LiveSettings& settings, WorkerPool* pool)
{
    // Declared outside the try block so that it outlives grab: the camera, the results and the
    // converter are destroyed before the SDK is terminated, also when an exception unwinds the
    // call.
    const EmulatedCamera emulated(settings.picture, settings.fps);
    try {
        return grab(settings, pool);
    } catch (const GenICam::GenericException& error) {
        LiveFigures figures;
        figures.why = std::string("camera error: ") + error.GetDescription();
        return figures;
    }
}

bool write_ppm(const BenchFrame& frame, const std::string& path, std::string* why)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *why = "cannot write " + path;
        return false;
    }
    // The pixels are written only if the header went out; a short write counts as a failure.
    const bool written =
        std::fprintf(file, "P6\n%d %d\n255\n", frame.width, frame.height) > 0 &&
        std::fwrite(frame.rgb.data(), 1, frame.rgb.size(), file) == frame.rgb.size();
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its own result matters too, since buffered bytes may reach the disk only here.
    if (std::fclose(file) != 0 || !written) {
        *why = "cannot write " + path;
        return false;
    }
    return true;
}
