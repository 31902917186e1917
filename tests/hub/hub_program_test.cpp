// oculet-hub against a real cluster of three nats-server processes and three boards, all
// child processes on loopback: every board's frame served as the board serves it, a hub that
// comes late (or after the boards stopped) showing every camera at once, a lost server and a
// lost cluster, and the one line each mistake gets.

#include "tests/app/app_test_support.h"
#include "tests/services/viewer/web_test_support.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/rtsp_camera.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const int kWidth = 160, kHeight = 120;
const std::vector<QString> kNames = {"cam-0", "cam-1", "cam-2"};

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// waitUntil, asking at most every 50 ms: within the budget an address has at the hub.
bool pollUntil(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer since;
    bool reached = false;  // waitUntil asks once more at the end
    return waitUntil(
        [&] {
            if (reached || (since.isValid() && since.elapsed() < 50))
                return reached;
            since.restart();
            return reached = done();
        },
        ms);
}

// A child process and what it has printed so far.
struct Child {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    std::string out, err;
    void read()
    {
        if (!process->isOpen())  // never started: nothing to read, and Qt would warn
            return;
        out += process->readAllStandardOutput().toStdString();
        err += process->readAllStandardError().toStdString();
    }
    void kill()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
        read();
    }
};

class HubProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QImage picture(kWidth, kHeight, QImage::Format_RGB888);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                picture.setPixel(x, y, qRgb((x * 3) % 256, (y * 5) % 256, (x + y) % 256));
        still = dir.file("still.png");
        expected = saveStillPicture(picture, still);
        ASSERT_EQ(expected.outcome, FrameOutcome::Shown);
        coded = QByteArray(reinterpret_cast<const char*>(expected.published.data()),
                           int(expected.published.size()));
    }
    void TearDown() override
    {
        hub.kill();
        for (Child& board : boards)
            board.kill();
    }

    // Three boards on the still picture at 30 frames/s, each in a folder of its own; the
    // first owns port 9999, the others say it is taken and go on publishing.
    // extra: more options for the board of that name; a name with none given none starts.
    void startBoards(const QString& urls,
                     const std::map<QString, QStringList>& extra = std::map<QString, QStringList>())
    {
        for (const QString& name : kNames) {
            if (!extra.empty() && !extra.count(name))
                continue;
            const QString folder = QString::fromStdString(dir.file(name.toStdString()));
            QDir().mkpath(folder);
            Child board;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.path()));
            env.insert("SARN_CAMERA", QString::fromStdString(still));
            env.insert("SARN_CAMERA_FPS", "30");
            board.process->setProcessEnvironment(env);
            board.process->setWorkingDirectory(folder);
            board.process->start(OCULET_PROGRAM,
                                 QStringList{"--headless", "--record", "frames", "--threads", "1",
                                             "--name", name, "--nats", urls} +
                                     (extra.count(name) ? extra.at(name) : QStringList()));
            ASSERT_TRUE(board.process->waitForStarted(10000));
            boards.push_back(std::move(board));
            // The first has port 9999 before the next one tries.
            if (boards.size() == 1) {
                ASSERT_TRUE(waitUntil([&] {
                    boards[0].read();
                    return boards[0].err.find("serving frames on port 9999") != std::string::npos;
                }));
            }
        }
    }
    // What every board has printed, for a failure's message.
    std::string boardsSaid()
    {
        std::string said;
        for (size_t i = 0; i < boards.size(); ++i) {
            boards[i].read();
            said += "board " + std::to_string(i) + ":\n" + boards[i].err;
        }
        return said;
    }
    // Until every board's frames are on the cluster.
    bool boardsPublishing(const QString& urls)
    {
        natsConnection* nc = nullptr;
        natsSubscription* sub = nullptr;
        if (natsConnection_ConnectTo(&nc, urls.toUtf8().constData()) != NATS_OK)
            return false;
        natsConnection_SubscribeSync(&sub, nc, "oculet.frames.>");
        std::set<std::string> seen;
        QElapsedTimer clock;
        clock.start();
        while (seen.size() < kNames.size() && clock.elapsed() < 20000) {
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 100) == NATS_OK) {
                seen.insert(natsMsg_GetSubject(msg));
                natsMsg_Destroy(msg);
            }
            for (Child& board : boards)
                board.read();
        }
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
        return seen.size() == kNames.size();
    }

    // Until the cluster's stream holds the latest frame of every board.
    bool streamHoldsEveryBoard(const QString& urls)
    {
        return streamHoldsCameras(urls, kNames.size());
    }
    bool streamHoldsCameras(const QString& urls, size_t cameras)
    {
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        if (natsConnection_ConnectTo(&nc, urls.toUtf8().constData()) != NATS_OK ||
            natsConnection_JetStream(&js, nc, nullptr) != NATS_OK)
            return false;
        const bool held = pollUntil([&] {
            jsStreamInfo* info = nullptr;
            jsErrCode code;
            const bool all =
                js_GetStreamInfo(&info, js, "OCULET_FRAMES", nullptr, &code) == NATS_OK &&
                info->State.Msgs == cameras;
            jsStreamInfo_Destroy(info);
            return all;
        });
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return held;
    }

    void startHub(const QStringList& arguments)
    {
        hub.process->start(OCULET_HUB, arguments);
        ASSERT_TRUE(hub.process->waitForStarted(10000));
    }
    void startHub(const QString& urls)
    {
        port = freePort();
        startHub({"--nats", urls, "--http", QString::number(port)});
        ASSERT_TRUE(hubSays("serving the fleet of " + urls.toStdString())) << hub.err;
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }
    bool hubSays(const std::string& text, int ms = 20000)
    {
        return waitUntil(
            [&] {
                hub.read();
                return hub.err.find(text) != std::string::npos;
            },
            ms);
    }
    HttpReply get(const QString& path) { return httpRequest("GET", base + path); }
    QJsonArray cameras() { return QJsonDocument::fromJson(get("/cameras").body).array(); }
    // The cameras once /cameras lists any (empty when none came within ms).
    QJsonArray firstCameras(int ms = 15000)
    {
        QJsonArray list;
        pollUntil(
            [&] {
                list = cameras();
                return !list.isEmpty();
            },
            ms);
        return list;
    }
    bool allOnline(bool online, int ms)
    {
        return pollUntil(
            [&] {
                const QJsonArray list = cameras();
                if (list.size() != int(kNames.size()))
                    return false;
                for (const QJsonValue& camera : list)
                    if (camera["online"].toBool() != online)
                        return false;
                return true;
            },
            ms);
    }
    int boardFrames(int ms)
    {
        boards[0].read();
        const int before = countOf(boards[0].out, "width: ");
        waitUntil(
            [&] {
                boards[0].read();
                return false;
            },
            ms);
        return countOf(boards[0].out, "width: ") - before;
    }

    ScopedWorkDir dir;
    std::string still;
    PipelineRun expected;
    QByteArray coded;  // every frame of the still picture, the same bytes
    std::vector<Child> boards;
    Child hub;
    quint16 port = 0;
    QString base;
};

