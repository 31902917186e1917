/*
 * Turns the text of each MQTT option into fields of one MqttSettings, and those fields back into a
 * URL for display. The three readers write separate fields, so their order does not matter, and an
 * empty result means success.
 */
#include "services/mqtt/mqtt_settings.h"

#include "options/seconds_option.h"
#include "options/secret_file.h"
#include "options/server_url.h"

namespace {

const quint16 kMqttPort = 1883;   // IANA's port for MQTT
const quint16 kMqttsPort = 8883;  // and for MQTT over TLS
const double kShortestInterval = 0.1, kLongestInterval = 3600;

}  // namespace

QString MqttSettings::url() const
{
    return ServerUrl{tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host, port}.text();
}

QString parseMqttUrl(const QString& text, MqttSettings* settings)
{
    ServerUrl url;
    switch (parseServerUrl(text, {{"mqtt", kMqttPort}, {"mqtts", kMqttsPort}}, &url)) {
    case ServerUrlProblem::Malformed:
        return QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '%1'")
            .arg(text);
    case ServerUrlProblem::HasUserInfo:
        // Unlike the malformed case, this message leaves the text out, so that a password typed
        // into the URL is not repeated.
        return QStringLiteral("--mqtt: put the user and password in --mqtt-password-file, "
                              "not in the URL");
    case ServerUrlProblem::None:
        break;
    }
    // Reached only for a good URL; after either error the settings stay as they were.
    settings->tls = url.scheme == QLatin1String("mqtts");
    settings->host = url.host;
    settings->port = url.port;
    return QString();
}

QString readMqttPasswordFile(const QString& path, MqttSettings* settings)
{
    return readUserPasswordFile(QStringLiteral("--mqtt-password-file"), path, &settings->user,
                                &settings->password);
}

QString parseMqttInterval(const QString& text, MqttSettings* settings)
{
    return parseSecondsInRange(QStringLiteral("--mqtt-interval"), text, kShortestInterval,
                               kLongestInterval, &settings->intervalSeconds);
}
