#pragma once
// The browser viewer's options (--http and --http-*), for every program that serves it.

#include "options/option_parser.h"
#include "services/viewer/http_access.h"

#include <QString>

struct HttpOptions {
    bool http = true;         // false: --no-http (a board's viewer is on by default)
    quint16 httpPort = 8080;  // --http PORT: where the browser viewer listens; 0 = any free port
    QString httpAddress = QStringLiteral("127.0.0.1");  // --http-address ADDR: where it listens
    HttpAccessOptions
        httpAccess;  // --http-auth, --http-cert, --http-key, --http-allow-origin, --http-host,
                     // --http-proxy
};

// The board's list has --no-http; a program that must serve (the hub) leaves it out.
OptionList<HttpOptions> httpOptionList();

// A TCP port option's value into *port (0: a free one, which the start-up line names); what is
// wrong with it, or an empty text.
QString portValue(const char* option, const QString& value, quint16* port);
