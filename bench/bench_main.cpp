// oculet-bench: times the program's per-frame pipeline, stage by stage, against what a user
// would otherwise pick (a libjpeg-turbo round trip at quality 50, 4:2:0, one thread) on the
// same frames, and compares their sizes, their fidelity and the pipeline's peak memory; and
// times the program's JPEG encode of the same frames (the snapshots its clients get).
//
// Every frame is first run once through both codecs, in memory, to check the reconstruction
// (PSNR above a floor); then both are warmed up, and only then timed, alternately, frame after
// frame. The figures are medians. The stage table is measured with one worker, and again with the
// chosen thread count (--threads, else OCULET_THREADS, else the online cores, at most 8) when that
// is not 1; the scaling table times the whole call with 1, 2, 4 and 8 workers up to 3840x2160,
// libjpeg-turbo on one thread beside it. The last lines, "ratio WxH: R", give our median total
// time over libjpeg-turbo's for each size with one worker, and "ratio 1920x1080 threads=4: R"
// with four, on the natural-image frame (the test pattern when the images are missing).
//
// The live table (live_run.h) runs the 1080p frame as the program does on a board: offered by
// the emulated camera at 30 frames/s, idle between frames, with 1 and 4 workers and the chosen
// count, each three times in turn, and a back-to-back measurement of the same frame with the same
// workers (libjpeg-turbo beside it) just before each run. Its lines "live 1920x1080 threads=N:"
// give the stages and the whole process's CPU time per frame over libjpeg-turbo's round trip,
// the CPU time over one worker's and the stages against their back-to-back figure.

#include "bench/frames.h"
#include "bench/jpeg_encode_timing.h"
#include "bench/live_run.h"
#include "bench/median.h"
#include "bench/peak_memory.h"
#include "bench/pipeline_runner.h"
#include "bench/turbo_round_trip.h"

#include "codec/codec.h"
#include "codec/frame_pipeline.h"
#include "codec/kernels.h"
#include "codec/worker_pool.h"
#include "options/codec_threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

// A reconstruction below this is broken, not merely lossy; timing it would be meaningless.
constexpr double kPsnrFloor = 20.0;

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{640, 480}, {1920, 1080}};
constexpr Size kScalingSizes[] = {{640, 480}, {1920, 1080}, {3840, 2160}};
constexpr int kScalingWorkers[] = {1, 2, 4, 8};
// The worker count of the last ratio line.
constexpr int kRatioWorkers = 4;

struct Options {
    int frames = 15;             // timed frames per measurement
    int warmUp = 3;              // untimed frames before them, at the least
    double warmUpSeconds = 0.5;  // and for at least this long, so the clock rate has settled
    int threads = 1;             // of the second stage table
    int liveFrames = 150;        // timed frames of each live run (5 s at the camera's rate)
    int liveRounds = 3;          // live runs per worker count, taken in turn
    bool liveOnly = false;       // only the live table and its lines
    std::string images = std::string(OCULET_SOURCE_DIR) + "/../shared/images";
};

// Medians of one frame's measurements.
struct Row {
    std::string source;
    Size size;
    double stageSeconds[STAGE_COUNT];
    double stagesSeconds;  // of the six together
    double totalSeconds;
    double turboSeconds;
    unsigned long oursBytes;
    unsigned long turboBytes;
    double oursPsnr;
    double turboPsnr;
};

// Ends the run: main reports it and exits with status 1, after the temporary folder is gone.
struct BenchFailure {
    std::string why;
};

[[noreturn]] void die(const std::string& why) { throw BenchFailure{why}; }

