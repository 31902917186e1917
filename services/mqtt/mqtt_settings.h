#pragma once
// Where and how the MQTT publisher reaches its broker, from the command line:
//
//   --mqtt URL                  mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS
//                               checked against the system's certificate authorities); no
//                               user, password, path or query in it
//   --mqtt-password-file FILE   one line USER:PASSWORD (the password may hold ':'); refused
//                               when others may read it
//   --mqtt-interval S           seconds between snapshots, 0.1 to 3600 (1)

#include <QByteArray>
#include <QString>

struct MqttSettings {
    QString host;  // empty: no MQTT
    quint16 port = 0;
    bool tls = false;
    QByteArray user, password;  // empty user: none
    double intervalSeconds = 1.0;

    bool enabled() const { return !host.isEmpty(); }
    // The broker as the program names it in its lines: mqtt://HOST:PORT, never a password.
    QString url() const;
};

// Each reads one option's value into *settings; the result is what is wrong, or empty.
QString parseMqttUrl(const QString& text, MqttSettings* settings);
QString readMqttPasswordFile(const QString& path, MqttSettings* settings);
QString parseMqttInterval(const QString& text, MqttSettings* settings);