// The frame's tag without its quotes: RUN.N, its board's run and its number.
QByteArray frameTag(const HttpReply& reply) { return reply.header("etag").replace('"', ""); }

TEST_F(HubProgramTest, LateHubServesEveryBoardAsItsPort9999AndSubjectsNotOfABoardAreIgnored)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    const std::int64_t before = microsNow();
    startBoards(cluster.urls());
    ASSERT_TRUE(boardsPublishing(cluster.urls())) << boardsSaid();
    const QByteArray fromPort = BlockingClient::fetch({});
    ASSERT_EQ(fromPort, coded);
    startHub(cluster.urls());

    // Every camera in the first answer that has any.
    const QJsonArray first = firstCameras();
    ASSERT_EQ(first.size(), 3) << QJsonDocument(first).toJson().toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i]["name"].toString(), kNames[size_t(i)]);
        EXPECT_EQ(first[i]["width"].toInt(), kWidth);
        EXPECT_EQ(first[i]["height"].toInt(), kHeight);
        EXPECT_GT(first[i]["frame"].toDouble(), 0);
        EXPECT_TRUE(first[i]["online"].toBool());
    }

    std::set<QByteArray> runs;  // one per board process
    for (const QString& name : kNames) {
        const HttpReply frame = get("/cam/" + name + "/frame.kwf2");
        ASSERT_EQ(frame.status, 200) << name.toStdString();
        EXPECT_EQ(frame.body, fromPort) << name.toStdString();
        EXPECT_EQ(frame.header("x-frame-width"), "160");
        EXPECT_EQ(frame.header("x-frame-height"), "120");
        const long long captured = frame.header("x-frame-captured").toLongLong();
        EXPECT_GE(captured, before);
        EXPECT_LE(captured, microsNow());
        // Named by the board's run, 16 hex digits, and its number.
        const QByteArray run = frame.header("x-frame-run");
        EXPECT_EQ(run.size(), 16) << run.toStdString();
        runs.insert(run);
        EXPECT_TRUE(frameTag(frame).startsWith(run + '.')) << frameTag(frame).toStdString();
        // The next one, waited for.
        const HttpReply next =
            get("/cam/" + name + "/frame.kwf2?after=" + QString::fromLatin1(frameTag(frame)));
        ASSERT_EQ(next.status, 200);
        EXPECT_EQ(next.header("x-frame-run"), run);
        EXPECT_GT(frameTag(next).mid(17).toULongLong(), frameTag(frame).mid(17).toULongLong());
    }
    EXPECT_EQ(runs.size(), kNames.size());

    // The snapshot is the board's reconstruction, decoded by the hub.
    const QImage snapshot = QImage::fromData(get("/cam/cam-1/snapshot.png").body, "PNG")
                                .convertToFormat(QImage::Format_RGB888);
    const QImage reconstruction(expected.reconstruction.data(), kWidth, kHeight, 3 * kWidth,
                                QImage::Format_RGB888);
    EXPECT_EQ(snapshot, reconstruction);

    // The board's state comes within 5 s, with its camera's description.
    QJsonObject state;
    ASSERT_TRUE(pollUntil(
        [&] {
            state = QJsonDocument::fromJson(get("/cam/cam-2/state").body).object();
            return !state["description"].toString().isEmpty();
        },
        8000));
    EXPECT_EQ(state["description"].toString().toStdString(), still);
    EXPECT_TRUE(state["grabbing"].toBool());
    // The rate is the board's own, as its console line for a frame gave it (two decimals): how
    // fast a board runs beside other work is the benchmarks' to say, not this test's.
    const double fps = state["fps"].toDouble();
    EXPECT_GT(fps, 0);
    const auto printed = [&] {  // the line may still be on its way through the pipe
        boards[2].read();
        const std::string& out = boards[2].out;
        for (size_t at = out.find("fps: "); at != std::string::npos; at = out.find("fps: ", at + 1))
            if (std::abs(std::strtod(out.c_str() + at + 5, nullptr) - fps) < 0.0051)
                return true;
        return false;
    };
    EXPECT_TRUE(pollUntil(printed, 10000)) << fps << " is no rate that cam-2 printed";
    EXPECT_EQ(cameras().at(2).toObject()["description"].toString().toStdString(), still);

    const struct {
        const char* path;
        int status;
    } routes[] = {
        {"/cam/nobody/state", 404},  {"/cam/bad.name/frame.kwf2", 404},
        {"/cam//frame.kwf2", 404},   {"/cam/cam-0/metrics", 404},
        {"/cam/cam-0/nothing", 404}, {"/frame.kwf2", 404},
        {"/cam/cam-0", 301},         {"/", 200},
        {"/fleet.js", 200},          {"/cam/cam-0/", 200},
        {"/cam/cam-0/page.js", 200}, {"/cam/cam-0/decoder.wasm", 200},
    };
    for (const auto& route : routes)
        EXPECT_EQ(get(route.path).status, route.status) << route.path;
    EXPECT_EQ(get("/cam/cam-0").header("location"), "cam-0/");
    const HttpReply page = get("/");
    EXPECT_TRUE(page.body.contains("fleet.js"));
    EXPECT_TRUE(page.header("content-security-policy").contains("default-src 'none'"));
    EXPECT_TRUE(get("/cam/cam-0/").body.contains("page.js"));
    EXPECT_EQ(get("/cam/cam-0/decoder.wasm").body, get("/decoder.wasm").body);

    // Subjects that name no board, or frames without a board's headers (or with a run that is
    // none), are nobody's; a well-formed one from a new board is shown, and one from a board
    // that sends no run keeps its number alone as its tag.
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.urls().toUtf8().constData()), NATS_OK);
    const auto publish = [&](const char* subject, bool headers, const char* run = nullptr) {
        natsMsg* msg = nullptr;
        natsMsg_Create(&msg, subject, nullptr, coded.constData(), coded.size());
        if (headers)
            for (const auto& [key, value] :
                 {std::pair<const char*, std::string>{"Oculet-Frame", "7"},
                  {"Oculet-Width", "160"},
                  {"Oculet-Height", "120"},
                  {"Oculet-Captured", std::to_string(microsNow())}})
                natsMsgHeader_Set(msg, key, value.c_str());
        if (run)
            natsMsgHeader_Set(msg, "Oculet-Run", run);
        natsConnection_PublishMsg(nc, msg);
        natsMsg_Destroy(msg);
    };
    publish("oculet.frames.a.b", true);
    publish("oculet.frames.cam-x", false);
    publish("oculet.state.bad$", false);
    publish("oculet.frames.cam-y", true, "not-a-run");
    publish("oculet.frames.cam-9", true);
    natsConnection_Flush(nc);
    natsConnection_Destroy(nc);
    QJsonArray now;
    EXPECT_TRUE(pollUntil([&] {
        now = cameras();
        return now.size() == 4;
    }));
    EXPECT_EQ(now.last()["name"].toString(), "cam-9");
    const HttpReply runless = get("/cam/cam-9/frame.kwf2");
    EXPECT_EQ(runless.body, coded);
    EXPECT_EQ(runless.header("etag"), "\"7\"");
    // Its frames come but no state yet: its page is told it grabs, as the fleet page is.
    EXPECT_TRUE(QJsonDocument::fromJson(get("/cam/cam-9/state").body)["grabbing"].toBool());
    EXPECT_EQ(get("/cam/cam-x/state").status, 404);

    const QByteArray metrics = get("/metrics").body;
    EXPECT_TRUE(metrics.contains("oculet_hub_cameras 4\n")) << metrics.toStdString();
    EXPECT_FALSE(metrics.contains("oculet_hub_frames_received_total 0\n"));
    EXPECT_FALSE(metrics.contains("oculet_hub_frame_latency_seconds_count 0\n"));
    EXPECT_TRUE(metrics.contains("oculet_http_requests_total{route=\"cameras\"}"));
}

