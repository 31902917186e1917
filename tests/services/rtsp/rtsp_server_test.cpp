// The RTSP output with real clients: ffmpeg and ffprobe over TCP and UDP and GStreamer's own
// rtspsrc decode what the window shows, at its size; one encoder for many clients and none
// for no client; the viewer's passwords, TLS, the per-address share, a client that stops
// reading, a change of size.

#include "tests/services/rtsp/rtsp_test_support.h"

#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/services/viewer/web_test_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// 198 rows are 12 whole blocks and 6 rows over, so H.264 codes 208 rows and the stream must carry
// the cropping. A client that reports 352x198 has followed it.
const int kWidth = 352, kHeight = 198;  // not a whole number of 16-pixel blocks high

// The server takes frames from a TestCamera built on it, and each test calls startServer before it
// uses either. The order of the members matters: they are destroyed last to first, so the camera
// goes before the server it refers to, and the work directory, which holds the password and
// certificate files, goes last.
class RtspServerTest : public ::testing::Test {
protected:
    // GStreamer must be initialised before any element is looked up or made. Once for the suite is
    // enough.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // A test gives only what it changes: the encoder, the access options or the limits. It must
    // return void, because ASSERT_TRUE leaves the function with a plain return.
    void startServer(H264Encoder encoder = installedH264Encoder(),
                     const HttpAccessOptions& access = HttpAccessOptions(),
                     RtspServer::Limits limits = RtspServer::Limits())
    {
        RtspSettings settings;
        // Port 0 lets the system pick a free port, so runs side by side do not collide. Tests take
        // the real one from port() and url().
        settings.port = 0;
        server = std::make_unique<RtspServer>(settings, encoder, limits);
        QString error;
        ASSERT_TRUE(server->start(access, &error)) << error.toStdString();
        camera = std::make_unique<TestCamera>(*server, kWidth, kHeight);
    }

    QString url() const { return server->url(); }

    ScopedWorkDir work;
    std::unique_ptr<RtspServer> server;
    std::unique_ptr<TestCamera> camera;
};

// The decoded pictures a client wrote to a file: enough of them, each close to a shown one.
void expectClosePictures(const TestCamera& camera, const QString& path, int width, int height)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    // One value for each picture in the file. The frames are raw RGB without headers, so the size
    // given here is all that tells where one picture ends and the next begins.
    const std::vector<double> psnr = psnrOfPictures(camera, bytes, width, height);
    // Ten is a floor below what the callers ask for (12 to 30 pictures), so one limit serves them
    // all. An empty or nearly empty file fails here, before a loop over no pictures could pass.
    ASSERT_GE(psnr.size(), 10u) << bytes.size() << " bytes";
    // At 352x198 a picture is 352 * 198 * 3 = 209088 bytes. A remainder means that the client
    // wrote another size or stopped inside a picture.
    EXPECT_EQ(bytes.size() % (width * height * 3), 0);
    for (size_t i = 0; i < psnr.size(); ++i)
        EXPECT_GE(psnr[i], 30.0) << "picture " << i;
}

// One request on a connection of its own; the response's head and body.
QByteArray rtspExchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // No connection gives an empty reply, which matches no status line, so the caller's comparison
    // fails.
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    // The blank line that ends the head ends the loop. A closed connection or 10 s of silence ends
    // it too, and what has come so far is returned. The waits run no event loop, so the server has
    // to answer from a thread other than the test's.
    while (clock.elapsed() < 10000 && !reply.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    return reply;
}

QByteArray describe(quint16 port, const QByteArray& authorization = QByteArray())
{
    QByteArray request = "DESCRIBE rtsp://127.0.0.1:" + QByteArray::number(port) +
                         "/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n";
    // Without credentials no header is sent at all, which is how a client's first request looks.
    // Otherwise the "user:password" text goes in base64, as Basic authentication wants it.
    if (!authorization.isEmpty())
        request += "Authorization: Basic " + authorization.toBase64() + "\r\n";
    return rtspExchange(port, request + "\r\n");
}


}  // namespace

