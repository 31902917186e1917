// oculet-fleet-boards: many boards of a fleet from one process, without their cameras. Each
// simulated camera is a board's NATS publisher as shipped (services/nats: its connection, its
// subjects oculet.frames.NAME and oculet.state.NAME, its headers and states, the JetStream
// stream it makes), handed a frame at its own rate as a board's window hands it one. The
// frames are made once, through the program's codec, of the benchmark's natural-image mosaic
// (the test pattern when the images are missing) at each size given, and the same bytes are
// sent every time: what a camera costs here is the publisher's work, not a camera's or the
// codec's.
//
// Usage: oculet-fleet-boards --nats URLS [--cameras N] [--prefix NAME] [--fps F[,F...]]
//                            [--size WxH]... [--images DIR] [--seconds S]
//
//   --cameras N    cameras (default 10), named PREFIX-0000, PREFIX-0001, ... (PREFIX "sim")
//   --fps LIST     each camera's frame rate, the list taken in turn over the cameras (5);
//                  the first frames are spread evenly over one interval of each rate
//   --size WxH     the sizes, taken in turn over the cameras (320x240, 640x480, 1280x720)
//   --seconds S    ends after S seconds (default: when standard input ends)
//
// Prints "ready CAMERAS" once every publisher has started; then, for each line read on
// standard input, "frames N": the frames handed to the publishers so far; a line "stop" stops
// the cameras first (their publishers stay connected), so that what reaches the cluster can
// be counted whole. A publisher gives
// the library a frame only when the one before has been written (a newer one replaces one
// that waits, as on a board), so what reached the cluster is counted where it arrives.

#include "bench/coded_frame.h"
#include "services/frame_output.h"
#include "services/line_printer.h"
#include "services/nats/nats_publisher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    QString nats;
    int cameras = 10;
    QString prefix = QStringLiteral("sim");
    std::vector<double> fps;
    std::vector<std::pair<int, int>> sizes;
    std::string images = std::string(OCULET_SOURCE_DIR) + "/../shared/images";
    double seconds = 0;
};

bool parseOptions(const QStringList& arguments, Options* options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& option = arguments[i];
        if (i + 1 >= arguments.size())
            return false;
        const QString value = arguments[++i];
        bool ok = true;
        if (option == QLatin1String("--nats")) {
            options->nats = value;
        } else if (option == QLatin1String("--cameras")) {
            options->cameras = value.toInt(&ok);
        } else if (option == QLatin1String("--prefix")) {
            options->prefix = value;
        } else if (option == QLatin1String("--fps")) {
            for (const QString& rate : value.split(QLatin1Char(','))) {
                options->fps.push_back(rate.toDouble(&ok));
                if (!ok || !(options->fps.back() > 0) || options->fps.back() > 1000)
                    return false;
            }
        } else if (option == QLatin1String("--size")) {
            const QStringList parts = value.split(QLatin1Char('x'));
            bool okHeight = false;
            const int width = parts.value(0).toInt(&ok), height = parts.value(1).toInt(&okHeight);
            ok = ok && okHeight && parts.size() == 2 && width >= 8 && height >= 8 &&
                 width <= 3840 && height <= 2160;
            options->sizes.emplace_back(width, height);
        } else if (option == QLatin1String("--images")) {
            options->images = value.toStdString();
        } else if (option == QLatin1String("--seconds")) {
            options->seconds = value.toDouble(&ok);
        } else {
            return false;
        }
        if (!ok)
            return false;
    }
    if (options->fps.empty())
        options->fps = {5};
    if (options->sizes.empty())
        options->sizes = {{320, 240}, {640, 480}, {1280, 720}};
    return !options->nats.isEmpty() && options->cameras > 0 && options->cameras <= 100000 &&
           options->seconds >= 0;
}

// One simulated camera: its publisher, the frame it is handed each time, when the next is due.
struct Camera {
    std::unique_ptr<NatsPublisher> publisher;
    ShownFrame frame;
    Clock::duration interval;
    Clock::time_point due;
};

