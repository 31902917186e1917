#pragma once
// Where and how the NATS publisher reaches the fleet's cluster, from the command line:
//
//   --nats URLS                comma-separated nats://HOST[:PORT] or tls://HOST[:PORT]
//                              (4222) servers of one cluster; no user or password in them
//   --nats-creds FILE          a NATS credentials file (user JWT and seed)
//   --nats-password-file FILE  or one line USER:PASSWORD (the password may hold ':')
// Either credentials file is refused when others may read it.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct NatsSettings {
    QStringList servers;        // empty: no NATS
    QString credsFile;          // empty: none
    QByteArray user, password;  // empty user: none

    bool enabled() const { return !servers.isEmpty(); }
    QString urls() const { return servers.join(QLatin1Char(',')); }
};

// Each reads one option's value into *settings; the result is what is wrong, or empty.
QString parseNatsServers(const QString& text, NatsSettings* settings);
QString checkNatsCredsFile(const QString& path, NatsSettings* settings);
QString readNatsPasswordFile(const QString& path, NatsSettings* settings);
