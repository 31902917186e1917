// oculet-bench-mqtt-relay: what the relay between libmosquitto and the broker
// (services/mqtt/mqtt_packet_guard.h) costs the board's thread per published snapshot. A
// mosquitto broker of its own on a free loopback port (the caller gives the machine: run it in
// a private network namespace), the relay on this thread as the window runs it, and a client of
// the library's on its own thread that publishes snapshot-sized messages at QoS 1 through the
// relay, each after the last one's PUBACK came back, as the publisher does. Printed per size:
// messages, this thread's CPU time per message (the relay's whole cost: nothing else runs
// here), and the wall time per message through the relay beside the same run straight to the
// broker.
//
// Usage: oculet-bench-mqtt-relay [--messages N] [--size BYTES]...

#include "services/mqtt/mqtt_packet_guard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Run {
    double cpuPerMessage = 0, wallPerMessage = 0;
    bool ok = false;
};

// Publishes count messages of size bytes, one at a time, through the relay when guard is set.
Run publish(quint16 port, MqttPacketGuard* guard, int count, int size)
{
    struct State {
        std::atomic<int> acked{0};
        std::atomic<bool> connected{false};
        QByteArray payload;
    } state;
    state.payload = QByteArray(size, 'j');
    mosquitto* client = mosquitto_new(nullptr, true, &state);
    if (guard)
        mosquitto_socks5_set(client, "127.0.0.1", guard->port(), nullptr, nullptr);
    mosquitto_connect_callback_set(client, [](mosquitto* m, void* s, int rc) {
        auto* st = static_cast<State*>(s);
        st->connected = rc == 0;
        if (rc == 0)
            mosquitto_publish(m, nullptr, "bench/snapshot", st->payload.size(),
                              st->payload.constData(), 1, true);
    });
    mosquitto_publish_callback_set(client, [](mosquitto* m, void* s, int) {
        auto* st = static_cast<State*>(s);
        ++st->acked;
        mosquitto_publish(m, nullptr, "bench/snapshot", st->payload.size(), st->payload.constData(),
                          1, true);
    });
    Run run;
    mosquitto_connect_async(client, "127.0.0.1", port, 30);
    mosquitto_loop_start(client);
    QElapsedTimer limit;
    limit.start();
    // The relay's sockets wake this thread; the timer only bounds the wait for the last check.
    QTimer tick;
    tick.start(50);
    while (state.acked < 1 && limit.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const int from = state.acked;
    const double cpu = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    while (state.acked < from + count && limit.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const int done = state.acked - from;
    run.ok = done >= count;
    run.cpuPerMessage = (threadCpuSeconds() - cpu) / std::max(done, 1);
    run.wallPerMessage = double(wall.nsecsElapsed()) / 1e9 / std::max(done, 1);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int messages = 2000;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--messages" && i + 1 < argc)
            messages = std::atoi(argv[++i]);
        else if (option == "--size" && i + 1 < argc)
            sizes.push_back(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: oculet-bench-mqtt-relay [--messages N] [--size BYTES]...\n");
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {8 * 1024, 40 * 1024, 200 * 1024};  // JPEG snapshots from 320x240 to 1080p
    if (messages < 1)
        messages = 1;

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("broker.conf"));
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                              "user root\n")
                   .arg(port)
                   .toUtf8());
    file.close();
    QProcess broker;
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config});
    if (!broker.waitForStarted(10000)) {
        std::fprintf(stderr, "oculet-bench-mqtt-relay: cannot start mosquitto\n");
        return 1;
    }
    for (int tries = 0; tries < 100; ++tries) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(100))
            break;
    }

    mosquitto_lib_init();
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    MqttPacketGuard guard(settings);
    QString error;
    if (!guard.start(&error)) {
        std::fprintf(stderr, "oculet-bench-mqtt-relay: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%10s %9s %22s %18s %18s\n", "bytes", "messages", "relay CPU/message (us)",
                "relayed (us/msg)", "direct (us/msg)");
    int status = 0;
    for (const int size : sizes) {
        const Run relayed = publish(port, &guard, messages, size);
        const Run direct = publish(port, nullptr, messages, size);
        if (!relayed.ok || !direct.ok)
            status = 1;
        std::printf("%10d %9d %22.1f %18.1f %18.1f%s\n", size, messages,
                    relayed.cpuPerMessage * 1e6, relayed.wallPerMessage * 1e6,
                    direct.wallPerMessage * 1e6, relayed.ok && direct.ok ? "" : "  (incomplete)");
    }
    mosquitto_lib_cleanup();
    broker.kill();
    broker.waitForFinished(10000);
    return status;
}
