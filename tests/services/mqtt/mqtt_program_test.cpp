// The MQTT publisher of the real program, started as a user starts it (--start --mqtt on the
// offscreen platform), against a real broker (mosquitto, started by the test on a free loopback
// port, with a password): what a late subscriber finds retained (Home Assistant's discovery,
// availability, state and a snapshot that decodes to the reconstruction), the last will after
// kill -9, the frame rate with the broker gone and the publishing after it returns, and the one
// line each for a refused password and a broker that is not there (yet).

#include "tests/app/app_test_support.h"
#include "tests/app/publishing_program.h"
#include "tests/services/mqtt/mqtt_test_support.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/sanitizer_heap.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace {

// An odd size: the program crops it to 320x240 before coding.
const int kPictureWidth = 321, kPictureHeight = 241;
const char* const kName = "yard-cam_1";

std::string topic(const char* leaf) { return std::string("oculet/") + kName + "/" + leaf; }

class MqttProgramTest : public PublishingProgramTest {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

    void SetUp() override
    {
        QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                picture.setPixel(x, y,
                                 qRgb((x * 255) / kPictureWidth, (y * 255) / kPictureHeight,
                                      (x * y / 64) % 256));
        ASSERT_NO_FATAL_FAILURE(useStill(picture));

        port = freePort();
        ASSERT_NE(port, 0);
        broker = std::make_unique<Broker>(dir, port);
        passwordFile = writePasswordFile("board-password", kMqttPassword);
    }

    QString writePasswordFile(const char* name, const char* password)
    {
        const std::string path = dir.file(name);
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(kMqttUser) + ':' + password + '\n');
        file.close();
        ::chmod(path.c_str(), 0600);
        return QString::fromStdString(path);
    }

    // url: the broker, by default the plain one; authority: for mqtts://localhost, the
    // certificate authority the program is to trust (through OpenSSL's SSL_CERT_FILE, as the
    // system's authorities are found).
    void startProgram(const QString& password, QString url = QString(),
                      const std::string& authority = std::string())
    {
        if (url.isEmpty())
            url = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
        PublishingProgramTest::startProgram(
            {"--name", kName, "--mqtt", url, "--mqtt-password-file", password, "--mqtt-interval",
             "0.2"},
            {{QStringLiteral("SSL_CERT_FILE"), QString::fromStdString(authority)}});
    }

    // The broker, then the program with the right password, until watcher has a snapshot.
    void startPublishing(Watcher& watcher)
    {
        ASSERT_TRUE(broker->start());
        startProgram(passwordFile);
        Watcher::Message m;
        ASSERT_TRUE(watcher.waitFor(topic("snapshot"), &m)) << err;
    }

    quint16 port = 0;
    std::unique_ptr<Broker> broker;
    QString passwordFile;
};

