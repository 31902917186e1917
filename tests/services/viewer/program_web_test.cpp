// The browser viewer of the real program, started as a user starts it (--start --http on the
// offscreen platform) on a still picture: its routes give the frame that port 9999 and the
// frame file hold and the reconstruction the codec makes, and the page in headless chromium
// draws exactly that reconstruction, says when the program is gone and recovers when it is
// back.

#include "tests/app/app_test_support.h"
#include "tests/services/viewer/web_test_support.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/sanitizer_heap.h"
#include "tests/support/temp_dir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// An odd size: the program crops it to 320x240 before coding.
const int kPictureWidth = 321, kPictureHeight = 241;

class ProgramWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                picture.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 3) % 256, ((x ^ y) * 5) % 256));
        expected = saveStillPicture(picture, dir.file("still.png"));
        ASSERT_EQ(expected.outcome, FrameOutcome::Shown);

        QTcpServer probe;  // a free port for the HTTP server
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    std::unique_ptr<QProcess> startProgram(const QStringList& extra = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        env.insert(QStringLiteral("SARN_CAMERA"), QString::fromStdString(dir.file("still.png")));
        env.insert(QStringLiteral("SARN_CAMERA_FPS"), QStringLiteral("30"));
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QString::fromStdString(dir.path()));
        process->setStandardOutputFile(QProcess::nullDevice());
        // On the default address, 127.0.0.1, unless extra says otherwise.
        process->start(QStringLiteral(OCULET_PROGRAM),
                       QStringList{QStringLiteral("--start"), QStringLiteral("--http"),
                                   QString::number(port)} +
                           extra);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Waits until the program has served at least `frames` frames over HTTP.
    bool waitForFrames(int frames)
    {
        // Asked every 20 ms, well inside the server's budget per address, so that the
        // requests of the test that follow are not refused for these.
        return waitUntil(
            [&] {
                QThread::msleep(20);
                const HttpReply state = httpRequest("GET", base + "/state", {}, 2000);
                return QJsonDocument::fromJson(state.body).object().value("frame").toInt() >=
                       frames;
            },
            30000);
    }

    static void stop(QProcess& process)
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The reconstruction the program must show, as a picture.
    QImage expectedPicture() const
    {
        return QImage(expected.reconstruction.data(), expected.width, expected.height,
                      3 * expected.width, QImage::Format_RGB888);
    }

    // The value of an unlabelled sample on the program's /metrics page; -1 when missing.
    double metric(const char* name) const
    {
        const QByteArray page = httpRequest("GET", base + "/metrics", {}, 5000).body;
        for (const QByteArray& line : page.split('\n'))
            if (line.startsWith(QByteArray(name) + ' '))
                return line.mid(int(std::strlen(name)) + 1).toDouble();
        return -1;
    }

    QString expectedChecksum() const
    {
        return pictureChecksum(expected.reconstruction.data(), expected.reconstruction.size());
    }

    ScopedWorkDir dir;
    PipelineRun expected;  // the picture through the codec, as the program must code it
    quint16 port = 0;
    QString base;
};