// Cameras by when their next frame is due, the soonest first.
struct LaterFirst {
    const std::vector<Camera>* cameras;
    bool operator()(int a, int b) const { return (*cameras)[a].due > (*cameras)[b].due; }
};

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    setLineProgram("oculet-fleet-boards");
    Options options;
    if (!parseOptions(QCoreApplication::arguments(), &options)) {
        std::fprintf(stderr,
                     "usage: oculet-fleet-boards --nats URLS [--cameras N] [--prefix NAME] "
                     "[--fps F[,F...]] [--size WxH]... [--images DIR] [--seconds S]\n");
        return 2;
    }
    // A connection each, as each board has: more descriptors than a process gets by default.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    QTemporaryDir scratch;
    std::vector<QByteArray> coded;
    for (const auto& [width, height] : options.sizes) {
        std::string source, why;
        coded.push_back(codedFrame(width, height, options.images, scratch.path(), &source, &why));
        if (coded.back().isEmpty()) {
            std::fprintf(stderr, "oculet-fleet-boards: %s\n", why.c_str());
            return 1;
        }
        std::fprintf(stderr, "oculet-fleet-boards: %dx%d %s frame, %d bytes\n", width, height,
                     source.c_str(), int(coded.back().size()));
    }

    NatsSettings settings;
    QString problem = parseNatsServers(options.nats, &settings);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "oculet-fleet-boards: %s\n", problem.toUtf8().constData());
        return 2;
    }
    std::vector<Camera> cameras(size_t(options.cameras));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < options.cameras; ++i) {
        Camera& camera = cameras[size_t(i)];
        const size_t size = size_t(i) % options.sizes.size();
        const double fps = options.fps[size_t(i) % options.fps.size()];
        const QString name = QStringLiteral("%1-%2").arg(options.prefix).arg(i, 4, 10, QLatin1Char('0'));
        camera.publisher = std::make_unique<NatsPublisher>(
            settings, name,
            QStringLiteral("simulated %1x%2").arg(options.sizes[size].first).arg(options.sizes[size].second));
        if (!camera.publisher->start(&problem)) {
            std::fprintf(stderr, "oculet-fleet-boards: %s\n", problem.toUtf8().constData());
            std::_Exit(1);
        }
        CameraStatus grabbing;
        grabbing.mode = CameraStatus::Mode::Grabbing;
        grabbing.sinceMicros = microsNow();
        camera.publisher->publishCamera(grabbing);
        camera.frame.compressed = coded[size];
        camera.frame.width = options.sizes[size].first;
        camera.frame.height = options.sizes[size].second;
        camera.frame.fps = fps;
        camera.interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
        // Spread over one interval, so that the cluster gets an even stream, not bursts.
        camera.due = start + camera.interval * i / options.cameras;
    }

    std::priority_queue<int, std::vector<int>, LaterFirst> queue(LaterFirst{&cameras});
    const Clock::time_point began = Clock::now();
    for (int i = 0; i < options.cameras; ++i) {
        // The cameras' first frames are due from now, not from before their publishers started.
        cameras[size_t(i)].due += began - start;
        queue.push(i);
    }
    unsigned long long handed = 0;
    QTimer tick;
    tick.setSingleShot(true);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        while (cameras[size_t(queue.top())].due <= now) {
            Camera& camera = cameras[size_t(queue.top())];
            queue.pop();
            ++camera.frame.number;
            camera.frame.grabbedMicros = microsNow();
            camera.publisher->publishFrame(camera.frame);
            ++handed;
            camera.due += camera.interval;
            // A camera held up for a second (a stalled machine) goes on from now, as a camera
            // does: the frames it missed are not made up in a burst.
            if (camera.due < now - std::chrono::seconds(1))
                camera.due = now + camera.interval;
            queue.push(int(&camera - cameras.data()));
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            cameras[size_t(queue.top())].due - Clock::now());
        tick.start(int(std::max<std::int64_t>(0, wait.count())));
    });
    tick.start(0);

    const auto end = [&] {
        std::fflush(stdout);
        // Each publisher's end waits for the library as a whole to close (its connection is the
        // board's only one); with many in one process the cluster simply sees them go.
        std::_Exit(0);
    };
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string line;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            if (options.seconds == 0)
                end();
            input.setEnabled(false);
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (line == "stop")
                tick.stop();
            line.clear();
            std::printf("frames %llu\n", handed);
        }
        std::fflush(stdout);
    });
    if (options.seconds > 0)
        QTimer::singleShot(int(options.seconds * 1000), end);
    std::printf("ready %d\n", options.cameras);
    std::fflush(stdout);
    return application.exec();
}