// A frame on the bus as a board would send it, with its headers, claiming width x height.
void publishClaimed(natsConnection* nc, const std::string& name, const QByteArray& bytes, int width,
                    int height)
{
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, ("oculet.frames." + name).c_str(), nullptr, bytes.constData(),
                   bytes.size());
    for (const auto& [key, value] : {std::pair<const char*, std::string>{"Oculet-Frame", "1"},
                                     {"Oculet-Width", std::to_string(width)},
                                     {"Oculet-Height", std::to_string(height)},
                                     {"Oculet-Captured", std::to_string(microsNow())}})
        natsMsgHeader_Set(msg, key, value.c_str());
    natsConnection_PublishMsg(nc, msg);
    natsMsg_Destroy(msg);
}

// The hub's peak resident memory, in MiB, from /proc.
long peakMib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    return -1;
}

// What anyone on the bus may send: sizes no board would claim, frames whose bytes cannot be
// of the size claimed, and more names with larger frames than the hub holds. The hub drops
// what it must, with a line each and a count, keeps its frames within --max-frame-memory by
// forgetting the cameras quiet the longest, and still shows a board that comes after.
TEST_F(HubProgramTest, WhatTheBusSendsIsBoundedBySizeMemoryAndTheCameraCap)
{
    NatsCluster cluster(dir, 1);
    ASSERT_TRUE(cluster.start());
    port = freePort();
    startHub(
        {"--nats", cluster.urls(), "--http", QString::number(port), "--max-frame-memory", "8"});
    ASSERT_TRUE(hubSays("serving the fleet of ")) << hub.err;
    base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.urls().toUtf8().constData()), NATS_OK);
    const auto publish = [&](const std::string& name, const QByteArray& bytes, int width,
                             int height) { publishClaimed(nc, name, bytes, width, height); };
    // A 4K frame takes 2 bytes or more for each of its 129600 tiles: this one cannot be one.
    ASSERT_LT(coded.size(), 2 * 129600 / 8);
    publish("huge", coded, 26754, 26754);
    publish("liar", coded, 3840, 2160);
    ASSERT_TRUE(hubSays("oculet-hub: dropped a frame of camera huge: 26754x26754 is larger "
                        "than 3840x2160 (--max-frame-size)"))
        << hub.err;
    // The second within 5 s is counted only (in /metrics, below).

    // 1100 names of 100-KB frames (the frame, and bytes after it that a decoder ignores):
    // 110 MB sent, 8 MiB held.
    const QByteArray large = coded + QByteArray(100 * 1024, '\0');
    const int names = 1100;
    for (int i = 0; i < names; ++i) {
        publish("flood-" + std::to_string(i), large, kWidth, kHeight);
        if (i % 50 == 49)
            natsConnection_Flush(nc);
    }
    natsConnection_Flush(nc);
    const QString last = QStringLiteral("/cam/flood-%1/frame.kwf2").arg(names - 1);
    ASSERT_TRUE(pollUntil([&] { return get(last).status == 200; })) << hub.err;
    EXPECT_EQ(get(last).body, large);
    EXPECT_EQ(get("/cam/flood-0/frame.kwf2").status, 404);
    // A board that comes after them all is shown.
    publish("late", coded, kWidth, kHeight);
    natsConnection_Flush(nc);
    ASSERT_TRUE(pollUntil([&] { return get("/cam/late/frame.kwf2").status == 200; }));
    EXPECT_EQ(get("/cam/late/snapshot.png").status, 200);
    natsConnection_Destroy(nc);

    std::map<QByteArray, double> values;
    for (const QByteArray& line : get("/metrics").body.split('\n')) {
        const int space = line.lastIndexOf(' ');
        if (!line.startsWith('#') && space > 0)
            values[line.left(space)] = line.mid(space + 1).toDouble();
    }
    EXPECT_EQ(values["oculet_hub_frames_dropped_total{reason=\"size\"}"], 2);
    EXPECT_EQ(get("/cam/huge/state").status, 404);
    EXPECT_EQ(get("/cam/liar/state").status, 404);
    EXPECT_LE(values["oculet_hub_frame_bytes"], 8 << 20);
    EXPECT_GT(values["oculet_hub_frame_bytes"], 7 * large.size());
    // Each name beyond those held made room by forgetting another, or, when the flood came
    // faster than the hub's thread took it, had its frame turned away while it waited.
    EXPECT_GE(values["oculet_hub_cameras_dropped_total"] +
                  values["oculet_hub_frames_dropped_total{reason=\"memory\"}"],
              names - 8 * 1024 * 1024 / large.size());
    EXPECT_LE(values["oculet_hub_cameras"], 8 * 1024 * 1024 / large.size() + 1);  // and "late"
    std::cout << "hub peak memory: " << peakMib(hub.process->processId()) << " MiB\n";
}

