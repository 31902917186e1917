// oculet-soak: the headless program for a set time under a steady load, with the camera
// stopped and started again and again and lost for 10 s every minute (reopened as a headless
// run reopens it), its resident memory, descriptors and threads printed at the start and
// every minute.
//
// The program has no remote Start and Stop, so this driver is the program: it starts up as
// main.cpp does (freed frame memory kept, the codec's workers, the browser viewer's server,
// the window offscreen and headless, one record line a frame) and triggers the window's own
// Stop and Start actions from a timer, as a click would. The outages come from the emulated
// camera's fault controls: a retrieve that stalls past its timeout (the camera lost while
// grabbing), then opens that fail until the outage is over. The clients (long polls of the
// browser viewer, port-9999 readers, a /state poller) run in a child process, soak_clients.py,
// so that nothing of theirs counts in the process measured.
//
// Usage: oculet-soak [SECONDS]   (else SOAK_SECONDS, else 600). Uses ports 9999 and 8931:
// run it in a private network namespace (scripts/soak).

#include "app/oculet.h"
#include "services/viewer/http_server.h"

#include <sarn/emulator_control.h>

#include "codec/frame_pipeline.h"
#include "codec/worker_pool.h"
#include "options/codec_threads.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <streambuf>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const int kDefaultSeconds = 600;
const quint16 kHttpPort = 8931;
const int kCycleSeconds = 30;           // the camera is stopped every 30 s ...
const int kStoppedMilliseconds = 2000;  // ... for 2 s
const int kSampleSeconds = 60;
const int kOutageSeconds = 10;   // the camera lost for 10 s ...
const int kOutageAtSecond = 40;  // ... from this second of every minute
const int kLostAfterMs = 500;    // a retrieve that waits so long finds the camera lost

// Counts the record's frame lines ("width: ..."), the only lines that start with 'w', and
// keeps nothing.
class FrameLineCounter : public std::streambuf {
public:
    long long count() const { return count_; }

protected:
    int overflow(int c) override
    {
        if (c != EOF) {
            if (atLineStart_ && c == 'w')
                ++count_;
            atLineStart_ = c == '\n';
        }
        return c == EOF ? 0 : c;
    }

private:
    bool atLineStart_ = true;
    long long count_ = 0;
};

struct Sample {
    long long residentKiB = 0;
    int descriptors = 0;
    int threads = 0;
};

Sample sampleSelf()
{
    Sample sample;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            sample.residentKiB = std::atoll(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            sample.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.')
                ++sample.descriptors;
        closedir(folder);
        --sample.descriptors;  // the one opendir holds
    }
    return sample;
}

int chooseSeconds(int argc, char** argv)
{
    const char* text = argc > 1 ? argv[1] : std::getenv("SOAK_SECONDS");
    if (!text || !*text)
        return kDefaultSeconds;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 7 * 24 * 3600) {
        std::fprintf(stderr, "oculet-soak: '%s' is not a number of seconds (1 to 604800)\n", text);
        std::exit(2);
    }
    return static_cast<int>(seconds);
}