TEST(H264Encoder, TheFirstPresentOfHardwareX264AndOpenH264)
{
    struct Case {
        std::vector<std::string> present;
        H264Encoder chosen;
    };
    // The names stand in order of preference. The fourth row has H.264 encoders present, but none
    // of the three that are supported, and gives None just as an empty list does.
    const Case cases[] = {
        {{"v4l2h264enc", "x264enc", "openh264enc"}, H264Encoder::V4l2},
        {{"x264enc", "openh264enc"}, H264Encoder::X264},
        {{"openh264enc"}, H264Encoder::OpenH264},
        {{"avenc_h264_omx", "nvh264enc"}, H264Encoder::None},
        {{}, H264Encoder::None},
    };
    for (const Case& c : cases) {
        // The choice asks this predicate which elements exist, so each row can pretend an
        // installation and the test needs none of the plugins.
        const H264Encoder chosen = chooseH264Encoder([&](const char* element) {
            return std::find(c.present.begin(), c.present.end(), element) != c.present.end();
        });
        // front() on an empty vector is undefined, so the row without elements gets a name of its
        // own in the message.
        EXPECT_EQ(chosen, c.chosen) << (c.present.empty() ? "none" : c.present.front());
    }
}

TEST(H264Encoder, EachIsToldTheRateAndKeyFramesInItsOwnUnits)
{
    using Properties = std::vector<std::pair<QByteArray, QByteArray>>;
    // The rate goes in as bits a second. x264enc counts in kbit/s, so 4000000 becomes 4000,
    // openh264enc takes the bits as they are, and the V4L2 element gets rate and interval together
    // in one string of driver controls.
    EXPECT_EQ(h264RateProperties(H264Encoder::X264, 4000000, 30),
              (Properties{{"bitrate", "4000"}, {"key-int-max", "30"}}));
    EXPECT_EQ(h264RateProperties(H264Encoder::OpenH264, 1500000, 15),
              (Properties{{"bitrate", "1500000"}, {"gop-size", "15"}}));
    EXPECT_EQ(h264RateProperties(H264Encoder::V4l2, 2000000, 25),
              (Properties{{"extra-controls", "controls,video_bitrate=2000000,video_gop_size=25,"
                                             "h264_i_frame_period=25"}}));
    // A key frame interval under one frame is every frame.
    EXPECT_EQ(h264RateProperties(H264Encoder::X264, 4000000, 0)[1].second, "1");
    // Every property named is one the element has, with a value it takes.
    gst_init(nullptr, nullptr);
    // Only the software encoders are tried for real, since the V4L2 element depends on the
    // machine's hardware. One that is not installed is passed over.
    for (H264Encoder encoder : {H264Encoder::X264, H264Encoder::OpenH264}) {
        GstElement* element = gst_element_factory_make(h264EncoderElement(encoder), nullptr);
        if (!element)
            continue;
        for (const auto& [name, value] : h264RateProperties(encoder, 3000000, 30)) {
            EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(element), name.constData()),
                      nullptr)
                << h264EncoderElement(encoder) << " " << name.constData();
            // The text is converted to the property's own type, as gst-launch does it. The value
            // is read back below because this call returns no result to check.
            gst_util_set_object_arg(G_OBJECT(element), name.constData(), value.constData());
            GValue read = G_VALUE_INIT;
            g_value_init(&read, G_TYPE_STRING);
            GValue held = G_VALUE_INIT;
            // The empty GValue takes the property's type here and is then turned into text, so a
            // number can be compared with the string that was set: for x264enc, 3000000 bit/s has
            // to come back as "3000".
            g_object_get_property(G_OBJECT(element), name.constData(), &held);
            g_value_transform(&held, &read);
            EXPECT_STREQ(g_value_get_string(&read), value.constData());
            g_value_unset(&held);
            g_value_unset(&read);
        }
        gst_object_unref(element);
    }
}

