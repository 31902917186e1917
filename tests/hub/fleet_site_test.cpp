// The hub's site of the HTTP server in this process, fed as the hub's subscriber feeds it:
// /cameras and its online rule, a camera's routes under /cam/NAME/ with its frame decoded for
// a snapshot once per frame, the names it takes, and the cap on the cameras it holds.

#include "hub/fleet_site.h"
#include "tests/services/viewer/http_server_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class FleetSiteTest : public HttpServerTest {
protected:
    // The fixture's server is the site's.
    void SetUp() override
    {
        fleet = std::make_unique<FleetSite>(limits, kDefaultJpegQuality);
        QString error;
        ASSERT_TRUE(fleet->server().start(QStringLiteral("127.0.0.1"), 0, &error, access))
            << error.toStdString();
        base = QStringLiteral("http://127.0.0.1:%1").arg(fleet->server().port());
    }
    void TearDown() override { fleet.reset(); }
    // A board's frame as the cluster brings it: no reconstruction.
    bool publishCamera(const char* name, const Frame& f, std::uint64_t number, std::int64_t grabbed,
                       bool stored = false, std::uint64_t run = 0)
    {
        ShownFrame shown;
        shown.number = number;
        shown.run = run;
        shown.compressed = f.compressed;
        shown.width = f.picture.width();
        shown.height = f.picture.height();
        shown.grabbedMicros = grabbed;
        return fleet->publishCameraFrame(name, shown, microsNow(), stored);
    }
    QJsonArray cameras() { return QJsonDocument::fromJson(get("/cameras").body).array(); }
    std::unique_ptr<FleetSite> fleet;
};

TEST_F(FleetSiteTest, CamerasAreListedByNameWithTheirFactsAndGoOfflineWhenQuiet)
{
    EXPECT_EQ(get("/cameras").body, "[]\n");
    const Frame frame = makeFrame(32, 16, 1);
    const std::int64_t now = microsNow();
    ASSERT_TRUE(publishCamera("yard", frame, 7, now - 20000));
    // Known by its state alone: a stopped board that still speaks.
    CameraState stopped;
    stopped.width = 64;
    stopped.height = 48;
    stopped.description = QStringLiteral("rtsp://***@10.0.0.2/\"main\"");
    ASSERT_TRUE(fleet->publishCameraState("door", stopped));
    // Fetched from the stream, grabbed 10 s ago.
    ASSERT_TRUE(publishCamera("attic", frame, 3, now - 10'000'000, true));
    // Not a board's name: nobody's.
    for (const char* name : {"a.b", "", "bad name", "x>"})
        EXPECT_FALSE(publishCamera(name, frame, 1, now)) << name;

    const QJsonArray list = cameras();
    ASSERT_EQ(list.size(), 3) << get("/cameras").body.toStdString();
    const QJsonObject attic = list[0].toObject(), door = list[1].toObject(),
                      yard = list[2].toObject();
    EXPECT_EQ(attic["name"].toString(), "attic");
    EXPECT_FALSE(attic["online"].toBool());
    EXPECT_GE(attic["lastFrameAgoMs"].toDouble(), 10000);
    EXPECT_EQ(attic["frame"].toDouble(), 3);

    EXPECT_EQ(door["name"].toString(), "door");
    EXPECT_TRUE(door["online"].toBool());
    EXPECT_FALSE(door["grabbing"].toBool());
    EXPECT_TRUE(door["lastFrameAgoMs"].isNull());
    EXPECT_EQ(door["width"].toInt(), 64);
    EXPECT_EQ(door["description"].toString(), stopped.description);

    // Frames and no state yet: grabbing.
    EXPECT_EQ(yard["name"].toString(), "yard");
    EXPECT_TRUE(yard["online"].toBool());
    EXPECT_TRUE(yard["grabbing"].toBool());
    EXPECT_EQ(yard["width"].toInt(), 32);
    EXPECT_EQ(yard["height"].toInt(), 16);
    EXPECT_EQ(yard["frame"].toDouble(), 7);
    EXPECT_LT(yard["lastFrameAgoMs"].toDouble(), 3000);

    // The state's description reaches /state whole, whatever it holds.
    const QJsonObject state = QJsonDocument::fromJson(get("/cam/door/state").body).object();
    EXPECT_EQ(state["description"].toString(), stopped.description);
    EXPECT_EQ(get("/cam/door/frame.kwf2").status, 503);  // no frame yet
}

