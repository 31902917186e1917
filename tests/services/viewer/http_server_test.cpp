// The browser viewer's server in this process, fed by the test as the window feeds it: every
// route, conditional and long-polling requests, what a stop does to waiting clients; and the
// page in headless chromium following the frames, a camera stop and the server going away.

#include "tests/services/viewer/http_server_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

TEST_F(HttpServerTest, BeforeTheFirstFrame)
{
    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/decoder.js", 200, "text/javascript; charset=utf-8"},
        {"/decoder-worker.js", 200, "text/javascript; charset=utf-8"},
        {"/frame.kwf2", 503, "text/plain; charset=utf-8"},
        {"/frame.kwf2?after=0", 503, "text/plain; charset=utf-8"},
        {"/snapshot.png", 503, "text/plain; charset=utf-8"},
        {"/snapshot.jpg", 503, "text/plain; charset=utf-8"},
        {"/state", 200, "application/json"},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
    };
    limits.longPollMs = 200;
    startServer();
    for (const Case& c : cases) {
        const HttpReply reply = get(QString::fromLatin1(c.path));
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.header("Content-Type").toStdString(), c.type) << c.path;
        if (c.status == 503) {
            EXPECT_TRUE(reply.body.startsWith("No frame yet"))
                << c.path << ": " << reply.body.toStdString();
        }
    }
    const QJsonObject state = QJsonDocument::fromJson(get("/state").body).object();
    EXPECT_EQ(state.value("grabbing"), QJsonValue(false));
    EXPECT_EQ(state.value("frame").toInt(-1), 0);
    EXPECT_TRUE(get("/").body.contains("<script src=\"decoder.js\"></script>"));
}

// The modules built into the program are the committed ones, byte for byte.
TEST_F(HttpServerTest, ServesTheDecoderModules)
{
    for (const char* name : {"decoder.wasm", "decoder-simd.wasm"}) {
        QFile committed(QStringLiteral(OCULET_SOURCE_DIR "/services/viewer/web/") + QLatin1String(name));
        ASSERT_TRUE(committed.open(QIODevice::ReadOnly)) << committed.errorString().toStdString();
        const HttpReply reply = get(QStringLiteral("/") + QLatin1String(name));
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.header("Content-Type"), "application/wasm") << name;
        EXPECT_TRUE(reply.body.startsWith(QByteArray("\0asm", 4))) << name;
        EXPECT_TRUE(reply.body == committed.readAll()) << name;
    }
}

TEST_F(HttpServerTest, MethodsAndPaths)
{
    publish(makeFrame(16, 16, 1));
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/nothing", 404},
        {"GET", "/frame.kwf2/more", 404},
        {"GET", "/index.html", 404},
        {"POST", "/frame.kwf2", 405},
        {"PUT", "/", 405},
        {"DELETE", "/state", 405},
        {"OPTIONS", "/snapshot.png", 405},
        {"GET", "/frame.kwf2?after=abc", 400},
        {"GET", "/frame.kwf2?after=-1", 400},
        {"HEAD", "/", 200},
        {"HEAD", "/state", 200},
        {"HEAD", "/snapshot.png", 200},
    };
    for (const Case& c : cases) {
        const HttpReply reply = httpRequest(c.method, base + QString::fromLatin1(c.path));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ(reply.header("Allow"), "GET, HEAD") << c.method << " " << c.path;
        }
        if (QByteArray(c.method) == "HEAD") {
            EXPECT_TRUE(reply.body.isEmpty()) << c.path;
        }
    }
}

TEST_F(HttpServerTest, FrameWithItsNumberSizeAndConditionalRequests)
{
    const Frame a = makeFrame(32, 16, 2), b = makeFrame(48, 24, 3);
    publish(a);
    HttpReply reply = get("/frame.kwf2");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, a.compressed);
    EXPECT_EQ(reply.header("ETag"), "\"1\"");
    EXPECT_EQ(reply.header("X-Frame-Width"), "32");
    EXPECT_EQ(reply.header("X-Frame-Height"), "16");
    EXPECT_EQ(reply.header("X-Frame-Captured"), QByteArray::number(qlonglong(grabbedMicros(1))));
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");

    const HttpReply head = httpRequest("HEAD", base + "/frame.kwf2");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.header("Content-Length"), QByteArray::number(a.compressed.size()));
    EXPECT_EQ(head.header("ETag"), "\"1\"");

    publish(b);
    reply = get("/frame.kwf2", {{"If-None-Match", "\"1\""}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, b.compressed);
    EXPECT_EQ(reply.header("ETag"), "\"2\"");
    EXPECT_EQ(reply.header("X-Frame-Width"), "48");
    EXPECT_EQ(reply.header("X-Frame-Captured"), QByteArray::number(qlonglong(grabbedMicros(2))));

    for (const QByteArray& tags : {QByteArray("\"2\""), QByteArray("W/\"2\""),
                                   QByteArray("\"7\", \"2\""), QByteArray("*")}) {
        reply = get("/frame.kwf2", {{"If-None-Match", tags}});
        EXPECT_EQ(reply.status, 304) << tags.toStdString();
        EXPECT_TRUE(reply.body.isEmpty()) << tags.toStdString();
        EXPECT_EQ(reply.header("ETag"), "\"2\"") << tags.toStdString();
    }
}

