#pragma once
// The program's command line: what may be given at launch, parsed before any window exists,
// so that --help, --version and mistakes need no display.

#include "jpeg_encoder.h"
#include "mqtt_settings.h"
#include "nats_settings.h"
#include "record_mode.h"

#include <QString>
#include <QStringList>

struct CommandLineOptions {
    bool start = false;               // --start: grab at launch as if Start had been clicked
    RecordMode record = RecordMode::Full; // --record full|frames|off
    int threads = 1;                  // --threads N, else OCULET_THREADS, else the online cores (at most 8)
    quint16 httpPort = 0;             // --http PORT: serve the browser viewer there; 0 = off
    QString httpAddress = QStringLiteral("0.0.0.0"); // --http-address ADDR: where it listens
    QString name;                     // --name NAME, else from the host name (board_name.h)
    MqttSettings mqtt;                // --mqtt URL, --mqtt-password-file, --mqtt-interval
    int jpegQuality = kDefaultJpegQuality; // --jpeg-quality Q
    NatsSettings nats;                // --nats URLS, --nats-creds, --nats-password-file
};

struct CommandLineResult {
    bool run = false;    // true: go on and start the program with `options`
    int exitCode = 0;    // when not run: 0 after --help/--version, 2 for a bad command line
    QString output;      // when not run: text for standard output (help, version)
    QString error;       // when not run: text for standard error (what is wrong, and a hint)
    CommandLineOptions options;
};

// Parses the arguments (the first one is the program's name). Qt's own window-system options
// (-platform, -style, ...) are accepted and left for the application object, which reads the
// same arguments. Needs a QCoreApplication for the help text's program name.
CommandLineResult parseCommandLine(const QStringList& arguments);
