// Live sources through the real window: frames reach the codec exactly as GStreamer makes
// them, and every live-source failure ends in the error box with the next Start working.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/app/window_loop.h"
#include "tests/support/console_capture.h"
#include "tests/support/gst_fixtures.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QAction>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

class LiveCameraTest : public ::testing::Test {
protected:
    void SetUp() override { Sarn::Emulator::reset(); }
    void TearDown() override { Sarn::Emulator::reset(); }

    int framesLogged() const { return framesLoggedIn(out); }
    bool runFramesThenStop(Oculet& window, int frames)
    {
        return ::runFramesThenStop(window, out, frames);
    }

    ScopedWorkDir dir;
    ConsoleCapture out;
};

TEST_F(LiveCameraTest, FramesReachTheCodecAsGstreamerMadeThem)
{
    struct Case {
        const char* source;
        const char* caps;
        int width, height;
    };
    for (const Case& c :
         {Case{"videotestsrc pattern=smpte75", "video/x-raw,width=642,height=362", 642, 362},
          Case{"videotestsrc pattern=checkers-8", "video/x-raw,width=320,height=240", 320, 240}}) {
        SCOPED_TRACE(c.source);
        const std::vector<unsigned char> pixels =
            gstLaunchFrame(c.source, c.caps, c.width, c.height, dir.file("reference.rgb"));
        ASSERT_FALSE(pixels.empty());
        const PipelineRun expected =
            run_pipeline_captured(pixels.data(), c.width, c.height, "reference.kwf2", 0.0);
        ASSERT_FALSE(expected.published.empty());

        Sarn::Emulator::setSource(std::string("gst:") + c.source + " ! " + c.caps);
        Oculet window;
        window.show();
        out.clear();
        ASSERT_TRUE(runFramesThenStop(window, 2));
        const std::string size =
            "width: " + std::to_string(c.width) + ", height: " + std::to_string(c.height) + ",";
        EXPECT_EQ(countOf(out.text(), size), framesLogged());
        EXPECT_GE(countOf(out.text(), "Exposure: 0\n"), 2);
        const QByteArray frameFile = readFile("frame.kwf2");
        EXPECT_TRUE(std::vector<unsigned char>(frameFile.begin(), frameFile.end()) ==
                    expected.published)
            << "the frame file is not the codec's output for GStreamer's pixels";
        std::future<QByteArray> client =
            std::async(std::launch::async, [] { return BlockingClient::fetch({}); });
        ASSERT_TRUE(waitUntil(
            [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const QByteArray served = client.get();
        EXPECT_TRUE(served == frameFile) << "the frame service serves another frame";
    }
}

// Each failure shows the box with a text that says what went wrong; pressing Stop where it is
// still enabled and then Start with a working source shows frames again.
TEST_F(LiveCameraTest, FailuresShowTheBoxAndTheNextStartWorks)
{
    std::ofstream(dir.file("notes.avi")) << "these are notes, not a video\n";
    ASSERT_TRUE(makeVideoFile(dir.file("whole.avi"), 96, 64, 5));
    writePrefix(dir.file("whole.avi"), dir.file("cut.avi"), 300);

    struct Case {
        std::string source;
        std::string expected;  // a part of the box's text
        bool framesFirst;      // the source delivers frames before it fails
    };
    const std::vector<Case> cases = {
        {"v4l2:/dev/video97", "no such camera device '/dev/video97'", false},
        {"/dev/null", "'/dev/null' is not a video capture device", false},
        {"gst:nosuchsrc0", "GStreamer has no element 'nosuchsrc0'", false},
        {"gst:videotestsrc !", "GStreamer cannot use the description 'videotestsrc !'", false},
        {dir.file("notes.avi"), "is not a video file that GStreamer can play", false},
        {dir.file("cut.avi"), "is not a video file that GStreamer can play", false},
        // A stream that must not loop ends after a few frames: the camera is lost.
        {"gst:videotestsrc num-buffers=6 ! video/x-raw,width=64,height=48,framerate=60/1",
         "The camera 'videotestsrc num-buffers=6 ! video/x-raw,width=64,height=48,framerate=60/1' "
         "was lost: the stream ended",
         true},
        {"gst:videotestsrc ! video/x-raw,width=64,height=48,framerate=60/1 ! identity "
         "error-after=6",
         "was lost: Failed after iterations as requested.", true},
    };
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        out.clear();
        Sarn::Emulator::setSource(c.source);
        {
            ModalBoxCloser closer;
            ui.action_Start->trigger();
            ASSERT_TRUE(closer.seen());
            EXPECT_EQ(closer.title(), "Error");
            EXPECT_NE(closer.text().toStdString().find(c.expected), std::string::npos)
                << closer.text().toStdString();
        }
        if (c.framesFirst) {
            EXPECT_GE(framesLogged(), 1);
            EXPECT_LE(framesLogged(), 6);
        } else {
            EXPECT_EQ(framesLogged(), 0);
        }
        if (ui.action_Stop->isEnabled())
            ui.action_Stop->trigger();
        ASSERT_TRUE(ui.action_Start->isEnabled());

        Sarn::Emulator::setSource(
            "gst:videotestsrc ! video/x-raw,width=48,height=32,framerate=100/1");
        EXPECT_TRUE(runFramesThenStop(window, 2)) << "the next Start shows frames";
        EXPECT_NE(out.text().find("width: 48, height: 32,"), std::string::npos);
    }
}

// The same file plays across Starts and keeps its size, and a source with another size
// after it delivers that size: the size is the source's, fixed by no earlier Start.
TEST_F(LiveCameraTest, VideoFileLoopsAndTheSizeFollowsTheSource)
{
    ASSERT_TRUE(makeVideoFile(dir.file("clip.avi"), 96, 64, 4));
    Oculet window;
    window.show();
    Sarn::Emulator::setSource(dir.file("clip.avi"));
    ASSERT_TRUE(runFramesThenStop(window, 10));  // more frames than the file holds
    EXPECT_EQ(countOf(out.text(), "width: 96, height: 64,"), framesLogged());
    out.clear();
    Sarn::Emulator::setSource("gst:videotestsrc ! video/x-raw,width=80,height=40");
    ASSERT_TRUE(runFramesThenStop(window, 2));
    EXPECT_EQ(countOf(out.text(), "width: 80, height: 40,"), framesLogged());
}

// Closing the window mid-grab closes the camera without a Stop: the pipeline is torn down
// from inside the loop's event processing, and the loop's next retrieve ends it.
TEST_F(LiveCameraTest, ClosingTheWindowWhileGrabbingEndsTheLoop)
{
    Sarn::Emulator::setSource("gst:videotestsrc ! video/x-raw,width=48,height=32,framerate=100/1");
    Oculet window;
    window.show();
    ASSERT_TRUE(closeWindowWhileGrabbing(window, out));
    EXPECT_FALSE(window.isVisible());
    ASSERT_NE(OculetTestAccess::camera(window), nullptr);
    EXPECT_FALSE(OculetTestAccess::camera(window)->isOpen());
}

}  // namespace