TEST_F(HttpServerTest, LongPollWaitsForTheNextFrame)
{
    const Frame a = makeFrame(16, 16, 4), b = makeFrame(16, 16, 5);
    limits.longPollMs = 500;
    startServer();
    publish(a);

    // Nothing new within the limit: 304, after the wait.
    QElapsedTimer clock;
    clock.start();
    HttpReply reply = get("/frame.kwf2?after=1");
    EXPECT_EQ(reply.status, 304);
    EXPECT_EQ(reply.header("ETag"), "\"1\"");
    EXPECT_GE(clock.elapsed(), 400);

    // A frame published while the request waits answers it.
    QTimer::singleShot(100, [&] { publish(b); });
    reply = get("/frame.kwf2?after=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, b.compressed);
    EXPECT_EQ(reply.header("ETag"), "\"2\"");

    // Older numbers, and numbers from an earlier run of the program (above ours), get the
    // latest frame at once.
    for (const char* after : {"0", "1", "999"}) {
        reply = get(QStringLiteral("/frame.kwf2?after=%1").arg(after));
        EXPECT_EQ(reply.status, 200) << after;
        EXPECT_EQ(reply.header("ETag"), "\"2\"") << after;
    }
}

TEST_F(HttpServerTest, SnapshotIsTheReconstructionAndStateTellsTheCamera)
{
    const Frame f = makeFrame(40, 30, 6);
    server->publishGrabbing(true);
    publish(f, 29.5, 1234.5);
    for (int round = 0; round < 2; ++round) {  // the second one from the kept encoding
        const HttpReply reply = get("/snapshot.png");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "image/png");
        const QImage png =
            QImage::fromData(reply.body, "PNG").convertToFormat(QImage::Format_RGB888);
        EXPECT_EQ(png, f.picture) << "round " << round;
        EXPECT_EQ(reply.header("X-Frame-Captured"),
                  QByteArray::number(qlonglong(grabbedMicros(1))));
    }

    const QJsonObject state = QJsonDocument::fromJson(get("/state").body).object();
    EXPECT_EQ(state.value("grabbing"), QJsonValue(true));
    EXPECT_EQ(state.value("frame").toInt(), 1);
    EXPECT_EQ(state.value("width").toInt(), 40);
    EXPECT_EQ(state.value("height").toInt(), 30);
    EXPECT_DOUBLE_EQ(state.value("fps").toDouble(), 29.5);
    EXPECT_EQ(state.value("bytes").toInt(), f.compressed.size());
    EXPECT_DOUBLE_EQ(state.value("exposure").toDouble(), 1234.5);
    // Microseconds since the epoch stay below 2^53: exact as a JSON (double) number.
    EXPECT_EQ(qint64(state.value("captured").toDouble()), grabbedMicros(1));

    // The first frame of a Start has no rate (its interval is the camera's opening): none said.
    publish(makeFrame(40, 30, 7), std::numeric_limits<double>::quiet_NaN(), 1234.5);
    const QJsonObject first = QJsonDocument::fromJson(get("/state").body).object();
    EXPECT_EQ(first.value("frame").toInt(), 2);
    EXPECT_FALSE(first.contains("fps")) << get("/state").body.toStdString();

    server->publishGrabbing(false);
    EXPECT_EQ(QJsonDocument::fromJson(get("/state").body).object().value("grabbing"),
              QJsonValue(false));
}