// The permissions of the fleet's documentation: a board may publish under its own name only,
// and a hub may read; both work with them, and what a board sends under another's name never
// reaches the hub.
TEST_F(HubProgramTest, ABoardMayPublishOnlyUnderItsOwnName)
{
    const char* const permissions = R"(
no_auth_user: observer
authorization {
  users = [
    { user: observer, password: observer-secret }
    { user: cam-0, password: board-secret,
      permissions: {
        publish: { allow: ["oculet.frames.cam-0", "oculet.state.cam-0",
                           "$JS.API.STREAM.CREATE.OCULET_FRAMES",
                           "$JS.API.STREAM.INFO.OCULET_FRAMES", "_INBOX.>"] }
        subscribe: { allow: ["_INBOX.>"] } } }
    { user: hub, password: hub-secret,
      permissions: {
        publish: { allow: ["$JS.API.CONSUMER.>", "$JS.API.STREAM.INFO.OCULET_FRAMES",
                           "$JS.FC.>", "_INBOX.>"] }
        subscribe: { allow: ["oculet.frames.>", "oculet.state.>", "_INBOX.>"] } } }
  ]
}
)";
    NatsCluster cluster(dir, 1, permissions);
    ASSERT_TRUE(cluster.start());
    const auto passwordFile = [&](const char* name, const char* line) {
        const std::string path = dir.file(name);
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::WriteOnly);
        file.write(line);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return QString::fromStdString(path);
    };
    startBoards(
        cluster.urls(),
        {{"cam-0", {"--nats-password-file", passwordFile("board", "cam-0:board-secret\n")}}});
    ASSERT_TRUE(streamHoldsCameras(cluster.urls(), 1)) << boards[0].err;
    port = freePort();
    startHub({"--nats", cluster.urls(), "--http", QString::number(port), "--nats-password-file",
              passwordFile("hub", "hub:hub-secret\n")});
    ASSERT_TRUE(hubSays("serving the fleet of ")) << hub.err;
    base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_TRUE(pollUntil([&] { return get("/cam/cam-0/frame.kwf2").body == coded; })) << hub.err;

    // The board's own user, under another board's name: refused by the server. Then a frame
    // the hub does take, after it on the cluster.
    const QString host = cluster.urls().mid(int(std::strlen("nats://")));
    natsConnection* board = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&board, ("nats://cam-0:board-secret@" + host).toUtf8()),
              NATS_OK);
    publishClaimed(board, "cam-1", coded, kWidth, kHeight);
    natsConnection_Flush(board);
    natsConnection_Destroy(board);
    natsConnection* observer = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&observer, cluster.urls().toUtf8().constData()), NATS_OK);
    publishClaimed(observer, "cam-9", coded, kWidth, kHeight);
    natsConnection_Flush(observer);
    natsConnection_Destroy(observer);
    ASSERT_TRUE(pollUntil([&] { return get("/cam/cam-9/state").status == 200; }));
    EXPECT_EQ(get("/cam/cam-1/state").status, 404);

    boards[0].read();
    hub.read();
    for (const std::string& said : {boards[0].err, hub.err}) {
        EXPECT_EQ(said.find("ermission"), std::string::npos) << said;
        EXPECT_EQ(said.find("cannot"), std::string::npos) << said;
        EXPECT_EQ(said.find("keeps"), std::string::npos) << said;
    }
}

