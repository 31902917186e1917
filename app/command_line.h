#pragma once
// The board's command line: its own options (the camera, the start, the record, its name) and
// those of the libraries it runs, each library's list as that library exports it.

#include "app/record_mode.h"
#include "options/option_parser.h"
#include "options/thread_options.h"
#include "services/jpeg_options.h"
#include "services/mqtt/mqtt_options.h"
#include "services/nats/nats_options.h"
#include "services/rtsp/rtsp_options.h"
#include "services/viewer/http_options.h"

#include <QString>
#include <QStringList>

#include <optional>

// What the board's options hold: its own, and through the bases the libraries' (threads,
// httpPort, httpAddress, httpAccess, rtsp, mqtt, nats, jpegQuality).
struct CommandLineOptions : ThreadOptions, HttpOptions, RtspOptions, MqttOptions, NatsOptions,
                            JpegOptions {
    bool start = false;                    // --start: grab at launch as if Start had been clicked
    bool headless = false;                 // --headless: the offscreen platform and --start
    bool platformGiven = false;            // Qt's -platform was given
    QString camera;                        // --camera SPEC, for SARN_CAMERA; null when not given
    RecordMode record = RecordMode::Full;  // --record full|frames|summary|off; --headless: summary
    QString name;                          // --name NAME, else from the host name (board_name.h)
    quint16 framePort = 9999;              // --frame-port PORT: the frame service's; 0 = any free
    QString frameAddress;                  // --frame-address ADDR; empty: every IPv4 address
    bool frameService = true;              // false: --no-frame-service
    // --reconnect / --no-reconnect: whether a lost camera is reopened; neither: when headless.
    std::optional<bool> reconnect;
};

using CommandLineResult = ParsedCommandLine<CommandLineOptions>;

// Parses the board's arguments (the first one is the program's name); Qt's own window-system
// options are accepted and left for the application object. Needs a QCoreApplication for the
// help text's program name.
CommandLineResult parseCommandLine(const QStringList& arguments);

// Why the window system cannot start: no platform chosen (--headless, -platform,
// QT_QPA_PLATFORM) and no display in the environment (DISPLAY, WAYLAND_DISPLAY). One line for
// standard error that says how to run headless, or an empty text.
QString missingDisplay(const CommandLineOptions& options);