// /time is this server's clock, read when asked, so a page can relate the frames' grab times
// to its own clock: between the moments before and after the request, in microseconds.
TEST_F(HttpServerTest, TimeIsTheServersClockWhenAsked)
{
    const auto epochMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (int round = 0; round < 2; ++round) {  // a second answer is read afresh, not kept
        const qint64 before = epochMicros();
        const HttpReply reply = get("/time");
        const qint64 after = epochMicros();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        const QJsonValue now = QJsonDocument::fromJson(reply.body).object().value("now");
        ASSERT_TRUE(now.isDouble()) << reply.body.toStdString();
        EXPECT_GE(qint64(now.toDouble()), before);
        EXPECT_LE(qint64(now.toDouble()), after);
        QThread::msleep(5);
    }
}

// Stopping the server (the program ending) answers waiting long polls at once instead of
// keeping the program alive for their full wait.
TEST_F(HttpServerTest, StopEndsLongPolls)
{
    publish(makeFrame(16, 16, 7));
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("GET /frame.kwf2?after=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    QThread::msleep(300);  // the request reaches its wait
    QElapsedTimer clock;
    clock.start();
    server.reset();
    EXPECT_LT(clock.elapsed(), 5000);  // the wait is 10 s
}

// Reads what the server sends on a connection until it has `responses` whole status lines or
// the connection ends; true when it ended (closed by the server).
bool readResponses(QTcpSocket& socket, int responses, QByteArray* received, int limitMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (received->count("HTTP/1.1 200 OK") < responses && clock.elapsed() < limitMs) {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return true;
        socket.waitForReadyRead(100);
        *received += socket.readAll();
    }
    return socket.state() != QAbstractSocket::ConnectedState;
}

// Browsers keep their connection between requests; the server keeps it too, and an idle one
// only for the idle timeout.
TEST_F(HttpServerTest, KeepsConnectionsAliveUntilIdleTimeout)
{
    limits.idleSeconds = 1;
    startServer();
    publish(makeFrame(16, 16, 8));
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    EXPECT_FALSE(readResponses(client, 1, &received));
    client.write("GET /frame.kwf2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_FALSE(readResponses(client, 2, &received));
    EXPECT_EQ(received.count("HTTP/1.1 200 OK"), 2) << received.toStdString();
    EXPECT_FALSE(received.contains("Connection: close")) << received.toStdString();

    QElapsedTimer idle;
    idle.start();
    EXPECT_TRUE(readResponses(client, 3, &received, 10000)) << "the idle connection stayed open";
    EXPECT_LT(idle.elapsed(), 5000);
}

std::unique_ptr<QTcpSocket> connectFrom(const char* from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(QString::fromLatin1(from)));
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket->waitForConnected(5000) ? std::move(socket) : nullptr;
}

// Connections beyond the limit wait in the kernel's queue instead of taking a thread each or
// being turned away; the one idle longest (a second or more) makes room for them.
TEST_F(HttpServerTest, ConnectionsBeyondTheLimitWaitTheirTurn)
{
    limits.connections = 3;
    limits.threads = 1;  // the library splits the limit among its threads
    startServer();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        held.push_back(connectFrom(from, server->port()));
        ASSERT_TRUE(held.back());
    }
    QThread::msleep(300);
    const auto recent = connectFrom("127.0.0.3", server->port());  // idle, but not for long
    ASSERT_TRUE(recent);
    const auto waiting = connectFrom("127.0.0.4", server->port());
    ASSERT_TRUE(waiting);  // the kernel accepts it
    waiting->write("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    EXPECT_FALSE(readResponses(*waiting, 1, &received, 300));
    EXPECT_TRUE(received.isEmpty()) << received.toStdString();

    // Without anyone leaving, the first one, idle longest, makes room within a second.
    QElapsedTimer clock;
    clock.start();
    while (received.isEmpty() && clock.elapsed() < 3000) {
        QCoreApplication::processEvents();  // the server's timer
        waiting->waitForReadyRead(20);
        received += waiting->readAll();
    }
    EXPECT_FALSE(readResponses(*waiting, 1, &received));
    EXPECT_EQ(received.count("HTTP/1.1 200 OK"), 1) << received.toStdString();
    EXPECT_LT(clock.elapsed(), 2000);
    held[0]->waitForReadyRead(100);
    EXPECT_NE(held[0]->state(), QAbstractSocket::ConnectedState);
    // With no one else waiting, the other idle ones stay.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        held[1]->waitForReadyRead(50);
    }
    EXPECT_EQ(held[1]->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(recent->state(), QAbstractSocket::ConnectedState);
}

// The server leaves at least half of the process's descriptors to the rest of the program.
TEST(HttpServerStart, TakesAtMostHalfTheDescriptors)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lower = saved;
    lower.rlim_cur = 600;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    HttpServer few;
    QString error;
    const bool started = few.start(QStringLiteral("127.0.0.1"), 0, &error);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << error.toStdString();
    EXPECT_EQ(few.connections(), 300u);

    lower.rlim_cur = 100000;
    if (setrlimit(RLIMIT_NOFILE, &lower) == 0) {
        HttpServer many;
        EXPECT_TRUE(many.start(QStringLiteral("127.0.0.1"), 0, &error)) << error.toStdString();
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(many.connections(), 1000u);
    }
}

