#include "services/mqtt/mqtt_publisher.h"

#include "services/line_printer.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Long enough not to matter on a board's link; short enough that a broker behind a link that
// died silently is noticed within a minute.
const int kKeepAliveSeconds = 30;
// Reconnection: 1 s after a loss, doubling up to 10 s while the broker stays away.
const unsigned int kReconnectDelay = 1, kReconnectDelayMax = 10;
// How long a broker's port may take to answer before it counts as unreachable, and how often
// the window's thread looks whether the library's thread has ended.
const int kProbeTimeoutMs = 10000;
const int kThreadWatchMs = 1000;
// How long a clean stop waits for its goodbye to reach the broker.
const int kGoodbyeMs = 2000;
const char* const kSystemCertificates = "/etc/ssl/certs";
const char* const kOnline = "online";
const char* const kOffline = "offline";

// The library's reasons, without their full stops: they go inside the program's lines.
QString reason(const char* text)
{
    QString reason = QString::fromLocal8Bit(text);
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

QString mosquittoError(int rc)
{
    return reason(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttSettings& s, const QString& boardName, int jpegQuality)
    : settings(s), name(boardName), quality(jpegQuality),
      snapshotTopic(QStringLiteral("oculet/%1/snapshot").arg(boardName).toUtf8()),
      stateTopic(QStringLiteral("oculet/%1/state").arg(boardName).toUtf8()),
      availabilityTopic(QStringLiteral("oculet/%1/availability").arg(boardName).toUtf8()),
      discoveryTopic(
          QStringLiteral("homeassistant/camera/oculet_%1/config").arg(boardName).toUtf8())
{
    mosquitto_lib_init();
}

MqttPublisher::~MqttPublisher()
{
    if (client) {
        bool wasConnected;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wasConnected = latest.flags.connected;
        }
        // The packets go out in order: the broker has "offline" before the disconnect.
        if (wasConnected)
            publishRetained(availabilityTopic, kOffline, 1);
        mosquitto_disconnect(client);
        // The library's thread ends once the disconnect is sent. A broker that takes no more
        // bytes, or a connect to one that never answers, does not hold the program's end
        // longer than this: the thread is then cancelled.
        bool sent = !wasConnected;
        // The guard relays on this thread, whose event loop has ended: it relays meanwhile.
        for (int waited = 0; !sent && waited < kGoodbyeMs; waited += 10) {
            if (guard)
                guard->drain(10);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(mutex);
            sent = !latest.flags.connected;
        }
        if (guard)
            guard->drain(kGoodbyeMs);
        mosquitto_loop_stop(client, !sent || !wasConnected);
        mosquitto_destroy(client);
    }
    mosquitto_lib_cleanup();
}

bool MqttPublisher::start(QString* error)
{
    const QByteArray id = QStringLiteral("oculet-%1").arg(name).toUtf8();
    client = mosquitto_new(id.constData(), true, this);
    if (!client) {
        *error =
            QStringLiteral("cannot make an MQTT client: %1").arg(mosquittoError(MOSQ_ERR_ERRNO));
        return false;
    }
    mosquitto_connect_callback_set(client, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client, &MqttPublisher::onPublish);
    mosquitto_reconnect_delay_set(client, kReconnectDelay, kReconnectDelayMax, true);
    int rc = mosquitto_will_set(client, availabilityTopic.constData(), int(std::strlen(kOffline)),
                                kOffline, 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings.user.isEmpty())
        rc = mosquitto_username_pw_set(client, settings.user.constData(),
                                       settings.password.constData());
    // mqtts: the system's certificate authorities (also named in the capath, which the
    // library needs to set TLS up again when it reconnects), and the broker's name checked
    // against its certificate (the library's default).
    if (rc == MOSQ_ERR_SUCCESS && settings.tls)
        rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc == MOSQ_ERR_SUCCESS && settings.tls)
        rc = mosquitto_tls_set(client, nullptr, kSystemCertificates, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set the MQTT client up: %1").arg(mosquittoError(rc));
        return false;
    }
    // The library reaches the broker through the guard, which ends a connection whose broker
    // sends a packet larger than the board needs (mqtt_packet_guard.h).
    guard = std::make_unique<MqttPacketGuard>(settings);
    if (!guard->start(error))
        return false;
    rc = mosquitto_socks5_set(client, "127.0.0.1", guard->port(), nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set the MQTT client up: %1").arg(mosquittoError(rc));
        return false;
    }
    mosquitto_log_callback_set(client, &MqttPublisher::onLog);
    connect(&threadWatch, &QTimer::timeout, this, &MqttPublisher::restartIfEnded);
    threadWatch.start(kThreadWatchMs);
    return startLoop(error);
}

