#include "app/command_line.h"
#include "services/line_printer.h"
#include "services/mqtt/mqtt_publisher.h"
#include "services/nats/nats_publisher.h"
#include "services/rtsp/rtsp_server.h"
#include "services/viewer/http_server.h"
#include "services/viewer/viewer_urls.h"

#include "app/oculet.h"
#include "app/qt_messages.h"
#include "app/stop_signals.h"
#include "sarn/credentials.h"

#include "codec/frame_pipeline.h"
#include "codec/worker_pool.h"

#include <QApplication>
#include <QHostAddress>
#include <QHostInfo>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The browser viewer's start-up line: URLs one can open; a loopback address also says how to
// serve the network.
QString browserViewerLine(const QString& address, quint16 port, bool https)
{
    const QStringList urls = viewerUrls(address, port, https);
    QString line = QStringLiteral("browser viewer on %1").arg(urls.first());
    if (urls.size() > 1)
        line += QStringLiteral(" (also %1)").arg(urls.mid(1).join(QStringLiteral(", ")));
    if (QHostAddress(address).isLoopback())
        line +=
            QStringLiteral(" (this machine only; to serve the network: --http-address 0.0.0.0)");
    return line;
}

// The page's address as another machine names it: an address that serves every interface
// stands for the host's name.
QString pageUrl(const QString& address, quint16 port, bool https)
{
    const QHostAddress host(address);
    QString shown = address;
    if (host == QHostAddress::AnyIPv4 || host == QHostAddress::AnyIPv6 || host == QHostAddress::Any)
        shown = QHostInfo::localHostName();
    else if (host.protocol() == QAbstractSocket::IPv6Protocol)
        shown = QStringLiteral("[%1]").arg(address);
    return QStringLiteral("%1://%2:%3/")
        .arg(https ? QStringLiteral("https") : QStringLiteral("http"), shown)
        .arg(port);
}

// The RTSP output's start-up line, which names its encoder; a loopback address also says how
// to serve the network.
QString rtspLine(const RtspServer& rtsp, const QString& address)
{
    QString line = QStringLiteral("RTSP (H.264 by %1) on %2")
                       .arg(QLatin1String(h264EncoderElement(rtsp.encoder())), rtsp.url());
    if (QHostAddress(address).isLoopback())
        line +=
            QStringLiteral(" (this machine only; to serve the network: --rtsp-address 0.0.0.0)");
    return line;
}

// The frame service's start-up line: the port alone when it listens on every IPv4 address.
QString frameServiceLine(const QString& address, quint16 port)
{
    QString line = QStringLiteral("serving frames on port %1").arg(port);
    if (!address.isEmpty())
        line += QStringLiteral(" of %1").arg(address);
    return line;
}