TEST_F(MqttProgramTest, LateSubscriberFindsDiscoveryStateAndSnapshotThenTheLastWill)
{
    {
        Watcher first(port);
        ASSERT_NO_FATAL_FAILURE(startPublishing(first));
        // At most one snapshot per interval (0.2 s) while the frames come at 30 per second.
        const auto since = std::chrono::steady_clock::now();
        readProgram(2000);
        int snapshots = 0;
        for (const Watcher::Message& s : first.on(topic("snapshot")))
            snapshots += s.at >= since;
        EXPECT_GE(snapshots, 3);
        EXPECT_LE(snapshots, 2000 / 200 + 2);
    }

    Watcher late(port);
    Watcher::Message discovery, availability, state, snapshot;
    const auto retained = [](const Watcher::Message& m) { return m.retained; };
    ASSERT_TRUE(
        late.waitFor("homeassistant/camera/oculet_yard-cam_1/config", &discovery, retained));
    ASSERT_TRUE(late.waitFor(topic("availability"), &availability, retained));
    ASSERT_TRUE(late.waitFor(topic("state"), &state, retained));
    ASSERT_TRUE(late.waitFor(topic("snapshot"), &snapshot, retained));

    const QJsonObject config = QJsonDocument::fromJson(discovery.payload).object();
    EXPECT_EQ(config.value("topic").toString().toStdString(), topic("snapshot"));
    EXPECT_EQ(config.value("availability_topic").toString().toStdString(), topic("availability"));
    EXPECT_EQ(config.value("json_attributes_topic").toString().toStdString(), topic("state"));
    EXPECT_EQ(config.value("payload_available").toString(), "online");
    EXPECT_EQ(config.value("payload_not_available").toString(), "offline");
    EXPECT_EQ(config.value("unique_id").toString(), "oculet_yard-cam_1");
    const QJsonObject device = config.value("device").toObject();
    EXPECT_EQ(device.value("identifiers").toArray().first().toString(), "oculet_yard-cam_1");
    EXPECT_EQ(device.value("name").toString(), kName);
    // The entity takes the device's name, not "NAME NAME".
    EXPECT_TRUE(config.value("name").isNull()) << discovery.payload.toStdString();
    EXPECT_EQ(config.value("origin").toObject().value("name").toString(), "Oculet");

    // The camera's connectivity and frame rate, read from the state, in the same device.
    struct Sensor {
        const char* topic;
        const char* deviceClass;
    };
    for (const Sensor& sensor :
         {Sensor{"homeassistant/binary_sensor/oculet_yard-cam_1_camera/config", "connectivity"},
          Sensor{"homeassistant/sensor/oculet_yard-cam_1_fps/config", ""}}) {
        SCOPED_TRACE(sensor.topic);
        Watcher::Message m;
        ASSERT_TRUE(late.waitFor(sensor.topic, &m, retained));
        const QJsonObject entity = QJsonDocument::fromJson(m.payload).object();
        EXPECT_EQ(entity.value("state_topic").toString().toStdString(), topic("state"));
        EXPECT_EQ(entity.value("device_class").toString(), sensor.deviceClass);
        EXPECT_EQ(entity.value("device").toObject().value("identifiers"),
                  device.value("identifiers"));
        EXPECT_TRUE(entity.value("value_template").toString().contains("value_json"));
    }

    EXPECT_EQ(availability.payload, "online");

    const QJsonObject facts = QJsonDocument::fromJson(state.payload).object();
    EXPECT_EQ(facts.value("grabbing"), QJsonValue(true));
    EXPECT_EQ(facts.value("camera").toString(), "grabbing");
    EXPECT_FALSE(facts.contains("reason"));
    EXPECT_EQ(facts.value("width").toInt(), 320);
    EXPECT_EQ(facts.value("height").toInt(), 240);
    EXPECT_GT(facts.value("fps").toDouble(), 0);

    // The snapshot is the reconstruction the window shows, within JPEG's error.
    const QImage jpeg =
        QImage::fromData(snapshot.payload, "JPEG").convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(jpeg.width(), 320);
    ASSERT_EQ(jpeg.height(), 240);
    ASSERT_EQ(expected.reconstruction.size(), size_t(3 * 320 * 240));
    double error = 0;
    for (int y = 0; y < 240; ++y)
        for (int i = 0; i < 3 * 320; ++i)
            error += std::abs(int(jpeg.constScanLine(y)[i]) -
                              int(expected.reconstruction[3 * 320 * y + i]));
    EXPECT_LT(error / (3 * 320 * 240), 4.0);

    // Gone without a word: the broker sends the last will, and keeps it for later subscribers.
    ::kill(static_cast<pid_t>(program->processId()), SIGKILL);
    program->waitForFinished(10000);
    Watcher::Message gone;
    EXPECT_TRUE(late.waitFor(topic("availability"), &gone,
                             [](const Watcher::Message& m) { return m.payload == "offline"; }));
    Watcher after(port);
    EXPECT_TRUE(after.waitFor(topic("availability"), &gone, [](const Watcher::Message& m) {
        return m.retained && m.payload == "offline";
    }));
    // The password went to the broker only.
    EXPECT_EQ(err.find(kMqttPassword), std::string::npos) << err;
    EXPECT_EQ(out.find(kMqttPassword), std::string::npos);
}

