#include "command_line.h"

#include "board_name.h"
#include "secret_file.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>

#include "tools/codec_threads.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// The thread count from the option's value (null when not given), OCULET_THREADS or the
// default; what is wrong with it, or an empty text.
QString chooseThreads(const QString* value, CommandLineOptions& o)
{
    const QByteArray text = value ? value->toLocal8Bit() : QByteArray();
    std::string why;
    if (!choose_codec_threads(value ? text.constData() : nullptr, &o.threads, &why))
        return QString::fromStdString(why);
    return QString();
}

// A TCP port option's value into *port (0: a free one, which the start-up line names); what is
// wrong with it, or an empty text.
QString portValue(const char* option, const QString& value, quint16* port)
{
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (!ok || number > 65535)
        return QStringLiteral("%1 takes a port from 0 to 65535, not '%2'")
            .arg(QLatin1String(option), value);
    *port = static_cast<quint16>(number);
    return QString();
}

// One option of the program and how its value lands in the options. apply gets the value
// (empty for a flag) and returns what is wrong with it, or an empty text.
struct OptionSpec {
    QCommandLineOption option;
    std::function<QString(const QString& value, CommandLineOptions& options)> apply;
    bool repeatable = false;  // each value given is applied, not only the last
};

// An option naming a file of the HTTP server's access options; the server reads it at start.
OptionSpec fileOption(const QString& name, const QString& help, QString HttpAccessOptions::*file)
{
    return {QCommandLineOption(name, help, QStringLiteral("file")),
            [file](const QString& value, CommandLineOptions& o) {
                o.httpAccess.*file = value;
                return QString();
            }};
}

// A file option whose file holds a secret: a bare name may be one of a service's credentials
// (secretPath in secret_file.h), which the option then reads instead.
OptionSpec secretFile(OptionSpec spec)
{
    const QString option = QStringLiteral("--") + spec.option.names().first();
    spec.apply = [option, apply = std::move(spec.apply)](const QString& value,
                                                          CommandLineOptions& o) {
        QString path;
        const QString problem = secretPath(option, value, &path);
        return problem.isEmpty() ? apply(path, o) : problem;
    };
    return spec;
}

