/*
 * Checks the NATS options and stores them in NatsSettings, returning an empty string on success or
 * a line for the user. The server list is all or nothing: it is built in local variables and
 * stored once every item has passed, so a refused list leaves the settings as they were.
 * Credentials come from files, by one of two options, and not from the URLs.
 */
#include "nats_settings.h"

#include "secret_file.h"

#include <QUrl>

namespace {

const int kNatsPort = 4222;  // the NATS client port

} // namespace

QString parseNatsServers(const QString& text, NatsSettings* settings)
{
    QStringList servers;
    bool tls = false;
    // split keeps empty parts, so an empty text or a trailing comma yields an item without a
    // scheme, which is refused.
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QString usage =
            QStringLiteral("--nats takes nats://HOST[:PORT] or tls://HOST[:PORT] servers, "
                           "separated by commas, not '%1'");
        const QUrl url(item.trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("nats") && scheme != QLatin1String("tls"))
            || url.host().isEmpty())
            return usage.arg(item);
        // A password on the command line is visible to every user of the board.
        if (!url.userInfo().isEmpty())
            return QStringLiteral("--nats: put credentials in --nats-creds or "
                                  "--nats-password-file, not in the URL");
        if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery()
            || url.hasFragment())
            return usage.arg(item);
        const int port = url.port(kNatsPort);
        if (port < 1 || port > 65535)
            return usage.arg(item);
        tls = tls || scheme == QLatin1String("tls");
        const bool v6 = url.host().contains(QLatin1Char(':'));
        servers << QStringLiteral("%1://%2:%3")
                       .arg(scheme, v6 ? QStringLiteral("[%1]").arg(url.host()) : url.host())
                       .arg(port);
    }
    settings->servers = servers;
    settings->tls = tls;
    return QString();
}

QString checkNatsCredsFile(const QString& path, NatsSettings* settings)
{
    // The library reads the file itself at each connection; here it is only checked.
    QByteArray contents;
    QString error;
    if (!readSecretFile(QStringLiteral("--nats-creds"), path, &contents, &error))
        return error;
    // Only the JWT's opening marker is looked for, anywhere in the file; the path is kept, not the
    // contents.
    if (!contents.contains("-----BEGIN NATS USER JWT-----"))
        return QStringLiteral("--nats-creds %1 is not a NATS credentials file").arg(path);
    settings->credsFile = path;
    return QString();
}

// Fills user and password only; a credsFile set earlier stays.
QString readNatsPasswordFile(const QString& path, NatsSettings* settings)
{
    return readUserPasswordFile(QStringLiteral("--nats-password-file"), path, &settings->user,
                                &settings->password);
}