TEST_F(MqttProgramTest, BrokerAwayKeepsTheFrameRateAndPublishingResumesWhenItReturns)
{
    {
        Watcher watcher(port);
        ASSERT_NO_FATAL_FAILURE(startPublishing(watcher));
    }
    const int withBroker = framesDuring(3000);
    ASSERT_GT(withBroker, 30);

    broker->stop();
    ASSERT_TRUE(errLineAppears("oculet: lost the MQTT broker at mqtt://127.0.0.1:")) << err;
    const int withoutBroker = framesDuring(3000);
    // A publisher that waited for the broker would stall the frames for seconds at a time.
    EXPECT_GE(withoutBroker, withBroker * 6 / 10) << withBroker << " frames with the broker";

    // Back on the same port, with nothing retained: the program publishes everything anew.
    ASSERT_TRUE(broker->start());
    ASSERT_TRUE(errLineAppears("oculet: MQTT broker at mqtt://127.0.0.1:" + std::to_string(port) +
                               " is back"))
        << err;
    Watcher watcher(port);
    Watcher::Message m;
    EXPECT_TRUE(watcher.waitFor(topic("snapshot"), &m, [](const Watcher::Message& s) {
        return !QImage::fromData(s.payload, "JPEG").isNull();
    }));
    EXPECT_TRUE(watcher.waitFor("homeassistant/camera/oculet_yard-cam_1/config", &m));
    EXPECT_TRUE(watcher.waitFor(topic("availability"), &m,
                                [](const Watcher::Message& a) { return a.payload == "online"; }));
    readProgram(500);
    EXPECT_EQ(countOf(err, "lost the MQTT broker"), 1) << err;
    EXPECT_EQ(countOf(err, "is back"), 1) << err;
}

TEST_F(MqttProgramTest, RefusedPasswordAndAbsentBrokerGiveOneLineAndTheFramesGoOn)
{
    struct Case {
        const char* what;
        bool brokerUp;
        bool wrongPassword;
        std::string line;
    };
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    const Case cases[] = {
        {"wrong password", true, true,
         "oculet: the MQTT broker at " + url + " refused the connection: "},
        {"no broker", false, false, "oculet: cannot reach the MQTT broker at " + url + " ("},
    };
    const QString wrong = writePasswordFile("wrong-password", "not-it");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.brokerUp) {
            ASSERT_TRUE(broker->start());
        }
        startProgram(c.wrongPassword ? wrong : passwordFile);
        ASSERT_TRUE(errLineAppears(c.line)) << err;
        // Several retries later (1 s, 2 s, ...): still the one line, and frames all along.
        const int frames = framesDuring(3500);
        EXPECT_GT(frames, 30);
        EXPECT_EQ(countOf(err, c.line), 1) << err;
        EXPECT_EQ(countOf(err, "MQTT"), 2) << err;  // with the start-up line
        if (!c.brokerUp) {
            // A broker that comes later is reached by the retries.
            ASSERT_TRUE(broker->start());
            EXPECT_TRUE(errLineAppears("oculet: reached the MQTT broker at " + url)) << err;
            Watcher watcher(port);
            Watcher::Message m;
            EXPECT_TRUE(watcher.waitFor(topic("snapshot"), &m));
        }
        program->kill();
        program->waitForFinished(10000);
        program.reset();
        broker->stop();
    }
}

TEST_F(MqttProgramTest, TlsBrokerThatComesLateIsReachedAndAnUnknownAuthorityIsSaid)
{
    Broker tlsBroker(dir, port, true);
    const std::string authority = dir.file("ca.pem");
    const std::string url = "mqtts://localhost:" + std::to_string(port);
    startProgram(passwordFile, QString::fromStdString(url), authority);
    ASSERT_TRUE(errLineAppears("oculet: cannot reach the MQTT broker at " + url + " (")) << err;
    ASSERT_TRUE(tlsBroker.start());
    ASSERT_TRUE(errLineAppears("oculet: reached the MQTT broker at " + url)) << err;
    {
        Watcher watcher(port, authority);
        Watcher::Message m;
        EXPECT_TRUE(watcher.waitFor(topic("snapshot"), &m));
    }
    // Lost and back over TLS as over plain TCP.
    tlsBroker.stop();
    ASSERT_TRUE(tlsBroker.start());
    EXPECT_TRUE(errLineAppears("oculet: MQTT broker at " + url + " is back")) << err;
    program->kill();
    program->waitForFinished(10000);

    // Without the test's authority the broker's certificate does not verify: one line that
    // says so, and no connection.
    startProgram(passwordFile, QString::fromStdString(url));
    ASSERT_TRUE(errLineAppears("certificate verify failed")) << err;
    readProgram(2500);
    EXPECT_EQ(countOf(err, "certificate verify failed"), 1) << err;
    EXPECT_EQ(err.find("reached the MQTT broker"), std::string::npos) << err;
    EXPECT_GT(framesShown(), 30);
}

