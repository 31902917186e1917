#include "app/command_line.h"

#include "options/board_name.h"

namespace {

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
                                           "offscreen platform and --start. A camera that is "
                                           "lost or cannot be opened is then reopened until it "
                                           "delivers; with --no-reconnect a camera error ends "
                                           "the program with status 1.")),
         [](const QString&, CommandLineOptions& o) {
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
             o.reconnect = true;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("no-reconnect"),
                            QStringLiteral("A camera error ends grabbing (the error box; "
                                           "headless, the program with status 1).")),
         [](const QString&, CommandLineOptions& o) {
             o.reconnect = false;
             return QString();
         }},
        {QCommandLineOption(QStringLiteral("record"),
                            QStringLiteral("Console record of each frame: full (every line, the "
                                           "default), frames (one line per frame), summary (one "
                                           "line per 10 s: frames shown, their rate, frames "
                                           "refused, clients) or off. Errors go to standard "
                                           "error in every mode."),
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
    "\nServes every frame on TCP port 9999 (every IPv4 interface), and with --http PORT\n"
    "the browser viewer on that port.\n"
    "\nHeadless (over SSH, as a service): oculet --headless --record summary\n";

}  // namespace

CommandLineResult parseCommandLine(const QStringList& arguments)
{
    // In the order of --help: the board's own, the codec's threads, the viewer, the board's
    // name, then what it publishes.
    OptionList<CommandLineOptions> list;
    list.specs = boardOptions();
    appendOptions(list, optionsOf<CommandLineOptions>(threadOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(httpOptionList()));
    list.specs.push_back(nameOption());
    appendOptions(list, optionsOf<CommandLineOptions>(mqttOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(natsOptionList()));
    appendOptions(list, optionsOf<CommandLineOptions>(jpegOptionList()));
    list.checks.push_back([](const QCommandLineParser& parser, CommandLineOptions& options) {
        if (!parser.isSet(QStringLiteral("name")))
            options.name = defaultBoardName();
        if (parser.isSet(QStringLiteral("reconnect")) &&
            parser.isSet(QStringLiteral("no-reconnect")))
            return QStringLiteral("--reconnect and --no-reconnect exclude each other");
        const QString platform = parser.value(QStringLiteral("platform"));
        options.platformGiven = parser.isSet(QStringLiteral("platform"));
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

QString missingDisplay(const CommandLineOptions& options)
{
    if (options.headless || options.platformGiven ||
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QString();
    return QStringLiteral("oculet: no display (DISPLAY and WAYLAND_DISPLAY are not set); run "
                          "headless with --headless, or choose a platform with -platform");
}
