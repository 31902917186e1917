// The grab contract: frames are due at start + k / fps, only the newest waits, timeouts,
// retrieves after stopping, stalls and failed grabs. Timing checks compare against the
// schedule with lower bounds; upper bounds are loose enough for a loaded machine.

#include "tests/camera/emulator_fixture.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A failed retrieve leaves `frame` at 0, which is also the number of a real first frame, so
// `delivered` has to be checked before `frame` means anything.
struct Fetch {
    bool delivered = false;
    std::uint64_t frame = 0;
    Clock::time_point called, returned;
};

// Reads the clock directly around the call, so the call lies wholly between `called` and
// `returned`. A timeout shows up as `delivered` being false, because the retrieve is asked not to
// raise one. The grab result itself is local and only its frame number is passed on.
Fetch fetch(Sarn::CInstantCamera& camera, unsigned timeoutMs)
{
    Fetch f;
    Sarn::CGrabResultPtr result;
    f.called = Clock::now();
    f.delivered = camera.fetchResult(timeoutMs, result, Sarn::TimeoutReturnFalse);
    f.returned = Clock::now();
    if (f.delivered)
        f.frame = result->frameNumber();
    return f;
}

class GrabTest : public EmulatorTest {
protected:
    // Starts grabbing at `fps` and notes when, so results can be held against the schedule.
    std::unique_ptr<Sarn::CInstantCamera>
    startAt(double fps, Sarn::EGrabStrategy strategy = Sarn::StrategyNewestImageOnly)
    {
        fps_ = fps;
        Sarn::Emulator::setSource("pattern:8x8");
        Sarn::Emulator::setFrameRate(fps);
        auto camera = openCamera();
        // The schedule starts somewhere inside beginGrabbing, so its start is bracketed.
        // expectNotEarly counts from `before_`, the earliest possible start, and expectNewest from
        // `after_`, the latest, which keeps both bounds valid wherever the true start lies.
        before_ = Clock::now();
        camera->beginGrabbing(strategy, Sarn::LoopRunByCaller);
        after_ = Clock::now();
        return camera;
    }

    // Frame n is never delivered before it is due.
    void expectNotEarly(const Fetch& f) const
    {
        // At 200 fps frame 20 is due 20 / 200 = 0.1 s after the start. The cast to clock ticks
        // truncates, so rounding can only loosen this bound.
        EXPECT_GE(f.returned, before_ + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(f.frame / fps_)))
            << "frame " << f.frame;
    }

    // Every frame due when the retrieve was called is older than or equal to the one delivered.
    void expectNewest(const Fetch& f) const
    {
        // A retrieve called 102 ms after `after_` at 200 fps gives 0.102 * 200 = 20.4, so frame 20
        // or a later one must come back.
        const double dueSeconds = std::chrono::duration<double>(f.called - after_).count();
        EXPECT_GE(static_cast<double>(f.frame), std::floor(dueSeconds * fps_))
            << "frame " << f.frame;
    }

    // Both checks depend on this and the two time points, so they hold only after startAt. A test
    // that starts grabbing again must renew the time points itself.
    double fps_ = 0;
    Clock::time_point before_, after_;
};

TEST_F(GrabTest, NewestImageOnlyDropsTheBacklogAndThenWaitsForTheNextFrame)
{
    auto camera = startAt(200);
    const Fetch first = fetch(*camera, 5000);
    ASSERT_TRUE(first.delivered);
    EXPECT_EQ(first.frame, 0u);  // frame 0 is due at the start
    expectNotEarly(first);

    std::this_thread::sleep_for(milliseconds(100));  // 20 frame periods
    const Fetch late = fetch(*camera, 5000);
    ASSERT_TRUE(late.delivered);
    // After 100 ms at 200 fps frame 20 is already due; 19 leaves one period of slack.
    EXPECT_GE(late.frame, 19u);
    expectNewest(late);
    expectNotEarly(late);

    // Nothing else waits: the next retrieve gets a later frame and no earlier than its time.
    const Fetch next = fetch(*camera, 5000);
    ASSERT_TRUE(next.delivered);
    // Strictly greater, since a frame that was delivered once must not be delivered again.
    EXPECT_GT(next.frame, late.frame);
    expectNotEarly(next);
    expectNewest(next);
}

