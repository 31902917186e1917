// What the window hands its frame outputs: every shown frame, once, with the bytes port 9999
// serves, the picture the window shows, its rate, exposure and grab time, and the grabbing
// state at Start and Stop; a frame that is not shown reaches no output.

#include "tests/app/oculet_test_access.h"
#include "tests/app/window_loop.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

class RecordingOutput : public FrameOutput {
public:
    void publishFrame(const ShownFrame& frame) override { frames.push_back(frame); }
    void publishGrabbing(bool grabbing) override { states.push_back(grabbing); }
    std::vector<ShownFrame> frames;
    std::vector<bool> states;
};

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The emulated camera's small test pattern, fast, for the life of the object.
struct FastPattern {
    FastPattern()
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::setSource("pattern:64x48");
        Sarn::Emulator::setFrameRate(200);
    }
    ~FastPattern() { Sarn::Emulator::reset(); }
};

class FrameOutputTest : public ::testing::Test {
protected:
    FastPattern camera;
    ScopedWorkDir dir;
    ConsoleCapture out;
};

TEST_F(FrameOutputTest, EveryShownFrameAndTheGrabbingStateReachEachOutput)
{
    Oculet window;
    RecordingOutput first, second;
    window.addFrameOutput(&first);
    window.addFrameOutput(&second);
    window.show();
    const std::int64_t before = microsNow();
    ASSERT_TRUE(runFramesThenStop(window, out, 5));
    const std::int64_t after = microsNow();

    EXPECT_EQ(first.states, (std::vector<bool>{true, false}));
    EXPECT_EQ(second.states, first.states);
    ASSERT_EQ(int(first.frames.size()), framesLoggedIn(out));
    ASSERT_EQ(second.frames.size(), first.frames.size());
    std::int64_t previous = before;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < first.frames.size(); ++i) {
        const ShownFrame& f = first.frames[i];
        // One number per shown frame, counted by the window, the same for every output.
        EXPECT_EQ(f.number, ++number);
        EXPECT_EQ(second.frames[i].number, f.number);
        EXPECT_EQ(f.width, 64);
        EXPECT_EQ(f.height, 48);
        EXPECT_EQ(f.reconstruction.size(), QSize(64, 48));
        EXPECT_EQ(f.reconstruction.format(), QImage::Format_RGB888);
        EXPECT_FALSE(f.compressed.isEmpty());
        // The Start's first frame has no rate: its interval is the camera's opening.
        if (i == 0)
            EXPECT_TRUE(std::isnan(f.fps)) << f.fps;
        else
            EXPECT_GT(f.fps, 0);
        EXPECT_GT(f.exposure, 0);
        EXPECT_GE(f.grabbedMicros, previous);
        EXPECT_LE(f.grabbedMicros, after);
        previous = f.grabbedMicros;
    }
    // The last frame is what port 9999 and the frame file hold, shared rather than copied, and
    // what the window shows.
    const ShownFrame& last = first.frames.back();
    EXPECT_EQ(last.compressed, readFile(dir.file("frame.kwf2")));
    EXPECT_EQ(last.compressed.constData(),
              OculetTestAccess::frameService(window).latestFrame().constData());
    EXPECT_EQ(second.frames.back().reconstruction.constBits(), last.reconstruction.constBits());
}

TEST_F(FrameOutputTest, AFrameThatIsNotShownReachesNoOutput)
{
    Oculet window;
    RecordingOutput output;
    window.addFrameOutput(&output);
    // Narrower than one tile: the codec skips it.
    std::vector<unsigned char> rgb(3 * 4 * 4, 100);
    OculetTestAccess::processFrame(window, rgb.data(), 4, 4, 1.0);
    EXPECT_TRUE(output.frames.empty());
    std::vector<unsigned char> shown(3 * 16 * 16, 100);
    OculetTestAccess::processFrame(window, shown.data(), 16, 16, 1.0);
    ASSERT_EQ(output.frames.size(), 1u);
    EXPECT_EQ(output.frames[0].width, 16);
    EXPECT_EQ(output.frames[0].exposure, 1.0);
}

TEST_F(FrameOutputTest, AHeadlessWindowDrawsNoPictureAndItsOutputsStillGetEachFrame)
{
    std::vector<unsigned char> rgb(3 * 16 * 16, 100);
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless ? "headless" : "with a screen");
        Oculet window;
        window.setHeadless(headless);
        RecordingOutput output;
        window.addFrameOutput(&output);
        OculetTestAccess::processFrame(window, rgb.data(), 16, 16, 1.0);
        ASSERT_EQ(output.frames.size(), 1u);
        EXPECT_EQ(output.frames[0].reconstruction.size(), QSize(16, 16));
        EXPECT_EQ(OculetTestAccess::pixmapItem(window).pixmap().isNull(), headless);
    }
}

}  // namespace
