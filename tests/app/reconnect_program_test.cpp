// A camera that goes away and comes back, with the real program headless on a real network
// camera (an RTSP test server stopped and started again), a real MQTT broker and the browser
// viewer: the program stays up, /state, /metrics and MQTT say lost and then grabbing, and the
// frames come again by themselves. And a camera missing at start, which it waits for.

#include "tests/app/app_test_support.h"
#include "tests/app/publishing_program.h"
#include "tests/services/mqtt/mqtt_test_support.h"
#include "tests/services/viewer/web_test_support.h"
#include "tests/support/rtsp_camera.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

const char* const kName = "porch";

class ReconnectProgramTest : public PublishingProgramTest {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

    void SetUp() override
    {
        httpPort = freePort();
        ASSERT_NE(httpPort, 0);
    }

    // The program headless on this camera, the viewer on httpPort; more: further options.
    void startOn(const QString& camera, const QStringList& more = {})
    {
        startProgram(
            QStringList{"--camera", camera, "--http", QString::number(httpPort), "--name", kName} +
            more);
    }

    // A route's answer; the viewer's share of requests per address is waited out.
    HttpReply get(const char* path)
    {
        HttpReply reply;
        waitUntil(
            [&] {
                reply = httpRequest("GET",
                                    QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path),
                                    {}, 3000);
                return reply.status != 429;
            },
            10000);
        return reply;
    }
    QJsonObject state()
    {
        const HttpReply reply = get("/state");
        return reply.status == 200 ? QJsonDocument::fromJson(reply.body).object() : QJsonObject();
    }
    // Polls /state, reading the program's output meanwhile, until done() holds of it.
    bool stateBecomes(const std::function<bool(const QJsonObject&)>& done, int limitMs,
                      QJsonObject* last = nullptr)
    {
        QJsonObject seen;
        const bool ok = readProgram(limitMs, [&] {
            // A few requests a second, well within the viewer's share for one address.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen = state();
            return done(seen);
        });
        if (last)
            *last = seen;
        return ok;
    }
    static bool grabbingAt(const QJsonObject& s, int width)
    {
        return s.value("camera").toString() == "grabbing" && s.value("width").toInt() == width;
    }
    QByteArray metrics() { return get("/metrics").body; }
    static double metric(const QByteArray& text, const QString& name)
    {
        const QRegularExpression line(
            QStringLiteral("^%1 (\\S+)$").arg(QRegularExpression::escape(name)),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        return match.hasMatch() ? match.captured(1).toDouble() : -1;
    }

    quint16 httpPort = 0;
};

// A client of /stream.mjpg that keeps all it received (the test's event loop reads it); HTTP/1.0,
// so that the parts come unchunked, as they are written.
class MjpegClient {
public:
    bool open(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { data += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(10000))
            return false;
        socket.write(QStringLiteral("GET /stream.mjpg HTTP/1.0\r\nHost: 127.0.0.1:%1\r\n\r\n")
                         .arg(port)
                         .toLatin1());
        return true;
    }
    int parts() const { return countOf(data.toStdString(), "Content-Type: image/jpeg\r\n"); }
    // The frame number of the last part begun.
    int lastFrame() const
    {
        const int at = data.lastIndexOf("X-Frame: ");
        return at < 0 ? 0 : data.mid(at + 9, data.indexOf('\r', at) - at - 9).toInt();
    }
    // Whether what came so far ends with a part and the next part's boundary: nothing of the
    // last picture waits for the next frame.
    bool endsWithBoundary() const { return data.endsWith("\r\n--oculetframe\r\n"); }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray data;
};

// A long poll for the frame after `after`, sent raw (HTTP/1.0) and read by the test's event
// loop while the test goes on.
class LongPoll {
public:
    bool send(quint16 port, int after)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { reply += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(10000))
            return false;
        socket.write(
            QStringLiteral("GET /frame.kwf2?after=%1 HTTP/1.0\r\nHost: 127.0.0.1:%2\r\n\r\n")
                .arg(after)
                .arg(port)
                .toLatin1());
        return true;
    }
    // Its status once the head is in; 0 before.
    int status() const
    {
        return reply.startsWith("HTTP/1.") && reply.size() > 12 ? reply.mid(9, 3).toInt() : 0;
    }
    int frame() const
    {
        const int at = reply.indexOf("ETag: \"");
        return at < 0 ? 0 : reply.mid(at + 7, reply.indexOf('"', at + 7) - at - 7).toInt();
    }

    QTcpSocket socket;
    QByteArray reply;
};

