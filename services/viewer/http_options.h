#pragma once
// The browser viewer's options (--http and --http-*), for every program that serves it.

#include "options/option_parser.h"
#include "services/viewer/http_access.h"

#include <QString>

struct HttpOptions {
    quint16 httpPort = 0;  // --http PORT: serve the browser viewer there; 0 = off
    QString httpAddress = QStringLiteral("127.0.0.1");  // --http-address ADDR: where it listens
    HttpAccessOptions
        httpAccess;  // --http-auth, --http-cert, --http-key, --http-allow-origin, --http-host,
                     // --http-proxy
};

OptionList<HttpOptions> httpOptionList();