void usage(std::ostream& out)
{
    out << "usage: oculet-bench [--frames N] [--live-frames N] [--live-only] [--quick]\n"
           "                    [--images DIR] [--threads N]\n"
           "  --frames N    timed frames per measurement (default 15)\n"
           "  --live-frames N\n"
           "                timed frames of each live run at 30 frames/s (default 150)\n"
           "  --live-only   only the live table and its ratio lines\n"
           "  --quick       a smoke run: 3 timed frames after 1 warm-up, 15 live frames\n"
           "  --images DIR  the natural images (default: ../shared/images beside the sources)\n"
           "  --threads N   workers of the second stage table (default: OCULET_THREADS, else\n"
           "                the online cores, at most 8)\n";
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    const char* threads = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 100000)
                die(std::string("--frames wants a count from 1 to 100000, not ") + argv[i]);
            options.frames = static_cast<int>(n);
        } else if (arg == "--quick") {
            options.frames = 3;
            options.warmUp = 1;
            options.warmUpSeconds = 0;
            options.liveFrames = 15;
            options.liveRounds = 1;
        } else if (arg == "--live-only") {
            options.liveOnly = true;
        } else if (arg == "--live-frames" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 100000)
                die(std::string("--live-frames wants a count from 1 to 100000, not ") + argv[i]);
            options.liveFrames = static_cast<int>(n);
        } else if (arg == "--images" && i + 1 < argc) {
            options.images = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            std::exit(0);
        } else {
            usage(std::cerr);
            std::exit(2);
        }
    }
    std::string why;
    if (!choose_codec_threads(threads, &options.threads, &why)) {
        std::cerr << "oculet-bench: " << why << "\n";
        std::exit(2);
    }
    return options;
}

// The pipeline codes whole 8x8 tiles of every plane, and the chroma planes are half size, so
// every channel of a pixel is coded only inside the largest 16-pixel multiple of each side.
Size codedArea(Size size) { return {size.width / 16 * 16, size.height / 16 * 16}; }