#ifdef OCULET_CHROMIUM
TEST_F(HubProgramTest, FleetPageDrawsEveryCameraAndACamerasPageDrawsItsReconstruction)
{
    NatsCluster cluster(dir, 1);
    ASSERT_TRUE(cluster.start());
    startBoards(cluster.urls());
    startHub(cluster.urls());
    ASSERT_TRUE(allOnline(true, 15000));

    PageDriver fleet;
    ASSERT_TRUE(fleet.open(base + "/"));
    ASSERT_TRUE(fleet.waitFor([](const QJsonObject& seen) {
        return seen.value("status").toString() == "3 cameras, 3 online" &&
               seen.value("tilesDrawn").toInt() == 3;
    })) << fleet.transcript().toStdString();
    EXPECT_EQ(pageState(fleet.last()), "live");
    // A tile whose frame is far larger than its box is drawn at the box's size.
    ASSERT_LT(kWidth * kHeight, 320 * 240);
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.urls().toUtf8().constData()), NATS_OK);
    publishClaimed(nc, "big", coded, 640, 480);
    natsConnection_Flush(nc);
    natsConnection_Destroy(nc);
    ASSERT_TRUE(fleet.waitFor([](const QJsonObject& seen) {
        return seen.value("tilesDrawn").toInt() == 4 && seen.value("largestTile").toInt() > 0;
    })) << fleet.transcript().toStdString()
        << (hub.read(), hub.err);
    // The window is 1280 pixels wide, four tiles a row or more.
    EXPECT_LE(fleet.last().value("largestTile").toInt(), 320 * 240)
        << fleet.transcript().toStdString();

    // The board's own page, for one camera of the hub: the picture the board shows.
    PageDriver camera;
    ASSERT_TRUE(camera.open(base + "/cam/cam-1/#checksum"));
    const QString want =
        QStringLiteral("160x120 ") +
        pictureChecksum(expected.reconstruction.data(), expected.reconstruction.size());
    ASSERT_TRUE(camera.waitFor([&](const QJsonObject& seen) {
        return seen.value("checksum").toString().endsWith(want);
    })) << camera.transcript().toStdString();
    EXPECT_EQ(pageState(camera.last()), "live");
}
#endif

