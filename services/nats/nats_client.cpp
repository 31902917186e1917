#include "services/nats/nats_client.h"

#include "services/line_printer.h"

#include <QMetaObject>
#include <QTimer>

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

const int kReconnectWaitMs = 1000;
// A connection that comes back is announced once it has lasted this long.
const int kSettleMs = 2000;
// How long the end of the program waits for the library's threads.
const int kCloseWaitMs = 2000;

QString statusText(natsStatus s) { return QString::fromLatin1(natsStatus_GetText(s)); }

}  // namespace

NatsClient::NatsClient(const NatsSettings& s) : settings(s) {}

NatsClient::~NatsClient()
{
    stopCallbacks();
    if (connection) {
        // What was published reaches the server before the connection closes.
        if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED)
            natsConnection_FlushTimeout(connection, kCloseWaitMs);
        natsConnection_Close(connection);
        natsConnection_Destroy(connection);
    }
    nats_CloseAndWait(kCloseWaitMs);
}

void NatsClient::stopCallbacks()
{
    stopping = true;
    for (int waited = 0; inCallback.load() != 0 && waited < kCloseWaitMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool NatsClient::connectToCluster(QString* error)
{
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    std::vector<QByteArray> servers;
    for (const QString& server : settings.servers)
        servers.push_back(server.toUtf8());
    std::vector<const char*> serverPointers;
    for (const QByteArray& server : servers)
        serverPointers.push_back(server.constData());
    if (s == NATS_OK)
        s = natsOptions_SetServers(options, serverPointers.data(), int(serverPointers.size()));
    // Forever, every second: a board or a hub outlives any outage of the cluster.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(options, kReconnectWaitMs);
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(options, true, &NatsClient::onConnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(options, &NatsClient::onDisconnected, this);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(options, &NatsClient::onReconnected, this);
    if (s == NATS_OK && !settings.credsFile.isEmpty())
        s = natsOptions_SetUserCredentialsFromFiles(
            options, settings.credsFile.toLocal8Bit().constData(), nullptr);
    if (s == NATS_OK && !settings.user.isEmpty())
        s = natsOptions_SetUserInfo(options, settings.user.constData(),
                                    settings.password.constData());
    if (s != NATS_OK) {
        *error = QStringLiteral("cannot set the NATS client up: %1").arg(statusText(s));
        natsOptions_Destroy(options);
        return false;
    }
    s = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (s == NATS_NOT_YET_CONNECTED) {
        reportedDown = true;
        printLine(
            QStringLiteral("cannot reach the NATS cluster at %1; retrying").arg(settings.urls()));
    } else if (s != NATS_OK) {
        *error = QStringLiteral("cannot connect to the NATS cluster at %1: %2")
                     .arg(settings.urls(), statusText(s));
        return false;
    }
    return true;
}

void NatsClient::upAtStart()
{
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED)
        reached(false);
}

void NatsClient::onConnected(natsConnection*, void* self)
{
    auto* client = static_cast<NatsClient*>(self);
    const CallbackScope scope(client);
    if (scope.live())
        client->reached(false);
}

void NatsClient::onReconnected(natsConnection*, void* self)
{
    auto* client = static_cast<NatsClient*>(self);
    const CallbackScope scope(client);
    if (scope.live())
        client->reached(true);
}

void NatsClient::onDisconnected(natsConnection*, void* self)
{
    auto* client = static_cast<NatsClient*>(self);
    const CallbackScope scope(client);
    if (!scope.live())
        return;
    client->connectionLost();
    ++client->generation;
    if (!client->reportedDown.exchange(true))
        printLine(QStringLiteral("lost the NATS cluster at %1; reconnecting")
                      .arg(client->settings.urls()));
}

// The library's threads from here on (reached also from upAtStart, before they run).
void NatsClient::reached(bool again)
{
    const auto announce = [this, again] {
        char url[256] = "";
        natsConnection_GetConnectedUrl(connection, url, sizeof url);
        printLine(
            again ? QStringLiteral("NATS cluster is back (%1)").arg(QString::fromLatin1(url))
                  : QStringLiteral("reached the NATS cluster (%1)").arg(QString::fromLatin1(url)));
    };
    if (!again) {
        if (reportedDown.exchange(false))
            announce();
    } else if (reportedDown.load()) {
        // Back only once the connection has lasted: servers that are starting may take it and
        // drop it again, and one outage gets one line for its loss and one for its end. The
        // client's thread waits, so that the library's thread goes on at once.
        const unsigned now = generation.load();
        QMetaObject::invokeMethod(
            this,
            [this, now, announce] {
                QTimer::singleShot(kSettleMs, this, [this, now, announce] {
                    if (generation.load() == now &&
                        natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED &&
                        reportedDown.exchange(false))
                        announce();
                });
            },
            Qt::QueuedConnection);
    }
    connectionUp();
}
