#include "command_line.h"

#include "board_name.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include "codec/worker_pool.h"

#include <functional>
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

// One option of the program and how its value lands in the options. apply gets the value
// (empty for a flag) and returns what is wrong with it, or an empty text.
struct OptionSpec {
    QCommandLineOption option;
    std::function<QString(const QString& value, CommandLineOptions& options)> apply;
};

std::vector<OptionSpec> programOptions()
{
    return {
        {QCommandLineOption(QStringLiteral("start"),
                            QStringLiteral("Start grabbing at launch, as the Start button does. "
                                           "With QT_QPA_PLATFORM=offscreen the program runs "
                                           "headless, as a frame server.")),
         [](const QString&, CommandLineOptions& o) {
             o.start = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("record"),
                            QStringLiteral("Console record of each frame: full (every line, the "
                                           "default), frames (one line per frame) or off. "
                                           "Errors go to standard error in every mode."),
                            QStringLiteral("mode"), QStringLiteral("full")),
         [](const QString& value, CommandLineOptions& o) {
             if (value == QLatin1String("full"))
                 o.record = RecordMode::Full;
             else if (value == QLatin1String("frames"))
                 o.record = RecordMode::Frames;
             else if (value == QLatin1String("off"))
                 o.record = RecordMode::Off;
             else
                 return QStringLiteral("--record takes full, frames or off, not '%1'").arg(value);
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("threads"),
                            QStringLiteral("Threads the frame codec splits each frame over; 1 "
                                           "codes on the window's thread alone. Default: the "
                                           "environment variable OCULET_THREADS, else the "
                                           "online cores, at most 8."),
                            QStringLiteral("N")),
         [](const QString& value, CommandLineOptions& o) { return chooseThreads(&value, o); }},
        {QCommandLineOption(QStringLiteral("http"),
                            QStringLiteral("Serve the browser viewer on this TCP port (e.g. "
                                           "8080): a page with the live picture, the latest "
                                           "frame, a PNG snapshot and the camera's state. "
                                           "Off unless given."),
                            QStringLiteral("port")),
         [](const QString& value, CommandLineOptions& o) {
             bool ok = false;
             const uint port = value.toUInt(&ok);
             if (!ok || port < 1 || port > 65535)
                 return QStringLiteral("--http takes a port from 1 to 65535, not '%1'").arg(value);
             o.httpPort = static_cast<quint16>(port);
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("http-address"),
                            QStringLiteral("Address the browser viewer listens on (IPv4 or "
                                           "IPv6; default 0.0.0.0, every IPv4 interface, like "
                                           "the frame service)."),
                            QStringLiteral("address"), QStringLiteral("0.0.0.0")),
         [](const QString& value, CommandLineOptions& o) {
             if (QHostAddress().setAddress(value) == false)
                 return QStringLiteral("--http-address takes an IPv4 or IPv6 address, not '%1'")
                     .arg(value);
             o.httpAddress = value;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("name"),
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
        {QCommandLineOption(QStringLiteral("mqtt-password-file"),
                            QStringLiteral("File whose first line is USER:PASSWORD for the MQTT "
                                           "broker; only its owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return readMqttPasswordFile(value, &o.mqtt);
         }},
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
        {QCommandLineOption(QStringLiteral("nats-creds"),
                            QStringLiteral("NATS credentials file (user JWT and seed); only its "
                                           "owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return checkNatsCredsFile(value, &o.nats);
         }},
        {QCommandLineOption(QStringLiteral("nats-password-file"),
                            QStringLiteral("Or a file whose first line is USER:PASSWORD for the "
                                           "NATS cluster; only its owner may read it."),
                            QStringLiteral("file")),
         [](const QString& value, CommandLineOptions& o) {
             return readNatsPasswordFile(value, &o.nats);
         }},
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
const char* const kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme",
                                       "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
                                       "title", "qwindowicon", "icon", "style", "stylesheet",
                                       "display", "session", "qmljsdebugger"};
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

CommandLineResult badCommandLine(const QString& what)
{
    CommandLineResult result;
    result.exitCode = 2;
    result.error = QStringLiteral("oculet: %1\nTry 'oculet --help' for the options.\n").arg(what);
    return result;
}

} // namespace

CommandLineResult parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Qt's own options are written with one dash (-platform offscreen).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Shows a camera's live video through the frame codec, writes each "
                       "compressed frame to frame.kwf2 and serves it on TCP port 9999."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);

    const std::vector<OptionSpec> specs = programOptions();
    for (const OptionSpec& spec : specs)
        parser.addOption(spec.option);
    for (const char* name : kQtValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return badCommandLine(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return badCommandLine(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    CommandLineResult result;
    if (parser.isSet(help)) {
        result.output = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.output = QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                       QCoreApplication::applicationVersion());
        return result;
    }
    for (const OptionSpec& spec : specs) {
        if (!parser.isSet(spec.option))
            continue;
        // An option given twice: the last one counts, as with most programs.
        const QStringList values = parser.values(spec.option);
        const QString value = values.isEmpty() ? QString() : values.last();
        const QString problem = spec.apply(value, result.options);
        if (!problem.isEmpty())
            return badCommandLine(problem);
    }
    for (const char* option : {"mqtt-password-file", "mqtt-interval"})
        if (parser.isSet(QString::fromLatin1(option)) && !result.options.mqtt.enabled())
            return badCommandLine(QStringLiteral("--%1 is only used with --mqtt").arg(option));
    for (const char* option : {"nats-creds", "nats-password-file"})
        if (parser.isSet(QString::fromLatin1(option)) && !result.options.nats.enabled())
            return badCommandLine(QStringLiteral("--%1 is only used with --nats").arg(option));
    if (parser.isSet(QStringLiteral("nats-creds")) && parser.isSet(QStringLiteral("nats-password-file")))
        return badCommandLine(QStringLiteral("--nats-creds and --nats-password-file: give one"));
    if (!parser.isSet(QStringLiteral("name")))
        result.options.name = defaultBoardName();
    if (!parser.isSet(QStringLiteral("threads"))) {
        const QString problem = chooseThreads(nullptr, result.options);
        if (!problem.isEmpty())
            return badCommandLine(problem);
    }
    result.run = true;
    return result;
}