// One address cannot take all connections: beyond its share its connections are closed at
// once, with one line on standard error for the lot, and other addresses are still served.
TEST_F(HttpServerTest, OneAddressGetsItsShareOfConnections)
{
    limits.connectionsPerAddress = 2;
    startServer();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectFrom("127.0.0.1", server->port()));
        ASSERT_TRUE(held.back());
    }
    QThread::msleep(200);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        const auto refused = connectFrom("127.0.0.1", server->port());
        ASSERT_TRUE(refused);
        refused->write("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray received;
        EXPECT_TRUE(readResponses(*refused, 1, &received)) << "connection " << i << " stayed";
        EXPECT_TRUE(received.isEmpty()) << received.toStdString();
    }
    const auto other = connectFrom("127.0.0.2", server->port());
    ASSERT_TRUE(other);
    other->write("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    readResponses(*other, 1, &received);
    EXPECT_EQ(received.count("HTTP/1.1 200 OK"), 1) << received.toStdString();
    const QString lines = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(lines.count(QLatin1Char('\n')), 1) << lines.toStdString();
    EXPECT_TRUE(lines.startsWith(QLatin1String("oculet: HTTP server: "))) << lines.toStdString();
}

// A reverse proxy's connections stand for many viewers: from an address of --http-proxy
// (an IPv4-mapped one is its IPv4 address) more than an address's share are served at once,
// while any other address is still held to its share; without the option, the proxy's
// address is one like any other.
TEST_F(HttpServerTest, AReverseProxyIsSparedTheShareOfConnections)
{
    const unsigned share = limits.connectionsPerAddress;
    const int fromProxy = int(share) + 8;
    const struct {
        QStringList proxies;
        int proxyServed;
    } cases[] = {
        {{"127.0.0.1"}, fromProxy},
        {{"::1,::ffff:127.0.0.1"}, fromProxy},
        {{"127.0.0.3"}, int(share)},
        {{}, int(share)},
    };
    for (const auto& c : cases) {
        const std::string which = c.proxies.join(' ').toStdString();
        access.proxies = c.proxies;
        startServer();
        // All connected first, then all asking: each connection is held while the others ask.
        std::vector<std::pair<const char*, std::unique_ptr<QTcpSocket>>> held;
        for (int i = 0; i < fromProxy + int(share) + 1; ++i) {
            const char* from = i < fromProxy ? "127.0.0.1" : "127.0.0.2";
            held.emplace_back(from, connectFrom(from, server->port()));
            ASSERT_TRUE(held.back().second) << which << " " << i;
        }
        QThread::msleep(200);  // the server has taken in, or closed, them all
        for (auto& [from, socket] : held)
            socket->write("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::map<std::string, int> served;
        for (auto& [from, socket] : held) {
            QByteArray received;
            readResponses(*socket, 1, &received, 2000);
            served[from] += received.count("HTTP/1.1 200 OK");
        }
        EXPECT_EQ(served["127.0.0.1"], c.proxyServed) << which;
        EXPECT_EQ(served["127.0.0.2"], int(share)) << which;
    }
}

TEST(HttpServerStart, RefusesABadAddressAndATakenPort)
{
    HttpServer first, second, third;
    QString error;
    EXPECT_FALSE(first.start(QStringLiteral("localhost:80"), 8080, &error));
    EXPECT_NE(error.indexOf(QStringLiteral("not an IPv4 or IPv6 address")), -1)
        << error.toStdString();
    ASSERT_TRUE(second.start(QStringLiteral("127.0.0.1"), 0, &error)) << error.toStdString();
    EXPECT_FALSE(third.start(QStringLiteral("127.0.0.1"), second.port(), &error));
    EXPECT_NE(error.indexOf(QStringLiteral("cannot serve HTTP")), -1) << error.toStdString();
    EXPECT_EQ(third.port(), 0);
}

TEST(HttpServerStart, ListensOnIPv6)
{
    HttpServer server;
    QString error;
    if (!server.start(QStringLiteral("::1"), 0, &error))
        GTEST_SKIP() << "no IPv6 loopback here: " << error.toStdString();
    const HttpReply reply =
        httpRequest("GET", QStringLiteral("http://[::1]:%1/state").arg(server.port()));
    EXPECT_EQ(reply.status, 200);
}

#ifdef OCULET_CHROMIUM
// The page follows the frames with pixels equal to each frame's reconstruction, says when
// the camera stops and when the server goes away, and picks up again when it returns.
TEST_F(HttpServerTest, PageFollowsFramesCameraStopAndServerRestart)
{
    std::vector<Frame> frames;
    for (unsigned seed = 10; seed < 14; ++seed)
        frames.push_back(makeFrame(96, 64, seed));
    std::map<int, QString> checksums;  // frame number -> checksum of its reconstruction
    int published = 0;
    QTimer publisher;
    QObject::connect(&publisher, &QTimer::timeout, [&] {
        const Frame& f = frames[published % frames.size()];
        ++published;
        checksums[published] = f.checksum;
        publish(f);
    });
    server->publishGrabbing(true);
    publisher.start(40);

    PageDriver page;
    ASSERT_TRUE(page.open(base + "/#checksum"));
    int matched = 0;
    const bool followed = page.waitFor([&](const QJsonObject& seen) {
        const QStringList parts = seen.value("checksum").toString().split(' ');
        if (parts.size() != 3)
            return false;
        EXPECT_EQ(parts[1].toStdString(), "96x64");
        EXPECT_EQ(parts[2].toStdString(), checksums[parts[0].toInt()].toStdString())
            << "frame " << parts[0].toStdString();
        return ++matched == 5;
    });
    ASSERT_TRUE(followed) << page.transcript().toStdString();
    EXPECT_EQ(pageState(page.last()), "live");

    publisher.stop();
    server->publishGrabbing(false);
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return pageState(s) == "stopped"; }))
        << page.transcript().toStdString();
    EXPECT_TRUE(page.last().value("status").toString().startsWith("The camera is stopped"));

    const quint16 port = server->port();
    server.reset();
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return pageState(s) == "offline"; }))
        << page.transcript().toStdString();
    EXPECT_TRUE(page.last().value("status").toString().contains("not answering"));

    server = std::make_unique<HttpServer>();
    QString error;
    ASSERT_TRUE(server->start(QStringLiteral("127.0.0.1"), port, &error)) << error.toStdString();
    server->publishGrabbing(true);
    published = 0;
    checksums.clear();
    publisher.start(40);
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return pageState(s) == "live"; }))
        << page.transcript().toStdString();
}