// A broker that answers CONNECT and then announces a PUBLISH of 256 MiB and sends it, at
// every connection; over TLS with the test's certificate for localhost when asked.
class HostileBroker : public QTcpServer {
public:
    static constexpr qint64 kAnnounced = (256 << 20) - 1;  // the largest remaining length
    static constexpr qint64 kPacket = 1 + 4 + kAnnounced;  // with its fixed header

    HostileBroker(quint16 port, const ScopedWorkDir* tlsDir = nullptr)
    {
        if (tlsDir) {
            tls = true;
            certificate =
                QSslCertificate::fromPath(QString::fromStdString(tlsDir->file("broker.pem")))
                    .value(0);
            QFile key(QString::fromStdString(tlsDir->file("broker.key")));
            key.open(QIODevice::ReadOnly);
            privateKey = QSslKey(&key, QSsl::Rsa);
        }
        listening = listen(QHostAddress::LocalHost, port);
    }
    ~HostileBroker() override { end(); }

    // Closes the port and every connection.
    void end()
    {
        close();
        for (QSslSocket* peer : peers) {
            peer->disconnect(this);
            peer->abort();
            peer->deleteLater();
        }
        peers.clear();
    }

    bool listening = false;
    int connections = 0;  // that sent CONNECT
    qint64 sent = 0;      // bytes the board's side took, of every connection

private:
    void incomingConnection(qintptr descriptor) override
    {
        auto* peer = new QSslSocket(this);
        peer->setSocketDescriptor(descriptor);
        peers.push_back(peer);
        connect(peer, &QSslSocket::readyRead, this, [this, peer] {
            // The board's CONNECT (type 1): answered, and the packet begins.
            if (!peer->readAll().startsWith('\x10') || peer->property("on").toBool())
                return;
            peer->setProperty("on", true);
            ++connections;
            peer->write(QByteArray("\x20\x02\x00\x00", 4));
            peer->write(QByteArray("\x30\xff\xff\xff\x7f\x00\x01x", 8));
            feed(peer);
        });
        connect(peer, &QSslSocket::bytesWritten, this, [this, peer](qint64 n) {
            sent += n;
            feed(peer);
        });
        connect(peer, &QSslSocket::encryptedBytesWritten, this, [this, peer] { feed(peer); });
        if (tls) {
            peer->setLocalCertificate(certificate);
            peer->setPrivateKey(privateKey);
            peer->startServerEncryption();
        }
    }
    void feed(QSslSocket* peer)
    {
        const QByteArray chunk(1 << 20, '\0');
        // Over TLS, what waits is also what is encrypted and not yet taken.
        while (peer->state() == QAbstractSocket::ConnectedState &&
               peer->bytesToWrite() + peer->encryptedBytesToWrite() < (4 << 20))
            peer->write(chunk);
    }

    bool tls = false;
    QSslCertificate certificate;
    QSslKey privateKey;
    std::vector<QSslSocket*> peers;
};

