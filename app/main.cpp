#include "command_line.h"
#include "http_server.h"
#include "mqtt_publisher.h"
#include "nats_publisher.h"
#include "oculet.h"

#include "codec/frame_pipeline.h"
#include "codec/worker_pool.h"

#include <QApplication>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Prints a publisher's start-up line, then starts it, so that its own first lines (a server
// not there yet) follow. False after a failure, said on standard error.
bool startPublisher(const char* service, const QString& where, const QString& name,
                    const std::function<bool(QString*)>& start)
{
    std::fprintf(stderr, "oculet: publishing to %s at %s as %s\n", service,
                 where.toLocal8Bit().constData(), name.toLocal8Bit().constData());
    QString problem;
    if (start(&problem))
        return true;
    std::fprintf(stderr, "oculet: %s\n", problem.toLocal8Bit().constData());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("oculet"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OCULET_VERSION));

    // A bare core application reads the command line, so that --help, --version and a bad
    // option need no display. It gets a copy of argv: it may take arguments out, and the
    // window's application object must see them all.
    CommandLineResult command;
    {
        int coreArgc = argc;
        std::vector<char*> coreArgv(argv, argv + argc + 1);
        QCoreApplication core(coreArgc, coreArgv.data());
        command = parseCommandLine(QCoreApplication::arguments());
    }
    if (!command.run) {
        std::fputs(command.output.toLocal8Bit().constData(), stdout);
        std::fputs(command.error.toLocal8Bit().constData(), stderr);
        return command.exitCode;
    }

    // Every camera frame allocates and frees the same few megabytes; reusing those pages from
    // one frame to the next saves a page fault per 4 KiB touched.
    keep_freed_frame_memory();
    // The frame pipeline's workers, started once for the life of the program.
    set_codec_threads(command.options.threads);
    QApplication application(argc, argv);
    // Declared before the window, so that it outlives the window that publishes to it.
    HttpServer httpServer;
    if (command.options.httpPort != 0) {
        QString problem;
        if (!httpServer.start(command.options.httpAddress, command.options.httpPort, &problem)) {
            std::fprintf(stderr, "oculet: %s\n", problem.toLocal8Bit().constData());
            return 1;
        }
    }
    std::unique_ptr<MqttPublisher> mqtt;
    if (command.options.mqtt.enabled()) {
        mqtt = std::make_unique<MqttPublisher>(command.options.mqtt, command.options.name,
                                               command.options.jpegQuality);
        if (!startPublisher("MQTT", command.options.mqtt.url(), command.options.name,
                            [&](QString* problem) { return mqtt->start(problem); }))
            return 1;
    }
    std::unique_ptr<NatsPublisher> nats;
    if (command.options.nats.enabled()) {
        nats = std::make_unique<NatsPublisher>(command.options.nats, command.options.name);
        if (!startPublisher("NATS", command.options.nats.urls(), command.options.name,
                            [&](QString* problem) { return nats->start(problem); }))
            return 1;
    }
    Oculet window;
    window.setRecordMode(command.options.record);
    if (command.options.httpPort != 0)
        window.setHttpServer(&httpServer);
    if (mqtt)
        window.addFrameOutput(mqtt.get());
    if (nats)
        window.addFrameOutput(nats.get());
    window.show();
    if (command.options.start) {
        window.setHeadless(QGuiApplication::platformName() == QLatin1String("offscreen"));
        window.startOnceRunning();
    }
    return application.exec();
}