std::vector<OptionSpec> programOptions()
{
    return {
        {QCommandLineOption(QStringLiteral("camera"),
                            QStringLiteral("The camera, in one of the forms listed below; wins "
                                           "over the environment variable SARN_CAMERA."),
                            QStringLiteral("spec")),
         [](const QString& value, CommandLineOptions& o) {
             // An empty text would be the test pattern: a variable left unset in a service's
             // settings must not quietly serve it instead of the camera.
             if (value.isEmpty())
                 return QStringLiteral("--camera takes a camera, e.g. v4l2:/dev/video0, not ''");
             o.camera = value;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("start"),
                            QStringLiteral("Start grabbing at launch, as the Start button does.")),
         [](const QString&, CommandLineOptions& o) {
             o.start = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("headless"),
                            QStringLiteral("Run without a display, as a frame server: Qt's "
                                           "offscreen platform, --start and, unless --record "
                                           "is given, --record summary. A camera error then "
                                           "ends the program with status 1.")),
         [](const QString&, CommandLineOptions& o) {
             o.headless = true;
             o.start = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("record"),
                            QStringLiteral("Console record of each frame: full (every line, the "
                                           "default with a window), frames (one line per "
                                           "frame), summary (one line per 10 s: frames shown, "
                                           "their rate, frames refused, clients) or off. "
                                           "Errors go to standard error in every mode."),
                            QStringLiteral("mode"), QStringLiteral("full")),
         [](const QString& value, CommandLineOptions& o) {
             if (value == QLatin1String("full"))
                 o.record = RecordMode::Full;
             else if (value == QLatin1String("frames"))
                 o.record = RecordMode::Frames;
             else if (value == QLatin1String("summary"))
                 o.record = RecordMode::Summary;
             else if (value == QLatin1String("off"))
                 o.record = RecordMode::Off;
             else
                 return QStringLiteral("--record takes full, frames, summary or off, not '%1'")
                     .arg(value);
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("threads"),
                            QStringLiteral("Threads the frame codec splits each frame over; 1 "
                                           "codes on the window's thread alone. Default: the "
                                           "environment variable OCULET_THREADS, else the "
                                           "online cores, at most 8."),
                            QStringLiteral("N")),
         [](const QString& value, CommandLineOptions& o) { return chooseThreads(&value, o); }},
        {QCommandLineOption(QStringLiteral("frame-port"),
                            QStringLiteral("TCP port of the frame service, which sends each "
                                           "client the latest compressed frame (default 9999; "
                                           "0 picks a free one): a second camera's program "
                                           "needs a port of its own."),
                            QStringLiteral("port")),
         [](const QString& value, CommandLineOptions& o) {
             return portValue("--frame-port", value, &o.framePort);
         }},
        {QCommandLineOption(QStringLiteral("frame-address"),
                            QStringLiteral("Address the frame service listens on (IPv4 or "
                                           "IPv6). Default: every IPv4 address, as its peers "
                                           "expect; 127.0.0.1 keeps it to this machine. It "
                                           "asks no password."),
                            QStringLiteral("address")),
         [](const QString& value, CommandLineOptions& o) {
             if (QHostAddress().setAddress(value) == false)
                 return QStringLiteral("--frame-address takes an IPv4 or IPv6 address, not '%1'")
                     .arg(value);
             o.frameAddress = value;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("no-frame-service"),
                            QStringLiteral("Serve no frames on a TCP port; frame.kwf2, the "
                                           "browser viewer and the publishers go on.")),
         [](const QString&, CommandLineOptions& o) {
             o.frameService = false;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("http"),
                            QStringLiteral("TCP port of the browser viewer: a page with the "
                                           "live picture, the latest frame, a PNG snapshot "
                                           "and the camera's state. Default 8080; 0 picks a "
                                           "free one."),
                            QStringLiteral("port")),
         [](const QString& value, CommandLineOptions& o) {
             return portValue("--http", value, &o.httpPort);
         }},
        {QCommandLineOption(QStringLiteral("no-http"),
                            QStringLiteral("Serve no browser viewer.")),
         [](const QString&, CommandLineOptions& o) {
             o.http = false;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("http-address"),
                            QStringLiteral("Address the browser viewer listens on (IPv4 or "
                                           "IPv6). Default 127.0.0.1: this machine only; "
                                           "0.0.0.0 or :: serves the network, best with "
                                           "--http-auth and --http-cert."),
                            QStringLiteral("address"), QStringLiteral("127.0.0.1")),
         [](const QString& value, CommandLineOptions& o) {
             if (QHostAddress().setAddress(value) == false)
                 return QStringLiteral("--http-address takes an IPv4 or IPv6 address, not '%1'")
                     .arg(value);
             o.httpAddress = value;
             return QString();
         }},
        secretFile(fileOption(QStringLiteral("http-auth"),
                   QStringLiteral("Ask browser viewer clients for a user name and password "
                                  "(HTTP Basic), checked against this file of user:hash lines "
                                  "(hashes of openssl passwd -6, mkpasswd or htpasswd -B). "
                                  "Only its owner may read it."),
                   &HttpAccessOptions::passwordFile)),
        secretFile(fileOption(QStringLiteral("http-cert"),
                   QStringLiteral("Serve the browser viewer over HTTPS with this certificate "
                                  "(PEM; with --http-key)."),
                   &HttpAccessOptions::certFile)),
        secretFile(fileOption(QStringLiteral("http-key"),
                   QStringLiteral("The private key (PEM) of --http-cert."),
                   &HttpAccessOptions::keyFile)),
        {QCommandLineOption(QStringLiteral("http-allow-origin"),
                            QStringLiteral("Let pages of this origin (e.g. https://example.org, "
                                           "or *) read the browser viewer's routes. Default: "
                                           "only its own page."),
                            QStringLiteral("origin")),
         [](const QString& value, CommandLineOptions& o) {
             o.httpAccess.allowOrigin = value;
             return originProblem(value);
         }},
        {QCommandLineOption(QStringLiteral("http-host"),
                            QStringLiteral("A name the browser viewer answers to besides IP "
                                           "addresses, localhost, this machine's host name and "
                                           "HOSTNAME.local (repeatable); requests naming any "
                                           "other get 400."),
                            QStringLiteral("name")),
         [](const QString& value, CommandLineOptions& o) {
             o.httpAccess.hostNames << value;
             return hostNameProblem(value);
         },
         true},
        {QCommandLineOption(QStringLiteral("http-proxy"),
                            QStringLiteral("Addresses (IPv4 or IPv6, separated by commas; "
                                           "repeatable) of reverse proxies in front of the "
                                           "HTTP server, such as nginx: their connections and "
                                           "requests stand for many viewers and are not held to "
                                           "one address's share (the password check and its "
                                           "budget of wrong ones still apply)."),
                            QStringLiteral("address")),
         [](const QString& value, CommandLineOptions& o) {
             std::set<std::string> addresses;
             o.httpAccess.proxies << value;
             return parseProxies(value, &addresses);
         },
         true},
        {QCommandLineOption(
             QStringLiteral("name"),
             QStringLiteral("The board's name in what it publishes (MQTT "
                            "topics, NATS subjects): letters, digits, '-' and '_'. Default: "
                            "the host name."),
             QStringLiteral("name")),
         [](const QString& value, CommandLineOptions& o) {
             o.name = value;
             return boardNameProblem(value);
         }},
        {QCommandLineOption(QStringLiteral("mqtt"),
                            QStringLiteral("Publish snapshots, state and availability to this "
                                           "MQTT broker, with Home Assistant discovery: "
                                           "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]."),
                            QStringLiteral("URL")),
         [](const QString& value, CommandLineOptions& o) { return parseMqttUrl(value, &o.mqtt); }},
        secretFile({QCommandLineOption(QStringLiteral("mqtt-password-file"),
                            QStringLiteral("File whose first line is USER:PASSWORD for the MQTT "
                                           "broker; only its owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return readMqttPasswordFile(value, &o.mqtt);
         }}),
        {QCommandLineOption(QStringLiteral("mqtt-interval"),
                            QStringLiteral("Seconds between MQTT snapshots (0.1 to 3600; "
                                           "default 1)."),
                            QStringLiteral("S")),
         [](const QString& value, CommandLineOptions& o) {
             return parseMqttInterval(value, &o.mqtt);
         }},
        {QCommandLineOption(QStringLiteral("nats"),
                            QStringLiteral("Publish every shown frame and the camera's state to "
                                           "this NATS cluster: nats://HOST[:PORT] or "
                                           "tls://HOST[:PORT] servers, separated by commas."),
                            QStringLiteral("URLS")),
         [](const QString& value, CommandLineOptions& o) {
             return parseNatsServers(value, &o.nats);
         }},
        secretFile({QCommandLineOption(QStringLiteral("nats-creds"),
                            QStringLiteral("NATS credentials file (user JWT and seed); only its "
                                           "owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return checkNatsCredsFile(value, &o.nats);
         }}),
        secretFile({QCommandLineOption(QStringLiteral("nats-password-file"),
                            QStringLiteral("Or a file whose first line is USER:PASSWORD for the "
                                           "NATS cluster; only its owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return readNatsPasswordFile(value, &o.nats);
         }}),
        {QCommandLineOption(QStringLiteral("jpeg-quality"),
                            QStringLiteral("Quality of the JPEG pictures made for clients "
                                           "(1 to 100; default 85)."),
                            QStringLiteral("Q")),
         [](const QString& value, CommandLineOptions& o) {
             bool ok = false;
             o.jpegQuality = value.toInt(&ok);
             if (!ok || !isJpegQuality(o.jpegQuality))
                 return QStringLiteral("--jpeg-quality takes 1 to 100, not '%1'").arg(value);
             return QString();
         }},
    };
}

// The window system's options, which the application object takes out of the arguments
// itself; they are accepted here so that a command line that worked without options still
// does. Those with a value first.
const char* const kQtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",      "qwindowgeometry",
    "geometry", "qwindowtitle",       "title",         "qwindowicon", "icon",
    "style",    "stylesheet",         "display",       "session",     "qmljsdebugger"};
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Options that do nothing unless another is given too: (option, the one it needs).
const char* const kDependentOptions[][2] = {
    {"mqtt-password-file", "mqtt"}, {"mqtt-interval", "mqtt"},     {"nats-creds", "nats"},
    {"nats-password-file", "nats"},
};
// Options of a service that is on by default, which do nothing once it is turned off:
// (option, the one that turns it off).
const char* const kTurnedOffOptions[][2] = {
    {"http", "no-http"},          {"http-address", "no-http"},      {"http-auth", "no-http"},
    {"http-cert", "no-http"},     {"http-key", "no-http"},          {"http-allow-origin", "no-http"},
    {"http-host", "no-http"},     {"http-proxy", "no-http"},        {"frame-port", "no-frame-service"},
    {"frame-address", "no-frame-service"},
};

// What follows the options in --help: the forms of --camera, the ports and the headless run.
const char kHelpEpilogue[] =
    "\nCameras (--camera SPEC, else the variable SARN_CAMERA; neither: the pattern):\n"
    "  v4l2:/dev/video0              a V4L2 camera (USB, or CSI with a V4L2 driver);\n"
    "                                /dev/video0 alone too\n"
    "  v4l2:/dev/video0@1280x720@30  the same at that size and rate\n"
    "  gst:libcamerasrc              any GStreamer source, in gst-launch-1.0 syntax\n"
    "  rtsp://192.168.1.20/stream1   an IP camera; http:// and file:// URIs too\n"
    "  /srv/clips/yard.mkv           a video file, looping\n"
    "  pattern:1280x720              a moving test pattern; pattern alone is 640x480\n"
    "  /srv/pictures/yard.png        a PNG or PPM picture in every frame\n"
    "  /srv/pictures                 a folder's PNG and PPM pictures in name order\n"
    "  none                          no camera at all\n"
    "\nServes every frame on TCP port 9999 (every IPv4 interface; --frame-port,\n"
    "--frame-address, --no-frame-service), and the browser viewer on 127.0.0.1:8080\n"
    "(--http, --http-address, --no-http).\n"
    "\nHeadless (over SSH, as a service): oculet --headless --record summary\n";

// The end of both programs' help: how their secret files reach them under systemd.
const char kSecretFilesHelp[] =
    "\nSecret files (--http-auth, --http-cert, --http-key, --mqtt-password-file,\n"
    "--nats-creds, --nats-password-file): under a systemd unit that loads them as\n"
    "credentials (LoadCredential=), a bare name is one: --http-auth users reads\n"
    "$CREDENTIALS_DIRECTORY/users.\n";

const char kHubHelpEpilogue[] =
    "\nSubscribes to oculet.frames.> and oculet.state.> on the cluster and serves, on the\n"
    "--http port: / (every camera), /cameras (JSON), /cam/NAME/ (one camera's page, with\n"
    "frame.kwf2, snapshot.png, snapshot.jpg, stream.mjpg, state) and /metrics.\n";

// Qt's texts for a command line it cannot parse, in the program's own words: an unknown option
// and a stray argument are both named as typed, in single quotes.
QString parserProblem(const QCommandLineParser& parser, const QStringList& arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QString typed = QStringLiteral("--") + unknown.first();
        for (const QString& argument : arguments.mid(1))
            if (argument.section(QLatin1Char('='), 0, 0) == QLatin1Char('-') + unknown.first())
                typed = QLatin1Char('-') + unknown.first();
        return QStringLiteral("unknown option '%1'").arg(typed);
    }
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    const QString text = parser.errorText();
    if (const QRegularExpressionMatch m = missing.match(text); m.hasMatch())
        return QStringLiteral("option '%1' needs a value").arg(m.captured(1));
    if (const QRegularExpressionMatch m = unexpected.match(text); m.hasMatch())
        return QStringLiteral("option '%1' takes no value").arg(m.captured(1));
    return text;
}

// The message quotes what was given, which may be a camera's URI with its password (a stray
// argument where --camera was meant).
CommandLineResult badCommandLine(const char* program, const QString& what)
{
    QByteArray text = what.toUtf8();
    hideUriCredentials(text.data());
    CommandLineResult result;
    result.exitCode = 2;
    result.error = QStringLiteral("%1: %2; '%1 --help' lists the options\n")
                       .arg(QLatin1String(program), QString::fromUtf8(text));
    return result;
}

// What a program's command line is made of, the board's and the hub's alike.
struct CommandLineKind {
    const char* program;
    QString description;
    std::vector<OptionSpec> specs;
    bool windowSystem;  // Qt's window-system options are taken (and left for the application)
    const char* epilogue;
    // After every value is read and before --help: what is wrong with them together, or empty.
    std::function<QString(const QCommandLineParser&, CommandLineOptions&)> check;
};

CommandLineResult parseWith(const QStringList& arguments, const CommandLineKind& kind);

}  // namespace

