// The frame service under load while frames are grabbed: many clients one after another and
// at once, and clients that never read. Every client must get one whole frame of some moment
// and then the end of the stream; nothing may be left behind.

#include "tests/reliability/reliability_support.h"

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace {

class FrameServiceLoadTest : public ::testing::Test {
protected:
    void SetUp() override { Sarn::Emulator::reset(); }
    void TearDown() override { Sarn::Emulator::reset(); }

    // Clients of the window's service still being served.
    static int serverSockets(Oculet& window)
    {
        return OculetTestAccess::frameService(window).clientCount();
    }

    // Spins the event loop until no client socket is left and the descriptor count is back
    // to `descriptors` (sockets close and delete themselves from the event loop).
    static void settle(Oculet& window, int descriptors)
    {
        waitUntil([&] { return serverSockets(window) == 0 && openDescriptors() <= descriptors; },
                  10000);
    }

    ScopedWorkDir dir;
};

TEST_F(FrameServiceLoadTest, ClientsInSeriesAndAtOnceEachGetOneWholeFrameOfSomeMoment)
{
    // A folder of three pictures that the camera shows in turn; their frames, computed with
    // the pipeline itself, are the only bytes a client may receive.
    ASSERT_TRUE(QDir().mkpath("pictures"));
    std::vector<QByteArray> frames;
    for (int i = 0; i < 3; ++i) {
        const Picture picture = makePicture(96, 64, i + 1);
        ASSERT_TRUE(savePng(picture, dir.file("pictures/" + std::to_string(i) + ".png")));
        frames.push_back(runPipeline(picture, dir.file("scratch.kwf2")).compressed);
        ASSERT_GT(frames.back().size(), 262);
    }
    ASSERT_NE(frames[0], frames[1]);
    ASSERT_NE(frames[1], frames[2]);
    Sarn::Emulator::setSource(dir.file("pictures"));
    Sarn::Emulator::setFrameRate(1000);

    CountingSink framesLogged("width: ");
    CountingSink* console = &framesLogged;
    ConsoleCapture quiet(std::cout, console);

    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);

    constexpr int kInSeries = 200;
    constexpr int kAtOnce = 50;
    std::vector<Fetched> got;
    std::future<void> clients;
    int descriptorsBefore = -1;
    Poller driver(
        [&] {
            if (framesLogged.count() < 3)
                return false;
            if (!clients.valid()) {
                descriptorsBefore = openDescriptors();
                clients = std::async(std::launch::async, [&got] {
                    for (int i = 0; i < kInSeries; ++i)
                        got.push_back(fetchFrame());
                    std::vector<std::future<Fetched>> together;
                    for (int i = 0; i < kAtOnce; ++i)
                        together.push_back(
                            std::async(std::launch::async, [] { return fetchFrame(); }));
                    for (auto& one : together)
                        got.push_back(one.get());
                });
            }
            if (clients.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return false;
            ui.action_Stop->trigger();
            return true;
        },
        120000);
    ui.action_Start->trigger();
    ASSERT_FALSE(driver.timedOut());
    clients.get();

    ASSERT_EQ(got.size(), size_t(kInSeries + kAtOnce));
    std::set<int> seen;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(got[i].connected);
        EXPECT_TRUE(got[i].endOfStream);
        const auto match = std::find(frames.begin(), frames.end(), got[i].bytes);
        EXPECT_NE(match, frames.end()) << got[i].bytes.size() << " bytes that are no frame";
        if (match != frames.end())
            seen.insert(static_cast<int>(match - frames.begin()));
    }
    // Frames went on while the clients came: they got more than one moment's frame.
    EXPECT_GE(seen.size(), 2u);
    // The folder lock, held while grabbing, has been let go at Stop.
    const int descriptorsAfterStop = descriptorsBefore - 1;
    settle(window, descriptorsAfterStop);
    EXPECT_EQ(serverSockets(window), 0);
    EXPECT_EQ(openDescriptors(), descriptorsAfterStop);
    std::fprintf(stderr,
                 "[ figures ] %d clients served, frames of %d/%d/%d bytes, %d frames "
                 "grabbed meanwhile, descriptors %d before and %d after\n",
                 kInSeries + kAtOnce, frames[0].size(), frames[1].size(), frames[2].size(),
                 static_cast<int>(framesLogged.count()), descriptorsBefore, openDescriptors());
}