TEST(H264Encoder, DefaultRateFollowsPixelsASecond)
{
    struct Case {
        int width, height;
        double fps;
        int bitrate;
    };
    // The rate scales from 4 Mbit/s at 1920x1080 and 30 frames a second. 1280x720 has 4/9 of those
    // pixels, so 1777778 after rounding. 320x240 would come to about 148000 and is raised to
    // 250000. 7680x4320 at 60 is 32 times the base, 128 Mbit/s, and is cut to 40.
    const Case cases[] = {
        {1920, 1080, 30, 4000000}, {1920, 1080, 15, 2000000}, {1280, 720, 30, 1777778},
        {1920, 1080, 0, 4000000},  // no rate known yet: as at 30
        {320, 240, 30, 250000},    // the floor
        {3840, 2160, 60, 32000000}, {7680, 4320, 60, 40000000},  // the ceiling
    };
    for (const Case& c : cases)
        EXPECT_EQ(defaultH264Bitrate(c.width, c.height, c.fps), c.bitrate)
            << c.width << "x" << c.height << "@" << c.fps;
}

TEST(RtspSettings, OptionValues)
{
    struct Case {
        QString (*parse)(const QString&, RtspSettings*);
        const char* text;
        const char* error;  // empty: accepted
    };
    // The edges of each range are tried from outside: 65536, 99 and 0. "4e3" is refused although
    // it would equal an accepted 4000. "nan" matters because it compares false with both ends of a
    // range, so a plain check for too small or too large would let it through. Port 0 is refused
    // as an option, while the tests here set it directly in the settings.
    const Case cases[] = {
        {parseRtspPort, "8554", ""},
        {parseRtspPort, "65536", "--rtsp takes a port from 1 to 65535, not '65536'"},
        {parseRtspPort, "x", "--rtsp takes a port"},
        {parseRtspPort, "0", "--rtsp takes a port"},
        {parseRtspAddress, "::1", ""},
        {parseRtspAddress, "camera.local", "--rtsp-address takes an IPv4 or IPv6 address"},
        {parseH264Bitrate, "4000", ""},
        {parseH264Bitrate, "99", "--h264-bitrate takes kbit/s from 100 to 100000, not '99'"},
        {parseH264Bitrate, "4e3", "--h264-bitrate takes kbit/s"},
        {parseH264Keyframe, "0.5", ""},
        {parseH264Keyframe, "0", "--h264-keyframe takes seconds from 0.1 to 60, not '0'"},
        {parseH264Keyframe, "nan", "--h264-keyframe takes seconds"},
    };
    for (const Case& c : cases) {
        RtspSettings settings;
        const QString error = c.parse(QString::fromLatin1(c.text), &settings);
        // Every string starts with an empty one, so the accepted rows need a check of their own.
        // The refused rows may give just the beginning of the message.
        if (*c.error == 0)
            EXPECT_TRUE(error.isEmpty()) << c.text << ": " << error.toStdString();
        else
            EXPECT_TRUE(error.startsWith(QString::fromLatin1(c.error))) << c.text << ": "
                                                                         << error.toStdString();
    }
    // The option is in kbit/s but the setting is kept in bits a second, the unit
    // h264RateProperties takes: 2500 is stored as 2500000.
    RtspSettings settings;
    parseH264Bitrate(QStringLiteral("2500"), &settings);
    EXPECT_EQ(settings.bitrate, 2500000);
    parseRtspPort(QStringLiteral("8554"), &settings);
    EXPECT_EQ(settings.port, 8554);
}