TEST_F(ProgramWebTest, RoutesServeTheProgramsFrameAndReconstruction)
{
    const auto program = startProgram();
    ASSERT_TRUE(waitForFrames(2)) << program->readAllStandardError().toStdString();

    const HttpReply frame = httpRequest("GET", base + "/frame.kwf2");
    const QByteArray service = BlockingClient::fetch({});
    const QByteArray file = readFile(dir.file("frame.kwf2"));
    const QByteArray coded(reinterpret_cast<const char*>(expected.published.data()),
                           int(expected.published.size()));
    EXPECT_EQ(frame.status, 200);
    EXPECT_EQ(frame.body, service);
    EXPECT_EQ(frame.body, file);
    EXPECT_EQ(frame.body, coded);
    EXPECT_EQ(frame.header("X-Frame-Width"), "320");
    EXPECT_EQ(frame.header("X-Frame-Height"), "240");

    const HttpReply snapshot = httpRequest("GET", base + "/snapshot.png");
    EXPECT_EQ(snapshot.status, 200);
    const QImage png =
        QImage::fromData(snapshot.body, "PNG").convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(png.width(), 320);
    ASSERT_EQ(png.height(), 240);
    std::vector<unsigned char> pixels;
    for (int y = 0; y < png.height(); ++y)
        pixels.insert(pixels.end(), png.constScanLine(y), png.constScanLine(y) + 3 * png.width());
    EXPECT_TRUE(pixels == expected.reconstruction);

    const QJsonObject state =
        QJsonDocument::fromJson(httpRequest("GET", base + "/state").body).object();
    EXPECT_EQ(state.value("grabbing"), QJsonValue(true));
    EXPECT_EQ(state.value("width").toInt(), 320);
    EXPECT_EQ(state.value("bytes").toInt(), coded.size());
    EXPECT_GT(state.value("fps").toDouble(), 0);

    // The other answers of the running program's server.
    struct Case {
        const char* method;
        const char* path;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
    };
    const Case cases[] = {
        {"GET", "/", {}, 200},
        {"HEAD", "/frame.kwf2", {}, 200},
        {"GET", "/frame.kwf2", {{"If-None-Match", "*"}}, 304},
        {"GET", "/camera", {}, 404},
        {"POST", "/frame.kwf2", {}, 405},
        {"DELETE", "/", {}, 405},
    };
    for (const Case& c : cases) {
        const HttpReply reply =
            httpRequest(c.method, base + QString::fromLatin1(c.path), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        if (QByteArray(c.method) == "HEAD") {
            EXPECT_TRUE(reply.body.isEmpty());
            EXPECT_EQ(reply.header("Content-Length"), QByteArray::number(coded.size()));
        }
    }

    // The long poll of the running program hands over the next frame.
    const auto number = [](const QByteArray& tag) { return tag.mid(1, tag.size() - 2).toInt(); };
    const int shown = number(frame.header("ETag"));
    ASSERT_GT(shown, 0) << frame.header("ETag").toStdString();
    const HttpReply next = httpRequest("GET", base + "/frame.kwf2?after=" + QString::number(shown));
    EXPECT_EQ(next.status, 200);
    EXPECT_GT(number(next.header("ETag")), shown);
    stop(*program);
}

TEST_F(ProgramWebTest, BadHttpOptionsAndATakenPort)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString users = QString::fromStdString(dir.file("users"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ada:$6$a$b\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QString free = QString::number(port);
    const Case cases[] = {
        {{"--http", "65536"}, 2, "--http takes a port from 0 to 65535"},
        {{"--http", "http"}, 2, "--http takes a port from 0 to 65535"},
        {{"--http", "8080", "--http-address", "camera.local"}, 2, "--http-address takes"},
        {{"--http", "8080", "--http-allow-origin", "https://example.org/page"},
         2,
         "--http-allow-origin takes * or an origin"},
        {{"--http", "8080", "--http-host", "ok.example", "--http-host", "bad/name"},
         2,
         "--http-host takes a host name"},
        {{"--http", "8080", "--http-proxy", "127.0.0.1,proxy.example"},
         2,
         "--http-proxy takes IPv4 or IPv6 addresses"},
        {{"--http", free, "--http-auth", users}, 1, "may be read or changed by others"},
        {{"--http", free, "--http-cert", users}, 1, "--http-cert and --http-key go together"},
    };
    for (const Case& c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(dir.path()));
        process.start(QStringLiteral(OCULET_PROGRAM), c.arguments);
        ASSERT_TRUE(process.waitForFinished(20000)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), c.exitCode) << c.arguments.join(' ').toStdString();
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_NE(err.indexOf(QLatin1String(c.message)), -1) << err.toStdString();
        // One line says what is wrong (and, for a bad command line, one more how to get help).
        EXPECT_EQ(err.count(QStringLiteral("oculet: ")), 1) << err.toStdString();
    }

    // A taken port is one line, and the program goes on without the viewer: it grabs,
    // serves its frames on port 0's choice and ends on SIGTERM as usual.
    auto program = startProgram({QStringLiteral("--http"), QString::number(taken.serverPort()),
                                 QStringLiteral("--frame-port"), QStringLiteral("0")});
    QString err;
    EXPECT_TRUE(waitUntil(
        [&] {
            err += QString::fromLocal8Bit(program->readAllStandardError());
            return err.contains(QLatin1String("oculet: serving frames on port")) &&
                   err.contains(QLatin1String("the browser viewer is off"));
        },
        20000))
        << err.toStdString();
    EXPECT_EQ(program->state(), QProcess::Running);
    stop(*program);
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
    err += QString::fromLocal8Bit(program->readAllStandardError());
    EXPECT_EQ(err.count(QStringLiteral("the browser viewer is off")), 1) << err.toStdString();
    EXPECT_NE(err.indexOf(QStringLiteral("oculet: cannot serve HTTP on 127.0.0.1 port %1: Address "
                                         "already in use; the browser viewer is off")
                              .arg(taken.serverPort())),
              -1)
        << err.toStdString();
    EXPECT_EQ(err.indexOf(QLatin1String("browser viewer on http")), -1) << err.toStdString();
}

