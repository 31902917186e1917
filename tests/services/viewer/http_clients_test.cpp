// The routes for the clients a camera user already has, on the server in this process:
// JPEG and PNG snapshots with their conditional requests, the MJPEG stream (one encoding per
// frame for all its clients, none without one, the newest picture for a slow reader) and the
// Prometheus page.

#include "tests/services/viewer/http_server_fixture.h"
#include "tests/services/viewer/stream_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// JPEG at the default quality keeps a noisy picture above this; a wrong picture is far below.
const double kJpegPsnr = 30;

QImage noisyPicture(int width, int height, unsigned seed)
{
    QImage picture(width, height, QImage::Format_RGB888);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < 3 * width; ++x)
            line[x] = uchar(random());
    }
    return picture;
}

TEST_F(HttpServerTest, SnapshotsAnswerIfNoneMatchWithoutEncoding)
{
    struct Case {
        const char* path;
        const char* type;
        double psnr;  // at least, against the reconstruction
    };
    const Case cases[] = {{"/snapshot.png", "image/png", std::numeric_limits<double>::infinity()},
                          {"/snapshot.jpg", "image/jpeg", kJpegPsnr}};
    const Frame first = makeFrame(64, 48, 61), second = makeFrame(64, 48, 62);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        startServer();
        publish(first);
        const auto encodings = [&] {
            return server->snapshotEncodings() + server->jpegEncodings();
        };
        const HttpReply reply = get(c.path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.header("ETag"), "\"1\"");
        const QImage picture = QImage::fromData(reply.body);
        EXPECT_EQ(picture.size(), first.picture.size());
        EXPECT_GE(psnr(picture, first.picture), c.psnr);
        EXPECT_EQ(encodings(), 1u);

        struct Condition {
            const char* ifNoneMatch;
            int status;
            const char* tag;
        };
        for (const Condition& k :
             {Condition{"\"1\"", 304, "\"1\""}, Condition{"\"0\", W/\"1\"", 304, "\"1\""},
              Condition{"*", 304, "\"1\""}, Condition{"\"7\"", 200, "\"1\""}}) {
            const HttpReply conditional = get(c.path, {{"If-None-Match", k.ifNoneMatch}});
            EXPECT_EQ(conditional.status, k.status) << k.ifNoneMatch;
            EXPECT_EQ(conditional.header("ETag"), k.tag) << k.ifNoneMatch;
            if (k.status == 304) {
                EXPECT_TRUE(conditional.body.isEmpty()) << k.ifNoneMatch;
            }
        }
        EXPECT_EQ(encodings(), 1u) << "a 304 or the kept encoding needs no new one";

        publish(second);
        const HttpReply newer = get(c.path, {{"If-None-Match", "\"1\""}});
        EXPECT_EQ(newer.status, 200);
        EXPECT_EQ(newer.header("ETag"), "\"2\"");
        EXPECT_GE(psnr(QImage::fromData(newer.body), second.picture), c.psnr);
        EXPECT_EQ(encodings(), 2u);
    }
}

TEST_F(HttpServerTest, StreamSendsEachFrameOnceEncodedForAllItsClients)
{
    const Frame frames[] = {makeFrame(64, 48, 64), makeFrame(64, 48, 65), makeFrame(64, 48, 66)};
    publish(frames[0]);
    QThread::msleep(200);
    EXPECT_EQ(server->jpegEncodings(), 0u) << "nobody wants JPEG yet";

    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<StreamClient>(server->port()));
    for (size_t f = 1; f < 3; ++f) {
        for (auto& client : clients)
            ASSERT_EQ(client->read(5000, f).size(), f);
        publish(frames[f]);
    }
    for (auto& client : clients) {
        EXPECT_TRUE(client->head.startsWith("HTTP/1.1 200")) << client->head.toStdString();
        EXPECT_TRUE(client->head.contains(
            "Content-Type: multipart/x-mixed-replace; boundary=oculetframe\r\n"));
        // Nothing more until a new frame: no part is sent twice.
        const std::vector<MjpegPart>& parts = client->read(300);
        ASSERT_EQ(parts.size(), 3u);
        for (size_t f = 0; f < 3; ++f) {
            EXPECT_EQ(parts[f].frame, f + 1);
            EXPECT_EQ(parts[f].captured, grabbedMicros(f + 1));
            EXPECT_GE(psnr(QImage::fromData(parts[f].jpeg, "JPEG"), frames[f].picture), kJpegPsnr);
        }
    }
    EXPECT_EQ(server->jpegEncodings(), 3u) << "one encoding per frame for all the clients";

    clients.clear();
    QThread::msleep(300);
    for (int f = 0; f < 3; ++f)
        publish(frames[f]);
    QThread::msleep(300);
    EXPECT_EQ(server->jpegEncodings(), 3u) << "nothing encoded once the clients are gone";
}