// Peak signal-to-noise ratio in dB of two RGB8 frames of the given width, over the top-left
// area; infinite for identical pictures.
double psnr(const unsigned char* a, const unsigned char* b, int width, Size area)
{
    double squares = 0;
    for (int row = 0; row < area.height; ++row) {
        const unsigned char* pa = a + 3 * size_t(row) * width;
        const unsigned char* pb = b + 3 * size_t(row) * width;
        for (int i = 0; i < 3 * area.width; ++i) {
            const double d = double(pa[i]) - double(pb[i]);
            squares += d * d;
        }
    }
    const double mse = squares / (3.0 * area.width * area.height);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

double secondsOf(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Measures the frame with the pipeline split over workers threads.
Row measure(const BenchFrame& frame, int workers, const Options& options, PipelineRunner& pipeline,
            TurboRoundTrip& turbo)
{
    const std::unique_ptr<WorkerPool> pool = make_worker_pool(workers);
    const std::string name =
        frame.source + " " + std::to_string(frame.width) + "x" + std::to_string(frame.height);
    Row row = {};
    row.source = frame.source;
    row.size = {frame.width, frame.height};
    const Size area = codedArea(row.size);
    std::vector<unsigned char> decoded(frame.rgb.size());
    std::string why;

    // The check: both reconstructions must be sane before anything is timed. Ours is made in
    // memory, as libjpeg-turbo's is, by the codec's two verbs that the pipeline runs.
    if (frame.width % 2 != 0 || frame.height % 2 != 0)
        die(name + ": the codec would crop the frame to even");
    ByteBuffer compressed, ours;
    unsigned long compressedBytes = 0;
    if (encode_frame(frame.rgb.data(), frame.width, frame.height, pool.get(), &compressed,
                     &compressedBytes) != FRAME_ENCODED ||
        decode_frame(compressed.get(), compressedBytes, frame.width, frame.height, pool.get(),
                     &ours) != FRAME_DECODED)
        die(name + ": the codec refused the frame");
    row.oursBytes = compressedBytes;
    row.oursPsnr = psnr(frame.rgb.data(), ours.get(), frame.width, area);
    if (!turbo.run(frame.rgb.data(), frame.width, frame.height, decoded.data(), &row.turboBytes,
                   &why))
        die(name + ": libjpeg-turbo: " + why);
    row.turboPsnr = psnr(frame.rgb.data(), decoded.data(), frame.width, area);
    if (!(row.oursPsnr >= kPsnrFloor) || !(row.turboPsnr >= kPsnrFloor)) {
        char text[160];
        std::snprintf(
            text, sizeof text,
            ": reconstruction broken (PSNR ours %.2f dB, libjpeg-turbo %.2f dB; floor %.0f dB)",
            row.oursPsnr, row.turboPsnr, kPsnrFloor);
        die(name + text);
    }

    unsigned long bytes = 0;
    const auto warmUpStart = std::chrono::steady_clock::now();
    for (int i = 0; i < options.warmUp || secondsOf(warmUpStart) < options.warmUpSeconds; ++i) {
        if (!pipeline.run(frame, pool.get()).ok ||
            !turbo.run(frame.rgb.data(), frame.width, frame.height, decoded.data(), &bytes, &why))
            die(name + ": failed during the warm-up");
    }

    std::vector<double> stages[STAGE_COUNT], sums, totals, turboTotals;
    for (int i = 0; i < options.frames; ++i) {
        const PipelineRun run = pipeline.run(frame, pool.get());
        if (!run.ok)
            die(name + ": " + run.why);
        double sum = 0;
        for (int s = 0; s < STAGE_COUNT; ++s) {
            stages[s].push_back(run.stageSeconds[s]);
            sum += run.stageSeconds[s];
        }
        sums.push_back(sum);
        totals.push_back(run.totalSeconds);

        const auto start = std::chrono::steady_clock::now();
        const bool turboOk =
            turbo.run(frame.rgb.data(), frame.width, frame.height, decoded.data(), &bytes, &why);
        turboTotals.push_back(secondsOf(start));
        if (!turboOk)
            die(name + ": libjpeg-turbo: " + why);
    }
    for (int s = 0; s < STAGE_COUNT; ++s)
        row.stageSeconds[s] = median(stages[s]);
    row.stagesSeconds = median(sums);
    row.totalSeconds = median(totals);
    row.turboSeconds = median(turboTotals);
    return row;
}

std::string sizeText(Size size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

void printTable(const std::vector<Row>& rows, int workers, const Options& options)
{
    std::printf("%d worker%s; times in ms, median of %d frames after at least %d warm-up frames "
                "and %.1f s; bytes of one frame; PSNR in dB over the coded area\n\n",
                workers, workers == 1 ? "" : "s", options.frames, options.warmUp,
                options.warmUpSeconds);
    std::printf("%-8s %-9s", "frame", "size");
    for (const char* heading : stage_headings)
        std::printf(" %8s", heading);
    std::printf(" %8s %8s %10s %11s %9s %10s\n", "total", "turbo", "bytes ours", "bytes turbo",
                "PSNR ours", "PSNR turbo");
    for (const Row& row : rows) {
        std::printf("%-8s %-9s", row.source.c_str(), sizeText(row.size).c_str());
        for (double seconds : row.stageSeconds)
            std::printf(" %8.3f", seconds * 1e3);
        std::printf(" %8.3f %8.3f %10lu %11lu %9.2f %10.2f\n", row.totalSeconds * 1e3,
                    row.turboSeconds * 1e3, row.oursBytes, row.turboBytes, row.oursPsnr,
                    row.turboPsnr);
    }
    std::printf("\n");
}

// A fresh folder for the frame file; removed by the destructor.
class TempFolder {
public:
    TempFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/oculet-bench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            die("cannot make a temporary folder in " + pattern + ": " + std::strerror(errno));
        path_ = name.data();
    }
    ~TempFolder()
    {
        std::remove(file("frame.kwf2").c_str());
        std::remove(file("live.ppm").c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The natural frame of that size when the images are there, else the test pattern; false
// when neither can be made.
bool scalingFrame(const std::vector<Picture>& pictures, Size size, BenchFrame* frame)
{
    if (!pictures.empty()) {
        *frame = make_natural_frame(pictures, size.width, size.height);
        return true;
    }
    std::string why;
    return make_pattern_frame(size.width, size.height, frame, &why);
}

// The scaling table: one frame per size, each worker count in turn.
struct Scaling {
    std::string source;
    Size size;
    std::vector<Row> rows;  // one per kScalingWorkers entry
};

void printScaling(const std::vector<Scaling>& table, const Options& options)
{
    std::printf("scaling: whole call, median ms of %d frames (speed-up over one worker); "
                "libjpeg-turbo one thread, measured alongside each\n\n",
                options.frames);
    std::printf("%-8s %-9s %8s", "frame", "size", "turbo");
    for (int workers : kScalingWorkers)
        std::printf("  %6d worker%s   ", workers, workers == 1 ? " " : "s");
    std::printf("\n");
    for (const Scaling& s : table) {
        std::printf("%-8s %-9s %8.3f", s.source.c_str(), sizeText(s.size).c_str(),
                    s.rows[0].turboSeconds * 1e3);
        for (const Row& row : s.rows)
            std::printf("  %8.3f (%5.2f)", row.totalSeconds * 1e3,
                        s.rows[0].totalSeconds / row.totalSeconds);
        std::printf("\n");
    }
    std::printf("\n");
}

// The live table: the frame offered at the camera's pace, each worker count in turn for
// liveRounds rounds; each live run comes right after a back-to-back measurement of the same
// frame with the same workers, libjpeg-turbo's round trip alongside it.
struct LiveRow {
    int workers;
    LiveFigures live;
    Row backToBack;
};

constexpr double kLiveFps = 30;
constexpr int kLiveWorkers[] = {1, 4};

std::vector<int> liveWorkerCounts(const Options& options)
{
    std::vector<int> counts(std::begin(kLiveWorkers), std::end(kLiveWorkers));
    if (std::find(counts.begin(), counts.end(), options.threads) == counts.end())
        counts.push_back(options.threads);
    return counts;
}

std::vector<LiveRow> measureLive(const BenchFrame& frame, const std::string& picture,
                                 const std::string& framePath, const Options& options,
                                 PipelineRunner& pipeline, TurboRoundTrip& turbo)
{
    LiveSettings settings;
    settings.picture = picture;
    settings.fps = kLiveFps;
    settings.frames = options.liveFrames;
    settings.framePath = framePath;
    std::vector<LiveRow> rows;
    for (int round = 0; round < options.liveRounds; ++round) {
        for (int workers : liveWorkerCounts(options)) {
            LiveRow row{};
            row.workers = workers;
            row.backToBack = measure(frame, workers, options, pipeline, turbo);
            const std::unique_ptr<WorkerPool> pool = make_worker_pool(workers);
            row.live = run_live(settings, pool.get());
            if (!row.live.ok)
                die("live " + sizeText({frame.width, frame.height}) + ": " + row.live.why);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

void printLive(const std::vector<LiveRow>& rows, const BenchFrame& frame, const Options& options)
{
    std::printf("live: the %s %s frame as a still picture from the emulated camera at %.0f "
                "frames/s, %d timed frames after 15; ms per frame, medians; CPU: the whole "
                "process's CPU time over them, waits included, per frame; convert: the camera's "
                "conversion to RGB8; write: the frame file (beside the decoding with workers); "
                "copy: the compressed frame for the outputs; rest: the pipeline call less its "
                "stages, the copy and a write in it; back-to-back stages and turbo measured on "
                "the same frame just before\n\n",
                frame.source.c_str(), sizeText({frame.width, frame.height}).c_str(), kLiveFps,
                options.liveFrames);
    std::printf("%7s %5s %8s", "workers", "fps", "convert");
    for (const char* heading : stage_headings)
        std::printf(" %8s", heading);
    std::printf(" %8s %6s %6s %6s %8s %10s %8s %12s %9s\n", "stages", "write", "copy", "rest",
                "CPU", "b2b stages", "turbo", "stages/turbo", "CPU/turbo");
    for (const LiveRow& row : rows) {
        const LiveFigures& f = row.live;
        std::printf("%7d %5.1f %8.3f", row.workers, f.framesPerSecond, f.convertSeconds * 1e3);
        for (double seconds : f.stageSeconds)
            std::printf(" %8.3f", seconds * 1e3);
        std::printf(" %8.3f %6.3f %6.3f %6.3f %8.3f %10.3f %8.3f %12.2f %9.2f\n",
                    f.stagesSeconds * 1e3, f.writeSeconds * 1e3, f.copySeconds * 1e3,
                    f.restSeconds * 1e3, f.cpuSeconds * 1e3,
                    row.backToBack.stagesSeconds * 1e3, row.backToBack.turboSeconds * 1e3,
                    f.stagesSeconds / row.backToBack.turboSeconds,
                    f.cpuSeconds / row.backToBack.turboSeconds);
    }
    std::printf("\n");
}

// The live ratio lines, from the medians over the rounds of each worker count: the stages and
// the CPU time over libjpeg-turbo's round trip, the CPU time over one worker's and the stages
// over their back-to-back figure.
void printLiveRatios(const std::vector<LiveRow>& rows, const BenchFrame& frame)
{
    struct Medians {
        double stages, cpu, turbo, backToBack;
    };
    auto mediansOf = [&](int workers) {
        std::vector<double> stages, cpu, turbo, backToBack;
        for (const LiveRow& row : rows)
            if (row.workers == workers) {
                stages.push_back(row.live.stagesSeconds);
                cpu.push_back(row.live.cpuSeconds);
                turbo.push_back(row.backToBack.turboSeconds);
                backToBack.push_back(row.backToBack.stagesSeconds);
            }
        return Medians{median(stages), median(cpu), median(turbo), median(backToBack)};
    };
    const std::string size = sizeText({frame.width, frame.height});
    std::vector<int> counts;
    for (const LiveRow& row : rows)
        if (std::find(counts.begin(), counts.end(), row.workers) == counts.end())
            counts.push_back(row.workers);
    const Medians one = mediansOf(1);
    for (int workers : counts) {
        const Medians m = mediansOf(workers);
        std::printf("live %s threads=%d: stages %.2f, CPU %.2f (over libjpeg-turbo); CPU over "
                    "one worker's %.2f; stages %+.2f ms over back-to-back\n",
                    size.c_str(), workers, m.stages / m.turbo, m.cpu / m.turbo, m.cpu / one.cpu,
                    (m.stages - m.backToBack) * 1e3);
    }
}

// The live table, on the 1080p frame of the ratio lines held as a still picture; printed, and
// empty when there is no such frame.
std::vector<LiveRow> liveTable(const std::vector<Picture>& pictures, const TempFolder& folder,
                               const Options& options, PipelineRunner& pipeline,
                               TurboRoundTrip& turbo, BenchFrame* frame)
{
    if (!scalingFrame(pictures, {1920, 1080}, frame)) {
        std::printf("oculet-bench: no 1920x1080 frame for the live table; skipped\n");
        return {};
    }
    const std::string picture = folder.file("live.ppm");
    std::string why;
    if (!write_ppm(*frame, picture, &why))
        die(why);
    const std::vector<LiveRow> rows =
        measureLive(*frame, picture, folder.file("frame.kwf2"), options, pipeline, turbo);
    printLive(rows, *frame, options);
    std::fflush(stdout);
    return rows;
}

int run(const Options& options)
{
    const TempFolder folder;
    const std::string framePath = folder.file("frame.kwf2");

    std::string why;
    const std::vector<Picture> pictures = load_pictures(options.images, &why);
    if (pictures.empty())
        std::printf("oculet-bench: %s; natural-image frames skipped\n", why.c_str());

    std::vector<BenchFrame> frames;
    for (const Size size : kSizes) {
        if (!pictures.empty())
            frames.push_back(make_natural_frame(pictures, size.width, size.height));
        BenchFrame pattern;
        if (make_pattern_frame(size.width, size.height, &pattern, &why))
            frames.push_back(std::move(pattern));
        else
            std::printf("oculet-bench: no test pattern at %s (%s); skipped\n",
                        sizeText(size).c_str(), why.c_str());
    }
    if (frames.empty())
        die("no frame to measure");

    std::printf("oculet-bench: the per-frame pipeline against libjpeg-turbo (quality 50, 4:2:0, "
                "one thread, compress + decompress)\n");
    std::printf("codec kernels: %s\n",
                wide_kernels_in_use()       ? "wide (AVX-512, eight lanes)"
                : wide_kernels_available() ? "plain (OCULET_CODEC_KERNELS=plain)"
                                           : "plain (no AVX-512 here)");
    std::fflush(stdout);

    PipelineRunner pipeline(framePath);
    TurboRoundTrip turbo;
    if (options.liveOnly) {
        BenchFrame liveFrame;
        const std::vector<LiveRow> live =
            liveTable(pictures, folder, options, pipeline, turbo, &liveFrame);
        if (!live.empty())
            printLiveRatios(live, liveFrame);
        return 0;
    }
    std::vector<Row> rows;
    for (const BenchFrame& frame : frames)
        rows.push_back(measure(frame, 1, options, pipeline, turbo));
    printTable(rows, 1, options);
    if (options.threads != 1) {
        std::vector<Row> threaded;
        for (const BenchFrame& frame : frames)
            threaded.push_back(measure(frame, options.threads, options, pipeline, turbo));
        printTable(threaded, options.threads, options);
    }
    std::fflush(stdout);

    std::vector<Scaling> scaling;
    for (const Size size : kScalingSizes) {
        BenchFrame frame;
        if (!scalingFrame(pictures, size, &frame)) {
            std::printf("oculet-bench: no frame at %s for the scaling table; skipped\n",
                        sizeText(size).c_str());
            continue;
        }
        Scaling s{frame.source, size, {}};
        for (int workers : kScalingWorkers)
            s.rows.push_back(measure(frame, workers, options, pipeline, turbo));
        scaling.push_back(std::move(s));
    }
    if (!scaling.empty())
        printScaling(scaling, options);
    print_jpeg_encode_table(frames, options.frames);
    std::fflush(stdout);

    BenchFrame liveFrame;
    const std::vector<LiveRow> live =
        liveTable(pictures, folder, options, pipeline, turbo, &liveFrame);

    // Peak memory of one 1080p frame, the natural one when there is one.
    const BenchFrame* big = nullptr;
    for (const BenchFrame& frame : frames)
        if (frame.width == 1920 && frame.height == 1080 && (!big || frame.source == "natural"))
            big = &frame;
    if (big) {
        const PeakMemory peak = measure_pipeline_peak(*big, framePath, options.threads);
        const double wh3MiB = 3.0 * big->width * big->height / (1024.0 * 1024.0);
        if (peak.ok)
            std::printf("peak memory, one %s 1920x1080 frame, %d worker%s: %.1f MiB above the "
                        "%.1f MiB before it (3 x W x H = %.1f MiB)\n",
                        big->source.c_str(), options.threads, options.threads == 1 ? "" : "s",
                        peak.growthKiB() / 1024.0, peak.baselineKiB / 1024.0, wh3MiB);
        else
            std::printf(
                "peak memory, one %s 1920x1080 frame: not measured (%s); 3 x W x H = %.1f MiB\n",
                big->source.c_str(), peak.why.c_str(), wh3MiB);
    }

    // Last: one ratio per size with one worker, from the natural frame when there is one, then
    // the four-worker ratio at 1080p.
    std::vector<const Row*> chosen;
    for (const Size size : kSizes) {
        const Row* best = nullptr;
        for (const Row& row : rows)
            if (row.size.width == size.width && row.size.height == size.height &&
                (!best || row.source == "natural"))
                best = &row;
        if (!best)
            continue;
        if (best->source != "natural")
            std::printf("(the ratio at %s uses the test pattern: no natural images)\n",
                        sizeText(size).c_str());
        chosen.push_back(best);
    }
    for (const Row* row : chosen)
        std::printf("ratio %s: %.2f\n", sizeText(row->size).c_str(),
                    row->totalSeconds / row->turboSeconds);
    for (const Scaling& s : scaling) {
        if (s.size.width != 1920 || s.size.height != 1080)
            continue;
        for (size_t k = 0; k < s.rows.size(); ++k)
            if (kScalingWorkers[k] == kRatioWorkers)
                std::printf("ratio %s threads=%d: %.2f\n", sizeText(s.size).c_str(), kRatioWorkers,
                            s.rows[k].totalSeconds / s.rows[k].turboSeconds);
    }
    if (!live.empty())
        printLiveRatios(live, liveFrame);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The program sets this in its main; the figures are for the program as it runs.
    keep_freed_frame_memory();
    try {
        return run(parseOptions(argc, argv));
    } catch (const BenchFailure& failure) {
        std::fflush(stdout);
        std::cerr << "oculet-bench: " << failure.why << std::endl;
        return 1;
    }
}
