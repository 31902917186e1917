// Start and Stop of a live source, many times through the window: each cycle builds and tears
// down a GStreamer pipeline, and none may leave a thread, a descriptor or memory behind.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QAction>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

TEST(LiveCyclesTest, StartStopCyclesLeaveNoThreadsDescriptorsOrMemory)
{
    constexpr int kWarmUp = 20;  // GStreamer's registry, plugins and thread pool settle first
    constexpr int kCycles = 200;
    ScopedWorkDir dir;
    Sarn::Emulator::reset();
    Sarn::Emulator::setSource(
        "gst:videotestsrc pattern=smpte75 ! video/x-raw,width=64,height=48,framerate=200/1");
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    ConsoleCapture out;

    int threadsWarm = 0, descriptorsWarm = 0, threadsMost = 0;
    long long residentWarm = 0;
    for (int cycle = 0; cycle < kWarmUp + kCycles; ++cycle) {
        out.clear();
        Poller stopper([&] {
            if (countOf(out.text(), "width: 64, height: 48,") < 1)
                return false;
            ui.action_Stop->trigger();
            return true;
        });
        ui.action_Start->trigger();
        ASSERT_FALSE(stopper.timedOut()) << "cycle " << cycle;
        if (cycle + 1 == kWarmUp) {
            threadsWarm = threadCount();
            descriptorsWarm = openDescriptors();
            residentWarm = residentBytes();
        }
        if (cycle >= kWarmUp)
            threadsMost = std::max(threadsMost, threadCount());
    }
    const int threadsEnd = threadCount();
    const int descriptorsEnd = openDescriptors();
    const long long growth = residentBytes() - residentWarm;
    std::fprintf(stderr,
                 "[ figures ] live cycles: threads %d after warm-up, at most %d, %d at the end; "
                 "descriptors %d -> %d; resident growth %lld kB over %d cycles%s\n",
                 threadsWarm, threadsMost, threadsEnd, descriptorsWarm, descriptorsEnd,
                 growth / 1024, kCycles,
                 OCULET_UNDER_ASAN ? " (not judged under AddressSanitizer)" : "");
    // GLib keeps a few idle threads of its pool for the next pipeline; they are reused, so
    // the count stays within a small margin instead of growing with the cycles.
    EXPECT_LE(threadsEnd, threadsWarm + 4);
    EXPECT_LE(threadsMost, threadsWarm + 8);
    EXPECT_EQ(descriptorsEnd, descriptorsWarm);
    // Freed memory sits in the sanitizer's quarantine; there LeakSanitizer judges instead.
    if (!OCULET_UNDER_ASAN) {
        EXPECT_LT(growth, 4 * 1024 * 1024);
    }
    Sarn::Emulator::reset();
}

}  // namespace