TEST_F(FleetSiteTest, ACamerasRoutesServeItsFrameAndDecodeItOncePerFrameForSnapshots)
{
    const Frame a = makeFrame(48, 32, 2), b = makeFrame(48, 32, 3);
    const std::int64_t grabbed = microsNow() - 5000;
    ASSERT_TRUE(publishCamera("porch", a, 41, grabbed));

    HttpReply frame = get("/cam/porch/frame.kwf2");
    EXPECT_EQ(frame.status, 200);
    EXPECT_EQ(frame.body, a.compressed);
    EXPECT_EQ(frame.header("ETag"), "\"41\"");
    EXPECT_EQ(frame.header("X-Frame-Captured"), QByteArray::number(qlonglong(grabbed)));

    // Snapshots: the reconstruction, decoded by the server, once for both requests.
    for (int i = 0; i < 2; ++i) {
        const HttpReply png = get("/cam/porch/snapshot.png");
        ASSERT_EQ(png.status, 200);
        EXPECT_EQ(QImage::fromData(png.body, "PNG").convertToFormat(QImage::Format_RGB888),
                  a.picture);
    }
    EXPECT_EQ(fleet->server().snapshotEncodings(), 1u);

    // A long poll is answered by the camera's next frame.
    QTimer::singleShot(100, [&] { publishCamera("porch", b, 42, grabbed + 33000); });
    frame = get("/cam/porch/frame.kwf2?after=41");
    EXPECT_EQ(frame.status, 200);
    EXPECT_EQ(frame.body, b.compressed);
    EXPECT_EQ(frame.header("ETag"), "\"42\"");
    EXPECT_EQ(QImage::fromData(get("/cam/porch/snapshot.jpg").body, "JPEG").size(), QSize(48, 32));

    const struct {
        const char* path;
        int status;
    } routes[] = {
        {"/frame.kwf2", 404},
        {"/snapshot.png", 404},
        {"/state", 404},
        {"/cam/", 404},
        {"/cam/other/", 404},
        {"/cam/porch/metrics", 404},
        {"/cam/porch", 301},
        {"/cam/porch/", 200},
        {"/cam/porch/page.css", 200},
        {"/cam/porch/state", 200},
        {"/fleet.css", 200},
        {"/decoder.js", 200},
    };
    for (const auto& route : routes)
        EXPECT_EQ(get(route.path).status, route.status) << route.path;
    const QByteArray metrics = get("/metrics").body;
    EXPECT_TRUE(metrics.contains("oculet_hub_cameras 1\n")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("oculet_hub_frames_received_total 2\n"));
    EXPECT_TRUE(metrics.contains("oculet_hub_frame_latency_seconds_count 2\n"));
    EXPECT_TRUE(metrics.contains("oculet_png_encodes_total 1\n"));
    EXPECT_FALSE(metrics.contains("oculet_frames_shown_total"));  // the board's, not a hub's
}