// Prints a publisher's start-up line, then starts it, so that its own first lines (a server
// not there yet) follow. False after a failure, said on standard error.
bool startPublisher(const char* service, const QString& where, const QString& name,
                    const std::function<bool(QString*)>& start)
{
    printLine(
        QStringLiteral("publishing to %1 at %2 as %3").arg(QLatin1String(service), where, name));
    QString problem;
    if (start(&problem))
        return true;
    printLine(problem);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    installQtMessages();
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
    if (int status = 0; !reportCommandLine(command, &status))
        return status;
    const CommandLineOptions& options = command.options;
    const QString noDisplay = missingDisplay(options);
    if (!noDisplay.isEmpty()) {
        // The text names the program already (missingDisplay).
        std::fprintf(stderr, "%s\n", noDisplay.toLocal8Bit().constData());
        return 2;
    }
    if (options.headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The SDK reads the camera from its variable each time Start creates the device. The
    // variable is the process's own; its command line is anyone's, so a password goes from it.
    if (!options.camera.isNull())
        qputenv("SARN_CAMERA", options.camera.toLocal8Bit());
    for (int i = 1; i < argc; ++i)
        hideUriCredentials(argv[i]);

    // Every camera frame allocates and frees the same few megabytes; reusing those pages from
    // one frame to the next saves a page fault per 4 KiB touched.
    keep_freed_frame_memory();
    // The frame pipeline's workers, started once for the life of the program.
    const std::unique_ptr<WorkerPool> codecPool = make_worker_pool(options.threads);
    windowSystemStarting();
    QApplication application(argc, argv);
    windowSystemStarted();
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    // The stop signals are taken from here on: one that comes while the services start waits
    // in its pipe for the event loop, instead of ending the program by its default action.
    StopSignals stopSignals;
    // Declared before the window, so that it outlives the window that publishes to it.
    HttpServer httpServer(HttpServer::Limits(), options.jpegQuality);
    // The RTSP output, before the window too. Its encoder is chosen as it is made, so that
    // /state names it from the viewer's first request.
    std::unique_ptr<RtspServer> rtsp;
    if (options.rtsp.enabled()) {
        rtsp = std::make_unique<RtspServer>(options.rtsp);
        httpServer.setRtspEncoder(h264EncoderElement(rtsp->encoder()));
    }
    bool viewer = options.http;
    if (viewer) {
        QString problem;
        if (!httpServer.start(options.httpAddress, options.httpPort, &problem,
                              options.httpAccess)) {
            // The viewer is on by default: another program on its port leaves the camera,
            // the frame service and the publishers to go on without it. Wrong options do not.
            if (!httpServer.portTaken()) {
                printLine(problem);
                return 1;
            }
            printLine(QStringLiteral("%1; the browser viewer is off (--http PORT for "
                                     "another port, --no-http to say so)")
                          .arg(problem));
            viewer = false;
        }
    }
    if (rtsp) {
        QString problem;
        if (!rtsp->start(options.httpAccess, &problem)) {
            printLine(problem);
            return 1;
        }
        if (!options.httpAccess.passwordFile.isEmpty() && !rtsp->isTls() &&
            !QHostAddress(options.rtsp.address).isLoopback())
            printLine(QStringLiteral("warning: --http-auth without --http-cert and "
                                     "--http-key on %1: the RTSP password crosses the network "
                                     "in the clear")
                          .arg(options.rtsp.address));
    }
    FrameService::Limits frameLimits;
    frameLimits.port = options.framePort;
    frameLimits.address = options.frameAddress;
    frameLimits.listen = options.frameService;
    Oculet window(frameLimits);
    window.setRecordMode(options.record);
    window.setCodecPool(codecPool.get());
    if (viewer)
        window.addFrameOutput(&httpServer);
    // The services' lines, in every record mode: where to find the frames.
    if (window.framePort() != 0)
        printLine(frameServiceLine(options.frameAddress, window.framePort()));
    // The viewer's password does not cover the frame service, which peers reach without one.
    if (viewer && !options.httpAccess.passwordFile.isEmpty() && options.frameService &&
        !QHostAddress(options.frameAddress).isLoopback())
        printLine(QStringLiteral("warning: port %1 still serves frames to anyone who can "
                                 "reach it, without the viewer's password: --frame-address "
                                 "127.0.0.1 keeps it to this machine, --no-frame-service turns "
                                 "it off")
                      .arg(window.framePort() != 0 ? window.framePort() : options.framePort));
    if (viewer)
        printLine(browserViewerLine(options.httpAddress, httpServer.port(), httpServer.isHttps()));
    if (rtsp) {
        window.addFrameOutput(rtsp.get());
        printLine(rtspLine(*rtsp, options.rtsp.address));
    }
    std::unique_ptr<MqttPublisher> mqtt;
    if (options.mqtt.enabled()) {
        mqtt = std::make_unique<MqttPublisher>(options.mqtt, options.name, options.jpegQuality);
        if (viewer)
            mqtt->setPageUrl(pageUrl(options.httpAddress, httpServer.port(), httpServer.isHttps()));
        if (!startPublisher("MQTT", options.mqtt.url(), options.name,
                            [&](QString* problem) { return mqtt->start(problem); }))
            return 1;
    }
    std::unique_ptr<NatsPublisher> nats;
    if (options.nats.enabled()) {
        // The camera as the SDK reads it, its passwords hidden: the fleet's viewers show it.
        const QByteArray camera = qgetenv("SARN_CAMERA");
        const QString description = QString::fromStdString(
            Sarn::hideCredentials(camera.isEmpty() ? "pattern" : camera.toStdString()));
        nats = std::make_unique<NatsPublisher>(options.nats, options.name, description);
        if (!startPublisher("NATS", options.nats.urls(), options.name,
                            [&](QString* problem) { return nats->start(problem); }))
            return 1;
    }
    if (mqtt)
        window.addFrameOutput(mqtt.get());
    if (nats)
        window.addFrameOutput(nats.get());
    // SIGTERM and SIGINT: the camera stopped after the frame in hand, then the publishers'
    // goodbyes (MQTT's offline, NATS's flush) as their objects go, and status 0.
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &window, [&window] {
        window.stop();
        QCoreApplication::exit(0);
    });
    window.show();
    window.setReconnect(options.reconnect.value_or(options.start && offscreen));
    if (options.start) {
        window.setHeadless(offscreen);
        window.startOnceRunning();
    } else if (offscreen) {
        printLine(QStringLiteral("the offscreen platform shows no window to click Start "
                                 "in; --headless (or --start) grabs at launch"));
    }
    return application.exec();
}