TEST_F(GrabTest, EveryImageStrategyDeliversTheBacklogInOrder)
{
    auto camera = startAt(200, Sarn::StrategyEveryImage);
    // At 200 fps frames 0 to 10 are due by now, so the five retrieves below find a backlog, and
    // exact numbers can be expected.
    std::this_thread::sleep_for(milliseconds(50));
    for (std::uint64_t expected = 0; expected < 5; ++expected) {
        const Fetch f = fetch(*camera, 5000);
        ASSERT_TRUE(f.delivered);
        EXPECT_EQ(f.frame, expected);
        expectNotEarly(f);
    }
}

TEST_F(GrabTest, TimeoutReturnsFalseAfterTheTimeout)
{
    auto camera = startAt(0.1);  // frame 0 now, frame 1 ten seconds later
    // Takes frame 0, so that the next retrieve has nothing to deliver until frame 1.
    ASSERT_TRUE(fetch(*camera, 5000).delivered);
    const Fetch f = fetch(*camera, 60);
    EXPECT_FALSE(f.delivered);
    EXPECT_GE(f.returned - f.called, milliseconds(60));
    EXPECT_LT(f.returned - f.called, milliseconds(900));
}

TEST_F(GrabTest, TimeoutRaisesWhenAskedTo)
{
    auto camera = startAt(0.1);
    Sarn::CGrabResultPtr result;
    ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutRaiseError));
    EXPECT_THROW(camera->fetchResult(30, result, Sarn::TimeoutRaiseError),
                 GenICam::RuntimeException);
    // The holder had frame 0 from the first retrieve, so this shows that a retrieve that throws
    // still empties it.
    EXPECT_FALSE(result.isValid());
}

TEST_F(GrabTest, OverriddenTimeoutReplacesTheCallersTimeout)
{
    auto camera = startAt(0.1);
    ASSERT_TRUE(fetch(*camera, 5000).delivered);
    Sarn::Emulator::overrideRetrieveTimeout(40);
    const Fetch f = fetch(*camera, 10000);
    EXPECT_FALSE(f.delivered);
    EXPECT_GE(f.returned - f.called, milliseconds(40));
    EXPECT_LT(f.returned - f.called, milliseconds(900));
}

// Retrieves that cannot deliver return false at once, whatever their timeout, and leave
// the holder empty.
TEST_F(GrabTest, RetrieveWhenNotGrabbingReturnsFalseAtOnce)
{
    struct Case {
        const char* name;
        // When true, the holder already has a result as grabbing stops, so the last check shows
        // that the failing retrieve clears it.
        bool grabFirst;
        void (*stop)(Sarn::CInstantCamera&);
    };
    for (const Case& c : {
             Case{"before beginGrabbing", false, [](Sarn::CInstantCamera&) {}},
             Case{"after endGrabbing", true,
                  [](Sarn::CInstantCamera& camera) { camera.endGrabbing(); }},
             Case{"after close", true, [](Sarn::CInstantCamera& camera) { camera.close(); }},
             Case{"after destroyDevice", true,
                  [](Sarn::CInstantCamera& camera) { camera.destroyDevice(); }},
         }) {
        SCOPED_TRACE(c.name);
        Sarn::Emulator::setFrameRate(200);
        auto camera = openCamera();
        Sarn::CGrabResultPtr result;
        if (c.grabFirst) {
            camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
            ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        }
        c.stop(*camera);
        const Clock::time_point called = Clock::now();
        // Even with the raising timeout handling: not grabbing is no error.
        EXPECT_FALSE(camera->fetchResult(10000, result, Sarn::TimeoutRaiseError));
        // Far below the 10 s timeout passed in, so the retrieve cannot have waited it out.
        EXPECT_LT(secondsSince(called), 2.0);
        EXPECT_FALSE(result.isValid());
    }
}

