#pragma once
// The URL of a server the board connects to (an MQTT broker, a NATS server): SCHEME://HOST
// [:PORT][/], nothing more. A user or password in it is refused apart, since the command line
// is visible to every user of the board.

#include <QString>

#include <utility>
#include <vector>

struct ServerUrl {
    QString scheme;  // lower case
    QString host;
    quint16 port = 0;

    // SCHEME://HOST:PORT, an IPv6 host in brackets.
    QString text() const;
};

enum class ServerUrlProblem { None, Malformed, HasUserInfo };

// Parses text for one of the schemes, each with its default port.
ServerUrlProblem parseServerUrl(const QString& text,
                                const std::vector<std::pair<const char*, quint16>>& schemes,
                                ServerUrl* url);
