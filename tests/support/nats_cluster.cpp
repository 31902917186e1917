/*
 * Writes a configuration file for each node up front, then runs nats-server on them as child
 * processes and polls with a real client until the servers answer. The ports are chosen before the
 * first file is written, because each clustered node lists the route ports of the whole cluster.
 * The ports, configs and processes share the node's index. A null process marks a node for start()
 * to launch, so a node ended by stopNode() comes back with its old ports and store.
 */
#include "tests/support/nats_cluster.h"

#include "tests/app/app_test_support.h"

#include <QFile>
#include <QStringList>

#include <nats/nats.h>

#include <string>

NatsCluster::NatsCluster(const ScopedWorkDir& dir, int nodes, const char* extra)
{
    for (int i = 0; i < nodes; ++i) {
        clientPorts.push_back(freePort());
        routePorts.push_back(freePort());
    }
    QString routes;
    for (quint16 p : routePorts)
        routes += QStringLiteral("nats://127.0.0.1:%1,").arg(p);
    routes.chop(1);
    for (int i = 0; i < nodes; ++i) {
        const QString config =
            QString::fromStdString(dir.file("node" + std::to_string(i) + ".conf"));
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("server_name: n%1\nlisten: 127.0.0.1:%2\n%3\n"
                                  "jetstream { store_dir: \"%4\" }\n")
                       .arg(i)
                       .arg(clientPorts[i])
                       .arg(QString::fromLatin1(extra))
                       .arg(QString::fromStdString(dir.file("store" + std::to_string(i))))
                       .toUtf8());
        if (nodes > 1)
            file.write(
                QStringLiteral("cluster { name: fleet, listen: 127.0.0.1:%1, routes: [%2] }\n")
                    .arg(routePorts[i])
                    .arg(routes)
                    .toUtf8());
        configs.push_back(config);
    }
    processes.resize(nodes);
}

QString NatsCluster::url(int node) const
{
    return QStringLiteral("nats://127.0.0.1:%1").arg(clientPorts[size_t(node)]);
}

QString NatsCluster::urls() const
{
    QStringList list;
    for (size_t i = 0; i < clientPorts.size(); ++i)
        list << url(int(i));
    return list.join(QLatin1Char(','));
}

bool NatsCluster::start(bool jetStream)
{
    for (size_t i = 0; i < configs.size(); ++i) {
        if (processes[i])
            continue;
        processes[i] = std::make_unique<QProcess>();
        processes[i]->setStandardOutputFile(QProcess::nullDevice());
        processes[i]->setStandardErrorFile(QProcess::nullDevice());
        processes[i]->start(QStringLiteral("nats-server"), {QStringLiteral("-c"), configs[i]});
        // The nodes already launched keep running after this failure, until stop() or the
        // destructor ends them.
        if (!processes[i]->waitForStarted(10000))
            return false;
    }
    return waitUntil(
        [&] {
            natsConnection* nc = nullptr;
            // The client library takes the comma-separated list and needs just one of the servers
            // to accept.
            if (natsConnection_ConnectTo(&nc, urls().toUtf8().constData()) != NATS_OK)
                return false;
            if (!jetStream) {
                natsConnection_Destroy(nc);
                return true;
            }
            jsCtx* js = nullptr;
            jsAccountInfo* info = nullptr;
            jsErrCode code;
            // Making the context asks nothing of the server; the account request is what shows
            // that JetStream answers.
            const bool ready = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                               js_GetAccountInfo(&info, js, nullptr, &code) == NATS_OK;
            // The pointers are still null where a call failed, which these functions accept. The
            // connection goes last because the context uses it.
            jsAccountInfo_Destroy(info);
            jsCtx_Destroy(js);
            natsConnection_Destroy(nc);
            return ready;
        },
        30000);
}

void NatsCluster::stopNode(int node)
{
    auto& p = processes[size_t(node)];
    if (p) {
        // The kill gives the server no orderly shutdown, and its store folder stays for the next
        // start. Waiting first lets the process end before its QProcess is destroyed.
        p->kill();
        p->waitForFinished(10000);
        p.reset();
    }
}

void NatsCluster::stop()
{
    for (size_t i = 0; i < processes.size(); ++i)
        stopNode(int(i));
}