// Both decoder modules draw the reconstruction's very pixels in the browser: the vector one
// where the engine has the instructions (this chromium does), the other where it refuses
// them. The frames are decoded by workers, several where the machine has the cores, or by
// the page itself in a browser without workers.
TEST_F(HttpServerTest, PageDrawsTheReconstructionWithEitherModule)
{
    struct Case {
        QStringList options;
        const char* module;
        bool workers;
    };
    const Case cases[] = {
        {{}, "decoder-simd.wasm", true},
        {{QStringLiteral("--without-simd")}, "decoder.wasm", true},
        {{QStringLiteral("--without-workers")}, "decoder-simd.wasm", false},
    };
    std::vector<Frame> frames;
    for (unsigned seed = 20; seed < 23; ++seed)
        frames.push_back(makeFrame(200, 120, seed));
    std::map<int, QString> checksums;
    QTimer publisher;
    QObject::connect(&publisher, &QTimer::timeout, [&] {
        const Frame& f = frames[published % frames.size()];
        publish(f);
        checksums[int(published)] = f.checksum;
    });
    server->publishGrabbing(true);
    publisher.start(30);
    for (const Case& c : cases) {
        PageDriver page;
        ASSERT_TRUE(page.open(base + "/#checksum", c.options));
        int matched = 0;
        ASSERT_TRUE(page.waitFor([&](const QJsonObject& seen) {
            const QStringList parts = seen.value("checksum").toString().split(' ');
            if (parts.size() != 3)
                return false;
            EXPECT_EQ(parts[2].toStdString(), checksums[parts[0].toInt()].toStdString())
                << c.module << " frame " << parts[0].toStdString();
            return ++matched == 8;
        })) << page.transcript().toStdString();
        EXPECT_EQ(page.last().value("decoder").toString().toStdString(), c.module);
        // Workers, one fewer than the cores the browser reports, from 1 to 4.
        const int cores = page.last().value("cores").toInt();
        EXPECT_EQ(page.last().value("decoders").toString(),
                  c.workers ? QStringLiteral("%1 workers").arg(std::max(1, std::min(4, cores - 1)))
                            : QStringLiteral("1 page"))
            << c.module << ", " << cores << " cores";
    }
}

