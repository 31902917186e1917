#pragma once
// The program's command line: what may be given at launch, parsed before any window exists,
// so that --help, --version and mistakes need no display.

#include "http_access.h"
#include "jpeg_encoder.h"
#include "mqtt_settings.h"
#include "nats_settings.h"
#include "record_mode.h"

#include <QString>
#include <QStringList>

struct CommandLineOptions {
    bool start = false;                    // --start: grab at launch as if Start had been clicked
    bool headless = false;                 // --headless: the offscreen platform and --start
    bool platformGiven = false;            // Qt's -platform was given
    QString camera;                        // --camera SPEC, for SARN_CAMERA; null when not given
    RecordMode record = RecordMode::Full;  // --record full|frames|summary|off
    int threads = 1;       // --threads N, else OCULET_THREADS, else the online cores (at most 8)
    quint16 framePort = 9999;  // --frame-port PORT: the frame service's; 0 = any free one
    QString frameAddress;      // --frame-address ADDR; empty: every IPv4 address
    bool frameService = true;  // false: --no-frame-service
    bool http = true;         // false: --no-http
    quint16 httpPort = 8080;  // --http PORT: the browser viewer's; 0 = any free one
    QString httpAddress = QStringLiteral("127.0.0.1");  // --http-address ADDR: where it listens
    HttpAccessOptions
        httpAccess;     // --http-auth, --http-cert, --http-key, --http-allow-origin, --http-host,
                        // --http-proxy
    QString name;       // --name NAME, else from the host name (board_name.h)
    MqttSettings mqtt;  // --mqtt URL, --mqtt-password-file, --mqtt-interval
    int jpegQuality = kDefaultJpegQuality;  // --jpeg-quality Q
    NatsSettings nats;                      // --nats URLS, --nats-creds, --nats-password-file
};

struct CommandLineResult {
    bool run = false;      // true: go on and start the program with `options`
    int exitCode = 0;      // when not run: 0 after --help/--version, 2 for a bad command line
    QString output;        // when not run: text for standard output (help, version)
    QString error;         // when not run: text for standard error (what is wrong, and a hint)
    QStringList warnings;  // when run: lines for standard error (options that do nothing)
    CommandLineOptions options;
};

// Parses the arguments (the first one is the program's name). Qt's own window-system options
// (-platform, -style, ...) are accepted and left for the application object, which reads the
// same arguments. Needs a QCoreApplication for the help text's program name.
CommandLineResult parseCommandLine(const QStringList& arguments);
// Prints what a parsed command line gives to print: the help, version or error, then false
// with the exit status in *exitCode; or its warnings, then true: the program runs.
bool reportCommandLine(const CommandLineResult& result, int* exitCode);

// The hub's (oculet-hub): the board's --http options and --nats options, the same rules;
// --nats and --http are needed. Its lines begin with "oculet-hub:".
CommandLineResult parseHubCommandLine(const QStringList& arguments);

// Overwrites the user information of every URI in text ("rtsp://user:secret@host/...") with
// '*', in place and at the same length. For the process's own arguments: every local user can
// read a command line (ps), and --camera may carry a camera's password.
void hideUriCredentials(char* text);

// Why the window system cannot start: no platform chosen (--headless, -platform,
// QT_QPA_PLATFORM) and no display in the environment (DISPLAY, WAYLAND_DISPLAY). One line for
// standard error that says how to run headless, or an empty text.
QString missingDisplay(const CommandLineOptions& options);
