#include "hub/hub_options.h"

#include <algorithm>

namespace {

const char kHubHelpEpilogue[] =
    "\nSubscribes to oculet.frames.> and oculet.state.> on the cluster and serves, on the\n"
    "--http port: / (every camera), /cameras (JSON), /cam/NAME/ (one camera's page, with\n"
    "frame.kwf2, snapshot.png, snapshot.jpg, stream.mjpg, state) and /metrics.\n"
    "\nSecret files (--http-auth, --http-cert, --http-key, --nats-creds,\n"
    "--nats-password-file): under a systemd unit that loads them as credentials\n"
    "(LoadCredential=), a bare name is one: --http-auth users reads\n"
    "$CREDENTIALS_DIRECTORY/users.\n";

// The largest of --max-frame-memory: what a size_t of bytes holds on every target, and far
// beyond any hub's memory.
const unsigned kMaxFrameMemoryMib = 1u << 20;

QString parseFrameSize(const QString& value, HubOptions& options)
{
    const QStringList parts = value.split(QLatin1Char('x'));
    bool wide = false, high = false;
    const int width = parts.size() == 2 ? parts[0].toInt(&wide) : 0;
    const int height = parts.size() == 2 ? parts[1].toInt(&high) : 0;
    if (!wide || !high || width < 8 || height < 8)
        return QStringLiteral("--max-frame-size takes WIDTHxHEIGHT, each 8 or more (e.g. "
                              "3840x2160), not \"%1\"")
            .arg(value);
    options.maxFrameWidth = width;
    options.maxFrameHeight = height;
    return QString();
}

QString parseFrameMemory(const QString& value, HubOptions& options)
{
    bool ok = false;
    const unsigned mib = value.toUInt(&ok);
    if (!ok || mib < 1 || mib > kMaxFrameMemoryMib)
        return QStringLiteral("--max-frame-memory takes MiB from 1 to %1, not \"%2\"")
            .arg(kMaxFrameMemoryMib)
            .arg(value);
    options.frameMemory = std::size_t(mib) << 20;
    return QString();
}

}  // namespace

HubCommandLineResult parseHubCommandLine(const QStringList& arguments)
{
    // The two whose help speaks of the board's own camera say what they do for a hub.
    static const std::pair<const char*, const char*> kHubHelp[] = {
        {"http", "Serve the fleet on this TCP port (e.g. 8080): a page of every camera, each "
                 "camera's page, frames, snapshots and state, and /cameras."},
        {"nats", "The NATS cluster the boards publish on: nats://HOST[:PORT] or "
                 "tls://HOST[:PORT] servers, separated by commas."},
    };
    OptionList<HubOptions> list;
    // A hub is there to serve: --http is needed, and --no-http would make no hub.
    OptionList<HttpOptions> http = httpOptionList();
    http.specs.erase(std::remove_if(http.specs.begin(), http.specs.end(),
                                    [](const OptionSpec<HttpOptions>& spec) {
                                        return spec.option.names().first() ==
                                               QLatin1String("no-http");
                                    }),
                     http.specs.end());
    appendOptions(list, optionsOf<HubOptions>(http));
    appendOptions(list, optionsOf<HubOptions>(natsOptionList()));
    for (OptionSpec<HubOptions>& spec : list.specs)
        for (const auto& [option, help] : kHubHelp)
            if (spec.option.names().first() == QLatin1String(option))
                spec.option.setDescription(QString::fromLatin1(help));
    list.specs.push_back(
        {QCommandLineOption(
             QStringLiteral("max-frame-size"),
             QStringLiteral("The largest picture taken from the cluster (default %1x%2); a "
                            "larger frame is dropped, with a line and a count in /metrics.")
                 .arg(kFleetMaxFrameWidth)
                 .arg(kFleetMaxFrameHeight),
             QStringLiteral("WxH")),
         &parseFrameSize});
    list.specs.push_back(
        {QCommandLineOption(QStringLiteral("max-frame-memory"),
                            QStringLiteral("MiB of compressed frames held for all cameras "
                                           "together (default %1); beyond, the camera quiet "
                                           "the longest is dropped.")
                                .arg(kFleetFrameBytes >> 20),
                            QStringLiteral("MIB")),
         &parseFrameMemory});
    list.checks.push_back([](const QCommandLineParser& parser, HubOptions&) {
        // --help and --version answer without the options a run needs.
        if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version")))
            return QString();
        if (!parser.isSet(QStringLiteral("nats")))
            return QStringLiteral("--nats is needed: the cluster the boards publish on");
        if (!parser.isSet(QStringLiteral("http")))
            return QStringLiteral("--http is needed: the port the hub serves on");
        return QString();
    });
    const CommandLineProgram hub{
        "oculet-hub",
        QStringLiteral("Serves every camera that publishes on a NATS cluster over HTTP: a page "
                       "of all of them, and each camera's page, frames and snapshots."),
        false,
        kHubHelpEpilogue,
    };
    return parseCommandLineWith(arguments, hub, list);
}
