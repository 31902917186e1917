/*
 * Turns the MQTT options' text into MqttSettings and, through url(), the settings back into text.
 * The parse functions check their input first and return an empty string on success, otherwise a
 * line for the user. The URL gives host, port and TLS, while the user and password come from a
 * file, so url() has no secret to show.
 */
#include "mqtt_settings.h"

#include "secret_file.h"

#include <QUrl>

namespace {

const quint16 kMqttPort = 1883;   // IANA's port for MQTT
const quint16 kMqttsPort = 8883;  // and for MQTT over TLS
const double kShortestInterval = 0.1, kLongestInterval = 3600;

} // namespace

QString MqttSettings::url() const
{
    const bool v6 = host.contains(QLatin1Char(':'));
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"),
             v6 ? QStringLiteral("[%1]").arg(host) : host)
        .arg(port);
}

QString parseMqttUrl(const QString& text, MqttSettings* settings)
{
    const QString usage =
        QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'");
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        || url.host().isEmpty())
        return usage.arg(text);
    // A password on the command line is visible to every user of the board.
    if (!url.userInfo().isEmpty())
        return QStringLiteral("--mqtt: put the user and password in --mqtt-password-file, "
                              "not in the URL");
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery()
        || url.hasFragment())
        return usage.arg(text);
    settings->tls = scheme == QLatin1String("mqtts");
    const int port = url.port(settings->tls ? kMqttsPort : kMqttPort);
    if (port < 1 || port > 65535)
        return usage.arg(text);
    settings->host = url.host();
    settings->port = static_cast<quint16>(port);
    return QString();
}

QString readMqttPasswordFile(const QString& path, MqttSettings* settings)
{
    return readUserPasswordFile(QStringLiteral("--mqtt-password-file"), path, &settings->user,
                                &settings->password);
}

QString parseMqttInterval(const QString& text, MqttSettings* settings)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= kShortestInterval && seconds <= kLongestInterval))
        return QStringLiteral("--mqtt-interval takes seconds from %1 to %2, not '%3'")
            .arg(kShortestInterval)
            .arg(kLongestInterval)
            .arg(text);
    settings->intervalSeconds = seconds;
    return QString();
}
