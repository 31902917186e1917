/*
 * Describes the MQTT publisher's command-line options: the broker's URL, the password file and the
 * snapshot interval. Each handler passes its text to a function that works on the same
 * MqttSettings inside MqttOptions, and returns that function's answer to the parser.
 */
#include "services/mqtt/mqtt_options.h"

OptionList<MqttOptions> mqttOptionList()
{
    OptionList<MqttOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("mqtt"),
                            QStringLiteral("Publish snapshots, state and availability to this "
                                           "MQTT broker, with Home Assistant discovery: "
                                           "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]."),
                            QStringLiteral("URL")),
         [](const QString& value, MqttOptions& o) { return parseMqttUrl(value, &o.mqtt); }},
        secretFile<MqttOptions>(
            {QCommandLineOption(QStringLiteral("mqtt-password-file"),
                                QStringLiteral("File whose first line is USER:PASSWORD for the "
                                               "MQTT broker; only its owner may read it."),
                                QStringLiteral("file")),
             [](const QString& value, MqttOptions& o) {
                 // The value is the file's path, not the password itself, which therefore stays
                 // off the command line.
                 return readMqttPasswordFile(value, &o.mqtt);
             }}),
        {QCommandLineOption(QStringLiteral("mqtt-interval"),
                            QStringLiteral("Seconds between MQTT snapshots (0.1 to 3600; "
                                           "default 1)."),
                            QStringLiteral("S")),
         [](const QString& value, MqttOptions& o) { return parseMqttInterval(value, &o.mqtt); }},
    };
    // Pairs each of the two secondary options with mqtt, the one it belongs to. The names are
    // plain strings without dashes and must match the specs above, so renaming an option means
    // changing it here too.
    list.dependent = {{"mqtt-password-file", "mqtt"}, {"mqtt-interval", "mqtt"}};
    return list;
}