// A frame is known by its board's run and number, so that ?after= asks for a newer one
// whichever hub answered before: a hub behind the one the client had its frame from waits,
// and a restarted board's new run is news.
TEST_F(FleetSiteTest, AfterAsksForAFrameNewerByRunAndNumber)
{
    fleet.reset();
    limits.longPollMs = 300;
    SetUp();
    const Frame frame = makeFrame(32, 16, 4);
    const std::uint64_t run = 0x00c0ffee12345678;
    const QByteArray runText = "00c0ffee12345678", otherRun = "7777777777777777";
    ASSERT_TRUE(publishCamera("gate", frame, 40, microsNow(), false, run));

    const HttpReply latest = get("/cam/gate/frame.kwf2");
    EXPECT_EQ(latest.header("ETag"), "\"" + runText + ".40\"");
    EXPECT_EQ(latest.header("X-Frame-Run"), runText);

    const struct {
        QByteArray after;
        int status;  // 304: waited for a newer frame until the deadline
    } cases[] = {
        {runText + ".40", 304},
        {runText + ".41", 304},  // had from a hub ahead of this one: not handed frame 40
        {runText + ".39", 200},
        {otherRun + ".40", 200},  // the board restarted
        {otherRun + ".9000", 200},
        {"C0FFEE12345678.39", 200},  // the run's hex in capitals, without its leading zeros
        // A number alone, as a board's own viewer is asked: any other frame is news.
        {"40", 304},
        {"41", 200},
        {"0", 200},
        {runText + ".", 400},
        {".40", 400},
        {"xyz.40", 400},
        {runText + ".4.0", 400},
        {"00c0ffee123456789.40", 400},  // 17 hex digits
        {"-40", 400},
        {"+40", 400},
        {"4 0", 400},
        {"", 400},
    };
    for (const auto& c : cases) {
        const HttpReply reply =
            get("/cam/gate/frame.kwf2?after=" + QString::fromLatin1(c.after.toPercentEncoding()));
        EXPECT_EQ(reply.status, c.status) << c.after.toStdString();
        if (c.status == 200 || c.status == 304) {
            EXPECT_EQ(reply.body, c.status == 200 ? frame.compressed : QByteArray())
                << c.after.toStdString();
        }
    }

    // The tag is the frame's whole name: another run's frame 40 is not the one a client has.
    EXPECT_EQ(get("/cam/gate/frame.kwf2", {{"If-None-Match", "\"" + runText + ".40\""}}).status,
              304);
    EXPECT_EQ(get("/cam/gate/frame.kwf2", {{"If-None-Match", "\"" + otherRun + ".40\""}}).status,
              200);
    EXPECT_EQ(get("/cam/gate/frame.kwf2", {{"If-None-Match", "\"40\""}}).status, 200);

    // A board from before runs: its frames keep the number alone.
    ASSERT_TRUE(publishCamera("shed", frame, 12, microsNow()));
    const HttpReply old = get("/cam/shed/frame.kwf2");
    EXPECT_EQ(old.header("ETag"), "\"12\"");
    EXPECT_EQ(old.headers.count("x-frame-run"), 0u);
}

// A long poll woken by a frame still older than the one its client has waits on for a newer.
TEST_F(FleetSiteTest, ALongPollWokenByAnOlderFrameWaitsForANewerOne)
{
    const Frame a = makeFrame(32, 16, 5), b = makeFrame(32, 16, 6), c = makeFrame(32, 16, 7);
    const std::uint64_t run = 0x0123456789abcdef;
    const std::int64_t grabbed = microsNow();
    ASSERT_TRUE(publishCamera("lane", a, 40, grabbed, false, run));
    QTimer::singleShot(100, [&] { publishCamera("lane", b, 41, grabbed + 1000, false, run); });
    QTimer::singleShot(400, [&] { publishCamera("lane", c, 43, grabbed + 3000, false, run); });
    const HttpReply reply = get("/cam/lane/frame.kwf2?after=0123456789abcdef.42");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("ETag"), "\"0123456789abcdef.43\"");
    EXPECT_EQ(reply.body, c.compressed);
}

// A newcomer beyond the cap takes the place of the camera heard from longest ago.
TEST_F(FleetSiteTest, ANewcomerBeyondTheCapTakesThePlaceOfTheCameraQuietLongest)
{
    CameraState state;
    for (size_t i = 0; i < FleetSite::kMaxCameras; ++i)
        ASSERT_TRUE(fleet->publishCameraState(
            QByteArray("cam-") + QByteArray::number(qulonglong(i)), state));
    // cam-0 speaks again: cam-1 is now the quietest.
    ASSERT_TRUE(fleet->publishCameraState("cam-0", state));
    EXPECT_TRUE(fleet->publishCameraState("one-more", state));
    EXPECT_EQ(fleet->cameras(), FleetSite::kMaxCameras);
    EXPECT_EQ(get("/cam/one-more/state").status, 200);
    EXPECT_EQ(get("/cam/cam-0/state").status, 200);
    EXPECT_EQ(get("/cam/cam-1/state").status, 404);
    EXPECT_EQ(get("/cam/cam-2/state").status, 200);
    EXPECT_TRUE(get("/metrics").body.contains("oculet_hub_cameras_dropped_total 1\n"));
}

class FleetBoundsTest : public FleetSiteTest {
protected:
    void SetUp() override {}
    void start(size_t frameBytes, size_t decodeBytes = HttpServer::Limits().decodeBytes)
    {
        limits.decodeBytes = decodeBytes;
        fleet = std::make_unique<FleetSite>(limits, kDefaultJpegQuality, frameBytes);
        QString error;
        ASSERT_TRUE(fleet->server().start(QStringLiteral("127.0.0.1"), 0, &error, access))
            << error.toStdString();
        base = QStringLiteral("http://127.0.0.1:%1").arg(fleet->server().port());
    }
    // A sample's value in /metrics; empty when there is none.
    QByteArray metric(const char* name)
    {
        const QByteArray prefix = QByteArray(name) + ' ';
        for (const QByteArray& line : get("/metrics").body.split('\n'))
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        return QByteArray();
    }
};