// The clients' process; its totals come on standard error when it is told to end.
pid_t startClients(int seconds)
{
    const std::string script = std::string(OCULET_SOURCE_DIR) + "/bench/soak/soak_clients.py";
    const std::string port = std::to_string(kHttpPort);
    const std::string limit = std::to_string(seconds + 60);
    const char* arguments[] = {"python3",   script.c_str(), "--http-port", port.c_str(),
                               "--seconds", limit.c_str(),  nullptr};
    pid_t child = 0;
    const int error = posix_spawnp(&child, "python3", nullptr, nullptr,
                                   const_cast<char* const*>(arguments), environ);
    if (error != 0) {
        std::fprintf(stderr, "oculet-soak: cannot start the clients: %s\n", std::strerror(error));
        std::exit(1);
    }
    return child;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = chooseSeconds(argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SARN_CAMERA", "pattern:1920x1080", 0);
    setenv("SARN_CAMERA_FPS", "30", 0);
    char folder[] = "/tmp/oculet-soak-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) {
        std::perror("oculet-soak: a working folder");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", folder, 0);
    // Before any thread: the clients' process.
    const pid_t clients = startClients(seconds);

    // As main.cpp starts the program.
    keep_freed_frame_memory();
    int threads = 1;
    std::string why;
    if (!choose_codec_threads(nullptr, &threads, &why)) {
        std::fprintf(stderr, "oculet-soak: %s\n", why.c_str());
        return 2;
    }
    const std::unique_ptr<WorkerPool> codecPool = make_worker_pool(threads);
    QApplication application(argc, argv);
    HttpServer httpServer;
    QString problem;
    if (!httpServer.start(QStringLiteral("127.0.0.1"), kHttpPort, &problem)) {
        std::fprintf(stderr, "oculet-soak: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    FrameLineCounter frameLines;
    std::streambuf* const console = std::cout.rdbuf(&frameLines);
    Oculet window;
    window.setRecordMode(RecordMode::Frames);
    window.setCodecPool(codecPool.get());
    window.addFrameOutput(&httpServer);
    window.show();
    window.setHeadless(true);
    window.setReconnect(true);
    // The frames come every 33 ms: only the stalled retrieve waits this long.
    Sarn::Emulator::overrideRetrieveTimeout(kLostAfterMs);
    auto* const start = window.findChild<QAction*>(QStringLiteral("action_Start"));
    auto* const stop = window.findChild<QAction*>(QStringLiteral("action_Stop"));

    std::fprintf(
        stderr,
        "oculet-soak: %d s, %s at %s frames/s, %d codec threads, clients: soak_clients.py\n"
        "%8s %12s %12s %8s %12s %7s %8s\n",
        seconds, std::getenv("SARN_CAMERA"), std::getenv("SARN_CAMERA_FPS"), threads, "minute",
        "resident KiB", "descriptors", "threads", "frames/s", "starts", "outages");
    long long framesBefore = 0;
    int starts = 0;
    int outages = 0;
    Sample first, warm, last;
    const auto report = [&](int minute) {
        last = sampleSelf();
        const long long frames = frameLines.count();
        const double rate = minute == 0 ? 0.0 : double(frames - framesBefore) / kSampleSeconds;
        framesBefore = frames;
        std::fprintf(stderr, "%8d %12lld %12d %8d %12.1f %7d %8d\n", minute, last.residentKiB,
                     last.descriptors, last.threads, rate, starts, outages);
        if (minute == 0)
            first = last;
        if (minute == 1)
            warm = last;
    };
    report(0);

    QTimer sampler;
    int minute = 0;
    QObject::connect(&sampler, &QTimer::timeout, [&] { report(++minute); });
    sampler.start(kSampleSeconds * 1000);

    const auto startCamera = [&] {
        ++starts;
        start->trigger();  // returns when Stop ends the acquisition loop
    };
    QTimer cycle;
    QObject::connect(&cycle, &QTimer::timeout, [&] {
        stop->trigger();
        QTimer::singleShot(kStoppedMilliseconds, startCamera);
    });
    cycle.start(kCycleSeconds * 1000);
    const auto loseCamera = [&] {
        ++outages;
        Sarn::Emulator::failOpen(true);
        Sarn::Emulator::stallNextRetrieves(1);
        QTimer::singleShot(kOutageSeconds * 1000, [] { Sarn::Emulator::failOpen(false); });
    };
    QTimer outage;
    QObject::connect(&outage, &QTimer::timeout, loseCamera);
    QTimer::singleShot(kOutageAtSecond * 1000, [&] {
        outage.start(kSampleSeconds * 1000);
        loseCamera();
    });
    QTimer::singleShot(0, startCamera);
    QTimer::singleShot(seconds * 1000 + 500, [&] {
        cycle.stop();
        outage.stop();
        sampler.stop();
        stop->trigger();
        window.close();
        application.quit();
    });
    const int status = application.exec();

    std::cout.rdbuf(console);
    kill(clients, SIGTERM);
    waitpid(clients, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (minute >= 2) {
        const double hours = (minute - 1) * kSampleSeconds / 3600.0;
        std::fprintf(stderr,
                     "after the first minute: resident %+lld KiB (%+.0f KiB an hour), descriptors "
                     "%+d, threads %+d; from the start: resident %+lld KiB\n",
                     last.residentKiB - warm.residentKiB,
                     (last.residentKiB - warm.residentKiB) / hours,
                     last.descriptors - warm.descriptors, last.threads - warm.threads,
                     last.residentKiB - first.residentKiB);
    }
    std::fprintf(stderr, "frames: %lld in %d starts\n", frameLines.count(), starts);
    return status;
}
