#include "services/mqtt/mqtt_packet_guard.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// SOCKS5 (RFC 1928): the version, "no authentication", CONNECT, and the address types.
const char kSocksVersion = 5;
const char kNoAuthentication = 0;
const char kConnect = 1;
const char kIPv4 = 1, kDomain = 3, kIPv6 = 4;
// The answer once the broker is reached; the bound address is none (0.0.0.0:0). A broker
// that cannot be reached gets no answer but a reset of the library's connection: libmosquitto
// 2.0.11 takes a refusal from its proxy for fatal, and an orderly end of the connection
// before the answer too (it reads that end as a proxy error when errno happens to be 0, which
// ends its thread), while a reset is a lost connection that it retries.
const QByteArray kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Closes with a reset rather than an orderly end: linger on, for no time.
void reset(QTcpSocket* socket)
{
    const linger none{1, 0};
    if (socket->socketDescriptor() != -1)
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &none, sizeof none);
    socket->abort();
}

// The largest read at a time, from either side.
const qint64 kChunkBytes = 64 * 1024;

}  // namespace

struct MqttPacketGuard::Link {
    enum class Step { Greeting, Request, Connecting, Relaying, Closed };
    QTcpSocket* client = nullptr;  // the library's connection
    QTcpSocket* broker = nullptr;
    Step step = Step::Greeting;
    QByteArray handshake;  // the library's bytes of the SOCKS exchange so far
    // mqtt://: where the broker's stream is in its packets.
    bool atType = true;   // the next byte begins a packet
    QByteArray length;    // the remaining length's bytes so far
    qint64 bodyLeft = 0;  // of the packet being relayed
    // mqtts://: what the broker may still send at once.
    double budget = double(kMaxPacketBytes);
    Clock::time_point refilled = Clock::now();
};

MqttPacketGuard::MqttPacketGuard(const MqttSettings& s, QObject* parent)
    : QObject(parent), settings(s)
{
    connect(&server, &QTcpServer::newConnection, this, &MqttPacketGuard::accept);
}

MqttPacketGuard::~MqttPacketGuard()
{
    for (const auto& link : links) {
        link->client->disconnect(this);
        delete link->client;
        if (link->broker) {
            link->broker->disconnect(this);
            delete link->broker;
        }
    }
}

bool MqttPacketGuard::start(QString* error)
{
    if (server.listen(QHostAddress::LocalHost, 0))
        return true;
    *error = QStringLiteral("cannot listen on loopback for the MQTT connection: %1")
                 .arg(server.errorString());
    return false;
}

std::int64_t MqttPacketGuard::remainingLength(const QByteArray& header, int* used)
{
    std::int64_t value = 0;
    for (int i = 0; i < header.size(); ++i) {
        if (i == 4)
            return -2;
        const auto byte = static_cast<unsigned char>(header[i]);
        value |= std::int64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            *used = i + 1;
            return value;
        }
    }
    return header.size() >= 4 ? -2 : -1;
}

void MqttPacketGuard::accept()
{
    while (QTcpSocket* client = server.nextPendingConnection()) {
        links.push_back(std::make_unique<Link>());
        Link* link = links.back().get();
        link->client = client;
        client->setParent(nullptr);  // the link owns it
        client->setReadBufferSize(kBufferBytes);
        // Each side's bytes go on as they come: Nagle's wait on the relay's side of a large
        // snapshot's last segment would otherwise add milliseconds at each of the two hops.
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(client, &QTcpSocket::readyRead, this, [this, link] { fromClient(*link); });
        connect(client, &QTcpSocket::disconnected, this, [this, link] { close(*link); });
        connect(client, &QTcpSocket::bytesWritten, this, [this, link] {
            if (link->step == Link::Step::Relaying)
                fromBroker(*link);
        });
    }
}

void MqttPacketGuard::fromClient(Link& link)
{
    if (link.step == Link::Step::Greeting || link.step == Link::Step::Request)
        link.handshake += link.client->readAll();
    if (link.step == Link::Step::Greeting) {
        const QByteArray& h = link.handshake;
        if (h.size() < 2 || h.size() < 2 + static_cast<unsigned char>(h[1]))
            return;
        if (h[0] != kSocksVersion ||
            !h.mid(2, static_cast<unsigned char>(h[1])).contains(kNoAuthentication)) {
            close(link);
            return;
        }
        link.handshake.remove(0, 2 + static_cast<unsigned char>(h[1]));
        link.client->write(QByteArray("\x05\x00", 2));
        link.step = Link::Step::Request;
    }
    if (link.step == Link::Step::Request) {
        const QByteArray& h = link.handshake;
        if (h.size() < 5)
            return;
        const int address = h[3] == kIPv4     ? 4
                            : h[3] == kIPv6   ? 16
                            : h[3] == kDomain ? 1 + static_cast<unsigned char>(h[4])
                                              : -1;
        if (h[0] != kSocksVersion || h[1] != kConnect || address < 0) {
            close(link);
            return;
        }
        if (h.size() < 4 + address + 2)
            return;
        // Whatever the library asks for, the guard reaches the broker of the settings only.
        link.handshake.remove(0, 4 + address + 2);
        link.step = Link::Step::Connecting;
        link.broker = new QTcpSocket;
        link.broker->setReadBufferSize(kBufferBytes);
        Link* l = &link;
        connect(link.broker, &QTcpSocket::connected, this, [this, l] {
            l->step = Link::Step::Relaying;
            l->broker->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            l->client->write(kSucceeded);
            l->broker->write(l->handshake);
            l->handshake.clear();
            fromClient(*l);
            fromBroker(*l);
        });
        connect(link.broker, &QTcpSocket::readyRead, this, [this, l] {
            if (l->step == Link::Step::Relaying)
                fromBroker(*l);
        });
        connect(link.broker, &QTcpSocket::bytesWritten, this, [this, l] {
            if (l->step == Link::Step::Relaying)
                fromClient(*l);
        });
        connect(link.broker, &QAbstractSocket::errorOccurred, this, [this, l] { close(*l); });
        connect(link.broker, &QTcpSocket::disconnected, this, [this, l] { close(*l); });
        link.broker->connectToHost(settings.host, settings.port);
        return;
    }
    if (link.step != Link::Step::Relaying)
        return;
    while (link.client->bytesAvailable() > 0 && link.broker->bytesToWrite() < kBufferBytes)
        link.broker->write(link.client->read(kChunkBytes));
}