// The frames held keep within the ceiling: the cameras heard from longest ago make room,
// and their waiting requests are answered at once; a frame larger than the ceiling alone is
// not taken.
TEST_F(FleetBoundsTest, FramesHeldKeepWithinTheCeilingByDroppingTheQuietest)
{
    const Frame frame = makeFrame(64, 48, 5);
    const size_t size = size_t(frame.compressed.size());
    start(3 * size + size / 2);
    const std::int64_t now = microsNow();
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(publishCamera(name, frame, 1, now));
    EXPECT_EQ(metric("oculet_hub_frame_bytes"), QByteArray::number(qulonglong(3 * size)));

    // A long poll on "a", the quietest, is answered when "d" takes its place.
    QTimer::singleShot(200, [&] { publishCamera("d", frame, 1, now); });
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/cam/a/frame.kwf2?after=1").status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

    const QJsonArray list = cameras();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0]["name"].toString(), "b");
    EXPECT_EQ(list[2]["name"].toString(), "d");
    EXPECT_EQ(get("/cam/d/frame.kwf2").body, frame.compressed);
    EXPECT_EQ(metric("oculet_hub_frame_bytes"), QByteArray::number(qulonglong(3 * size)));
    EXPECT_EQ(metric("oculet_hub_cameras_dropped_total"), "1");

    // One frame beyond the whole ceiling drops nobody, and is not taken.
    const Frame large = makeFrame(256, 192, 6);
    ASSERT_GT(size_t(large.compressed.size()), 3 * size + size / 2);
    EXPECT_FALSE(publishCamera("b", large, 2, now));
    EXPECT_EQ(cameras().size(), 3);
    EXPECT_EQ(get("/cam/b/frame.kwf2").body, frame.compressed);
    EXPECT_EQ(metric("oculet_hub_frames_dropped_total{reason=\"memory\"}"), "1");
}

// Grab times that say more of a board's clock than of the frame's way leave the latency
// histogram alone.
TEST_F(FleetBoundsTest, GrabTimesAheadOrADayOldAreNoLatency)
{
    start(kFleetFrameBytes);
    const Frame frame = makeFrame(16, 16, 7);
    const std::int64_t now = microsNow();
    const std::int64_t day = 24LL * 3600 * 1000 * 1000;
    const struct {
        std::int64_t grabbed;
        const char* count;
    } cases[] = {
        {now + 3600LL * 1000 * 1000, "0"},  // an hour ahead
        {1, "0"},                           // the epoch's first microsecond
        {now - 2 * day, "0"},
        {now - 20000, "1"},  // 20 ms ago
    };
    std::uint64_t number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grabbed);
        ASSERT_TRUE(publishCamera("clock", frame, ++number, c.grabbed));
        EXPECT_EQ(metric("oculet_hub_frame_latency_seconds_count"), c.count);
    }
    const double sum = metric("oculet_hub_frame_latency_seconds_sum").toDouble();
    EXPECT_GT(sum, 0.01);
    EXPECT_LT(sum, 5);
}

// Snapshots decode within the decoding ceiling: a picture beyond it is refused with a retry,
// and the bytes of a decoding are given back when it ends.
TEST_F(FleetBoundsTest, SnapshotsDecodeWithinTheirCeiling)
{
    const Frame small = makeFrame(32, 16, 8), big = makeFrame(64, 48, 9);
    start(kFleetFrameBytes, 8 * 32 * 16);
    const std::int64_t now = microsNow();
    ASSERT_TRUE(publishCamera("small", small, 1, now));
    ASSERT_TRUE(publishCamera("other", small, 1, now));
    ASSERT_TRUE(publishCamera("big", big, 1, now));
    const HttpReply refused = get("/cam/big/snapshot.png");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    for (const char* name : {"small", "other"}) {
        const HttpReply png = get(QStringLiteral("/cam/%1/snapshot.png").arg(name));
        ASSERT_EQ(png.status, 200) << name;
        EXPECT_EQ(QImage::fromData(png.body, "PNG").convertToFormat(QImage::Format_RGB888),
                  small.picture);
    }
    EXPECT_EQ(fleet->server().snapshotEncodings(), 2u);
}

}  // namespace