TEST_F(FrameServiceLoadTest, ClientsThatNeverReadPinNoFrameCopiesAndAreCutOffAtTheDrainLimit)
{
    constexpr int kDrainLimitMs = 4000;
    FrameService::Limits limits;
    limits.drainLimitMs = kDrainLimitMs;

    CountingSink served("TCP sending ");
    ConsoleCapture quiet(std::cout, &served);
    Oculet window(limits);

    // A frame far larger than what the kernel buffers of a client that does not read can take.
    QByteArray frame(6 * 1024 * 1024, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>((i * 131) ^ (i >> 9));
    OculetTestAccess::copyCompressedData(window, reinterpret_cast<unsigned char*>(frame.data()),
                                         static_cast<unsigned long>(frame.size()));
    // One client served in full first, so that lazily opened descriptors are counted before.
    auto first = std::async(std::launch::async, [] { return fetchFrame(); });
    waitUntil([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_EQ(first.get().bytes, frame);
    settle(window, openDescriptors());
    const int descriptorsBefore = openDescriptors();
    const long long residentBefore = residentBytes();

    constexpr int kStalled = 200;
    auto connecting = std::async(std::launch::async, [] {
        std::vector<int> fds;
        for (int i = 0; i < kStalled; ++i)
            fds.push_back(connectStalledClient());
        return fds;
    });
    waitUntil(
        [&] { return connecting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        30000);
    const std::vector<int> stalled = connecting.get();
    ASSERT_EQ(std::count(stalled.begin(), stalled.end(), -1), 0);
    ASSERT_TRUE(waitUntil([&] { return served.count() == 1 + kStalled; }, 10000));
    // All of them are still being served: the frame does not fit in what the kernel holds.
    EXPECT_EQ(serverSockets(window), kStalled);
    const PortSockets held = serverSideSockets(9999);
    const long long residentStalled = residentBytes();

    // A client that reads is served in full while the stalled ones are still held.
    QElapsedTimer normalClock;
    normalClock.start();
    auto normal = std::async(std::launch::async, [] { return fetchFrame(); });
    waitUntil(
        [&] { return normal.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const qint64 normalMs = normalClock.elapsed();
    const Fetched normalGot = normal.get();
    EXPECT_EQ(normalGot.bytes, frame);
    EXPECT_TRUE(normalGot.endOfStream);
    EXPECT_LT(normalMs, kDrainLimitMs);

    // After the limit every stalled client is cut off with only part of its frame, and its
    // socket is gone from the kernel at once (no orphan holding the rest of the frame).
    ASSERT_TRUE(waitUntil([&] { return serverSockets(window) == 0; }, kDrainLimitMs + 10000));
    const PortSockets after = serverSideSockets(9999);
    long long mostReceived = 0;
    int ended = 0;
    for (int fd : stalled) {
        const Drained drained = drainStalledClient(fd);
        if (drained.ended) {
            ++ended;
            mostReceived = std::max(mostReceived, drained.bytes);
        }
        ::close(fd);
    }
    EXPECT_EQ(ended, kStalled);
    EXPECT_LT(mostReceived, frame.size());
    EXPECT_EQ(after.count, 0);
    EXPECT_EQ(after.queued, 0);

    settle(window, descriptorsBefore);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    const long long residentAfter = residentBytes();
    std::fprintf(stderr,
                 "[ figures ] %d stalled clients of a %d-byte frame: %d sockets with %lld kB "
                 "queued in the kernel; a reading client served in %lld ms; resident %lld kB "
                 "before, %lld kB while held, %lld kB after the cut-off; at most %lld bytes "
                 "reached a cut-off client; descriptors %d before, %d after\n",
                 kStalled, frame.size(), held.count, held.queued / 1024,
                 static_cast<long long>(normalMs), residentBefore / 1024, residentStalled / 1024,
                 residentAfter / 1024, mostReceived, descriptorsBefore, openDescriptors());
    // The kernel holds at most a send buffer per client, not the frame.
    EXPECT_LT(held.queued, kStalled * 512LL * 1024);
    if (!OCULET_SANITIZER_HEAP) {
        // No copy of the frame per client in this process.
        EXPECT_LT(residentStalled - residentBefore, 16LL * 1024 * 1024);
        EXPECT_LT(residentAfter - residentBefore, 16LL * 1024 * 1024);
    }
}

}  // namespace