// Started before the connection, the library's thread makes it and every retry itself.
bool MqttPublisher::startLoop(QString* error)
{
    const int rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot start the MQTT client: %1").arg(mosquittoError(rc));
        return false;
    }
    connectWhenReachable(kReconnectDelay * 1000);
    return true;
}

namespace {

// Tells when the library's thread ends: it ends by itself after an error it takes for fatal
// (a TLS failure, even one after its connection was made, such as a broker that ended it or
// the guard that cut it), and nothing else would say so. Armed from the first thing the
// thread logs (it logs each CONNECT it sends), so also for a thread that never connected.
struct ThreadEndWatch {
    std::atomic<bool>* ended = nullptr;
    ~ThreadEndWatch()
    {
        if (ended)
            ended->store(true);
    }
};
thread_local ThreadEndWatch threadEndWatch;

}  // namespace

void MqttPublisher::restartIfEnded()
{
    if (!libraryThreadEnded.exchange(false))
        return;
    mosquitto_loop_stop(client, false);  // joins the thread, which has ended
    // A thread that ended without connecting (a certificate that does not verify, a broker
    // cut off before its CONNACK) is followed by the next one later each time, as the
    // library's own retries would be.
    restartDelayMs = connectedSinceRestart.exchange(false)
                         ? 0
                         : std::min(std::max(2 * restartDelayMs, int(kReconnectDelay) * 1000),
                                    int(kReconnectDelayMax) * 1000);
    QTimer::singleShot(restartDelayMs, this, [this] {
        QString error;
        if (!startLoop(&error))
            printLine(error);
    });
}

// The library waits forever when the host name does not resolve at its first connection (no
// network yet, at boot), and gives up for good when that connection fails inside TLS (a
// broker not up yet). So the first connection of each library thread waits until the
// broker's port answers a plain TCP connection, which Qt makes on the window's thread without
// blocking it (and closes at once), tried again as the library would.
void MqttPublisher::connectWhenReachable(int delayMs)
{
    auto* probe = new QTcpSocket(this);
    auto* deadline = new QTimer(probe);
    const auto done = [probe] {
        probe->disconnect();
        probe->abort();
        probe->deleteLater();
    };
    const auto failed = [this, done, delayMs](const QString& why) {
        done();
        if (!reportedDown.exchange(true))
            printLine(QStringLiteral("cannot reach the MQTT broker at %1 (%2); retrying")
                          .arg(settings.url(), why));
        const int next = std::min(2 * delayMs, int(kReconnectDelayMax) * 1000);
        QTimer::singleShot(delayMs, this, [this, next] { connectWhenReachable(next); });
    };
    connect(probe, &QTcpSocket::connected, this, [this, done, failed] {
        done();
        const QByteArray host = settings.host.toUtf8();
        const int rc =
            mosquitto_connect_async(client, host.constData(), settings.port, kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS)
            failed(mosquittoError(rc));
    });
    connect(probe, &QAbstractSocket::errorOccurred, this,
            [probe, failed] { failed(probe->errorString()); });
    connect(deadline, &QTimer::timeout, this, [failed] {
        failed(QStringLiteral("no answer within %1 s").arg(kProbeTimeoutMs / 1000));
    });
    deadline->setSingleShot(true);
    deadline->start(kProbeTimeoutMs);
    probe->connectToHost(settings.host, settings.port);
}

void MqttPublisher::publishFrame(const ShownFrame& frame)
{
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double>(settings.intervalSeconds);
    bool due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.frame = frame;
        latest.frame.compressed = QByteArray();  // the broker is sent the picture only
        due = latest.flags.connected && now - lastSnapshot >= interval;
        if (due)
            latest.flags.snapshotWanted = true;
    }
    // The state goes out first; the snapshot follows it from the library's thread.
    if (due) {
        lastSnapshot = now;
        publishState();
    }
}

void MqttPublisher::publishGrabbing(bool grabbing)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.grabbing = grabbing;
    }
    publishState();
}