// What a client decodes, over each transport, with each software encoder installed.
TEST_F(RtspServerTest, ClientsDecodeTheShownPicturesAtTheCamerasSize)
{
    // The arguments come from a function because the server's port, and so the URL, is known only
    // once the server runs.
    struct Client {
        const char* name;
        QString program;
        QStringList (*arguments)(const QString& url, const QString& out);
    };
    const Client clients[] = {
        {"ffmpeg over TCP", QStringLiteral("ffmpeg"),
         [](const QString& url, const QString& out) {
             // Raw rgb24 pictures are written back to back, the layout expectClosePictures cuts
             // up. -nostdin keeps ffmpeg from reading the terminal's input, and -frames:v ends a
             // stream that has no end of its own.
             return QStringList{"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                url, "-frames:v", "15", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                "-y", out};
         }},
        {"ffmpeg over UDP", QStringLiteral("ffmpeg"),
         [](const QString& url, const QString& out) {
             return QStringList{"-nostdin", "-loglevel", "error", "-rtsp_transport", "udp", "-i",
                                url, "-frames:v", "15", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                "-y", out};
         }},
        {"rtspsrc", QStringLiteral("gst-launch-1.0"),
         [](const QString& url, const QString& out) {
             // identity's eos-after ends the pipeline, which would otherwise play as long as the
             // server does. GStreamer pads RGB rows to a multiple of 4 bytes; a row here is 352 *
             // 3 = 1056 bytes, so no padding gets into the file.
             return QStringList{"-q", "rtspsrc", "location=" + url, "protocols=tcp", "latency=0",
                                "!", "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!",
                                "video/x-raw,format=RGB", "!", "identity", "eos-after=15", "!",
                                "filesink", "location=" + out};
         }},
    };
    for (H264Encoder encoder : {H264Encoder::X264, H264Encoder::OpenH264}) {
        // The lookup returns a reference, released below. An encoder that is not installed is
        // passed over, so the test covers what the machine has.
        GstElementFactory* present = gst_element_factory_find(h264EncoderElement(encoder));
        if (!present)
            continue;
        gst_object_unref(present);
        SCOPED_TRACE(h264EncoderElement(encoder));
        startServer(encoder);
        // Until a frame has been shown a client is answered 503, so the camera runs before the
        // first one asks.
        camera->showFor(200);
        const ClientRun probe = runClient(
            *camera, QStringLiteral("ffprobe"),
            {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
             "stream=codec_name,width,height", "-of", "csv=p=0", url()});
        EXPECT_EQ(probe.output.trimmed(), "h264,352,198") << probe.error.toStdString();
        for (const Client& client : clients) {
            SCOPED_TRACE(client.name);
            const QString out = QString::fromStdString(work.file("decoded.rgb"));
            // The clients share one file name. Without this, a client that wrote nothing would be
            // judged by the pictures of the one before it.
            QFile::remove(out);
            const ClientRun run = runClient(*camera, client.program, client.arguments(url(), out));
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 0) << run.error.toStdString();
            expectClosePictures(*camera, out, kWidth, kHeight);
        }
        server.reset();
    }
}

TEST_F(RtspServerTest, BeforeTheFirstFrameThereIsNothingToDescribe)
{
    // The description needs the picture's size, which only a frame brings. Until then the answer
    // is a 503, and no encoder is made for it. A single frame is enough to turn it into a 200,
    // though no more follow while the request waits.
    startServer();
    EXPECT_EQ(statusLine(describe(server->port())), "RTSP/1.0 503 Service Unavailable");
    EXPECT_EQ(server->encodersMade(), 0u);
    camera->showNext();
    EXPECT_EQ(statusLine(describe(server->port())), "RTSP/1.0 200 OK");
}

