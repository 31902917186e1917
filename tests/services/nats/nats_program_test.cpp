// The NATS publisher of the real program (--start --nats on the offscreen platform) against a
// real cluster of three nats-server processes with JetStream, on free loopback ports, started
// by the test: every frame with its headers, the state, the latest frame kept by the cluster
// on three replicas, the frame rate with the cluster gone and the publishing after it returns,
// a frame over the payload limit, and a cluster not there yet.

#include "tests/app/app_test_support.h"
#include "tests/app/publishing_program.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/temp_dir.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

const int kPictureWidth = 321, kPictureHeight = 241;
const char* const kName = "line-4";

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A subscriber that keeps the messages of one subject.
class Subscriber {
public:
    Subscriber(const QString& urls, const std::string& subject)
    {
        natsConnection_ConnectTo(&nc, urls.toUtf8().constData());
        natsConnection_SubscribeSync(&sub, nc, subject.c_str());
    }
    ~Subscriber()
    {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
    }
    // The next message within ms (null when none); the caller destroys it.
    natsMsg* next(int ms)
    {
        natsMsg* msg = nullptr;
        natsSubscription_NextMsg(&msg, sub, ms);
        return msg;
    }
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
};

std::string header(natsMsg* msg, const char* key)
{
    const char* value = nullptr;
    return natsMsgHeader_Get(msg, key, &value) == NATS_OK ? value : "";
}

class NatsProgramTest : public PublishingProgramTest {
protected:
    void SetUp() override
    {
        QImage picture(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                picture.setPixel(x, y, qRgb((x * 5) % 256, (y * 7) % 256, (x * y / 32) % 256));
        ASSERT_NO_FATAL_FAILURE(useStill(picture));
        coded = QByteArray(reinterpret_cast<const char*>(expected.published.data()),
                           int(expected.published.size()));
    }

    void startProgram(const QString& urls)
    {
        PublishingProgramTest::startProgram({"--name", kName, "--nats", urls});
    }
    // Frames received on the board's subject within ms.
    int framesReceived(Subscriber& subscriber, int ms)
    {
        int n = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            natsMsg* msg = subscriber.next(100);
            n += msg != nullptr;
            natsMsg_Destroy(msg);
            readProgram(1);
        }
        return n;
    }

    QByteArray coded;  // the frame the program publishes, the same each time
};

TEST_F(NatsProgramTest, EveryFrameWithItsHeadersAndTheLatestKeptOnThreeReplicas)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    Subscriber frames(cluster.urls(), std::string("oculet.frames.") + kName);
    Subscriber states(cluster.urls(), std::string("oculet.state.") + kName);
    const std::int64_t before = microsNow();
    startProgram(cluster.urls());

    std::vector<long> numbers;
    std::set<std::string> runs;
    while (numbers.size() < 20) {
        natsMsg* msg = frames.next(20000);
        ASSERT_NE(msg, nullptr) << err;
        EXPECT_EQ(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), coded);
        EXPECT_EQ(header(msg, "Oculet-Width"), "320");
        EXPECT_EQ(header(msg, "Oculet-Height"), "240");
        const long long captured = std::stoll(header(msg, "Oculet-Captured"));
        EXPECT_GE(captured, before);
        EXPECT_LE(captured, microsNow());
        numbers.push_back(std::stol(header(msg, "Oculet-Frame")));
        runs.insert(header(msg, "Oculet-Run"));
        natsMsg_Destroy(msg);
        readProgram(1);
    }
    // Each frame once, in order; on loopback none is replaced by a newer one before it goes.
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_GT(numbers[i], numbers[i - 1]);
    EXPECT_LE(numbers.back() - numbers.front(), long(numbers.size()) + 5);
    // One run for the whole process: 16 hex digits.
    ASSERT_EQ(runs.size(), 1u);
    const std::string run = *runs.begin();
    EXPECT_EQ(run.size(), 16u) << run;
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;

    // The state at connection, at Start and when the first frame gave the size (the library
    // may send two of them as one): within those, the camera grabbing at 320x240.
    QJsonObject facts;
    for (int i = 0; i < 3 && facts.value("width").toInt() == 0; ++i) {
        natsMsg* state = states.next(10000);
        ASSERT_NE(state, nullptr);
        facts = QJsonDocument::fromJson(
                    QByteArray(natsMsg_GetData(state), natsMsg_GetDataLength(state)))
                    .object();
        natsMsg_Destroy(state);
    }
    EXPECT_EQ(facts.value("grabbing"), QJsonValue(true));
    EXPECT_EQ(facts.value("description").toString().toStdString(), dir.file("still.png"));
    EXPECT_EQ(facts.value("width").toInt(), 320);
    EXPECT_EQ(facts.value("height").toInt(), 240);
    EXPECT_GT(facts.value("frame").toInt(), 0);

    // A viewer that comes late finds the board's latest frame in the stream, kept three times.
    // The program sends its frames before it asks for the stream, and a cluster on a busy
    // machine may take seconds to make one on three replicas: the frames read above may all
    // have gone before it held any.
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, frames.nc, nullptr), NATS_OK);
    natsMsg* last = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus found = NATS_ERR;
    readProgram(30000, [&] {
        found = js_GetLastMsg(&last, js, "OCULET_FRAMES",
                              (std::string("oculet.frames.") + kName).c_str(), nullptr, &code);
        if (found != NATS_OK)
            QThread::msleep(50);  // asked again a little later, not in a tight loop
        return found == NATS_OK;
    });
    ASSERT_EQ(found, NATS_OK) << "error code " << code << "\n" << err;
    EXPECT_EQ(QByteArray(natsMsg_GetData(last), natsMsg_GetDataLength(last)), coded);
    natsMsg_Destroy(last);
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&info, js, "OCULET_FRAMES", nullptr, &code), NATS_OK);
    EXPECT_EQ(info->Config->Replicas, 3);
    EXPECT_EQ(info->Config->MaxMsgsPerSubject, 1);
    // No more than a hub holds: 1024 cameras, 256 MiB, a message no larger than the servers'
    // payload limit (1 MiB by default).
    EXPECT_EQ(info->Config->MaxMsgs, 1024);
    EXPECT_EQ(info->Config->MaxBytes, 256 << 20);
    EXPECT_EQ(info->Config->MaxMsgSize, 1 << 20);
    EXPECT_EQ(info->Config->Discard, js_DiscardOld);
    EXPECT_EQ(info->State.Msgs, 1u);
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    EXPECT_EQ(err.find("NATS cluster at"), std::string::npos) << err;  // no loss, no retry
}

