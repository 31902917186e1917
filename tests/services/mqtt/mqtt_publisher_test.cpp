// The MQTT publisher in the test's own process, against a real broker, fed frames on this
// (the window's) thread as fast as a camera could: snapshots at most once per interval that
// decode to the frame, the state at Stop, and a clean stop that leaves "offline" retained.
// Also run under ThreadSanitizer: the window's thread and the library's meet in one slot.

#include "services/mqtt/mqtt_packet_guard.h"
#include "services/mqtt/mqtt_publisher.h"
#include "tests/services/mqtt/mqtt_test_support.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

ShownFrame frameOf(int width, int height, int shade)
{
    QImage picture(width, height, QImage::Format_RGB888);
    picture.fill(QColor(shade, 255 - shade, 128));
    ShownFrame frame;
    frame.compressed = QByteArray(100, 'x');
    frame.width = width;
    frame.height = height;
    frame.reconstruction = picture;
    frame.fps = 100;
    return frame;
}

TEST(MqttPublisherTest, SnapshotsOncePerIntervalStateAtStopAndOfflineAtACleanStop)
{
    mosquitto_lib_init();
    ScopedWorkDir dir;
    const quint16 port = freePort();
    Broker broker(dir, port);
    ASSERT_TRUE(broker.start());
    Watcher watcher(port);

    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.user = kMqttUser;
    settings.password = kMqttPassword;
    settings.intervalSeconds = 0.1;
    auto publisher = std::make_unique<MqttPublisher>(settings, QStringLiteral("bench"), 90);
    QString error;
    ASSERT_TRUE(publisher->start(&error)) << error.toStdString();
    Watcher::Message m;
    ASSERT_TRUE(watcher.waitFor("oculet/bench/availability", &m,
                                [](const Watcher::Message& a) { return a.payload == "online"; }));

    // Frames of two sizes, each a few hundred times a second, for one second.
    publisher->publishGrabbing(true);
    const auto start = std::chrono::steady_clock::now();
    int shown = 0;
    waitUntil(
        [&] {
            const bool large = (shown / 50) % 2 != 0;
            publisher->publishFrame(frameOf(large ? 640 : 64, large ? 480 : 48, shown % 256));
            ++shown;
            return std::chrono::steady_clock::now() - start > std::chrono::seconds(1);
        },
        5000);
    ASSERT_GT(shown, 100);
    publisher->publishGrabbing(false);

    ASSERT_TRUE(watcher.waitFor("oculet/bench/state", &m, [](const Watcher::Message& s) {
        return QJsonDocument::fromJson(s.payload).object().value("grabbing") == QJsonValue(false);
    }));
    const std::vector<Watcher::Message> snapshots = watcher.on("oculet/bench/snapshot");
    EXPECT_GE(snapshots.size(), 3u);
    EXPECT_LE(snapshots.size(), 1000u / 100 + 2);
    for (const Watcher::Message& s : snapshots) {
        const QImage jpeg = QImage::fromData(s.payload, "JPEG");
        EXPECT_TRUE(jpeg.size() == QSize(64, 48) || jpeg.size() == QSize(640, 480)) << jpeg.width();
    }

    // A Start whose first frame is all it shows: that frame has no rate, and the state says none.
    publisher->publishGrabbing(true);
    ShownFrame first = frameOf(64, 48, 1);
    first.fps = std::numeric_limits<double>::quiet_NaN();
    publisher->publishFrame(first);
    publisher->publishGrabbing(false);
    EXPECT_TRUE(watcher.waitFor("oculet/bench/state", &m, [](const Watcher::Message& s) {
        const QJsonObject state = QJsonDocument::fromJson(s.payload).object();
        return state.value("grabbing") == QJsonValue(false) && state.value("width").toInt() == 64 &&
               !state.contains("fps");
    }));

    // A clean stop (the program closing) leaves "offline" retained too.
    publisher.reset();
    EXPECT_TRUE(watcher.waitFor("oculet/bench/availability", &m,
                                [](const Watcher::Message& a) { return a.payload == "offline"; }));
    Watcher late(port);
    EXPECT_TRUE(late.waitFor("oculet/bench/availability", &m, [](const Watcher::Message& a) {
        return a.retained && a.payload == "offline";
    }));
    mosquitto_lib_cleanup();
}

// The remaining length of a packet's fixed header, as the guard reads the broker's packets:
// 7 bits a byte, low group first, at most four bytes.
TEST(MqttPacketGuard, ReadsTheRemainingLengthOfAFixedHeader)
{
    const struct {
        QByteArray header;
        std::int64_t length;
        int used;
    } cases[] = {
        {QByteArray("\x00", 1), 0, 1},
        {QByteArray("\x02"), 2, 1},
        {QByteArray("\x7f"), 127, 1},
        {QByteArray("\x80\x01"), 128, 2},
        {QByteArray("\xff\x7f"), 16383, 2},
        {QByteArray("\x80\x80\x04"), 65536, 3},
        {QByteArray("\xff\xff\xff\x7f"), 268435455, 4},
        {QByteArray("\x80"), -1, 0},              // more to come
        {QByteArray("\xff\xff\xff"), -1, 0},      // more to come
        {QByteArray("\xff\xff\xff\xff"), -2, 0},  // a fifth byte: no length
        {QByteArray(), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.toHex().toStdString());
        int used = 0;
        EXPECT_EQ(MqttPacketGuard::remainingLength(c.header, &used), c.length);
        EXPECT_EQ(used, c.used);
    }
}

// A client of the library's that reaches a broker through the guard while the broker is away
// keeps trying, on the library's thread, and connects once the broker is there: the guard's
// refusals are ones the library retries, not ones that end its thread.
TEST(MqttPacketGuard, AClientKeepsRetryingThroughTheGuardUntilTheBrokerIsThere)
{
    mosquitto_lib_init();
    ScopedWorkDir dir;
    const quint16 port = freePort();
    Broker broker(dir, port);
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    MqttPacketGuard guard(settings);
    QString error;
    ASSERT_TRUE(guard.start(&error)) << error.toStdString();

    struct Seen {
        std::atomic<int> connects{0}, losses{0};
    } seen;
    mosquitto* client = mosquitto_new(nullptr, true, &seen);
    mosquitto_username_pw_set(client, kMqttUser, kMqttPassword);
    mosquitto_socks5_set(client, "127.0.0.1", guard.port(), nullptr, nullptr);
    mosquitto_reconnect_delay_set(client, 1, 1, false);
    mosquitto_connect_callback_set(client, [](mosquitto*, void* s, int rc) {
        if (rc == 0)
            ++static_cast<Seen*>(s)->connects;
    });
    mosquitto_disconnect_callback_set(
        client, [](mosquitto*, void* s, int) { ++static_cast<Seen*>(s)->losses; });
    ASSERT_EQ(mosquitto_connect_async(client, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(client), MOSQ_ERR_SUCCESS);

    // Several refusals, then the broker.
    EXPECT_TRUE(waitUntil([&] { return seen.losses >= 3; }, 20000)) << seen.losses;
    EXPECT_EQ(seen.connects, 0);
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(waitUntil([&] { return seen.connects >= 1; }, 20000));

    mosquitto_disconnect(client);
    waitUntil([] { return false; }, 200);  // the guard relays the disconnect
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
}

}  // namespace