// The board's resident memory at its peak, in KiB, from /proc.
long peakKib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The board reads no more of the huge packet than its header (over TLS, no more than 64 KiB
// of the broker's bytes), says so once however often it reconnects and is sent it again,
// keeps its frame rate and its memory, and publishes as before once an honest broker is back
// on the port.
TEST_F(MqttProgramTest, ABrokerSendingAHugePacketIsCutOffAndAnHonestOneIsPublishedTo)
{
    const std::string plain = "mqtt://127.0.0.1:" + std::to_string(port);
    const std::string secure = "mqtts://localhost:" + std::to_string(port);
    struct Case {
        bool tls;
        std::string url, line;
    };
    const Case cases[] = {
        {false, plain,
         "oculet: MQTT broker at " + plain + " sent a packet of " +
             std::to_string(HostileBroker::kPacket) + " bytes, more than 65536: connection closed"},
        {true, secure,
         "oculet: MQTT broker at " + secure +
             " sent more than 65536 bytes at once: connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<Broker> honest = std::make_unique<Broker>(dir, port, c.tls);
        const std::string authority = c.tls ? dir.file("ca.pem") : std::string();
        startProgram(passwordFile, QString::fromStdString(c.url), authority);
        ASSERT_TRUE(errLineAppears("oculet: cannot reach the MQTT broker at " + c.url)) << err;
        ASSERT_GT(framesDuring(2000), 20);
        const long before = peakKib(program->processId());

        auto hostile = std::make_unique<HostileBroker>(port, c.tls ? &dir : nullptr);
        ASSERT_TRUE(hostile->listening);
        ASSERT_TRUE(errLineAppears(c.line)) << err;
        // Reconnected, and cut off again: still the one line.
        ASSERT_TRUE(readProgram(30000, [&] { return hostile->connections >= 3; })) << err;
        EXPECT_GT(framesDuring(2000), 20);
        EXPECT_EQ(countOf(err, "connection closed"), 1) << err;
        EXPECT_EQ(err.find(kMqttPassword), std::string::npos) << err;

        const long after = peakKib(program->processId());
        std::cout << c.url << ": board peak memory " << before << " KiB before, " << after
                  << " KiB after " << hostile->connections << " connections; the broker's side "
                  << "took " << hostile->sent / 1024 << " KiB\n";
        // What the kernel's buffers and the relay's take of it, and no more.
        EXPECT_LT(hostile->sent, qint64(hostile->connections) * (16 << 20));
        if (!OCULET_SANITIZER_HEAP) {
            EXPECT_LT(after - before, 8 * 1024);
        }

        hostile.reset();
        const size_t honestFrom = err.size();
        ASSERT_TRUE(honest->start());
        // "reached" when no CONNACK got past the relay, "is back" when one did (inside TLS).
        ASSERT_TRUE(readProgram(20000, [&] {
            const std::string since = err.substr(honestFrom);
            return since.find("oculet: MQTT broker at " + c.url + " is back") !=
                       std::string::npos ||
                   since.find("oculet: reached the MQTT broker at " + c.url) != std::string::npos;
        })) << err;
        {
            Watcher watcher(port, authority);
            Watcher::Message m;
            EXPECT_TRUE(watcher.waitFor(topic("snapshot"), &m));
        }
        program->kill();
        program->waitForFinished(10000);
        program.reset();
    }
}

TEST_F(MqttProgramTest, BadMqttOptionsExitBeforeAnythingStarts)
{
    const std::string readable = dir.file("readable-password");
    QFile file(QString::fromStdString(readable));
    file.open(QIODevice::WriteOnly);
    file.write("board:secret\n");
    file.close();
    ::chmod(readable.c_str(), 0644);
    struct Case {
        QStringList arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--mqtt", "tcp://127.0.0.1:1883"},
         "oculet: --mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not "
         "'tcp://127.0.0.1:1883'"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", QString::fromStdString(readable)},
         "may be read or changed by others (mode 0644)"},
        {{"--name", "a.b", "--mqtt", "mqtt://127.0.0.1"},
         "--name takes letters, digits, '-' and '_' only"},
    };
    for (const Case& c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(dir.path()));
        process.start(QStringLiteral(OCULET_PROGRAM), QStringList{"--start"} + c.arguments);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), 2) << c.arguments.join(' ').toStdString();
        const std::string errors = process.readAllStandardError().toStdString();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(process.readAllStandardOutput(), QByteArray());  // no frame was grabbed
        EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.file("frame.kwf2"))));
    }
}

}  // namespace