CommandLineResult parseCommandLine(const QStringList& arguments)
{
    CommandLineKind board{
        "oculet",
        QStringLiteral("Shows a camera's live video through the frame codec, writes each "
                       "compressed frame to frame.kwf2 and serves it on TCP port 9999."),
        programOptions(),
        true,
        kHelpEpilogue,
        [](const QCommandLineParser& parser, CommandLineOptions& options) {
            if (!parser.isSet(QStringLiteral("name")))
                options.name = defaultBoardName();
            // A headless run's console is a journal or a terminal over SSH: a line per 10 s.
            if (options.headless && !parser.isSet(QStringLiteral("record")))
                options.record = RecordMode::Summary;
            if (!parser.isSet(QStringLiteral("threads"))) {
                const QString problem = chooseThreads(nullptr, options);
                if (!problem.isEmpty())
                    return problem;
            }
            const QString platform = parser.value(QStringLiteral("platform"));
            options.platformGiven = parser.isSet(QStringLiteral("platform"));
            if (options.headless && options.platformGiven && platform != QLatin1String("offscreen"))
                return QStringLiteral("--headless runs on the offscreen platform, not '%1'")
                    .arg(platform);
            return QString();
        }};
    return parseWith(arguments, board);
}

CommandLineResult parseHubCommandLine(const QStringList& arguments)
{
    // The board's options for its HTTP server and its cluster, with the same meaning.
    static const QStringList kHubOptions = {
        QStringLiteral("http"),       QStringLiteral("http-address"),
        QStringLiteral("http-auth"),  QStringLiteral("http-cert"),
        QStringLiteral("http-key"),   QStringLiteral("http-allow-origin"),
        QStringLiteral("http-host"),  QStringLiteral("http-proxy"),
        QStringLiteral("nats"),
        QStringLiteral("nats-creds"), QStringLiteral("nats-password-file")};
    // The two whose help speaks of the board's own camera say what they do for a hub.
    static const std::pair<const char*, const char*> kHubHelp[] = {
        {"http", "Serve the fleet on this TCP port (e.g. 8080): a page of every camera, each "
                 "camera's page, frames, snapshots and state, and /cameras."},
        {"nats", "The NATS cluster the boards publish on: nats://HOST[:PORT] or "
                 "tls://HOST[:PORT] servers, separated by commas."},
    };
    std::vector<OptionSpec> specs;
    for (OptionSpec& spec : programOptions()) {
        const QString name = spec.option.names().first();
        if (!kHubOptions.contains(name))
            continue;
        for (const auto& [option, help] : kHubHelp)
            if (name == QLatin1String(option))
                spec.option.setDescription(QString::fromLatin1(help));
        specs.push_back(std::move(spec));
    }
    CommandLineKind hub{
        "oculet-hub",
        QStringLiteral("Serves every camera that publishes on a NATS cluster over HTTP: a page "
                       "of all of them, and each camera's page, frames and snapshots."),
        std::move(specs),
        false,
        kHubHelpEpilogue,
        [](const QCommandLineParser& parser, CommandLineOptions&) {
            // --help and --version answer without the options a run needs.
            if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version")))
                return QString();
            if (!parser.isSet(QStringLiteral("nats")))
                return QStringLiteral("--nats is needed: the cluster the boards publish on");
            if (!parser.isSet(QStringLiteral("http")))
                return QStringLiteral("--http is needed: the port the hub serves on");
            return QString();
        }};
    return parseWith(arguments, hub);
}

