// The RTSP output of the real program, started as a user starts it (--start --rtsp on the
// offscreen platform) on a still picture: its start-up line and /state name the encoder,
// ffmpeg decodes the reconstruction the window shows, at the camera's size; twenty clients
// and one that stops reading leave the window's rate as it was, and the stalled one is let go.

#include "tests/app/app_test_support.h"
#include "tests/app/publishing_program.h"
#include "tests/services/rtsp/rtsp_test_support.h"

#include <QFile>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const int kPictureWidth = 320, kPictureHeight = 240;

class RtspProgramTest : public PublishingProgramTest {
protected:
    void SetUp() override
    {
        QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                picture.setPixel(x, y, qRgb((x * 255) / kPictureWidth, (y * 255) / kPictureHeight,
                                            128 + (x - y) / 4));
        ASSERT_NO_FATAL_FAILURE(useStill(picture));
        rtspPort = freePort();
        httpPort = freePort();
        ASSERT_NE(rtspPort, 0);
        ASSERT_NE(httpPort, 0);
    }

    void startServing()
    {
        ASSERT_NO_FATAL_FAILURE(startProgram(
            {"--rtsp", QString::number(rtspPort), "--http", QString::number(httpPort)}));
        ASSERT_TRUE(errLineAppears("oculet: RTSP (H.264 by ")) << err;
        ASSERT_TRUE(readProgram(20000, [&] { return framesShown() > 5; })) << err;
    }

    QString url() const { return QStringLiteral("rtsp://127.0.0.1:%1/live").arg(rtspPort); }

    // Runs a client to its end while the program goes on, its output read meanwhile.
    QProcess* startClient(const QString& program, const QStringList& arguments)
    {
        clients.push_back(std::make_unique<QProcess>());
        clients.back()->start(program, arguments);
        EXPECT_TRUE(clients.back()->waitForStarted(10000));
        return clients.back().get();
    }
    bool finishClients(int ms)
    {
        return readProgram(ms, [&] {
            for (const auto& client : clients)
                if (client->state() != QProcess::NotRunning)
                    return false;
            return true;
        });
    }

    quint16 rtspPort = 0, httpPort = 0;
    std::vector<std::unique_ptr<QProcess>> clients;
};

}  // namespace

TEST_F(RtspProgramTest, ServesTheWindowsPictureAndNamesTheEncoder)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    EXPECT_NE(err.find("oculet: RTSP (H.264 by x264enc) on rtsp://127.0.0.1:" +
                       std::to_string(rtspPort) +
                       "/live (this machine only; to serve the network: --rtsp-address 0.0.0.0)"),
              std::string::npos)
        << err;
    QProcess* state = startClient(
        QStringLiteral("curl"),
        {"-s", QStringLiteral("http://127.0.0.1:%1/state").arg(httpPort)});
    const QString out = QString::fromStdString(dir.file("decoded.rgb"));
    QProcess* ffmpeg = startClient(
        QStringLiteral("ffmpeg"),
        {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url(), "-frames:v",
         "12", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", out});
    QProcess* probe = startClient(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-rtsp_transport", "udp", "-select_streams", "v", "-show_entries",
         "stream=codec_name,width,height", "-of", "csv=p=0", url()});
    ASSERT_TRUE(finishClients(60000));
    EXPECT_TRUE(state->readAllStandardOutput().contains("\"rtsp_encoder\": \"x264enc\""));
    EXPECT_EQ(probe->readAllStandardOutput().trimmed(),
              QStringLiteral("h264,%1,%2").arg(expected.width).arg(expected.height).toUtf8());
    EXPECT_EQ(ffmpeg->exitCode(), 0) << ffmpeg->readAllStandardError().toStdString();

    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray pictures = file.readAll();
    const int size = expected.width * expected.height * 3;
    ASSERT_EQ(pictures.size(), 12 * size);
    for (int i = 0; i < 12; ++i)
        EXPECT_GE(psnr(expected.reconstruction.data(),
                       reinterpret_cast<const unsigned char*>(pictures.constData()) + i * size,
                       size_t(size)),
                  30.0)
            << "picture " << i;
}

TEST_F(RtspProgramTest, TwentyClientsAndAStalledOneLeaveTheRateAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(startServing());
    const int alone = framesDuring(3000);
    ASSERT_GT(alone, 30);

    RawClient stalled(rtspPort, 4096);
    ASSERT_EQ(stalled.playOverTcp(url().toUtf8()), "RTSP/1.0 200 OK");
    for (int i = 0; i < 20; ++i)
        startClient(QStringLiteral("ffmpeg"),
                    {"-nostdin", "-loglevel", "error", "-rtsp_transport", i % 2 ? "udp" : "tcp",
                     "-i", url(), "-t", "8", "-f", "null", "-"});
    readProgram(2000);
    const int watched = framesDuring(3000);
    // A window that waited for a client would lose whole seconds of frames.
    EXPECT_GE(watched, alone * 6 / 10) << alone << " frames without clients";
    ASSERT_TRUE(finishClients(60000));
    for (const auto& client : clients)
        EXPECT_EQ(client->exitCode(), 0) << client->readAllStandardError().toStdString();
    // The stalled client is let go once its connection has taken nothing for 10 s (reading
    // now would make it take something again).
    readProgram(12000);
    EXPECT_TRUE(stalled.closedByServer(10000));
}