namespace {

// The client ends by itself after the given number of frames. "tcp" carries the media inside the
// RTSP connection, "udp" beside it in packets of its own.
QStringList ffmpegFrames(const QString& url, const QString& transport, int frames,
                         const QString& out)
{
    return {"-nostdin", "-loglevel", "error", "-rtsp_transport", transport, "-i", url,
            "-frames:v", QString::number(frames), "-f", "rawvideo", "-pix_fmt", "rgb24", "-y",
            out};
}

// A password file of one user, its hash made by openssl.
QString writePasswordFile(const ScopedWorkDir& work, const QString& user, const QString& password)
{
    // -6 gives a salted SHA-512 crypt hash. The tool ends it with a newline, which is trimmed so
    // that the file holds exactly one "user:hash" line.
    const ToolRun hash = runTool(QStringLiteral("openssl"), {"passwd", "-6", password});
    const QString path = QString::fromStdString(work.file("users"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(user.toUtf8() + ':' + hash.output.trimmed() + '\n');
    // Closing writes out the buffered line, which has to be on disk before a server reads the
    // file.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}


}  // namespace

TEST_F(RtspServerTest, OneEncoderForAllClientsAndNoneWithout)
{
    startServer();
    camera->showFor(100);
    // Frames alone must not start an encoder; a client has to ask.
    EXPECT_EQ(server->encodersRunning(), 0);
    std::vector<std::unique_ptr<QProcess>> clients;
    // All six start before any is waited for, so they play together. Even ones use TCP and odd
    // ones UDP, and each writes a file of its own.
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<QProcess>());
        clients.back()->start(QStringLiteral("ffmpeg"),
                              ffmpegFrames(url(), i % 2 ? "udp" : "tcp", 20,
                                           QString::fromStdString(work.file(
                                               "client" + std::to_string(i) + ".rgb"))));
    }
    // The camera goes on showing during each wait, so the clients still playing get their frames
    // while an earlier one is waited for.
    for (auto& client : clients)
        ASSERT_TRUE(camera->showUntilFinished(*client));
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->exitCode(), 0) << clients[i]->readAllStandardError().toStdString();
        expectClosePictures(*camera,
                            QString::fromStdString(work.file("client" + std::to_string(i) + ".rgb")),
                            kWidth, kHeight);
    }
    // This counts the encoders made since the start, where encodersRunning counts those alive now.
    // An encoder made per client or per transport would show here even if it had stopped already.
    EXPECT_EQ(server->encodersMade(), 1u);
    // The last client gone, the encoder stops.
    QElapsedTimer clock;
    clock.start();
    // The server notices the departures in its own time, so the count is polled for up to 20 s.
    while (server->encodersRunning() != 0 && clock.elapsed() < 20000)
        camera->showFor(100);
    EXPECT_EQ(server->encodersRunning(), 0);
}

TEST_F(RtspServerTest, TheViewersPasswordsAreAskedFor)
{
    HttpAccessOptions access;
    access.passwordFile = writePasswordFile(work, "ada", "lovelace");
    startServer(installedH264Encoder(), access);
    camera->showNext();
    struct Case {
        QByteArray authorization;  // user:password, or empty
        QByteArray status;
    };
    // No credentials, a wrong password, an unknown user and the right pair. The first three get
    // the same answer, so it does not tell whether a user exists.
    const Case cases[] = {
        {"", "RTSP/1.0 401 Unauthorized"},
        {"ada:babbage", "RTSP/1.0 401 Unauthorized"},
        {"bob:lovelace", "RTSP/1.0 401 Unauthorized"},
        {"ada:lovelace", "RTSP/1.0 200 OK"},
    };
    for (const Case& c : cases) {
        const QByteArray reply = describe(server->port(), c.authorization);
        EXPECT_EQ(statusLine(reply), c.status) << c.authorization.toStdString();
        // A 401 has to carry the challenge, since clients send a password only after it. A 200 has
        // to describe H.264 as payload type 96 on RTP's 90 kHz video clock.
        if (c.status.contains("401"))
            EXPECT_EQ(headerOf(reply, "WWW-Authenticate"), "Basic realm=\"Oculet\"");
        else
            EXPECT_TRUE(reply.contains("a=rtpmap:96 H264/90000")) << reply.toStdString();
    }
    // Checked before the real clients below, which may have an encoder made again.
    EXPECT_EQ(server->encodersMade(), 1u);  // only for the one let in

    // A real client with the right password plays; with a wrong one it gets nothing.
    QString authorized = url();
    authorized.replace(QStringLiteral("rtsp://"), QStringLiteral("rtsp://ada:lovelace@"));
    const QString out = QString::fromStdString(work.file("decoded.rgb"));
    const ClientRun right =
        runClient(*camera, QStringLiteral("ffmpeg"), ffmpegFrames(authorized, "tcp", 12, out));
    EXPECT_EQ(right.exitCode, 0) << right.error.toStdString();
    expectClosePictures(*camera, out, kWidth, kHeight);
    QString wrong = url();
    wrong.replace(QStringLiteral("rtsp://"), QStringLiteral("rtsp://ada:babbage@"));
    const ClientRun refused =
        runClient(*camera, QStringLiteral("ffmpeg"), ffmpegFrames(wrong, "tcp", 12, out));
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.error.contains("401")) << refused.error.toStdString();
}

