/*
 * Builds the table from which the RTSP options are parsed. Each entry joins the option's name,
 * help text and value name to a function that passes the value to its parser, which writes into
 * the shared RtspSettings and whose result is returned unchanged.
 */
#include "services/rtsp/rtsp_options.h"

OptionList<RtspOptions> rtspOptionList()
{
    OptionList<RtspOptions> list;
    // The ranges and defaults in the help are plain text and must be kept in step with the
    // parsers. The bitrate is typed in kbit/s while the server uses its setting as bit/s, so 4000
    // has to arrive there as 4000000.
    list.specs = {
        {QCommandLineOption(QStringLiteral("rtsp"),
                            QStringLiteral("Serve what the window shows as H.264 at "
                                           "rtsp://ADDRESS:PORT/live (e.g. 8554), for "
                                           "recorders, Home Assistant and players; asks for "
                                           "--http-auth's users, rtsps:// with --http-cert. "
                                           "Off unless given."),
                            QStringLiteral("port")),
         [](const QString& value, RtspOptions& o) { return parseRtspPort(value, &o.rtsp); }},
        {QCommandLineOption(QStringLiteral("rtsp-address"),
                            QStringLiteral("Address the RTSP output listens on (IPv4 or IPv6). "
                                           "Default 127.0.0.1: this machine only; 0.0.0.0 or "
                                           ":: serves the network."),
                            QStringLiteral("address"), QStringLiteral("127.0.0.1")),
         [](const QString& value, RtspOptions& o) { return parseRtspAddress(value, &o.rtsp); }},
        {QCommandLineOption(QStringLiteral("h264-bitrate"),
                            QStringLiteral("The RTSP stream's rate in kbit/s (100 to 100000; "
                                           "default by the picture: 4000 at 1920x1080 and 30 "
                                           "frames a second)."),
                            QStringLiteral("kbps")),
         [](const QString& value, RtspOptions& o) { return parseH264Bitrate(value, &o.rtsp); }},
        {QCommandLineOption(QStringLiteral("h264-keyframe"),
                            QStringLiteral("Seconds between key frames of the RTSP stream (0.1 "
                                           "to 60; default 1): the longest a new viewer waits "
                                           "for a picture."),
                            QStringLiteral("S")),
         [](const QString& value, RtspOptions& o) { return parseH264Keyframe(value, &o.rtsp); }},
    };
    // Ties the options that only shape the output to --rtsp, which turns it on. The names are
    // matched as text, so they must be spelled as in the entries above, without dashes.
    list.dependent = {
        {"rtsp-address", "rtsp"}, {"h264-bitrate", "rtsp"}, {"h264-keyframe", "rtsp"}};
    return list;
}
