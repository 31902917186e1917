#pragma once
// nats-server processes routed into one cluster, each with JetStream, on free loopback ports,
// started by a test: for the tests of the board's NATS publisher and of the hub.

#include "tests/support/temp_dir.h"

#include <QProcess>
#include <QString>

#include <memory>
#include <vector>

class NatsCluster {
public:
    // nodes servers (one: no cluster), each with the extra configuration lines, their
    // configurations and stores in dir.
    NatsCluster(const ScopedWorkDir& dir, int nodes, const char* extra = "");
    ~NatsCluster() { stop(); }

    // Every server's client URL, comma-separated; url(i) node i's alone.
    QString urls() const;
    QString url(int node) const;

    // Starts every node that is not running and waits until JetStream answers through them
    // (or, with jetStream false, until a client can connect).
    bool start(bool jetStream = true);
    // Kills every node, or one.
    void stop();
    void stopNode(int node);

    std::vector<quint16> clientPorts, routePorts;

private:
    std::vector<QString> configs;
    std::vector<std::unique_ptr<QProcess>> processes;
};