TEST_F(RtspServerTest, WrongPasswordsSpendTheAddressesBudget)
{
    HttpAccessOptions access;
    access.passwordFile = writePasswordFile(work, "ada", "lovelace");
    RtspServer::Limits limits;
    // Three attempts at once, then one every 100 minutes (0.01 a minute), so nothing is refilled
    // while the test runs.
    limits.logins.loginBurst = 3;
    limits.logins.loginsPerMinute = 0.01;
    startServer(installedH264Encoder(), access, limits);
    camera->showNext();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statusLine(describe(server->port(), "ada:guess")), "RTSP/1.0 401 Unauthorized");
    // The budget spent, even the right password is not checked.
    EXPECT_EQ(statusLine(describe(server->port(), "ada:lovelace")), "RTSP/1.0 401 Unauthorized");
}

TEST_F(RtspServerTest, RtspsWithTheViewersCertificate)
{
    const QString cert = QString::fromStdString(work.file("cert.pem"));
    const QString key = QString::fromStdString(work.file("key.pem"));
    // A self-signed certificate for two days. -nodes leaves the key without a passphrase, which
    // nobody would be there to type.
    const ToolRun made = runTool(QStringLiteral("openssl"),
                                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                  "-subj", "/CN=localhost", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.error.toStdString();
    HttpAccessOptions access;
    access.certFile = cert;
    access.keyFile = key;
    startServer(installedH264Encoder(), access);
    EXPECT_TRUE(server->isTls());
    EXPECT_TRUE(url().startsWith(QStringLiteral("rtsps://127.0.0.1:"))) << url().toStdString();
    camera->showFor(100);
    const QString out = QString::fromStdString(work.file("decoded.rgb"));
    const ClientRun run =
        runClient(*camera, QStringLiteral("ffmpeg"), ffmpegFrames(url(), "tcp", 12, out));
    EXPECT_EQ(run.exitCode, 0) << run.error.toStdString();
    expectClosePictures(*camera, out, kWidth, kHeight);
    // Nothing in the clear.
    EXPECT_FALSE(statusLine(describe(server->port())).startsWith("RTSP/1.0"));

    // The key file is readable PEM but holds no certificate, so start() has to fail on its
    // content, not on a missing file, and name the options the user gave.
    HttpAccessOptions broken;
    broken.certFile = key;
    broken.keyFile = key;
    RtspServer other(RtspSettings(), installedH264Encoder());
    QString error;
    EXPECT_FALSE(other.start(broken, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot use --http-cert and --http-key for RTSP")))
        << error.toStdString();
}

TEST_F(RtspServerTest, AnAddressHasItsShareOfConnections)
{
    ConsoleCapture console(std::cerr);
    RtspServer::Limits limits;
    limits.connectionsPerAddress = 2;
    startServer(installedH264Encoder(), HttpAccessOptions(), limits);
    camera->showNext();
    // Held by pointer so that it can be closed in the middle of the test.
    auto first = std::make_unique<RawClient>(server->port());
    RawClient second(server->port()), third(server->port());
    // The third connects as well: the system completes the TCP handshake before the server can
    // refuse, so a refusal shows only as a connection closed afterwards.
    ASSERT_TRUE(first->connected() && second.connected() && third.connected());
    EXPECT_TRUE(third.closedByServer(5000));
    // OPTIONS on * concerns no stream, so the answer depends on the connection alone.
    const QByteArray options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(statusLine(first->exchange(options)), "RTSP/1.0 200 OK");
    EXPECT_EQ(statusLine(second.exchange(options)), "RTSP/1.0 200 OK");
    // A connection gone frees its share.
    first.reset();
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    // The server may learn of the closed connection a little later, so new ones are tried until
    // one is answered. Each try is closed at the end of its round and does not use up the share
    // itself.
    while (clock.elapsed() < 10000 && statusLine(reply) != "RTSP/1.0 200 OK") {
        RawClient again(server->port());
        reply = again.exchange(options);
    }
    EXPECT_EQ(statusLine(reply), "RTSP/1.0 200 OK");
    server.reset();  // its lines are all out
    // Only the first line is compared, since tries in the loop above may have been refused too.
    EXPECT_EQ(console.lines().front(),
              "oculet: refused an RTSP connection from 127.0.0.1: it has 2 already");
}

TEST_F(RtspServerTest, AClientThatStopsReadingIsDroppedAndTheOthersPlayOn)
{
    ConsoleCapture console(std::cerr);
    RtspServer::Limits limits;
    limits.stallSeconds = 3;
    startServer(installedH264Encoder(), HttpAccessOptions(), limits);
    camera->showFor(100);
    // Plays over TCP, then reads no more: its socket's buffers fill up within a few frames.
    RawClient stalled(server->port(), 4096);
    ASSERT_EQ(stalled.playOverTcp(url().toUtf8()), "RTSP/1.0 200 OK");
    QElapsedTimer since;
    since.start();

    // Another client meanwhile gets every picture it asks for, as good as without.
    const QString out = QString::fromStdString(work.file("decoded.rgb"));
    // Thirty pictures asked for while the stalled client still holds its connection: a server that
    // waited on that one would leave this one short or late.
    const ClientRun run =
        runClient(*camera, QStringLiteral("ffmpeg"), ffmpegFrames(url(), "tcp", 30, out));
    EXPECT_EQ(run.exitCode, 0) << run.error.toStdString();
    expectClosePictures(*camera, out, kWidth, kHeight);

    // Its connection stuck, the stalled client is let go.
    QElapsedTimer clock;
    clock.start();
    // 4000 + 1000 * 3 = 7000 ms, the limit and some seconds over. Frames go on so that there is
    // always something to send to the stuck connection, and the stalled client is looked at only
    // afterwards, since reading from it would make it take data again.
    while (clock.elapsed() < 4000 + 1000 * int(limits.stallSeconds))
        camera->showFor(200);
    EXPECT_TRUE(stalled.closedByServer(10000));
    EXPECT_GE(since.elapsed(), 1000 * qint64(limits.stallSeconds));
    server.reset();
    // The whole output is compared, so the line must come exactly once and the client that played
    // normally must cause none. The server is destroyed first so that all it has to say is out.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"oculet: let go of an RTSP client at "
                                                        "127.0.0.1: its connection took nothing "
                                                        "for 3 s"});
}

TEST_F(RtspServerTest, ANewSizeReachesOldClientsAndNewOnes)
{
    startServer();
    camera->showFor(100);
    QProcess old;
    // ffprobe reads six seconds of the stream and prints one "width,height" line for each frame.
    // The size changes after about 2.5 s, which leaves time for frames of both sizes on the same
    // connection.
    old.start(QStringLiteral("ffprobe"),
              {"-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+6", "-show_entries",
               "frame=width,height", "-of", "csv=p=0", url()});
    ASSERT_TRUE(old.waitForStarted(10000));
    camera->showFor(2500);
    camera->resize(320, 240);
    ASSERT_TRUE(camera->showUntilFinished(old));
    const QByteArray sizes = old.readAllStandardOutput();
    EXPECT_TRUE(sizes.contains("352,198\n")) << sizes.toStdString();
    EXPECT_TRUE(sizes.contains("320,240\n")) << sizes.toStdString();
    // Once the new size has begun, no picture of the old one.
    EXPECT_FALSE(sizes.mid(sizes.indexOf("320,240")).contains("352,198")) << sizes.toStdString();
    EXPECT_EQ(old.exitCode(), 0) << old.readAllStandardError().toStdString();

    // A client that connects after the change must be told the new size in the stream's
    // description, not the one the server began with.
    const ClientRun probe = runClient(
        *camera, QStringLiteral("ffprobe"),
        {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", url()});
    EXPECT_EQ(probe.output.trimmed(), "320,240") << probe.error.toStdString();
    const QString out = QString::fromStdString(work.file("decoded.rgb"));
    const ClientRun run =
        runClient(*camera, QStringLiteral("ffmpeg"), ffmpegFrames(url(), "tcp", 12, out));
    EXPECT_EQ(run.exitCode, 0) << run.error.toStdString();
    expectClosePictures(*camera, out, 320, 240);
}