// Without --http-address the viewer serves this machine only. On the network with a password
// and no TLS, one line warns that the password goes in the clear; with TLS, none does.
TEST_F(ProgramWebTest, ServesTheNetworkOnlyWhenAskedAndWarnsOfClearPasswords)
{
    const QString url = QStringLiteral("http://127.0.0.2:%1/state").arg(port);
    auto program = startProgram();
    ASSERT_TRUE(waitForFrames(1)) << program->readAllStandardError().toStdString();
    EXPECT_EQ(curlRequest({url}).status, 0);  // 127.0.0.2 is another address of this machine
    stop(*program);

    const QString users = QString::fromStdString(dir.file("users"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ada:" + runTool(QStringLiteral("openssl"), {"passwd", "-6", "Secret-7391"}).output);
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const ToolRun certificate = runTool(
        QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=oculet", "-addext", "subjectAltName=IP:127.0.0.2", "-keyout",
         QString::fromStdString(dir.file("key.pem")), "-out",
         QString::fromStdString(dir.file("cert.pem"))});
    ASSERT_EQ(certificate.exitCode, 0) << certificate.error.toStdString();

    const QString warning = QStringLiteral("the password crosses the network in the clear");
    for (const bool tls : {false, true}) {
        QStringList arguments{"--http-address", "0.0.0.0", "--http-auth", users};
        if (tls)
            arguments << "--http-cert" << QString::fromStdString(dir.file("cert.pem"))
                      << "--http-key" << QString::fromStdString(dir.file("key.pem"));
        program = startProgram(arguments);
        const QStringList client{"--cacert", QString::fromStdString(dir.file("cert.pem")),
                                 QString(url).replace("http:", tls ? "https:" : "http:")};
        EXPECT_TRUE(waitUntil([&] { return curlRequest(client).status == 401; }, 20000))
            << "tls " << tls;
        const HttpReply reply = curlRequest(QStringList{"-u", "ada:Secret-7391"} + client);
        EXPECT_EQ(reply.status, 200) << "tls " << tls;
        EXPECT_TRUE(reply.body.startsWith("{\"grabbing\"")) << reply.body.toStdString();
        stop(*program);
        const QString err = QString::fromLocal8Bit(program->readAllStandardError());
        EXPECT_EQ(err.count(warning), tls ? 0 : 1) << err.toStdString();
        EXPECT_FALSE(err.contains(QLatin1String("Secret-7391"))) << err.toStdString();
    }
}

#ifdef OCULET_CHROMIUM
TEST_F(ProgramWebTest, PageDrawsTheReconstructionAndSaysWhenTheProgramIsGone)
{
    auto program = startProgram();
    ASSERT_TRUE(waitForFrames(1)) << program->readAllStandardError().toStdString();

    PageDriver page;
    ASSERT_TRUE(page.open(base + "/#checksum"));
    const QString want = QStringLiteral("320x240 ") + expectedChecksum();
    ASSERT_TRUE(page.waitFor([&](const QJsonObject& seen) {
        return seen.value("checksum").toString().endsWith(want);
    })) << "expected ... "
        << want.toStdString() << "\n"
        << page.transcript().toStdString();
    EXPECT_EQ(pageState(page.last()), "live");

    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return s.value("camera") == "grabbing"; }))
        << page.transcript().toStdString();

    // Gone: the footer no longer says what the camera did.
    stop(*program);
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) {
        return pageState(s) == "offline" && s.value("camera").toString() == QString(QChar(0x2013));
    })) << page.transcript().toStdString();
    EXPECT_EQ(page.last().value("fps").toString(), QString(QChar(0x2013)));

    program = startProgram();
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return pageState(s) == "live"; }))
        << page.transcript().toStdString();
    stop(*program);
}
#endif