void MqttPublisher::publishCamera(const CameraStatus& state)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.grabbing = state.grabbing();
        latest.camera = state;
    }
    publishState();
}

void MqttPublisher::publishState()
{
    QJsonObject state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!latest.flags.connected)
            return;
        state.insert(QStringLiteral("grabbing"), latest.grabbing);
        state.insert(QStringLiteral("camera"), QLatin1String(latest.camera.modeName()));
        if (latest.camera.mode == CameraStatus::Mode::Lost)
            state.insert(QStringLiteral("reason"), latest.camera.reason);
        state.insert(QStringLiteral("width"), latest.frame.width);
        state.insert(QStringLiteral("height"), latest.frame.height);
        if (std::isfinite(latest.frame.fps))  // none for the first frame of a Start
            state.insert(QStringLiteral("fps"), std::round(latest.frame.fps * 100) / 100);
    }
    publishRetained(stateTopic, QJsonDocument(state).toJson(QJsonDocument::Compact), 0);
}

bool MqttPublisher::publishRetained(const QByteArray& topic, const QByteArray& payload, int qos,
                                    int* mid)
{
    // A broker that is away refuses at once; the next interval or connection sends anew.
    return mosquitto_publish(client, mid, topic.constData(), payload.size(), payload.constData(),
                             qos, true) == MOSQ_ERR_SUCCESS;
}

QJsonObject MqttPublisher::deviceObject() const
{
    QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("oculet_%1").arg(name)}},
        {QStringLiteral("name"), name},
        {QStringLiteral("manufacturer"), QStringLiteral("Oculet")},
        {QStringLiteral("model"), QStringLiteral("Oculet camera board")},
        {QStringLiteral("sw_version"), QCoreApplication::applicationVersion()},
    };
    if (!pageUrl.isEmpty())
        device.insert(QStringLiteral("configuration_url"), pageUrl);
    return device;
}

namespace {

// Who made the discovery messages, for Home Assistant's list of integrations.
QJsonObject origin()
{
    return QJsonObject{
        {QStringLiteral("name"), QStringLiteral("Oculet")},
        {QStringLiteral("sw_version"), QCoreApplication::applicationVersion()},
    };
}

}  // namespace

std::vector<std::pair<QByteArray, QByteArray>> MqttPublisher::sensorDiscovery() const
{
    const QString id = QStringLiteral("oculet_%1").arg(name);
    const auto sensor = [&](const char* kind, const QString& suffix, QJsonObject config) {
        config.insert(QStringLiteral("unique_id"), id + suffix);
        config.insert(QStringLiteral("state_topic"), QString::fromUtf8(stateTopic));
        config.insert(QStringLiteral("availability_topic"), QString::fromUtf8(availabilityTopic));
        config.insert(QStringLiteral("device"), deviceObject());
        config.insert(QStringLiteral("origin"), origin());
        return std::make_pair(
            QStringLiteral("homeassistant/%1/%2%3/config").arg(kind, id, suffix).toUtf8(),
            QJsonDocument(config).toJson(QJsonDocument::Compact));
    };
    return {
        sensor("binary_sensor", QStringLiteral("_camera"),
               {{QStringLiteral("name"), QStringLiteral("Camera")},
                {QStringLiteral("device_class"), QStringLiteral("connectivity")},
                {QStringLiteral("value_template"),
                 QStringLiteral("{{ 'ON' if value_json.camera == 'grabbing' else 'OFF' }}")}}),
        sensor("sensor", QStringLiteral("_fps"),
               {{QStringLiteral("name"), QStringLiteral("Frame rate")},
                {QStringLiteral("unit_of_measurement"), QStringLiteral("fps")},
                {QStringLiteral("state_class"), QStringLiteral("measurement")},
                {QStringLiteral("value_template"),
                 QStringLiteral("{{ value_json.fps if value_json.camera == 'grabbing' else 0 "
                                "}}")}}),
    };
}