void MqttPacketGuard::fromBroker(Link& link)
{
    while (link.step == Link::Step::Relaying && link.broker->bytesAvailable() > 0 &&
           link.client->bytesToWrite() < kBufferBytes) {
        const QByteArray bytes = link.broker->read(kChunkBytes);
        if (!brokerBytesAllowed(link, bytes)) {
            close(link, false);
            return;
        }
        link.client->write(bytes);
    }
}

bool MqttPacketGuard::brokerBytesAllowed(Link& link, const QByteArray& bytes)
{
    if (settings.tls) {
        const Clock::time_point now = Clock::now();
        link.budget =
            std::min(double(kMaxPacketBytes),
                     link.budget + kTlsRefillBytesPerSecond *
                                       std::chrono::duration<double>(now - link.refilled).count());
        link.refilled = now;
        link.budget -= double(bytes.size());
        if (link.budget >= 0)
            return true;
        refused.report(QStringLiteral("MQTT broker at %1 sent more than %2 bytes at once: "
                                      "connection closed")
                           .arg(settings.url())
                           .arg(kMaxPacketBytes)
                           .toStdString());
        return false;
    }
    for (qint64 i = 0; i < bytes.size();) {
        if (link.bodyLeft > 0) {
            const qint64 taken = std::min(link.bodyLeft, bytes.size() - i);
            link.bodyLeft -= taken;
            i += taken;
        } else if (link.atType) {
            link.atType = false;
            link.length.clear();
            ++i;
        } else {
            link.length += bytes[int(i++)];
            int used = 0;
            const std::int64_t remaining = remainingLength(link.length, &used);
            if (remaining == -1)
                continue;
            const std::int64_t packet = remaining < 0 ? -1 : 1 + used + remaining;
            if (packet < 0 || packet > kMaxPacketBytes) {
                refused.report(
                    (packet < 0
                         ? QStringLiteral("MQTT broker at %1 sent a packet with no length: "
                                          "connection closed")
                               .arg(settings.url())
                         : QStringLiteral("MQTT broker at %1 sent a packet of %2 bytes, more "
                                          "than %3: connection closed")
                               .arg(settings.url())
                               .arg(packet)
                               .arg(kMaxPacketBytes))
                        .toStdString());
                return false;
            }
            link.bodyLeft = remaining;
            link.atType = true;
        }
    }
    return true;
}

void MqttPacketGuard::close(Link& link, bool flush)
{
    if (link.step == Link::Step::Closed)
        return;
    // What one side sent before it went still reaches the other; after a packet too large,
    // nothing more does.
    if (flush && link.step == Link::Step::Relaying) {
        fromClient(link);
        fromBroker(link);
        if (link.step == Link::Step::Closed)
            return;
    }
    const bool answered = link.step == Link::Step::Relaying;
    link.step = Link::Step::Closed;
    // The sockets are deleted at the next turn of the event loop, which drops what they still
    // hold: it goes out now, as far as the kernel takes it.
    if (!answered)
        reset(link.client);
    else if (flush) {
        link.client->flush();
        link.client->disconnectFromHost();
    } else
        link.client->abort();
    if (link.broker) {
        if (flush) {
            link.broker->flush();
            link.broker->disconnectFromHost();
        } else
            link.broker->abort();
    }
    Link* l = &link;
    QTimer::singleShot(0, this, [this, l] { drop(l); });
}

void MqttPacketGuard::drop(Link* link)
{
    const auto found = std::find_if(links.begin(), links.end(),
                                    [link](const auto& held) { return held.get() == link; });
    if (found == links.end())
        return;
    link->client->disconnect(this);
    link->client->deleteLater();
    if (link->broker) {
        link->broker->disconnect(this);
        link->broker->deleteLater();
    }
    links.erase(found);
}

void MqttPacketGuard::drain(int ms)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (const auto& link : links) {
        if (link->step != Link::Step::Relaying)
            continue;
        while (Clock::now() < end) {
            if (link->client->bytesAvailable() == 0 && !link->client->waitForReadyRead(10) &&
                link->client->state() != QAbstractSocket::ConnectedState)
                break;
            fromClient(*link);
            link->broker->waitForBytesWritten(10);
        }
        while (link->broker->bytesToWrite() > 0 && Clock::now() < end)
            link->broker->waitForBytesWritten(10);
    }
}
