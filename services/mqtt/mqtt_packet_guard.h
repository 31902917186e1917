#pragma once
// What the board lets its MQTT broker send it. libmosquitto takes a packet whole into memory,
// however large its header says it is, and the board subscribes to nothing: every packet it
// needs from the broker is a few bytes (CONNACK, PUBACK, PINGRESP). So the library reaches
// the broker through this guard, a SOCKS5 relay on loopback (RFC 1928, no authentication,
// CONNECT only) that relays to the broker of the settings and to nothing else:
//
//   mqtt://   the broker's bytes are read as MQTT packets: a type byte, then the remaining
//             length in 1 to 4 bytes of 7 bits each, low group first. A packet larger than
//             kMaxPacketBytes ends the connection before its body is relayed.
//   mqtts://  the bytes are the library's TLS: the broker may send kMaxPacketBytes at once,
//             and then kTlsRefillBytesPerSecond; beyond, the connection ends likewise.
//
// Either way with a line, "MQTT broker at URL sent a packet of N bytes, more than 65536:
// connection closed" (for TLS: "sent more than 65536 bytes at once"), rate-limited: a broker
// that does it at every reconnection is said once a minute. The library reconnects through
// the guard as it would to the broker. What is relayed the other way waits in at
// most kBufferBytes a direction before the guard stops reading.
//
// A broker that cannot be reached resets the library's connection before the SOCKS answer:
// the library (2.0.11) retries a reset, but takes a refusal from its proxy, or an orderly
// end before the answer, for fatal and ends its thread.
//
// Threads: the thread that made it (the window's), on its event loop; no thread of its own.

#include "services/mqtt/mqtt_settings.h"
#include "services/rate_limited_line.h"

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class QTcpSocket;

class MqttPacketGuard : public QObject {
public:
    static constexpr std::int64_t kMaxPacketBytes = 64 * 1024;
    static constexpr std::int64_t kTlsRefillBytesPerSecond = 1024;
    static constexpr std::int64_t kBufferBytes = 1024 * 1024;

    explicit MqttPacketGuard(const MqttSettings& settings, QObject* parent = nullptr);
    ~MqttPacketGuard() override;

    // Listens on a free loopback port. False, with a reason, when it cannot.
    bool start(QString* error);
    quint16 port() const { return server.serverPort(); }
    // Relays what the library has written and not yet relayed, waiting up to ms for it: for
    // the program's end, when the event loop no longer runs.
    void drain(int ms);

    // How many bytes the remaining length of an MQTT packet's fixed header says, once
    // `header` (from its second byte) holds it whole: -1 while more bytes are needed, -2 when
    // it is no length (a fifth byte would be needed).
    static std::int64_t remainingLength(const QByteArray& header, int* used);

private:
    struct Link;
    void accept();
    void fromClient(Link& link);
    void fromBroker(Link& link);
    bool brokerBytesAllowed(Link& link, const QByteArray& bytes);
    void close(Link& link, bool flush = true);
    void drop(Link* link);

    const MqttSettings settings;
    RateLimitedLine refused{std::chrono::minutes(1)};
    QTcpServer server;
    std::vector<std::unique_ptr<Link>> links;
};