// The clients a camera user has read the running program: ffmpeg decodes its stream, Qt its
// JPEG snapshot, promtool checks its metrics; every picture is the reconstruction within
// JPEG's error.
TEST_F(ProgramWebTest, RealClientsReadTheStreamSnapshotAndMetrics)
{
    const auto program = startProgram();
    ASSERT_TRUE(waitForFrames(2)) << program->readAllStandardError().toStdString();
    const QImage reconstruction = expectedPicture();
    // At quality 85, with 4:2:0 chroma, for this picture's fine colour pattern (Qt's decoder
    // upsamples the chroma more plainly than ffmpeg's); another picture is far below.
    const double kJpegPsnr = 25;

    const int kFrames = 10;
    const ToolRun ffmpeg =
        runTool(QStringLiteral("ffmpeg"),
                {"-nostdin", "-loglevel", "error", "-i", base + "/stream.mjpg", "-frames:v",
                 QString::number(kFrames), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.error.toStdString();
    const int frameBytes = 3 * reconstruction.width() * reconstruction.height();
    ASSERT_EQ(ffmpeg.output.size(), kFrames * frameBytes);
    for (int f = 0; f < kFrames; ++f) {
        const QImage decoded(reinterpret_cast<const uchar*>(ffmpeg.output.constData()) +
                                 f * frameBytes,
                             reconstruction.width(), reconstruction.height(),
                             3 * reconstruction.width(), QImage::Format_RGB888);
        EXPECT_GE(psnr(decoded, reconstruction), kJpegPsnr) << "frame " << f;
    }

    const HttpReply snapshot = httpRequest("GET", base + "/snapshot.jpg");
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_EQ(snapshot.header("Content-Type"), "image/jpeg");
    const QImage jpeg = QImage::fromData(snapshot.body, "JPEG");
    EXPECT_EQ(jpeg.size(), QSize(320, 240));
    EXPECT_GE(psnr(jpeg, reconstruction), kJpegPsnr);

    const HttpReply metrics = httpRequest("GET", base + "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(promtoolProblems(metrics.body), QString());
    EXPECT_GE(metric("oculet_frames_shown_total"), kFrames);
    EXPECT_EQ(metric("oculet_camera_grabbing"), 1);
    EXPECT_GT(metric("oculet_camera_frames_per_second"), 0);
    EXPECT_GE(metric("oculet_jpeg_encodes_total"), kFrames);
    EXPECT_GT(metric("oculet_compressed_bytes_total"), 0);
    EXPECT_TRUE(metrics.body.contains("oculet_http_requests_total{route=\"stream\"} 1\n"));
    stop(*program);
}

// Resident memory of a process in bytes, from /proc; 0 when unknown.
double residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() * 1024;
    return 0;
}

// 200 MJPEG clients, 20 of which never read, neither grow the program's memory without bound
// nor stop its frames. A sanity bound: the targets are measured by the benchmark.
TEST_F(ProgramWebTest, TwoHundredStreamClientsKeepTheFrameRateAndMemory)
{
    const auto program = startProgram();
    ASSERT_TRUE(waitForFrames(10)) << program->readAllStandardError().toStdString();
    const double kSeconds = 2;
    const auto shownRate = [&](const std::function<void(int)>& meanwhile) {
        const double before = metric("oculet_frames_shown_total");
        QElapsedTimer clock;
        clock.start();
        meanwhile(int(kSeconds * 1000));
        return (metric("oculet_frames_shown_total") - before) * 1000 / double(clock.elapsed());
    };
    const double alone = shownRate([](int ms) { QThread::msleep(ulong(ms)); });
    const double memoryAlone = residentBytes(program->processId());

    // The server counts connections per address (16 each): the clients come from 127.0.0.2
    // on, each address of the loopback network a client machine of its own.
    const int kClients = 200, kSilent = 20, kPerAddress = 16;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        if (i < kSilent) {  // offers the server little room, and never makes more
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(i / kPerAddress));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const char request[] = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(fd, request, sizeof request - 1, 0), ssize_t(sizeof request - 1));
    }
    std::vector<QByteArray> heads(kClients);
    std::vector<long long> received(kClients, 0);
    const auto drain = [&](int ms) {  // the readers read all that comes, for ms
        std::vector<pollfd> readers;
        for (int i = kSilent; i < kClients; ++i)
            readers.push_back(pollfd{clients[size_t(i)], POLLIN, 0});
        QElapsedTimer clock;
        clock.start();
        char buffer[64 * 1024];
        while (clock.elapsed() < ms) {
            if (::poll(readers.data(), readers.size(), 50) <= 0)
                continue;
            for (size_t r = 0; r < readers.size(); ++r) {
                if (!(readers[r].revents & POLLIN))
                    continue;
                const ssize_t got = ::recv(readers[r].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                const size_t i = r + kSilent;
                if (got > 0 && heads[i].size() < 12)
                    heads[i] += QByteArray(buffer, int(got)).left(12 - heads[i].size());
                received[i] += std::max<ssize_t>(got, 0);
            }
        }
    };
    drain(1000);  // every client in and served
    const double withClients = shownRate(drain);
    const double memoryWith = residentBytes(program->processId());

    for (int i = 0; i < kClients; ++i) {
        if (i < kSilent) {
            char head[12] = {};
            EXPECT_EQ(::recv(clients[size_t(i)], head, sizeof head, MSG_PEEK | MSG_DONTWAIT), 12);
            heads[size_t(i)] = QByteArray(head, sizeof head);
        } else {
            // At 30 frames a second for seconds, each reader had many parts.
            EXPECT_GT(received[size_t(i)], 10 * 1000) << "client " << i;
        }
        EXPECT_EQ(heads[size_t(i)], "HTTP/1.1 200") << "client " << i;
        ::close(clients[size_t(i)]);
    }
    std::cout << "frames shown per second: " << alone << " alone, " << withClients
              << " with the clients; resident memory " << memoryAlone / 1048576 << " MiB, "
              << memoryWith / 1048576 << " MiB with them" << std::endl;
    EXPECT_GT(alone, 10);
    EXPECT_GT(withClients, alone / 2);
    EXPECT_GT(memoryAlone, 0);
    if (!OCULET_SANITIZER_HEAP) {
        EXPECT_LT(memoryWith - memoryAlone, 64.0 * 1048576);
    }
    stop(*program);
}

}  // namespace