TEST_F(NatsProgramTest, ClusterAwayKeepsTheFrameRateAndPublishingResumesWhenItReturns)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    startProgram(cluster.urls());
    {
        Subscriber frames(cluster.urls(), std::string("oculet.frames.") + kName);
        ASSERT_GT(framesReceived(frames, 1000), 0) << err;
    }
    const int withCluster = framesDuring(3000);
    ASSERT_GT(withCluster, 30);

    cluster.stop();
    ASSERT_TRUE(errLineAppears("oculet: lost the NATS cluster at " + cluster.urls().toStdString() +
                               "; reconnecting"))
        << err;
    const int without = framesDuring(3000);
    EXPECT_GE(without, withCluster * 6 / 10) << withCluster << " frames with the cluster";

    ASSERT_TRUE(cluster.start());
    ASSERT_TRUE(errLineAppears("oculet: NATS cluster is back (nats://127.0.0.1:")) << err;
    Subscriber frames(cluster.urls(), std::string("oculet.frames.") + kName);
    EXPECT_GT(framesReceived(frames, 5000), 10);
    // Servers that are starting may take the connection and drop it again while they find
    // each other, on a loaded machine for seconds: each such outage is said once each way,
    // never a line per attempt to reconnect.
    const int lost = countOf(err, "lost the NATS cluster"), back = countOf(err, "is back");
    EXPECT_GE(lost, 1) << err;
    EXPECT_LE(lost, 3) << err;
    EXPECT_TRUE(back == lost || back == lost - 1) << err;
    EXPECT_EQ(countOf(err, "is back ()"), 0) << err;
}

// A server left alone of three has no JetStream leader and answers for no stream: the
// publisher's request for one waits its full time, and the frames go out meanwhile. When the
// others return, the board asks again on the connection it has, and the stream is made.
TEST_F(NatsProgramTest, FramesGoWhileTheClusterCannotAnswerForTheStreamWhichIsMadeWhenItCan)
{
    NatsCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.start());
    cluster.stopNode(1);
    cluster.stopNode(2);
    Subscriber frames(cluster.url(0), std::string("oculet.frames.") + kName);
    startProgram(cluster.url(0));
    // The frames that come before the request gives up: seconds of them, not the few that
    // waited in the camera while the board's thread was held.
    int before = 0;
    ASSERT_TRUE(readProgram(20000, [&] {
        if (err.find("oculet: the NATS cluster keeps no latest frame") != std::string::npos)
            return true;
        while (natsMsg* msg = frames.next(1)) {
            ++before;
            natsMsg_Destroy(msg);
        }
        return false;
    })) << err;
    EXPECT_GE(before, 30) << err;

    ASSERT_TRUE(cluster.start());
    ASSERT_TRUE(errLineAppears("oculet: the NATS cluster keeps the latest frame: JetStream "
                               "stream OCULET_FRAMES is there\n",
                               60000))
        << err;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.urls().toUtf8().constData()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    natsMsg* last = nullptr;
    EXPECT_TRUE(readProgram(20000, [&] {
        jsErrCode code;
        if (js_GetLastMsg(&last, js, "OCULET_FRAMES",
                          (std::string("oculet.frames.") + kName).c_str(), nullptr,
                          &code) == NATS_OK)
            return true;
        QThread::msleep(50);
        return false;
    })) << err;
    if (last) {
        EXPECT_EQ(QByteArray(natsMsg_GetData(last), natsMsg_GetDataLength(last)), coded);
        natsMsg_Destroy(last);
    }
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    // Said once each way, and on the one connection the board had all along.
    EXPECT_EQ(countOf(err, "keeps no latest frame"), 1) << err;
    EXPECT_EQ(countOf(err, "keeps the latest frame"), 1) << err;
    EXPECT_EQ(err.find("lost the NATS cluster"), std::string::npos) << err;
}