#ifdef OCULET_CHROMIUM
// A wall of more cameras than the screen holds (simulated boards, each the board's publisher):
// the page lists them all but draws, and asks frames for, only the tiles on the screen; a
// scroll and the filter by name reach any camera.
TEST_F(HubProgramTest, FleetPageOfManyCamerasDrawsAndAsksOnlyForTheTilesOnTheScreen)
{
    const int kCameras = 200;
    NatsCluster cluster(dir, 1);
    ASSERT_TRUE(cluster.start());
    startHub(cluster.urls());
    Child simulated;
    simulated.process->start(OCULET_FLEET_BOARDS,
                             {"--nats", cluster.urls(), "--cameras", QString::number(kCameras),
                              "--fps", "2", "--size", "160x120"});
    ASSERT_TRUE(simulated.process->waitForStarted(10000));
    boards.push_back(std::move(simulated));  // ended with the boards
    ASSERT_TRUE(pollUntil(
        [&] {
            const QJsonArray list = cameras();
            return list.size() == kCameras &&
                   std::all_of(list.begin(), list.end(),
                               [](const QJsonValue& camera) { return camera["online"].toBool(); });
        },
        30000))
        << (boards.back().read(), boards.back().err);

    const auto names = [](const QJsonObject& seen, const char* key) {
        std::set<QString> out;
        for (const QJsonValue& name : seen.value(key).toArray())
            out.insert(name.toString());
        return out;
    };
    // Every tile on the screen shows a picture and none off it does, and frames are asked for
    // those on it only (none asked at all would be no proof).
    const auto onlyOnScreen = [&](const QJsonObject& seen) {
        const std::set<QString> visible = names(seen, "visible"), polled = names(seen, "polled");
        return !polled.empty() && seen.value("visibleDrawn").toInt() == int(visible.size()) &&
               seen.value("tilesDrawn").toInt() == int(visible.size()) &&
               std::includes(visible.begin(), visible.end(), polled.begin(), polled.end());
    };
    const QString all = QStringLiteral("%1 cameras, %1 online").arg(kCameras);
    PageDriver fleet;
    ASSERT_TRUE(fleet.open(base + "/"));
    ASSERT_TRUE(fleet.waitFor([&](const QJsonObject& seen) {
        return seen.value("status").toString() == all &&
               seen.value("tiles").toInt() == kCameras && onlyOnScreen(seen) &&
               names(seen, "visible").count("sim-0000");
    })) << fleet.transcript().toStdString();
    EXPECT_LT(names(fleet.last(), "visible").size(), size_t(kCameras / 4))
        << fleet.transcript().toStdString();

    // The last camera, at the bottom of the wall: drawn, and the first no longer asked for;
    // back at the top, the first drawn again.
    fleet.run("window.scrollTo(0, document.body.scrollHeight)");
    ASSERT_TRUE(fleet.waitFor([&](const QJsonObject& seen) {
        return names(seen, "visible").count("sim-0199") && !names(seen, "visible").count("sim-0000") &&
               onlyOnScreen(seen);
    })) << fleet.transcript().toStdString();
    fleet.run("window.scrollTo(0, 0)");
    ASSERT_TRUE(fleet.waitFor([&](const QJsonObject& seen) {
        return names(seen, "visible").count("sim-0000") && !names(seen, "polled").count("sim-0199") &&
               onlyOnScreen(seen);
    })) << fleet.transcript().toStdString();

    // Any camera by a part of its name.
    fleet.run("{ const f = document.getElementById('filter'); f.value = '0150'; "
              "f.dispatchEvent(new Event('input')); }");
    ASSERT_TRUE(fleet.waitFor([&](const QJsonObject& seen) {
        return names(seen, "visible") == std::set<QString>{"sim-0150"} &&
               names(seen, "polled") == std::set<QString>{"sim-0150"} &&
               seen.value("visibleDrawn").toInt() == 1 &&
               seen.value("status").toString() ==
                   all + QString::fromUtf8("; 1 matching \u201c0150\u201d");
    })) << fleet.transcript().toStdString();
}
#endif

// A board whose network camera goes away stays online: the hub says its camera is lost, with
// the reason, and follows it when it comes back at another size.
TEST_F(HubProgramTest, ACameraLostOnItsBoardIsLostNotOfflineAndFollowedWhenItReturns)
{
    NatsCluster cluster(dir, 1);
    ASSERT_TRUE(cluster.start());
    RtspCamera camera;
    ASSERT_TRUE(camera.start("320x240"));
    Child board;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.path()));
    board.process->setProcessEnvironment(env);
    board.process->setWorkingDirectory(QString::fromStdString(dir.path()));
    board.process->start(OCULET_PROGRAM, {"--headless", "--record", "off", "--name", "porch",
                                          "--camera", camera.url(), "--nats", cluster.urls()});
    ASSERT_TRUE(board.process->waitForStarted(10000));
    boards.push_back(std::move(board));
    startHub(cluster.urls());

    const auto porch = [&](const std::function<bool(const QJsonObject&)>& done, int ms) {
        QJsonObject seen;
        const bool ok = pollUntil(
            [&] {
                boards[0].read();
                const QJsonArray list = cameras();
                seen = list.isEmpty() ? QJsonObject() : list.at(0).toObject();
                return done(seen);
            },
            ms);
        return ok ? seen : QJsonObject();
    };
    ASSERT_FALSE(
        porch([](const QJsonObject& c) { return c["camera"] == "grabbing"; }, 30000).isEmpty())
        << boards[0].err;

    camera.stop();
    const QJsonObject lost =
        porch([](const QJsonObject& c) { return c["camera"] == "lost"; }, 30000);
    ASSERT_FALSE(lost.isEmpty()) << boards[0].err;
    EXPECT_TRUE(lost["online"].toBool());
    EXPECT_FALSE(lost["grabbing"].toBool());
    EXPECT_TRUE(lost["reason"].toString().contains("rtsp://127.0.0.1:"))
        << lost["reason"].toString().toStdString();
    const QJsonObject page = QJsonDocument::fromJson(get("/cam/porch/state").body).object();
    EXPECT_EQ(page["camera"], "lost");
    EXPECT_EQ(page["reason"], lost["reason"]);
    // Still online after the time a silent board goes offline.
    waitUntil([] { return false; }, 6000);
    EXPECT_TRUE(
        porch([](const QJsonObject& c) { return c["camera"] == "lost"; }, 5000)["online"].toBool());

    ASSERT_TRUE(camera.start("160x120"));
    const QJsonObject back = porch(
        [](const QJsonObject& c) { return c["camera"] == "grabbing" && c["width"] == 160; }, 30000);
    ASSERT_FALSE(back.isEmpty()) << boards[0].err;
    EXPECT_FALSE(back.contains("reason"));
    EXPECT_EQ(back["height"], 120);
}

