// The frame service's own mechanisms, on a free port: one buffer for all clients, the abort
// of clients that never read, the client cap and its report line, bursts at the cap, and
// listening again after the port was taken.

#include "tests/reliability/reliability_support.h"

#include "app/frame_service.h"
#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

// By default larger than what the kernel of a client that does not read will take.
QByteArray bigFrame(int seed, int size = 4 * 1024 * 1024)
{
    QByteArray frame(size, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>((i * (2 * seed + 1)) ^ (i >> 11));
    return frame;
}

class FrameServiceLimitsTest : public ::testing::Test {
protected:
    FrameService& start(FrameService::Limits limits)
    {
        service = std::make_unique<FrameService>(limits);
        QObject::connect(service.get(), &FrameService::clientsWaiting, service.get(),
                         &FrameService::acceptClients);
        return *service;
    }

    // Runs fn in a thread of its own while this thread serves events.
    template <class Fn>
    static auto whileServing(Fn fn)
    {
        auto result = std::async(std::launch::async, fn);
        waitUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }

    // Clients that connect and never read, each taken by the service before the next comes.
    std::vector<int> stalledClients(int count)
    {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int before = countOf(out.text(), "TCP sending ");
            fds.push_back(connectStalledClient(service->port()));
            EXPECT_GE(fds.back(), 0);
            EXPECT_TRUE(
                waitUntil([&] { return countOf(out.text(), "TCP sending ") > before; }, 5000));
        }
        return fds;
    }

    // A free port, this many places and this stall before a client at the cap gives way.
    static FrameService::Limits capped(int maxClients, int stallMs)
    {
        FrameService::Limits limits{0};
        limits.maxClients = maxClients;
        limits.stallMs = stallMs;
        return limits;
    }

    Fetched fetch()
    {
        return whileServing([port = service->port()] { return fetchFrame(port); });
    }

    // Starts a service with these limits serving the big frame of this seed; the frame.
    QByteArray serveBigFrame(FrameService::Limits limits, int seed, int size = 4 * 1024 * 1024)
    {
        const QByteArray frame = bigFrame(seed, size);
        start(limits).publish(frame);
        return frame;
    }

    // A client that reads gets the whole frame, then the end of the stream.
    void expectAReaderGetsWhole(const QByteArray& frame)
    {
        const Fetched reader = fetch();
        EXPECT_TRUE(reader.endOfStream);
        EXPECT_TRUE(reader.bytes == frame);
    }

    void TearDown() override
    {
        for (int fd : open)
            ::close(fd);
    }

    ConsoleCapture out;
    ConsoleCapture err{std::cerr};
    std::unique_ptr<FrameService> service;
    std::vector<int> open;
};

TEST_F(FrameServiceLimitsTest, EveryClientSharesTheOneFrameItCameForAndGetsItWhole)
{
    FrameService& frames = start({0});
    ASSERT_TRUE(frames.isListening());
    const QByteArray a = bigFrame(1), b = bigFrame(2);
    frames.publish(a);
    EXPECT_EQ(frames.latestFrame().constData(), a.constData()) << "held, not copied";
    // Not reading yet: they are all still being served when the next frame comes.
    open = stalledClients(20);
    frames.publish(b);
    EXPECT_EQ(frames.latestFrame().constData(), b.constData());
    const std::vector<int> later = stalledClients(5);
    open.insert(open.end(), later.begin(), later.end());

    const std::vector<const char*> buffers = FrameServiceTestAccess::clientBuffers(frames);
    ASSERT_EQ(buffers.size(), 25u);
    for (size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(buffers[i], i < 20 ? a.constData() : b.constData()) << "client " << i;
    EXPECT_EQ(frames.latestFrame().constData(), b.constData());

    // Read now: each gets the frame that was latest when it came, whole, then the end.
    const std::vector<QByteArray> got = whileServing([fds = open] {
        std::vector<QByteArray> all;
        for (int fd : fds) {
            QByteArray bytes;
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                bytes.append(chunk, static_cast<int>(n));
            all.push_back(n == 0 ? bytes : QByteArray("no end of stream"));
        }
        return all;
    });
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == (i < 20 ? a : b))
            << "client " << i << ": " << got[i].size() << " bytes";
    EXPECT_TRUE(waitUntil([&] { return frames.clientCount() == 0; }));
}