std::string topic(const char* leaf) { return std::string("oculet/") + kName + "/" + leaf; }

struct Outage {
    const char* name;
    int seconds;            // the camera's server stopped for so long
    const char* sizeAfter;  // and started again at this size
    int widthAfter;
    bool summary;  // --record summary: its lines go on while the camera is away
};

void PrintTo(const Outage& outage, std::ostream* os) { *os << outage.name; }

class OutageTest : public ReconnectProgramTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(OutageTest, TheProgramStaysUpEveryClientIsToldAndThePictureReturns)
{
    const Outage& outage = GetParam();
    const quint16 mqttPort = freePort();
    Broker broker(dir, mqttPort);
    ASSERT_TRUE(broker.start());
    const QString passwords = QString::fromStdString(dir.file("board-password"));
    {
        QFile file(passwords);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(kMqttUser) + ':' + kMqttPassword + '\n');
    }
    ::chmod(passwords.toLocal8Bit().constData(), 0600);
    Watcher watcher(mqttPort);

    RtspCamera camera;
    ASSERT_TRUE(camera.start("320x240"));
    QStringList options = {"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(mqttPort),
                           "--mqtt-password-file", passwords};
    if (outage.summary)
        options << "--record"
                << "summary";
    startOn(camera.url(), options);
    QJsonObject seen;
    ASSERT_TRUE(stateBecomes([](const QJsonObject& s) { return grabbingAt(s, 320); }, 30000, &seen))
        << err;
    const int before = seen.value("frame").toInt();
    EXPECT_GT(before, 0);
    MjpegClient stream;
    ASSERT_TRUE(stream.open(httpPort));
    ASSERT_TRUE(readProgram(20000, [&] { return stream.parts() >= 2; })) << stream.data.size();

    camera.stop();
    // The loss is seen within a second or two; 20 s is for a loaded machine.
    ASSERT_TRUE(stateBecomes(
        [](const QJsonObject& s) { return s.value("camera").toString() == "lost"; }, 20000, &seen))
        << err;
    EXPECT_EQ(seen.value("grabbing"), QJsonValue(false));
    EXPECT_TRUE(seen.value("reason").toString().contains("rtsp://127.0.0.1:"))
        << seen.value("reason").toString().toStdString();
    EXPECT_GE(seen.value("retry_in").toInt(-1), 0);
    EXPECT_LE(seen.value("retry_in").toInt(), 30);
    EXPECT_GT(seen.value("since").toDouble(), 1.6e15);  // microseconds since the epoch
    EXPECT_TRUE(errLineAppears("; reopening in 1 s\n")) << err;
    EXPECT_NE(err.find("oculet: camera lost: The camera 'rtsp://127.0.0.1:"), std::string::npos)
        << err;
    Watcher::Message m;
    EXPECT_TRUE(watcher.waitFor(topic("state"), &m, [](const Watcher::Message& message) {
        const QJsonObject s = QJsonDocument::fromJson(message.payload).object();
        return s.value("camera").toString() == "lost" && !s.value("reason").toString().isEmpty();
    }));
    EXPECT_EQ(metric(metrics(), "oculet_camera_state{state=\"lost\"}"), 1);
    // A long poll waiting across the loss gets the next frame, or times out as always (304).
    LongPoll poll;
    const int lastBeforeLoss = seen.value("frame").toInt();
    ASSERT_TRUE(poll.send(httpPort, lastBeforeLoss));

    // Stays away, the program waiting and serving; the stream gets the last picture again
    // every 2 s, each part closed by the next one's boundary.
    const int partsWhenLost = stream.parts();
    readProgram(outage.seconds * 1000);
    EXPECT_EQ(program->state(), QProcess::Running) << err;
    EXPECT_EQ(state().value("camera").toString(), "lost");
    if (outage.summary)
        EXPECT_NE(out.find("frames shown: 0, fps: 0.0"), std::string::npos) << out;
    EXPECT_GE(stream.parts() - partsWhenLost, outage.seconds / 2 - 1);
    EXPECT_TRUE(readProgram(5000, [&] { return stream.endsWithBoundary(); }));
    const int repeatedFrame = stream.lastFrame();

    ASSERT_TRUE(camera.start(outage.sizeAfter));
    // Back within 3 s of the server's return when the machine is quiet.
    ASSERT_TRUE(stateBecomes([&](const QJsonObject& s) { return grabbingAt(s, outage.widthAfter); },
                             30000, &seen))
        << err;
    EXPECT_GT(seen.value("frame").toInt(), before);
    EXPECT_FALSE(seen.contains("reason"));
    const std::string size = std::to_string(outage.widthAfter) + "x";
    EXPECT_TRUE(errLineAppears(" s (" + size)) << err;
    EXPECT_NE(err.find("oculet: camera back after "), std::string::npos) << err;
    // The frame number goes on rising, on the stream opened before the loss too.
    const int back = seen.value("frame").toInt();
    EXPECT_TRUE(
        stateBecomes([&](const QJsonObject& s) { return s.value("frame").toInt() > back; }, 20000));
    EXPECT_TRUE(readProgram(20000, [&] { return stream.lastFrame() > repeatedFrame; }))
        << stream.lastFrame() << " after " << repeatedFrame;
    EXPECT_TRUE(stream.connected());
    ASSERT_TRUE(readProgram(20000, [&] { return poll.status() != 0; })) << poll.reply.size();
    if (poll.status() == 200)
        EXPECT_GT(poll.frame(), lastBeforeLoss) << poll.reply.left(300).toStdString();
    else
        EXPECT_EQ(poll.status(), 304) << poll.reply.left(300).toStdString();

    const QByteArray counted = metrics();
    EXPECT_EQ(metric(counted, "oculet_camera_state{state=\"grabbing\"}"), 1)
        << counted.toStdString();
    EXPECT_EQ(metric(counted, "oculet_camera_state{state=\"lost\"}"), 0);
    EXPECT_EQ(metric(counted, "oculet_camera_reopens_total"), 1);
    EXPECT_GE(metric(counted, "oculet_camera_lost_seconds_total"), outage.seconds);

    EXPECT_TRUE(watcher.waitFor(topic("state"), &m, [&](const Watcher::Message& message) {
        const QJsonObject s = QJsonDocument::fromJson(message.payload).object();
        return s.value("camera").toString() == "grabbing" &&
               s.value("width").toInt() == outage.widthAfter;
    }));
    // Home Assistant links the device to the page the board serves.
    ASSERT_TRUE(watcher.waitFor("homeassistant/camera/oculet_porch/config", &m));
    EXPECT_EQ(QJsonDocument::fromJson(m.payload)
                  .object()
                  .value("device")
                  .toObject()
                  .value("configuration_url")
                  .toString(),
              QStringLiteral("http://127.0.0.1:%1/").arg(httpPort));
    // The service was up throughout: availability never went offline.
    for (const Watcher::Message& said : watcher.on(topic("availability")))
        EXPECT_EQ(said.payload, "online");
    EXPECT_EQ(program->state(), QProcess::Running) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Outages, OutageTest,
    ::testing::Values(Outage{"ThreeSeconds", 3, "320x240", 320, false},
                      Outage{"TwentySecondsAtAnotherSize", 20, "160x120", 160, true}),
    [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

#ifdef OCULET_CHROMIUM
// The page open across the loss: the lost text over the last picture, then the new frames at
// the size the camera comes back with, without a reload.
TEST_F(ReconnectProgramTest, ThePageSaysLostThenDrawsTheNewPictureWithoutAReload)
{
    RtspCamera camera;
    ASSERT_TRUE(camera.start("320x240"));
    startOn(camera.url());
    ASSERT_TRUE(stateBecomes([](const QJsonObject& s) { return grabbingAt(s, 320); }, 30000))
        << err;
    PageDriver page;
    ASSERT_TRUE(page.open(QStringLiteral("http://127.0.0.1:%1/#checksum").arg(httpPort)));
    ASSERT_TRUE(page.waitFor([](const QJsonObject& seen) {
        return pageState(seen) == "live" && seen.value("checksum").toString().contains(" 320x240 ");
    })) << page.transcript().toStdString();

    camera.stop();
    ASSERT_TRUE(page.waitFor([](const QJsonObject& seen) { return pageState(seen) == "lost"; }))
        << page.transcript().toStdString();
    // The reason is the latest: the loss's own, or, when the page asked only after the first
    // attempt to reopen (a second later), why that attempt failed. Either names the camera.
    const QString status = page.last().value("status").toString();
    EXPECT_TRUE(status.startsWith("Camera lost: The camera 'rtsp://127.0.0.1:") ||
                status.startsWith("Camera lost: SARN_CAMERA: cannot play 'rtsp://127.0.0.1:"))
        << status.toStdString();
    EXPECT_TRUE(status.endsWith(". Reopening...")) << status.toStdString();
    EXPECT_EQ(page.last().value("camera").toString(), "lost");
    // The last picture stays.
    EXPECT_TRUE(page.last().value("checksum").toString().contains(" 320x240 "));

    ASSERT_TRUE(camera.start("160x120"));
    EXPECT_TRUE(page.waitFor(
        [](const QJsonObject& seen) {
            return pageState(seen) == "live" &&
                   seen.value("checksum").toString().contains(" 160x120 ");
        },
        40000))
        << page.transcript().toStdString();
}
#endif

// A camera missing at start: the program keeps trying and serves once it comes.
TEST_F(ReconnectProgramTest, ACameraMissingAtStartIsWaitedFor)
{
    struct Case {
        const char* name;
        std::function<QString()> camera;  // before the program starts
        std::function<void()> arrive;     // the camera comes
    };
    RtspCamera rtsp;
    const QString later = QString::fromStdString(dir.file("later.png"));
    const std::vector<Case> cases = {
        {"a file that appears later", [&] { return later; },
         [&] { ASSERT_TRUE(QFile::copy(QString::fromStdString(dir.file("picture.png")), later)); }},
        {"a network camera started late",
         [&] {
             // Its port taken once, then freed: the program tries a server not there yet.
             EXPECT_TRUE(rtsp.start("320x240"));
             rtsp.stop();
             return rtsp.url();
         },
         [&] { ASSERT_TRUE(rtsp.start("320x240")); }},
    };
    QImage picture(320, 240, QImage::Format_RGB888);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString(dir.file("picture.png"))));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOn(c.camera());
        ASSERT_TRUE(stateBecomes(
            [](const QJsonObject& s) { return s.value("camera").toString() == "lost"; }, 20000))
            << err;
        ASSERT_TRUE(errLineAppears("oculet: camera lost: ")) << err;
        // Still trying a few attempts later.
        readProgram(3000);
        EXPECT_EQ(program->state(), QProcess::Running) << err;
        c.arrive();
        EXPECT_TRUE(stateBecomes([](const QJsonObject& s) { return grabbingAt(s, 320); }, 30000))
            << err;
        EXPECT_TRUE(errLineAppears("oculet: camera back after ")) << err;
        program->kill();
        program->waitForFinished(10000);
        program.reset();
    }
}