TEST_F(HubProgramTest, HubAfterTheBoardsStoppedShowsThemAllFromTheStreamAsOffline)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    startBoards(cluster.urls());
    ASSERT_TRUE(boardsPublishing(cluster.urls())) << boardsSaid();
    ASSERT_TRUE(streamHoldsEveryBoard(cluster.urls())) << boardsSaid();
    for (Child& board : boards)
        board.kill();
    startHub(cluster.urls());

    const QJsonArray first = firstCameras();
    ASSERT_EQ(first.size(), 3) << QJsonDocument(first).toJson().toStdString();
    for (const QString& name : kNames)
        EXPECT_EQ(get("/cam/" + name + "/frame.kwf2").body, coded) << name.toStdString();
    ASSERT_TRUE(allOnline(false, 6000)) << QJsonDocument(cameras()).toJson().toStdString();
    EXPECT_GE(cameras().at(0).toObject()["lastFrameAgoMs"].toDouble(), 3000);
    // Their last states said they grabbed; gone quiet, their pages are told they do not.
    EXPECT_FALSE(QJsonDocument::fromJson(get("/cam/cam-0/state").body)["grabbing"].toBool());
}

TEST_F(HubProgramTest, LosingTheServerEveryoneIsOnLosesNoCameraForMoreThanTwoSeconds)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    // Each given the first server alone: they learn of the others from it, and all of them
    // have to move when it goes.
    startBoards(cluster.url(0));
    startHub(cluster.url(0));
    ASSERT_TRUE(allOnline(true, 15000));

    cluster.stopNode(0);
    std::map<QString, std::pair<double, QElapsedTimer>> last;  // frame, since when
    qint64 longest = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 4000) {
        for (const QJsonValue& camera : cameras()) {
            auto& [frame, since] = last[camera["name"].toString()];
            if (!since.isValid() || camera["frame"].toDouble() != frame) {
                frame = camera["frame"].toDouble();
                since.restart();
            }
            longest = std::max(longest, since.elapsed());
        }
        waitUntil([] { return false; }, 50);
    }
    EXPECT_EQ(last.size(), kNames.size());
    for (Child& board : boards)
        board.read();
    hub.read();
    EXPECT_LE(longest, 2000) << hub.err;
    hub.read();
    EXPECT_EQ(countOf(hub.err, "lost the NATS cluster"), 1) << hub.err;
}

TEST_F(HubProgramTest, ClusterAwayKeepsTheBoardsRateAndTheHubShowsThemAgainWhenItReturns)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    startBoards(cluster.urls());
    startHub(cluster.urls());
    ASSERT_TRUE(allOnline(true, 15000));
    const int withCluster = boardFrames(2000);
    ASSERT_GT(withCluster, 20);

    cluster.stop();
    ASSERT_TRUE(hubSays("oculet-hub: lost the NATS cluster at " + cluster.urls().toStdString() +
                        "; reconnecting"))
        << hub.err;
    EXPECT_GE(boardFrames(2000), withCluster * 6 / 10);
    // The cameras stay listed, gone quiet.
    EXPECT_TRUE(allOnline(false, 6000))
        << QJsonDocument(cameras()).toJson().toStdString() << hub.err;

    // The frames need no stream: the servers taking connections is enough.
    ASSERT_TRUE(cluster.start(false));
    EXPECT_TRUE(allOnline(true, 20000)) << hub.err;
    EXPECT_TRUE(hubSays("oculet-hub: NATS cluster is back (nats://127.0.0.1:")) << hub.err;
    EXPECT_TRUE(waitUntil([&] {
        boards[0].read();
        return boards[0].err.find("oculet: NATS cluster is back") != std::string::npos;
    })) << boards[0].err;
}

