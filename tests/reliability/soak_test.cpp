// A long run of the emulated camera through the real window: over a thousand frames with
// Stop/Start cycles and a window close in the middle of grabbing. Between frames the frame
// file must always hold one whole frame, and resident memory must not creep: the program as
// shipped, nothing cleared between frames (the SDK's call log is off unless a test asks).

#include "tests/reliability/reliability_support.h"

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SoakTest, AThousandFramesWithStopStartAndACloseKeepTheFrameFileWholeAndMemoryFlat)
{
    ScopedWorkDir dir;
    Sarn::Emulator::reset();
    Sarn::Emulator::setSource("pattern:128x96");
    Sarn::Emulator::setFrameRate(2000);
    CountingSink framesLogged("width: ");
    ConsoleCapture quiet(std::cout, &framesLogged);

    constexpr long long kWarmUp = 150;
    constexpr long long kFramesPerRun = 220;
    constexpr int kRuns = 5;  // four ended by Stop, the last by closing the window
    long long residentWarm = 0, residentEnd = 0;
    int checks = 0;
    std::string broken;

    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    for (int run = 0; run < kRuns; ++run) {
        const long long endAt = framesLogged.count() + kFramesPerRun;
        const bool last = run == kRuns - 1;
        Poller between(
            [&] {
                const QByteArray file = readFile("frame.kwf2");
                std::string why;
                if (!file.isEmpty() && broken.empty() && !isWholeFrame(file, &why))
                    broken = "after frame " + std::to_string(framesLogged.count()) + ": " + why;
                ++checks;
                if (residentWarm == 0 && framesLogged.count() >= kWarmUp)
                    residentWarm = residentBytes();
                if (framesLogged.count() < endAt)
                    return false;
                if (last) {
                    residentEnd = residentBytes();
                    window.close();
                } else {
                    ui.action_Stop->trigger();
                }
                return true;
            },
            120000);
        ui.action_Start->trigger();
        ASSERT_FALSE(between.timedOut()) << "run " << run;
    }
    EXPECT_FALSE(window.isVisible());

    const long long frames = framesLogged.count();
    EXPECT_GE(frames, 1000);
    EXPECT_TRUE(broken.empty()) << broken;
    EXPECT_GT(checks, kRuns);
    std::string why;
    EXPECT_TRUE(isWholeFrame(readFile("frame.kwf2"), &why)) << why;

    const long long growth = residentEnd - residentWarm;
    std::fprintf(stderr,
                 "[ figures ] soak: %lld frames in %d runs, %d frame-file checks, "
                 "resident %lld kB after %lld frames, %lld kB at the end: growth %lld kB%s\n",
                 frames, kRuns, checks, residentWarm / 1024, kWarmUp, residentEnd / 1024,
                 growth / 1024, OCULET_UNDER_ASAN ? " (not judged under AddressSanitizer)" : "");
    // Freed memory sits in the sanitizer's quarantine; there LeakSanitizer judges instead.
    // A string kept per SDK call (the call log recording in the shipped program) grew it by
    // about 900 kB over these frames; without, the growth is a page or none.
    if (!OCULET_UNDER_ASAN) {
        EXPECT_LT(growth, 256 * 1024);
    }
    Sarn::Emulator::reset();
}

}  // namespace
