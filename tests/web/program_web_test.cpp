// The browser viewer of the real program, started as a user starts it (--start --http on the
// offscreen platform) on a still picture: its routes give the frame that port 9999 and the
// frame file hold and the reconstruction the codec makes, and the page in headless chromium
// draws exactly that reconstruction, says when the program is gone and recovers when it is
// back.

#include "app_test_support.h"
#include "support/pipeline_run.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// An odd size: the program crops it to 320x240 before coding.
const int kPictureWidth = 321, kPictureHeight = 241;

// Each test gets a fresh fixture, and with it its own folder, coded picture and port. A test
// starts the program with startProgram, waits until it answers, compares what it serves with
// `expected`, and ends it with stop. Only one program can run at a time, since every start uses
// the same port and folder.
class ProgramWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The three channels follow different formulas, so swapped channels or a shifted crop
        // change the bytes. At x = 40, y = 10 the pixel is red 290 % 256 = 34, green 30, blue (34
        // * 5) % 256 = 170.
        QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                picture.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 3) % 256, ((x ^ y) * 5) % 256));
        expected = saveStillPicture(picture, dir.file("still.png"));
        ASSERT_EQ(expected.outcome, FrameOutcome::Shown);

        // Port 0 lets the system choose. The probe stops listening when SetUp returns and destroys
        // it, which leaves the number free for the program to bind.
        QTcpServer probe;  // a free port for the HTTP server
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    // The caller owns the process and should pass it to stop. `extra` comes after the fixed
    // options. Success here means only that the process exists, not that its server listens yet,
    // so callers poll before they send a request that must succeed.
    std::unique_ptr<QProcess> startProgram(const QStringList& extra = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        env.insert(QStringLiteral("SARN_CAMERA"), QString::fromStdString(dir.file("still.png")));
        env.insert(QStringLiteral("SARN_CAMERA_FPS"), QStringLiteral("30"));
        process->setProcessEnvironment(env);
        // The program runs in the test's folder, where the routes test later looks for frame.kwf2.
        process->setWorkingDirectory(QString::fromStdString(dir.path()));
        // Standard output is dropped because the tests here don't read it. Standard error stays
        // piped: it explains failures and is searched for the password warning.
        process->setStandardOutputFile(QProcess::nullDevice());
        // On the default address, 127.0.0.1, unless extra says otherwise.
        process->start(QStringLiteral(OCULET_PROGRAM),
                       QStringList{QStringLiteral("--start"), QStringLiteral("--http"),
                                   QString::number(port)} + extra);
        // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in
        // a function that returns one.
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // Waits until the program has served at least `frames` frames over HTTP.
    bool waitForFrames(int frames)
    {
        // While the server is not up the body is no JSON, so "frame" reads as 0 and polling goes
        // on; `frames` must therefore be at least 1. The request is plain HTTP without a login, so
        // this does not suit a program started with --http-auth or a certificate.
        return waitUntil([&] {
            const HttpReply state = httpRequest("GET", base + "/state", {}, 2000);
            return QJsonDocument::fromJson(state.body).object().value("frame").toInt() >= frames;
        }, 30000);
    }

    // Asks the program to end and kills it only after ten seconds. Waiting for the exit matters:
    // the next start needs the port back, and standard error is complete only then.
    static void stop(QProcess& process)
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The hash runs over the packed RGB rows, 320 * 240 * 3 = 230400 bytes, so whatever is
    // compared with it must be hashed in the same layout without row padding.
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

    // The three copies are fetched at different moments while the program keeps coding. They can
    // still be compared byte for byte because the source is a still picture, so each frame is
    // expected to code to the same bytes.
    const HttpReply frame = httpRequest("GET", base + "/frame.kwf2");
    const QByteArray service = BlockingClient::fetch({});
    const QByteArray file = readFile(dir.file("frame.kwf2"));
    const QByteArray coded(reinterpret_cast<const char*>(expected.published.data()),
                           int(expected.published.size()));
    EXPECT_EQ(frame.status, 200);
    EXPECT_EQ(frame.body, service);
    EXPECT_EQ(frame.body, file);
    EXPECT_EQ(frame.body, coded);
    // The headers must give the size after the crop, not the 321x241 of the source.
    EXPECT_EQ(frame.header("X-Frame-Width"), "320");
    EXPECT_EQ(frame.header("X-Frame-Height"), "240");

    const HttpReply snapshot = httpRequest("GET", base + "/snapshot.png");
    EXPECT_EQ(snapshot.status, 200);
    // PNG is lossless, so after conversion to three bytes a pixel the samples must equal the
    // reconstruction exactly. Data that does not decode gives a null image of width 0, which the
    // size checks below stop before any row is read.
    const QImage png = QImage::fromData(snapshot.body, "PNG").convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(png.width(), 320);
    ASSERT_EQ(png.height(), 240);
    std::vector<unsigned char> pixels;
    // QImage pads rows to a multiple of four bytes, so only the 3 * width used bytes of each are
    // copied. Here 960 needs no padding, but a width of 321 would give 963 bytes in a 964-byte
    // row.
    for (int y = 0; y < png.height(); ++y)
        pixels.insert(pixels.end(), png.constScanLine(y), png.constScanLine(y) + 3 * png.width());
    EXPECT_TRUE(pixels == expected.reconstruction);

    const QJsonObject state = QJsonDocument::fromJson(httpRequest("GET", base + "/state").body).object();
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
    // "*" in If-None-Match matches whatever frame is current, hence 304 instead of a body. An
    // unknown path gives 404, and a method that a known path does not take gives 405.
    const Case cases[] = {
        {"GET", "/", {}, 200},
        {"HEAD", "/frame.kwf2", {}, 200},
        {"GET", "/frame.kwf2", {{"If-None-Match", "*"}}, 304},
        {"GET", "/camera", {}, 404},
        {"POST", "/frame.kwf2", {}, 405},
        {"DELETE", "/", {}, 405},
    };
    for (const Case& c : cases) {
        const HttpReply reply = httpRequest(c.method, base + QString::fromLatin1(c.path), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        // HEAD must announce the length that GET would send, yet carry no body.
        if (QByteArray(c.method) == "HEAD") {
            EXPECT_TRUE(reply.body.isEmpty());
            EXPECT_EQ(reply.header("Content-Length"), QByteArray::number(coded.size()));
        }
    }

    // The long poll of the running program hands over the next frame.
    const auto number = [](const QByteArray& tag) { return tag.mid(1, tag.size() - 2).toInt(); };
    // An ETag is a number in quotes, and the lambda cuts one character off each end: "17" in
    // quotes becomes 17. A missing or malformed tag becomes 0, which the next check rejects.
    const int shown = number(frame.header("ETag"));
    ASSERT_GT(shown, 0) << frame.header("ETag").toStdString();
    const HttpReply next = httpRequest("GET", base + "/frame.kwf2?after=" + QString::number(shown));
    EXPECT_EQ(next.status, 200);
    // Greater, not shown + 1: the tag comes from the first request of this test, and the program
    // has gone on coding since.
    EXPECT_GT(number(next.header("ETag")), shown);
    stop(*program);
}

// Each case runs the program to its own exit. Status 2 stands for a command line that is wrong in
// itself, status 1 for options that are well formed but cannot be used together or on this
// machine.
TEST_F(ProgramWebTest, BadHttpOptionsAndATakenPort)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    // Keeps listening until the test ends, so that its port is really in use when the last case
    // asks for it.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString users = QString::fromStdString(dir.file("users"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ada:$6$a$b\n");
    file.close();
    // Read permission for others is what the --http-auth case is about. The --http-cert case
    // reuses the path, but what it tests is the missing --http-key.
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QString free = QString::number(port);
    // The messages are fragments, searched for anywhere in standard error. In the --http-host case
    // the first name is good and the second bad, so checking only the first would not pass.
    const Case cases[] = {
        {{"--http", "0"}, 2, "--http takes a port from 1 to 65535"},
        {{"--http", "http"}, 2, "--http takes a port from 1 to 65535"},
        {{"--http", "8080", "--http-address", "camera.local"}, 2, "--http-address takes"},
        {{"--http", "8080", "--http-allow-origin", "https://example.org/page"}, 2,
         "--http-allow-origin takes * or an origin"},
        {{"--http", "8080", "--http-host", "ok.example", "--http-host", "bad/name"}, 2,
         "--http-host takes a host name"},
        {{"--http", free, "--http-auth", users}, 1, "may be read or changed by others"},
        {{"--http", free, "--http-cert", users}, 1, "--http-cert and --http-key go together"},
        {{"--http", QString::number(taken.serverPort())}, 1,
         "cannot serve HTTP on 127.0.0.1 port"},
    };
    for (const Case& c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(dir.path()));
        process.start(QStringLiteral(OCULET_PROGRAM), c.arguments);
        // A program that accepted its options would keep serving, so running into this timeout
        // also fails the case; the QProcess destructor then kills it.
        ASSERT_TRUE(process.waitForFinished(20000)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), c.exitCode) << c.arguments.join(' ').toStdString();
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_NE(err.indexOf(QLatin1String(c.message)), -1) << err.toStdString();
        // One line says what is wrong (and, for a bad command line, one more how to get help).
        EXPECT_EQ(err.count(QStringLiteral("oculet: ")), 1) << err.toStdString();
    }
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
    // The openssl output ends in a newline, which completes the user's line.
    file.write("ada:" + runTool(QStringLiteral("openssl"), {"passwd", "-6", "Secret-7391"}).output);
    file.close();
    // Owner only: the program refuses a users file that others may read, as the test above checks.
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const ToolRun certificate = runTool(
        QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=oculet", "-addext", "subjectAltName=IP:127.0.0.2",
         "-keyout", QString::fromStdString(dir.file("key.pem")), "-out",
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
        // A 401 shows two things at once: the server is up, and it refuses a request without a
        // login.
        EXPECT_TRUE(waitUntil([&] { return curlRequest(client).status == 401; }, 20000))
            << "tls " << tls;
        const HttpReply reply = curlRequest(QStringList{"-u", "ada:Secret-7391"} + client);
        EXPECT_EQ(reply.status, 200) << "tls " << tls;
        EXPECT_TRUE(reply.body.startsWith("{\"grabbing\"")) << reply.body.toStdString();
        stop(*program);
        // Read after stop, so the count covers the whole run and a second warning would be
        // noticed.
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
    // The part after # stays in the browser and is not sent to the server, so only the page can
    // act on it.
    ASSERT_TRUE(page.open(base + "/#checksum"));
    const QString want = QStringLiteral("320x240 ") + expectedChecksum();
    ASSERT_TRUE(page.waitFor([&](const QJsonObject& seen) {
        return seen.value("checksum").toString().endsWith(want);
    })) << "expected ... " << want.toStdString() << "\n" << page.transcript().toStdString();
    EXPECT_EQ(pageState(page.last()), "live");

    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return s.value("camera") == "grabbing"; }))
        << page.transcript().toStdString();

    // Gone: the footer no longer says what the camera did.
    stop(*program);
    // Both conditions must hold in one observation. U+2013 is the dash shown in place of a value.
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) {
        return pageState(s) == "offline" && s.value("camera").toString() == QString(QChar(0x2013));
    })) << page.transcript().toStdString();
    EXPECT_EQ(page.last().value("fps").toString(), QString(QChar(0x2013)));

    // The same port again, so the page that is still open can find the program without being
    // reloaded.
    program = startProgram();
    ASSERT_TRUE(page.waitFor([](const QJsonObject& s) { return pageState(s) == "live"; }))
        << page.transcript().toStdString();
    stop(*program);
}
#endif

} // namespace