// A board that says it is stopped is online on its states alone; with the cluster lost no
// state can come, so it goes quiet as a grabbing one does, long before its last state is
// kStateSilenceMs old, and is online again when its state comes back with the cluster.
TEST_F(HubProgramTest, AStoppedBoardGoesQuietWithTheClusterAndComesBackWithIt)
{
    NatsCluster cluster(dir, 1);
    ASSERT_TRUE(cluster.start());
    startHub(cluster.urls());
    const auto sayStopped = [&] {
        natsConnection* nc = nullptr;
        if (natsConnection_ConnectTo(&nc, cluster.urls().toUtf8().constData()) != NATS_OK)
            return false;
        const char state[] = R"({"grabbing":false,"fps":0,"width":160,"height":120})";
        natsConnection_PublishString(nc, "oculet.state.cam-s", state);
        const bool sent = natsConnection_Flush(nc) == NATS_OK;
        natsConnection_Destroy(nc);
        return sent;
    };
    const auto online = [&](bool want) {
        return pollUntil(
            [&] {
                const QJsonArray list = cameras();
                return list.size() == 1 && list[0]["online"].toBool() == want;
            },
            6000);
    };
    ASSERT_TRUE(waitUntil(sayStopped));
    ASSERT_TRUE(online(true));

    // Its last state is fresh: within the wait it would stay online for it alone.
    cluster.stop();
    ASSERT_TRUE(online(false)) << QJsonDocument(cameras()).toJson().toStdString() << hub.err;

    ASSERT_TRUE(cluster.start(false));
    ASSERT_TRUE(hubSays("oculet-hub: NATS cluster is back")) << hub.err;
    ASSERT_TRUE(sayStopped());
    EXPECT_TRUE(online(true)) << QJsonDocument(cameras()).toJson().toStdString();
}

TEST_F(HubProgramTest, EachMistakeGivesOneLineAndAnAbsentClusterIsRetried)
{
    const quint16 nobody = freePort();
    const QString urls = QStringLiteral("nats://127.0.0.1:%1").arg(nobody);
    const std::string creds = "-----BEGIN NATS USER JWT-----\nx\n------END NATS USER JWT------\n";
    const auto writeFile = [&](const char* name, const std::string& text,
                               QFile::Permissions permissions) {
        QFile file(QString::fromStdString(dir.file(name)));
        file.open(QIODevice::WriteOnly);
        file.write(text.c_str());
        file.close();
        file.setPermissions(permissions);
        return file.fileName();
    };
    const QString loose =
        writeFile("loose.creds", creds, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString notCreds =
        writeFile("plain.creds", "user\n", QFile::ReadOwner | QFile::WriteOwner);
    const struct {
        const char* program;
        QStringList arguments;
        const char* says;
    } cases[] = {
        {OCULET_HUB, {"--nats", "http://127.0.0.1", "--http", "8080"}, "--nats takes nats://"},
        {OCULET_HUB, {"--nats", urls}, "--http is needed"},
        {OCULET_HUB, {"--http", "8080"}, "--nats is needed"},
        {OCULET_HUB, {"--nats", urls, "--http", "65536"}, "--http takes a port from 0 to 65535"},
        {OCULET_HUB,
         {"--nats", urls, "--http", "8080", "--http-proxy", "::1", "--http-proxy", "10.0.0.300"},
         "--http-proxy takes IPv4 or IPv6 addresses"},
        {OCULET_HUB, {"--nats", urls, "--http", "8080", "--nats-creds", loose}, "loose.creds"},
        {OCULET_HUB,
         {"--nats", urls, "--http", "8080", "--nats-creds",
          QString::fromStdString(dir.file("none"))},
         "none"},
        {OCULET_HUB,
         {"--nats", urls, "--http", "8080", "--nats-creds", notCreds},
         "is not a NATS credentials file"},
        {OCULET_HUB,
         {"--nats", urls, "--http", "8080", "--camera", "pattern"},
         "unknown option '--camera'"},
        {OCULET_PROGRAM, {"--name", "line 4", "--nats", urls}, "--name takes letters"},
    };
    for (const auto& c : cases) {
        QProcess process;
        process.start(c.program, c.arguments);
        ASSERT_TRUE(process.waitForFinished(10000)) << c.says;
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitCode(), 2) << err;
        EXPECT_EQ(countOf(err, "\n"), 1) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }

    // A port another program listens on: the one line that says so, and the hub does not run.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    {
        QProcess process;
        process.start(OCULET_HUB, {"--nats", urls, "--http", QString::number(taken.serverPort())});
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 1);
        EXPECT_EQ(process.readAllStandardError().toStdString(),
                  "oculet-hub: cannot serve HTTP on 127.0.0.1 port " +
                      std::to_string(taken.serverPort()) + ": Address already in use\n");
    }

    // No cluster there: the hub serves and retries, with one line however often it tries.
    startHub(urls);
    EXPECT_EQ(get("/cameras").body, "[]\n");
    waitUntil([] { return false; }, 2500);
    hub.read();
    EXPECT_EQ(countOf(hub.err, "oculet-hub: cannot reach the NATS cluster at " +
                                   urls.toStdString() + "; retrying\n"),
              1)
        << hub.err;
    EXPECT_EQ(countOf(hub.err, "NATS"), 1) << hub.err;
    EXPECT_EQ(hub.process->state(), QProcess::Running);
    // Every line names the hub, whichever of its parts printed it (the start, the NATS client).
    for (const QByteArray& line : QByteArray::fromStdString(hub.err).split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.startsWith("oculet-hub: ")) << line.toStdString();
        }
    }
}

}  // namespace