// What no retry can mend still ends the program at start, and --no-reconnect ends it at the
// first error as before.
TEST_F(ReconnectProgramTest, WhatNoRetryCanMendEndsTheProgram)
{
    struct Case {
        const char* name;
        QString camera;
        QStringList more;
        const char* says;
    };
    QFile text(QString::fromStdString(dir.file("notes.mkv")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a video\n");
    text.close();
    for (const Case& c : {
             Case{"a bad spec", "pattern:0x0", {}, "is not a pattern size"},
             Case{"a description that does not parse",
                  "gst:videotestsrc !",
                  {},
                  "cannot use the description"},
             Case{"an element not installed", "gst:nosuchelementsrc", {}, "nosuchelementsrc"},
             Case{"a file that is not video",
                  QString::fromStdString(dir.file("notes.mkv")),
                  {},
                  "is not a video file"},
             Case{"a missing file without reconnecting",
                  QString::fromStdString(dir.file("absent.png")),
                  {"--no-reconnect"},
                  "is neither a pattern nor an existing file"},
         }) {
        SCOPED_TRACE(c.name);
        startOn(c.camera, c.more);
        ASSERT_TRUE(program->waitForFinished(30000));
        EXPECT_EQ(program->exitCode(), 1);
        const std::string said = program->readAllStandardError().toStdString();
        EXPECT_NE(said.find("oculet: camera error: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("camera lost"), std::string::npos) << said;
        program.reset();
    }
}

}  // namespace