QByteArray MqttPublisher::discoveryMessage() const
{
    const QString id = QStringLiteral("oculet_%1").arg(name);
    const QJsonObject device = deviceObject();
    const QJsonObject config{
        // Null: the entity takes the device's name, rather than repeating it after it.
        {QStringLiteral("name"), QJsonValue::Null},
        {QStringLiteral("unique_id"), id},
        {QStringLiteral("origin"), origin()},
        {QStringLiteral("topic"), QString::fromUtf8(snapshotTopic)},
        {QStringLiteral("availability_topic"), QString::fromUtf8(availabilityTopic)},
        {QStringLiteral("payload_available"), QString::fromLatin1(kOnline)},
        {QStringLiteral("payload_not_available"), QString::fromLatin1(kOffline)},
        {QStringLiteral("json_attributes_topic"), QString::fromUtf8(stateTopic)},
        {QStringLiteral("device"), device},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

void MqttPublisher::onConnect(mosquitto*, void* self, int rc)
{
    static_cast<MqttPublisher*>(self)->connected(rc);
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int rc)
{
    static_cast<MqttPublisher*>(self)->disconnected(rc);
}

void MqttPublisher::onPublish(mosquitto*, void* self, int mid)
{
    static_cast<MqttPublisher*>(self)->published(mid);
}

void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text)
{
    auto* publisher = static_cast<MqttPublisher*>(self);
    // The window's thread logs too (what it publishes): only the library's own is watched.
    if (std::this_thread::get_id() != publisher->windowThread)
        threadEndWatch.ended = &publisher->libraryThreadEnded;
    if (level == MOSQ_LOG_ERR)
        publisher->libraryError(text);
}

// The library's thread, from here on (libraryError also on the window's, under the mutex).

void MqttPublisher::libraryError(const char* text)
{
    // Its errors (a certificate that does not verify, say) come again with every retry.
    const QString line = QStringLiteral("MQTT client: %1").arg(reason(text));
    std::lock_guard<std::mutex> lock(mutex);
    if (line != lastLibraryError)
        printLine(line);
    lastLibraryError = line;
}

void MqttPublisher::connected(int rc)
{
    if (rc != 0) {
        // Refused (a wrong password, say): said once, however often the retries are refused.
        if (rc != reportedRefusal)
            printLine(QStringLiteral("the MQTT broker at %1 refused the connection: %2")
                          .arg(settings.url(), reason(mosquitto_connack_string(rc))));
        reportedRefusal = rc;
        reportedDown = true;
        return;
    }
    if (reportedDown.exchange(false))
        printLine(everConnected
                      ? QStringLiteral("MQTT broker at %1 is back").arg(settings.url())
                      : QStringLiteral("reached the MQTT broker at %1").arg(settings.url()));
    everConnected = true;
    connectedSinceRestart = true;
    threadEndWatch.ended = &libraryThreadEnded;
    reportedRefusal = 0;
    snapshotMid = 0;  // what was on its way went with the old connection
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastLibraryError.clear();
        latest.flags.connected = true;
        // A broker that returns may have forgotten the retained picture.
        latest.flags.snapshotWanted = !latest.frame.reconstruction.isNull();
    }
    publishRetained(discoveryTopic, discoveryMessage(), 1);
    for (const auto& [topic, message] : sensorDiscovery())
        publishRetained(topic, message, 1);
    publishRetained(availabilityTopic, kOnline, 1);
    publishState();
}

void MqttPublisher::disconnected(int rc)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.flags.connected = false;
    }
    // 0: the program's own disconnect.
    if (rc == 0 || reportedDown.exchange(true))
        return;
    if (everConnected)
        printLine(QStringLiteral("lost the MQTT broker at %1 (%2); reconnecting")
                      .arg(settings.url(), mosquittoError(rc)));
    else
        printLine(QStringLiteral("cannot reach the MQTT broker at %1 (%2); retrying")
                      .arg(settings.url(), mosquittoError(rc)));
}

void MqttPublisher::published(int mid)
{
    if (mid == snapshotMid)
        snapshotMid = 0;
    if (snapshotMid != 0)
        return;  // the last snapshot is still on its way: the next one waits for it
    QImage picture;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!latest.flags.snapshotWanted || latest.frame.reconstruction.isNull())
            return;
        latest.flags.snapshotWanted = false;
        picture = latest.frame.reconstruction;
    }
    QString error;
    const QByteArray jpeg = encoder.encode(picture, quality, &error);
    if (jpeg.isEmpty()) {
        if (!reportedEncodeFailure)
            printLine(QStringLiteral("cannot make the MQTT snapshot: %1").arg(error));
        reportedEncodeFailure = true;
        return;
    }
    reportedEncodeFailure = false;
    if (!publishRetained(snapshotTopic, jpeg, 0, &snapshotMid))
        snapshotMid = 0;
}