// A frame that takes long to decode, followed at once by one that takes no time: with two
// workers the second is drawn first, and the first, when it is done, is dropped rather than
// drawn over the newer one.
TEST_F(HttpServerTest, PageDropsAFrameDecodedAfterANewerOne)
{
    const Frame small = makeFrame(64, 48, 31), large = makeFrame(3840, 2160, 32);
    // The page's requests for frames so far, as /metrics counts them.
    const auto frameRequests = [&] {
        const QByteArray line = "oculet_http_requests_total{route=\"frame\"} ";
        const QByteArray metrics = get("/metrics").body;
        const int at = metrics.indexOf(line);
        return at < 0 ? -1 : metrics.mid(at + line.size(), 20).split('\n').first().toInt();
    };
    QTimer publisher;
    QObject::connect(&publisher, &QTimer::timeout, [&] { publish(small); });
    server->publishGrabbing(true);
    publisher.start(40);
    PageDriver page;
    ASSERT_TRUE(page.open(base + "/"));
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return s.value("frame").toInt() > 3; }))
        << page.transcript().toStdString();
    if (page.last().value("decoders").toString().split(' ').first().toInt() < 2)
        GTEST_SKIP() << "one decoder: frames are decoded one after the other";
    publisher.stop();
    QThread::msleep(300);  // the page has the last small frame and waits for the next
    const int dropped = page.last().value("dropped").toInt();
    const int asked = frameRequests();
    publish(large);
    // Once the page asks for the frame after it, it has the large one (and decodes it).
    QElapsedTimer clock;
    clock.start();
    while (frameRequests() == asked && clock.elapsed() < 10000)
        QThread::msleep(20);
    ASSERT_GT(frameRequests(), asked) << "the page did not fetch the large frame";
    publish(small);
    const int newest = int(published);
    // Both decoded, the newer drawn, the older dropped, and nothing drawn after.
    ASSERT_TRUE(page.waitFor([&](const QJsonObject& s) {
        return s.value("frame").toInt() == newest && s.value("dropped").toInt() >= dropped + 1;
    })) << page.transcript().toStdString();
    EXPECT_FALSE(page.waitFor(
        [&](const QJsonObject& s) { return s.value("frame").toInt() != newest; }, 1000))
        << page.transcript().toStdString();
}

// The footer's latency is the time from each frame's grab, as X-Frame-Captured gives it by the
// server's clock, to its drawing: frames said to be grabbed 1.5 s and then 4 s ago show about
// that, with the clock's precision (half the best /time round trip, under 50 ms on loopback).
TEST_F(HttpServerTest, PageShowsTheLatencyFromTheFramesGrabTime)
{
    const Frame f = makeFrame(64, 48, 30);
    const auto epochMicros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::int64_t age = 1'500'000;
    QTimer publisher;
    QObject::connect(&publisher, &QTimer::timeout,
                     [&] { publish(f, 30, 10000, epochMicros() - age); });
    server->publishGrabbing(true);
    publisher.start(40);

    PageDriver page;
    ASSERT_TRUE(page.open(base + "/"));
    // "1503 ms ± 0.4 ms": the milliseconds, and the precision.
    const QRegularExpression shown(QStringLiteral("^(\\d+) ms \u00b1 ([\\d.]+) ms$"));
    for (const std::int64_t wanted : {1'500'000, 4'000'000}) {
        age = wanted;
        ASSERT_TRUE(page.waitFor([&](const QJsonObject& seen) {
            const QRegularExpressionMatch match = shown.match(seen.value("latency").toString());
            if (!match.hasMatch())
                return false;
            const double ms = match.captured(1).toDouble();
            EXPECT_LT(match.captured(2).toDouble(), 50) << "the clock's precision";
            // The median of the last second, once most frames in it are of the new age; drawn
            // after it was published, less the clock's error.
            return ms > wanted / 1000.0 - 50 && ms < wanted / 1000.0 + 500;
        })) << "grabbed "
            << wanted / 1000 << " ms before\n"
            << page.transcript().toStdString();
    }
}
#endif

}  // namespace
