// oculet-bench-publish: what the NATS publisher costs the board's thread. A nats-server of its
// own on a free loopback port (the caller gives the machine: make bench-publish runs it in a
// private network namespace), the board's publisher as shipped, and frames through the codec
// at each size, so that they are the bytes a board sends: the natural-image mosaic
// (../shared/images, or --images), or the test pattern when it is missing. The frames are
// handed over as the window does, on this thread at the camera's rate; each hand-over is
// timed (wall clock and this thread's CPU clock), and a subscriber in a process of its own
// counts what arrived. Printed per size: frames handed over and received, the hand-over's
// median, p99 and largest wall time, its mean CPU time, and the whole process's CPU time per
// frame (the library's threads included) beside that of the same run without publishing.
//
// Usage: oculet-bench-publish [--frames N] [--fps F] [--size WxH]... [--images DIR]

#include "bench/coded_frame.h"
#include "services/frame_output.h"
#include "services/nats/nats_publisher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

namespace {

struct Size {
    int width, height;
};

struct Options {
    int frames = 300;
    double fps = 30;
    std::vector<Size> sizes;
    std::string images = std::string(OCULET_SOURCE_DIR) + "/../shared/images";
};

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (option == "--frames")
            options->frames = std::atoi(value);
        else if (option == "--images")
            options->images = value;
        else if (option == "--fps")
            options->fps = std::atof(value);
        else if (option == "--size") {
            Size size{};
            if (std::sscanf(value, "%dx%d", &size.width, &size.height) != 2)
                return false;
            options->sizes.push_back(size);
        } else
            return false;
    }
    if (options->sizes.empty())
        options->sizes = {{640, 480}, {1920, 1080}};
    return options->frames > 0 && options->fps > 0;
}

void onFrame(natsConnection*, natsSubscription*, natsMsg* msg, void* count)
{
    ++*static_cast<std::atomic<int>*>(count);
    natsMsg_Destroy(msg);
}

// The counter, a process of its own so that its work is not the publisher's: the frames
// received so far, printed for each line read, until its input ends.
int countFrames(const char* url)
{
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    std::atomic<int> received{0};
    if (natsConnection_ConnectTo(&connection, url) != NATS_OK ||
        natsConnection_Subscribe(&subscription, connection, "oculet.frames.bench", &onFrame,
                                 &received) != NATS_OK ||
        natsConnection_Flush(connection) != NATS_OK)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;)
        if (c == '\n') {
            std::printf("%d\n", received.load());
            std::fflush(stdout);
        }
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
    return 0;
}

// What the counter has received so far; -1 when it does not answer.
int askCount(QProcess& counter)
{
    counter.write("\n");
    while (!counter.canReadLine())
        if (!counter.waitForReadyRead(10000))
            return -1;
    return counter.readLine().trimmed().toInt();
}

struct Run {
    std::vector<double> wall, cpu;  // per hand-over, seconds
    double processPerFrame = 0;     // seconds
};

