/*
 * Takes a server address apart with Qt's strict URL parser and puts one together again as text.
 * The result is written only after the last check has passed, so a refused address leaves the
 * caller's ServerUrl as it was.
 */
#include "options/server_url.h"

#include <QUrl>

QString ServerUrl::text() const
{
    const bool v6 = host.contains(QLatin1Char(':'));
    return QStringLiteral("%1://%2:%3")
        .arg(scheme, v6 ? QStringLiteral("[%1]").arg(host) : host)
        .arg(port);
}

ServerUrlProblem parseServerUrl(const QString& text,
                                const std::vector<std::pair<const char*, quint16>>& schemes,
                                ServerUrl* result)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    int defaultPort = -1;
    for (const auto& known : schemes)
        if (scheme == QLatin1String(known.first))
            defaultPort = known.second;
    if (!url.isValid() || defaultPort < 0 || url.host().isEmpty())
        return ServerUrlProblem::Malformed;
    if (!url.userInfo().isEmpty())
        return ServerUrlProblem::HasUserInfo;
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return ServerUrlProblem::Malformed;
    // The scheme's port stands in only when the address names none; an explicit 0 is refused
    // below.
    const int port = url.port(defaultPort);
    if (port < 1 || port > 65535)
        return ServerUrlProblem::Malformed;
    result->scheme = scheme;
    result->host = url.host();
    result->port = static_cast<quint16>(port);
    return ServerUrlProblem::None;
}