namespace {

CommandLineResult parseWith(const QStringList& arguments, const CommandLineKind& kind)
{
    const auto bad = [&kind](const QString& what) { return badCommandLine(kind.program, what); };
    QCommandLineParser parser;
    // Qt's own options are written with one dash (-platform offscreen).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(kind.description);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);

    const std::vector<OptionSpec>& specs = kind.specs;
    for (const OptionSpec& spec : specs)
        parser.addOption(spec.option);
    for (const char* name : kQtValueOptions) {
        if (!kind.windowSystem)
            break;
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlagOptions) {
        if (!kind.windowSystem)
            break;
        QCommandLineOption option(QString::fromLatin1(name), QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return bad(parserProblem(parser, arguments));
    if (!parser.positionalArguments().isEmpty())
        return bad(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    // Every value is checked before --help and --version answer: neither is a way around a
    // mistake (a service's options are tried that way).
    CommandLineResult result;
    for (const OptionSpec& spec : specs) {
        if (!parser.isSet(spec.option))
            continue;
        // An option given twice: the last one counts, as with most programs, unless it
        // collects its values.
        QStringList values = parser.values(spec.option);
        if (values.isEmpty())
            values << QString();
        if (!spec.repeatable)
            values = QStringList{values.last()};
        for (const QString& value : values) {
            const QString problem = spec.apply(value, result.options);
            if (!problem.isEmpty())
                return bad(problem);
        }
    }
    if (parser.isSet(QStringLiteral("nats-creds")) &&
        parser.isSet(QStringLiteral("nats-password-file")))
        return bad(QStringLiteral("--nats-creds and --nats-password-file: give one"));
    if (const QString problem = kind.check(parser, result.options); !problem.isEmpty())
        return bad(problem);

    if (parser.isSet(help)) {
        result = CommandLineResult();
        result.output = parser.helpText() + QString::fromLatin1(kind.epilogue) +
                        QString::fromLatin1(kSecretFilesHelp);
        return result;
    }
    if (parser.isSet(version)) {
        result = CommandLineResult();
        result.output = QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                      QCoreApplication::applicationVersion());
        return result;
    }
    // Of the options found, so that one the program does not have is not asked about.
    const auto given = [&](const char* name) {
        return parser.optionNames().contains(QString::fromLatin1(name));
    };
    for (const auto& [option, needed] : kDependentOptions)
        if (given(option) && !given(needed))
            result.warnings << QStringLiteral("%1: --%2 does nothing without --%3")
                                   .arg(QLatin1String(kind.program), QString::fromLatin1(option),
                                        QString::fromLatin1(needed));
    for (const auto& [option, off] : kTurnedOffOptions)
        if (given(option) && given(off))
            result.warnings << QStringLiteral("%1: --%2 does nothing with --%3")
                                   .arg(QLatin1String(kind.program), QString::fromLatin1(option),
                                        QString::fromLatin1(off));
    result.run = true;
    return result;
}

}  // namespace

bool reportCommandLine(const CommandLineResult& result, int* exitCode)
{
    if (!result.run) {
        std::fputs(result.output.toLocal8Bit().constData(), stdout);
        std::fputs(result.error.toLocal8Bit().constData(), stderr);
        *exitCode = result.exitCode;
        return false;
    }
    for (const QString& warning : result.warnings)
        std::fprintf(stderr, "%s\n", warning.toLocal8Bit().constData());
    return true;
}

void hideUriCredentials(char* text)
{
    for (char* scheme = std::strstr(text, "://"); scheme; scheme = std::strstr(scheme + 3, "://")) {
        char* const authority = scheme + 3;
        // The authority ends where the path, query or fragment begins, or the word ends (a
        // URI inside a GStreamer description).
        char* const end = authority + std::strcspn(authority, "/?# \t\"'");
        char* at = nullptr;
        for (char* c = authority; c < end; ++c)
            if (*c == '@')
                at = c;
        if (at)
            std::memset(authority, '*', static_cast<size_t>(at - authority));
    }
}

QString missingDisplay(const CommandLineOptions& options)
{
    if (options.headless || options.platformGiven ||
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QString();
    return QStringLiteral("oculet: no display (DISPLAY and WAYLAND_DISPLAY are not set); run "
                          "headless with --headless, or choose a platform with -platform");
}