// Hands over options.frames frames at the camera's rate, through publisher when given.
Run handOver(NatsPublisher* publisher, const QByteArray& coded, Size size,
             const Options& options)
{
    Run run;
    ShownFrame frame;
    frame.compressed = coded;
    frame.width = size.width;
    frame.height = size.height;
    frame.fps = options.fps;
    const auto interval = std::chrono::duration<double>(1.0 / options.fps);
    const double processBefore = processCpuSeconds();
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < options.frames; ++i) {
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        for (auto now = std::chrono::steady_clock::now(); now < due;
             now = std::chrono::steady_clock::now()) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - now, std::chrono::milliseconds(1)));
        }
        frame.number = std::uint64_t(i + 1);
        frame.grabbedMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        // The window hands the same shared bytes each time; a fresh reference each frame.
        frame.compressed = QByteArray(coded);
        if (!publisher)
            continue;
        const double cpuBefore = threadCpuSeconds();
        const auto before = std::chrono::steady_clock::now();
        publisher->publishFrame(frame);
        run.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - before)
                               .count());
        run.cpu.push_back(threadCpuSeconds() - cpuBefore);
    }
    run.processPerFrame = (processCpuSeconds() - processBefore) / options.frames;
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
        return countFrames(argv[2]);
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: oculet-bench-publish [--frames N] [--fps F] [--size WxH]... [--images DIR]\n");
        return 2;
    }
    QTemporaryDir folder;
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    // With JetStream, as the fleet's servers: the publisher makes its stream there.
    server.start(QStringLiteral("nats-server"),
                 {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                  QString::number(port), QStringLiteral("-js"), QStringLiteral("-sd"),
                  folder.path() + QStringLiteral("/store")});
    if (!server.waitForStarted(10000)) {
        std::fprintf(stderr, "oculet-bench-publish: cannot start nats-server\n");
        return 1;
    }
    const QString url = QStringLiteral("nats://127.0.0.1:%1").arg(port);
    bool answers = false;
    for (int tries = 0; tries < 100 && !answers; ++tries) {
        natsConnection* probe = nullptr;
        answers = natsConnection_ConnectTo(&probe, url.toUtf8().constData()) == NATS_OK;
        natsConnection_Destroy(probe);
        if (!answers)
            QThread::msleep(100);
    }
    QProcess counter;
    counter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (answers) {
        counter.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--count"), url});
        answers = counter.waitForStarted(10000) && counter.waitForReadyRead(10000) &&
                  counter.readLine().startsWith("ready");
    }
    if (!answers) {
        std::fprintf(stderr, "oculet-bench-publish: nats-server does not answer at %s\n",
                     url.toUtf8().constData());
        return 1;
    }

    NatsSettings settings;
    settings.servers = QStringList{url};
    int status = 0;
    {
        NatsPublisher publisher(settings, QStringLiteral("bench"), QStringLiteral("pattern"));
        QString error;
        if (!publisher.start(&error)) {
            std::fprintf(stderr, "oculet-bench-publish: %s\n", error.toUtf8().constData());
            return 1;
        }
        publisher.publishGrabbing(true);
        std::printf("%d frames at %.0f frames/s a size, to nats-server on loopback\n",
                    options.frames, options.fps);
        std::printf("%-10s %-8s %8s %9s %9s %9s %9s %9s %16s\n", "size", "frame", "bytes", "received",
                    "p50 us", "p99 us", "max us", "cpu us", "process us/frame");
        for (const Size size : options.sizes) {
            std::string why;
            std::string source;
            const QByteArray coded = codedFrame(size.width, size.height, options.images, folder.path(), &source, &why);
            if (coded.isEmpty()) {
                std::fprintf(stderr, "oculet-bench-publish: %s\n", why.c_str());
                status = 1;
                continue;
            }
            const Run without = handOver(nullptr, coded, size, options);
            const int before = askCount(counter);
            const Run with = handOver(&publisher, coded, size, options);
            // What is on its way when the last is handed over.
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 500)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            double cpuSum = 0;
            for (double c : with.cpu)
                cpuSum += c;
            const QString label = QStringLiteral("%1x%2").arg(size.width).arg(size.height);
            std::printf("%-10s %-8s %8d %9d %9.1f %9.1f %9.1f %9.1f %7.1f / %6.1f\n",
                        label.toUtf8().constData(), source.c_str(), int(coded.size()),
                        askCount(counter) - before,
                        percentile(with.wall, 0.5) * 1e6, percentile(with.wall, 0.99) * 1e6,
                        percentile(with.wall, 1.0) * 1e6, cpuSum / double(with.cpu.size()) * 1e6,
                        with.processPerFrame * 1e6, without.processPerFrame * 1e6);
        }
    }
    counter.closeWriteChannel();
    counter.waitForFinished(5000);
    server.kill();
    server.waitForFinished(5000);
    return status;
}
