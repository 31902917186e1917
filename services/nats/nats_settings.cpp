/*
 * Turns the values of the NATS command-line options into a NatsSettings. The server list and the
 * credentials path are stored only after the whole value has passed, so a refused value leaves
 * those fields as they were.
 */
#include "services/nats/nats_settings.h"

#include "options/secret_file.h"
#include "options/server_url.h"

namespace {

const int kNatsPort = 4222;  // the NATS client port

}  // namespace

QString parseNatsServers(const QString& text, NatsSettings* settings)
{
    QStringList servers;
    // split() keeps empty parts, so a doubled or trailing comma, or an empty text, hands an empty
    // item to parseServerUrl.
    for (const QString& item : text.split(QLatin1Char(','))) {
        ServerUrl url;
        switch (parseServerUrl(item, {{"nats", kNatsPort}, {"tls", kNatsPort}}, &url)) {
        case ServerUrlProblem::Malformed:
            return QStringLiteral("--nats takes nats://HOST[:PORT] or tls://HOST[:PORT] servers, "
                                  "separated by commas, not '%1'")
                .arg(item);
        case ServerUrlProblem::HasUserInfo:
            // Unlike the message above, this one does not quote the item, which may hold a
            // password.
            return QStringLiteral("--nats: put credentials in --nats-creds or "
                                  "--nats-password-file, not in the URL");
        case ServerUrlProblem::None:
            break;
        }
        servers << url.text();
    }
    // tls:// servers: the library speaks TLS to them by itself.
    settings->servers = servers;
    return QString();
}

QString checkNatsCredsFile(const QString& path, NatsSettings* settings)
{
    // The library reads the file itself at each connection; here it is only checked.
    QByteArray contents;
    QString error;
    if (!readSecretFile(QStringLiteral("--nats-creds"), path, &contents, &error))
        return error;
    // The marker may stand anywhere in the file. The contents are dropped on return and only the
    // path is kept.
    if (!contents.contains("-----BEGIN NATS USER JWT-----"))
        return QStringLiteral("--nats-creds %1 is not a NATS credentials file").arg(path);
    settings->credsFile = path;
    return QString();
}

QString readNatsPasswordFile(const QString& path, NatsSettings* settings)
{
    return readUserPasswordFile(QStringLiteral("--nats-password-file"), path, &settings->user,
                                &settings->password);
}
