// oculet-hub: the fleet's cameras over HTTP, from their boards' frames on a NATS cluster.
// No camera and no window: QCoreApplication, the HTTP server's threads and libnats' threads.

#include "hub/fleet_subscriber.h"
#include "hub/hub_options.h"
#include "services/rate_limited_line.h"
#include "services/viewer/http_server.h"
#include "services/viewer/viewer_urls.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void printLine(const QString& line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oculet-hub"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OCULET_VERSION));
    setLineProgram("oculet-hub");
    const HubCommandLineResult command = parseHubCommandLine(QCoreApplication::arguments());
    if (int status = 0; !reportCommandLine(command, &status))
        return status;
    const HubOptions& options = command.options;

    HttpServer server(HttpServer::Limits(), kDefaultJpegQuality, HttpServer::Site::Fleet);
    QString problem;
    if (!server.start(options.httpAddress, options.httpPort, &problem, options.httpAccess)) {
        printLine(QStringLiteral("oculet-hub: ") + problem);
        return 1;
    }
    // Declared after the server, so that it stops handing frames to it first.
    FleetSubscriber subscriber(options.nats, &server);
    if (!subscriber.start(&problem)) {
        printLine(QStringLiteral("oculet-hub: ") + problem);
        return 1;
    }
    const QStringList urls = viewerUrls(options.httpAddress, server.port(), server.isHttps());
    printLine(QStringLiteral("oculet-hub: serving the fleet of %1 on %2")
                  .arg(options.nats.urls(), urls.join(QStringLiteral(", "))));
    return application.exec();
}
