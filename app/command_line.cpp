/*
 * Turns the program's arguments into a CommandLineOptions. Each option pairs its declaration with
 * a handler that stores the value and returns an error text, empty when the value is accepted.
 * parseCommandLine gathers these with the libraries' lists, adds a final check for rules that span
 * several options, and hands everything to parseCommandLineWith. missingDisplay then works from
 * the filled options and the environment, so it has to be called after the parse.
 */
#include "app/command_line.h"

#include "options/board_name.h"

#include <QHostAddress>

namespace {

// The handlers see one value at a time and not which other options were given, so anything that
// depends on a combination is left to the check in parseCommandLine.
std::vector<OptionSpec<CommandLineOptions>> boardOptions()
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
                                           "is given, --record summary. A camera that is lost "
                                           "or cannot be opened is then reopened until it "
                                           "delivers; with --no-reconnect a camera error ends "
                                           "the program with status 1.")),
         [](const QString&, CommandLineOptions& o) {
             // Sets start too, and no handler here clears it, so --headless and --start may come
             // together in either order. The summary record is not chosen here, because this
             // handler cannot tell whether --record was given.
             o.headless = true;
             o.start = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("reconnect"),
                            QStringLiteral("Reopen a camera that is lost or cannot be opened: "
                                           "after 1 s, every 2 s for a minute, then at most "
                                           "every 30 s; the window's status bar counts down "
                                           "instead of showing the error box. The default "
                                           "when headless.")),
         [](const QString&, CommandLineOptions& o) {
             // reconnect has three states: true, false, and empty when neither option was given.
             o.reconnect = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("no-reconnect"),
                            QStringLiteral("A camera error ends grabbing (the error box; "
                                           "headless, the program with status 1).")),
         [](const QString&, CommandLineOptions& o) {
             // An explicit false, unlike the empty state, also holds for a headless run, where
             // reopening is the default.
             o.reconnect = false;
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
             // The match is exact and case-sensitive: 'summary' is taken, while 'Summary' gets the
             // error text and leaves o.record as it was.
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
    };
}

// The frame service's port (app/frame_service.h), after the codec's threads.
std::vector<OptionSpec<CommandLineOptions>> frameServiceOptions()
{
    return {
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
             // A temporary QHostAddress is used for its parser alone. An empty text does not
             // parse, so --frame-address '' is an error and not a way to ask for the default.
             if (QHostAddress().setAddress(value) == false)
                 return QStringLiteral("--frame-address takes an IPv4 or IPv6 address, not '%1'")
                     .arg(value);
             // The text is stored, not the parsed address; the frame service parses it again when
             // it binds.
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
    };
}

OptionSpec<CommandLineOptions> nameOption()
{
    return {QCommandLineOption(
                QStringLiteral("name"),
                QStringLiteral("The board's name in what it publishes (MQTT "
                               "topics, NATS subjects): letters, digits, '-' and '_'. Default: "
                               "the host name."),
                QStringLiteral("name")),
            [](const QString& value, CommandLineOptions& o) {
                o.name = value;
                return boardNameProblem(value);
            }};
}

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
    "  /srv/pictures/yard.png        a still picture in every frame: PNG, JPEG, BMP,\n"
    "                                GIF, TIFF, WebP, PPM, PGM or PBM\n"
    "  /srv/pictures                 a folder's pictures in name order, looping\n"
    "  none                          no camera at all\n"
    "\nServes every frame on TCP port 9999 (every IPv4 interface; --frame-port,\n"
    "--frame-address, --no-frame-service), and the browser viewer on 127.0.0.1:8080\n"
    "(--http, --http-address, --no-http).\n"
    "\nHeadless (over SSH, as a service): oculet --headless --record summary\n"
    "\nSecret files (--http-auth, --http-cert, --http-key, --mqtt-password-file,\n"
    "--nats-creds, --nats-password-file): under a systemd unit that loads them as\n"
    "credentials (LoadCredential=), a bare name is one: --http-auth users reads\n"
    "$CREDENTIALS_DIRECTORY/users.\n";

}  // namespace