// A stream someone made before that keeps every message: the board says so once, with what
// it keeps, and publishes into it; one made with a fleet's limits, or tighter, is no news.
TEST_F(NatsProgramTest, AStreamMadeBeforeThatKeepsMoreIsUsedWithOneWarning)
{
    const struct {
        const char* name;
        std::int64_t perSubject, messages, bytes, messageBytes;
        const char* said;  // empty: no warning
    } cases[] = {
        {"keeps everything", -1, -1, -1, -1,
         "(every message of a subject, messages without limit, bytes without limit, messages "
         "of any size; a hub holds 1 message a subject, 1024 messages, 268435456 bytes)"},
        {"more subjects", 1, 100000, 1 << 20, 1 << 20, "(100000 messages;"},
        {"tighter", 1, 16, 1 << 20, 1 << 19, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedWorkDir store;
        NatsCluster server(store, 1);
        ASSERT_TRUE(server.start());
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&nc, server.urls().toUtf8().constData()), NATS_OK);
        ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        const char* subjects[] = {"oculet.frames.>"};
        config.Name = "OCULET_FRAMES";
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_MemoryStorage;
        config.MaxMsgsPerSubject = c.perSubject;
        config.MaxMsgs = c.messages;
        config.MaxBytes = c.bytes;
        config.MaxMsgSize = std::int32_t(c.messageBytes);
        jsErrCode code;
        ASSERT_EQ(js_AddStream(nullptr, js, &config, nullptr, &code), NATS_OK) << code;

        err.clear();
        startProgram(server.urls());
        // The board's frames land in the stream there is.
        EXPECT_TRUE(readProgram(20000, [&] {
            jsStreamInfo* info = nullptr;
            const bool stored =
                js_GetStreamInfo(&info, js, "OCULET_FRAMES", nullptr, &code) == NATS_OK &&
                info->State.Msgs > 0;
            jsStreamInfo_Destroy(info);
            return stored;
        })) << err;
        if (*c.said) {
            EXPECT_TRUE(errLineAppears("oculet: JetStream stream OCULET_FRAMES keeps more than a "
                                       "fleet needs "))
                << err;
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
            EXPECT_EQ(countOf(err, "keeps more"), 1) << err;
        } else {
            readProgram(1500);
            EXPECT_EQ(err.find("keeps more"), std::string::npos) << err;
        }
        program->kill();
        program->waitForFinished(10000);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
}

TEST_F(NatsProgramTest, FrameOverThePayloadLimitIsSkippedWithOneLineAndTheStateStillGoes)
{
    NatsCluster server(dir, 1, "max_payload: 2048");
    ASSERT_TRUE(server.start());
    ASSERT_GT(coded.size(), 2048);
    Subscriber frames(server.urls(), std::string("oculet.frames.") + kName);
    Subscriber states(server.urls(), std::string("oculet.state.") + kName);
    startProgram(server.urls());
    ASSERT_TRUE(
        errLineAppears("-byte frame is larger than the NATS cluster's payload limit (2048 bytes)"))
        << err;
    natsMsg* state = states.next(10000);
    EXPECT_NE(state, nullptr);
    natsMsg_Destroy(state);
    EXPECT_EQ(framesReceived(frames, 2000), 0);
    // Frames go on at the camera's rate; the line comes again only after 10 s.
    EXPECT_GT(framesDuring(1000), 10);
    EXPECT_EQ(countOf(err, "payload limit"), 1) << err;
}

TEST_F(NatsProgramTest, ClusterNotThereAtStartGivesOneLineAndIsReachedWhenItComes)
{
    NatsCluster server(dir, 1);
    const std::string urls = server.urls().toStdString();
    startProgram(server.urls());
    ASSERT_TRUE(errLineAppears("oculet: cannot reach the NATS cluster at " + urls + "; retrying"))
        << err;
    EXPECT_GT(framesDuring(3000), 30);
    EXPECT_EQ(countOf(err, "NATS"), 2) << err;  // with the start-up line

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(errLineAppears("oculet: reached the NATS cluster (nats://127.0.0.1:")) << err;
    Subscriber frames(server.urls(), std::string("oculet.frames.") + kName);
    EXPECT_GT(framesReceived(frames, 2000), 10);
}

}  // namespace