// A client that reads slower than the frames come gets the newest picture next: the server
// keeps no queue of frames for it.
TEST_F(HttpServerTest, SlowStreamClientGetsTheNewestFrameNext)
{
    // A JPEG beyond what the sockets' buffers hold (Linux lets them grow to 4 MiB).
    const QImage picture = noisyPicture(2400, 2400, 67);
    StreamClient slow(server->port(), 16 * 1024);
    const int kFrames = 5;
    for (int f = 1; f <= kFrames; ++f) {
        publish(Frame{"frame", picture, {}}, 30, 1000);
        QThread::msleep(400);  // the JPEG is made before the next frame comes
    }
    const std::vector<MjpegPart>& parts = slow.read(20000, 2);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].frame, 1u);
    EXPECT_EQ(parts[1].frame, std::uint64_t(kFrames)) << "the newest, not the next in a queue";
    EXPECT_EQ(server->jpegEncodings(), 2u) << "nothing made for the frames it skipped";
}

// A client that reads nothing while frames wait for it is cut once the stall limit is over;
// one that reads keeps its stream, and the newest frames.
TEST_F(HttpServerTest, AStreamClientThatReadsNothingIsCut)
{
    limits.streamStallMs = 1000;
    limits.idleSeconds = 120;  // not what cuts it
    startServer();
    const QImage picture = noisyPicture(1200, 1200, 68);
    StreamClient silent(server->port(), 16 * 1024);
    StreamClient reader(server->port());
    QElapsedTimer clock;
    clock.start();
    bool cut = false;
    while (!cut && clock.elapsed() < 60000) {
        publish(Frame{"frame", picture, {}}, 30, 1000);
        reader.read(200);
        QCoreApplication::processEvents();  // the server's timer
        cut = get("/metrics").body.contains("\noculet_http_stream_clients 1\n");
    }
    ASSERT_TRUE(cut);
    EXPECT_GE(clock.elapsed(), limits.streamStallMs);
    // The silent one's connection is over: what was sent, then its end.
    QElapsedTimer ending;
    ending.start();
    silent.read(15000);
    EXPECT_LT(ending.elapsed(), 14000);
    const size_t had = reader.parts.size();
    publish(Frame{"frame", picture, {}}, 30, 1000);
    EXPECT_GT(reader.read(10000, had + 1).size(), had) << "the reader's stream goes on";
}

// The page promtool accepts, with what the window published.
TEST_F(HttpServerTest, MetricsCountFramesStagesRequestsAndEncodings)
{
    FrameReport shown;
    shown.outcome = FrameOutcome::Shown;
    shown.reached = FrameReached::Converted;
    for (int stage = 0; stage < STAGE_COUNT; ++stage)
        shown.seconds[stage] = 0.003;
    shown.compressedLength = 1000;
    FrameReport refused;
    refused.outcome = FrameOutcome::FileFailed;
    refused.reached = FrameReached::Compressed;  // DCT and Huffman timed, nothing after
    refused.seconds[STAGE_DCT] = 0.2;
    refused.seconds[STAGE_HUFFMAN] = 0.0004;
    refused.compressedLength = 500;
    server->publishGrabbing(true);
    server->publishReport(shown, 2, 7);
    server->publishReport(refused, 1, 9);
    const Frame f = makeFrame(64, 48, 68);
    publish(f, 29.5);
    const HttpReply jpeg = get("/snapshot.jpg");
    ASSERT_EQ(jpeg.status, 200);
    ASSERT_EQ(get("/nothing").status, 404);
    ASSERT_EQ(get("/time").status, 200);

    const HttpReply reply = get("/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(promtoolProblems(reply.body), QString());
    const QByteArray expected[] = {
        "oculet_frames_shown_total 1\n",
        "oculet_frames_refused_total{kind=\"file_failed\"} 1\n",
        "oculet_frames_refused_total{kind=\"too_small\"} 0\n",
        "oculet_camera_frames_per_second 29.5\n",
        "oculet_camera_grabbing 1\n",
        "oculet_stage_seconds_bucket{stage=\"dct\",le=\"0.005\"} 1\n",
        "oculet_stage_seconds_bucket{stage=\"dct\",le=\"0.25\"} 2\n",
        "oculet_stage_seconds_bucket{stage=\"dct\",le=\"+Inf\"} 2\n",
        "oculet_stage_seconds_sum{stage=\"dct\"} 0.203\n",
        "oculet_stage_seconds_bucket{stage=\"huffman\",le=\"0.0005\"} 1\n",
        "oculet_stage_seconds_count{stage=\"file_io\"} 1\n",
        "oculet_compressed_bytes_total 1500\n",
        "oculet_frame_compressed_bytes " + QByteArray::number(f.compressed.size()) + "\n",
        "oculet_frame_service_clients 1\n",
        "oculet_frame_service_clients_served_total 9\n",
        "oculet_http_requests_total{route=\"snapshot_jpg\"} 1\n",
        "oculet_http_requests_total{route=\"other\"} 1\n",
        "oculet_http_requests_total{route=\"time\"} 1\n",
        "oculet_http_requests_total{route=\"metrics\"} 1\n",
        "oculet_jpeg_encodes_total 1\n",
        "oculet_png_encodes_total 0\n",
        "oculet_http_stream_clients 0\n",
    };
    for (const QByteArray& line : expected)
        EXPECT_TRUE(reply.body.contains(line)) << line.toStdString() << reply.body.toStdString();
    const QByteArray sent = "\noculet_http_sent_bytes_total ";
    const int at = reply.body.indexOf(sent);
    ASSERT_GE(at, 0);
    EXPECT_GT(reply.body.mid(at + sent.size(), 20).split('\n').first().toLongLong(),
              jpeg.body.size());
}

}  // namespace