// Builds the list afresh on each call. A library's list is written for its own options struct;
// optionsOf adapts it to CommandLineOptions, which derives from each of those structs, so one
// object receives every value.
CommandLineResult parseCommandLine(const QStringList& arguments)
{
    // In the order of --help: the board's own, the codec's threads, the viewer, RTSP, the board's
    // name, then what it publishes.
    OptionList<CommandLineOptions> list;
    // This assigns where the later steps append, so it has to come first: after them it would
    // throw away the specs they added.
    list.specs = boardOptions();
    appendOptions(list, optionsOf<CommandLineOptions>(threadOptionList()));
    // The vector returned by value lives until the loop ends, so its specs can be moved out
    // instead of copied.
    for (OptionSpec<CommandLineOptions>& spec : frameServiceOptions())
        list.specs.push_back(std::move(spec));
    // frameServiceOptions returns bare specs with no dependencies of their own, so these are added
    // by hand. Each pair joins a setting of the service with the switch that turns the service
    // off, where a port or an address would mean nothing.
    list.dependent.insert(list.dependent.end(), {{"frame-port", "no-frame-service"},
                                                 {"frame-address", "no-frame-service"}});
    appendOptions(list, optionsOf<CommandLineOptions>(httpOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(rtspOptionList()));
    list.specs.push_back(nameOption());
    appendOptions(list, optionsOf<CommandLineOptions>(mqttOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(natsOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(jpegOptionList()));
    // Needs the handlers to have run already, since it reads options.headless. It stops at the
    // first conflict and returns its text; an empty text means there is none. For --record it asks
    // isSet, because the parser's value() gives the declared default 'full' even when the option
    // is absent, which would look the same as an explicit --record full.
    list.checks.push_back([](const QCommandLineParser& parser, CommandLineOptions& options) {
        if (!parser.isSet(QStringLiteral("name")))
            options.name = defaultBoardName();
        // Without this test both handlers would run, and the later one would silently decide.
        if (parser.isSet(QStringLiteral("reconnect")) &&
            parser.isSet(QStringLiteral("no-reconnect")))
            return QStringLiteral("--reconnect and --no-reconnect exclude each other");
        // A headless run's console is a journal or a terminal over SSH: a line per 10 s.
        if (options.headless && !parser.isSet(QStringLiteral("record")))
            options.record = RecordMode::Summary;
        // value() gives an empty text when the option is absent, so the result counts only
        // together with platformGiven below.
        const QString platform = parser.value(QStringLiteral("platform"));
        // missingDisplay gets no parser, so the fact is kept in the options for it.
        options.platformGiven = parser.isSet(QStringLiteral("platform"));
        // For example, --headless -platform xcb is refused, while --headless alone or with
        // -platform offscreen passes. A platform given without --headless is not judged here.
        if (options.headless && options.platformGiven && platform != QLatin1String("offscreen"))
            return QStringLiteral("--headless runs on the offscreen platform, not '%1'")
                .arg(platform);
        return QString();
    });
    const CommandLineProgram board{
        "oculet",
        QStringLiteral("Shows a camera's live video through the frame codec, writes each "
                       "compressed frame to frame.kwf2 and serves it on TCP port 9999."),
        true,
        kHelpEpilogue,
    };
    return parseCommandLineWith(arguments, board, list);
}

// Looks only at whether a choice was made, not at whether it works: a DISPLAY that names a dead
// server still gives an empty result.
QString missingDisplay(const CommandLineOptions& options)
{
    // One of these is enough. A variable that is set but empty counts as missing, so an empty
    // DISPLAY alone leads to the message.
    if (options.headless || options.platformGiven ||
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QString();
    return QStringLiteral("oculet: no display (DISPLAY and WAYLAND_DISPLAY are not set); run "
                          "headless with --headless, or choose a platform with -platform");
}
