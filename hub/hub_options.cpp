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