TEST_F(GrabTest, EndGrabbingFromAnotherThreadWakesAWaitingRetrieve)
{
    auto camera = startAt(0.1);
    ASSERT_TRUE(fetch(*camera, 5000).delivered);
    Fetch waiting;
    std::thread retriever([&] { waiting = fetch(*camera, 8000); });
    // Gives the other thread time to enter its wait. `waiting` is written by that thread and may
    // be read only after the join.
    std::this_thread::sleep_for(milliseconds(50));
    camera->endGrabbing();
    retriever.join();
    EXPECT_FALSE(waiting.delivered);
    // Shorter than both the 8 s timeout and the 10 s until frame 1, so only endGrabbing can have
    // ended the wait.
    EXPECT_LT(waiting.returned - waiting.called, milliseconds(4000));
}

TEST_F(GrabTest, GrabbingAgainRestartsTheSchedule)
{
    auto camera = startAt(20);
    std::this_thread::sleep_for(milliseconds(120));
    // At 20 fps frames 0, 1 and 2 are due at 0, 50 and 100 ms, so after 120 ms the newest is at
    // least frame 2.
    ASSERT_GE(fetch(*camera, 5000).frame, 2u);
    camera->endGrabbing();
    before_ = Clock::now();
    camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    after_ = Clock::now();
    const Fetch f = fetch(*camera, 5000);
    ASSERT_TRUE(f.delivered);
    // Had the old schedule carried on, frame 2 or later would come at once, though it is due no
    // sooner than 100 ms after the new `before_`.
    expectNotEarly(f);  // counted from the new start
}

TEST_F(GrabTest, StalledRetrievesDeliverNothingUntilTheirTimeout)
{
    auto camera = startAt(200);
    Sarn::Emulator::stallNextRetrieves(2);
    // Replaces the 10 s passed below, so each stall ends after 30 ms. It also applies to the third
    // retrieve, which meets it because frames are due every 5 ms.
    Sarn::Emulator::overrideRetrieveTimeout(30);
    for (int i = 0; i < 2; ++i) {
        const Fetch stalled = fetch(*camera, 10000);
        EXPECT_FALSE(stalled.delivered);
        EXPECT_GE(stalled.returned - stalled.called, milliseconds(30));
    }
    const Fetch f = fetch(*camera, 10000);
    EXPECT_TRUE(f.delivered);
    expectNewest(f);  // the stalls dropped frames like any pause
}

TEST_F(GrabTest, StallsAreNotUsedUpWhileNotGrabbing)
{
    Sarn::Emulator::setFrameRate(200);
    auto camera = openCamera();
    Sarn::Emulator::stallNextRetrieves(1);
    Sarn::CGrabResultPtr result;
    // False because nothing is grabbing. The stall must survive this call to make the next
    // retrieve fail, although frame 0 is due as soon as grabbing begins.
    EXPECT_FALSE(camera->fetchResult(10, result, Sarn::TimeoutReturnFalse));
    camera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    EXPECT_FALSE(camera->fetchResult(10, result, Sarn::TimeoutReturnFalse));
    EXPECT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
}

TEST_F(GrabTest, FailedGrabsAreDeliveredAsResultsWithoutPixels)
{
    auto camera = grabbingCamera("pattern:6x4");
    Sarn::Emulator::failNextGrabs(2);
    Sarn::CImageFormatConverter converter;
    Sarn::CSarnImage image;
    std::uint64_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Sarn::CGrabResultPtr result;
        ASSERT_TRUE(camera->fetchResult(5000, result, Sarn::TimeoutReturnFalse));
        // The first pass has no predecessor, and its number may be 0, which is not greater than
        // the initial `previous`.
        if (i > 0) {
            EXPECT_GT(result->frameNumber(), previous);
        }
        previous = result->frameNumber();
        // Two grabs were told to fail, so passes 0 and 1 are failures and pass 2 is the first with
        // pixels: 6 * 4 pixels of 3 bytes, 72 in all.
        const bool good = i == 2;
        EXPECT_EQ(result->GrabSucceeded(), good);
        EXPECT_EQ(result->pixels() != nullptr, good);
        EXPECT_EQ(result->pixelBytes(), good ? 6u * 4 * 3 : 0u);
        if (good) {
            EXPECT_NO_THROW(converter.Convert(image, result));
        } else {
            EXPECT_THROW(converter.Convert(image, result), GenICam::GenericException);
        }
    }
}

}  // namespace
