// oculet-hub: the fleet's cameras over HTTP, from their boards' frames on a NATS cluster.
// No camera and no window: QCoreApplication, the HTTP server's threads and libnats' threads.

#include "hub/fleet_site.h"
#include "hub/fleet_subscriber.h"
#include "hub/hub_options.h"
#include "services/line_printer.h"
#include "services/viewer/viewer_urls.h"

#include <QCoreApplication>

#include <algorithm>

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

    HttpServer::Limits limits;
    // Two of the largest frames decoded at once, whatever --max-frame-size allows.
    limits.decodeBytes = std::max(limits.decodeBytes, size_t(16) * size_t(options.maxFrameWidth) *
                                                          size_t(options.maxFrameHeight));
    FleetSite site(limits, kDefaultJpegQuality, options.frameMemory);
    QString problem;
    if (!site.server().start(options.httpAddress, options.httpPort, &problem, options.httpAccess)) {
        printLine(problem);
        return 1;
    }
    // Declared after the site, so that it stops handing frames to it first.
    FleetBounds bounds;
    bounds.maxWidth = options.maxFrameWidth;
    bounds.maxHeight = options.maxFrameHeight;
    bounds.frameBytes = options.frameMemory;
    FleetSubscriber subscriber(options.nats, &site, bounds);
    if (!subscriber.start(&problem)) {
        printLine(problem);
        return 1;
    }
    const QStringList urls =
        viewerUrls(options.httpAddress, site.server().port(), site.server().isHttps());
    printLine(QStringLiteral("serving the fleet of %1 on %2")
                  .arg(options.nats.urls(), urls.join(QStringLiteral(", "))));
    return application.exec();
}
