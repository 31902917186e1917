#pragma once
// What every NATS client of the program does alike, the board's publisher and the hub's
// subscriber: it connects to the cluster of its settings (nats_settings.h) with their
// credentials, reconnects every second for ever from the start (a cluster not there yet is
// retried as one that went away), and says so in one line each way:
//
//   PROGRAM: cannot reach the NATS cluster at URLS; retrying      at start
//   PROGRAM: reached the NATS cluster (URL)                        then, when it comes
//   PROGRAM: lost the NATS cluster at URLS; reconnecting           at a loss
//   PROGRAM: NATS cluster is back (URL)                            once back for kSettleMs
//
// Threads: the library calls back on its own threads. Each callback holds a CallbackScope
// while it works; a client stops them (stopCallbacks) first thing in its destructor, before
// it takes down what they use, and this base then closes the connection and waits for the
// library's threads.

#include "services/nats/nats_settings.h"

#include <QObject>
#include <QString>

#include <atomic>

struct __natsConnection;

class NatsClient : public QObject {
protected:
    explicit NatsClient(const NatsSettings& settings);
    ~NatsClient() override;
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Makes the connection; an unreachable cluster is retried in the background, with one
    // line. False, with a one-line reason, when the client cannot be made.
    bool connectToCluster(QString* error);
    // After the client's own set-up in start: connectionUp() when the connection is up already.
    void upAtStart();
    // From here no callback starts work, and those at work are waited for.
    void stopCallbacks();
    // The library's threads (or upAtStart): the connection is up, first or again.
    virtual void connectionUp() = 0;
    // The library's thread: the connection is lost (generation counts on already).
    virtual void connectionLost() {}

    class CallbackScope {
    public:
        explicit CallbackScope(NatsClient* c) : client(c) { ++client->inCallback; }
        ~CallbackScope() { --client->inCallback; }
        bool live() const { return !client->stopping; }

    private:
        NatsClient* client;
    };

    const NatsSettings settings;
    __natsConnection* connection = nullptr;
    std::atomic<unsigned> generation{0};  // of the connection, counted at each loss

private:
    static void onConnected(__natsConnection*, void* self);
    static void onDisconnected(__natsConnection*, void* self);
    static void onReconnected(__natsConnection*, void* self);
    void reached(bool again);

    std::atomic<bool> stopping{false};
    std::atomic<int> inCallback{0};
    std::atomic<bool> reportedDown{false};
};