TEST_F(FrameServiceLimitsTest, AClientThatNeverReadsIsResetAtTheDrainLimitAndLeavesNoSocket)
{
    FrameService::Limits limits{0};
    limits.drainLimitMs = 400;
    const QByteArray frame = serveBigFrame(limits, 3);
    open = stalledClients(3);
    ASSERT_GT(serverSideSockets(service->port()).count, 0);
    // A client that reads meanwhile is not held up by them.
    expectAReaderGetsWhole(frame);

    ASSERT_TRUE(waitUntil([&] { return service->clientCount() == 0; }, 5000));
    const PortSockets left = serverSideSockets(service->port());
    EXPECT_EQ(left.count, 0);
    EXPECT_EQ(left.queued, 0);
    for (int fd : open) {
        const Drained drained = drainStalledClient(fd);
        EXPECT_TRUE(drained.reset);
        EXPECT_LT(drained.bytes, frame.size());
    }
}

TEST_F(FrameServiceLimitsTest, AtTheCapTheLongestStalledClientGivesWayWithOneLinePerInterval)
{
    FrameService::Limits limits = capped(3, 100);
    limits.reportIntervalMs = 3000;
    const QByteArray frame = serveBigFrame(limits, 4);

    open = stalledClients(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Three more that do not read either: each pushes out the oldest, one line says so.
    const std::vector<int> newer = stalledClients(3);
    open.insert(open.end(), newer.begin(), newer.end());
    EXPECT_EQ(service->clientCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(drainStalledClient(open[i]).reset) << "client " << i;
    const std::string cap = "the frame service serves 3 clients at once";
    EXPECT_EQ(countOf(err.text(), cap), 1) << err.text();

    // After the interval, a client that reads takes the place of the oldest stalled one, and
    // the line counts what happened since.
    waitUntil([] { return false; }, limits.reportIntervalMs + 100);
    expectAReaderGetsWhole(frame);
    EXPECT_TRUE(drainStalledClient(open[3]).reset);
    for (int i = 4; i < 6; ++i)
        EXPECT_FALSE(drainStalledClient(open[i]).ended) << "client " << i;
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_NE(lines[1].find(cap), std::string::npos);
    EXPECT_EQ(lines[1].rfind("oculet: 3 more times in the last ", 0), 0u) << lines[1];
}

TEST_F(FrameServiceLimitsTest, AtTheCapClientsStillTakingTheirFrameAreNotPushedOut)
{
    // The places are held by clients that cannot be pushed out yet: the newcomer waits in the
    // backlog and is served as soon as the drain limit frees a place.
    FrameService::Limits limits = capped(2, 60000);
    limits.drainLimitMs = 800;
    const QByteArray frame = serveBigFrame(limits, 5);
    open = stalledClients(2);
    expectAReaderGetsWhole(frame);
    // Its two predecessors were cut off by the drain limit, not by the cap.
    for (int fd : open)
        EXPECT_TRUE(drainStalledClient(fd).reset);
    EXPECT_EQ(countOf(err.text(), "clients at once"), 0) << err.text();
}

TEST_F(FrameServiceLimitsTest, AfterABurstOfClientsThatNeverReadANewcomerIsServedAtOnce)
{
    // Places would only free at the drain limit, a minute away: what lets the newcomer in is
    // the burst's shorter stall. Once the backlog is empty the usual stall holds again.
    FrameService::Limits limits = capped(8, 60000);
    limits.drainLimitMs = 60000;
    const QByteArray frame = serveBigFrame(limits, 6);
    for (int i = 0; i < 15 * limits.maxClients; ++i) {
        open.push_back(connectStalledClient(service->port()));
        ASSERT_GE(open.back(), 0) << "client " << i;
    }

    // Without the burst's rule each place frees only after a minute's stall; with it, the
    // burst goes through in well under a second, and two busy cores may take a few. Half the
    // stall tells the two apart with room for any load.
    const auto came = std::chrono::steady_clock::now();
    expectAReaderGetsWhole(frame);
    EXPECT_LT(std::chrono::steady_clock::now() - came,
              std::chrono::milliseconds(limits.stallMs / 2));
    EXPECT_EQ(countOf(err.text(), "the frame service serves 8 clients at once"), 1) << err.text();

    // The burst is through once every client of it has been taken (and most cut off again).
    ASSERT_TRUE(
        waitUntil([&] { return countOf(out.text(), "TCP sending ") == 15 * 8 + 1; }, 10000));
    const std::vector<int> filling = stalledClients(limits.maxClients - service->clientCount());
    open.insert(open.end(), filling.begin(), filling.end());
    const int served = countOf(out.text(), "TCP sending ");
    waitUntil([] { return false; }, 100);
    const int late = connectStalledClient(service->port());
    ASSERT_GE(late, 0);
    open.push_back(late);
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(countOf(out.text(), "TCP sending "), served) << "a stalled client gave way";
    EXPECT_EQ(service->clientCount(), limits.maxClients);
}

TEST_F(FrameServiceLimitsTest, ReadersThatCameInABurstKeepTheirPlacesWhileTheyAreReadInTurn)
{
    // They all connect first and are then read one after another, as one program reading many
    // connections does: most wait far longer than the burst's trial before their first read,
    // but the places turn over, so none is cut off early, not even while the first of them is
    // read, before any has been served whole. The frame is larger than the burst's trial lets
    // a client that does not read take.
    FrameService::Limits limits = capped(8, 60000);
    limits.drainLimitMs = 60000;
    const QByteArray frame = serveBigFrame(limits, 7, 1024 * 1024);
    std::vector<int> readers;
    for (int i = 0; i < 15 * limits.maxClients; ++i) {
        readers.push_back(connectClient(service->port()));
        ASSERT_GE(readers.back(), 0) << "client " << i;
    }
    const std::vector<Fetched> got = whileServing([&readers] {
        std::vector<Fetched> all;
        for (int fd : readers) {
            all.push_back(readFrame(fd));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    });
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i].endOfStream && got[i].bytes == frame)
            << "client " << i << ": " << got[i].bytes.size() << " bytes";
    EXPECT_EQ(countOf(err.text(), "clients at once"), 0) << err.text();
}

// A listening socket on a free port, standing in for another program that has the port.
class PortHolder {
public:
    PortHolder()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~PortHolder() { release(); }
    quint16 port() const { return port_; }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

TEST_F(FrameServiceLimitsTest, APortInUseIsReportedOnceAndTakenWhenFreed)
{
    PortHolder holder;
    ASSERT_NE(holder.port(), 0);
    FrameService::Limits limits{holder.port()};
    limits.listenRetryMs = 200;
    FrameService& frames = start(limits);
    bool toldListening = false;
    QObject::connect(&frames, &FrameService::listeningNow, [&] { toldListening = true; });
    EXPECT_FALSE(frames.isListening());
    const std::string port = std::to_string(holder.port());
    EXPECT_TRUE(frames.listenFailure().contains(QString::fromStdString(port)));
    // Retries while the port is held say nothing more.
    waitUntil([] { return false; }, 700);
    ASSERT_EQ(err.lines().size(), 1u) << err.text();
    EXPECT_EQ(err.lines()[0], "oculet: the frame service cannot listen on port " + port +
                                  ": Address already in use; trying again every 0.2 s");

    holder.release();
    ASSERT_TRUE(waitUntil([&] { return frames.isListening(); }, 3000));
    EXPECT_TRUE(toldListening);
    EXPECT_TRUE(frames.listenFailure().isEmpty());
    EXPECT_EQ(frames.port(), holder.port());
    ASSERT_EQ(err.lines().size(), 2u) << err.text();
    EXPECT_EQ(err.lines()[1], "oculet: the frame service listens on port " + port + " now");
    frames.publish(QByteArray("frame"));
    EXPECT_EQ(fetch().bytes, QByteArray("frame"));
}

}  // namespace
