// Injected faults: the frame file changed by someone else between its write and its read-back,
// a working folder that cannot take the frame file for a while, another process that keeps
// scribbling over the file, and a camera that delivers failed grabs and odd picture sizes.
// In every case: no crash, nothing shown but the reconstruction of the frame just made, one
// line on standard error per spoiled frame (none for a failed grab), and the run goes on.

#include "reliability_support.h"

#include "app/app_test_support.h"
#include "app/oculet_test_access.h"
#include "support/temp_dir.h"

#include "codec/frame_pipeline.h"

#include <sarn/emulator_control.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace {

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { Sarn::Emulator::reset(); }
    void TearDown() override { Sarn::Emulator::reset(); }

    static bool writeBytes(const char* path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(bytes) == bytes.size();
    }

    // Whether the view shows exactly the reconstruction of the frame file, decoded at the
    // frame's size.
    static bool viewShowsFrameFile(Oculet& window, int width, int height)
    {
        const std::vector<unsigned char> rgb = decodeFrameFile(readFile("frame.kwf2"), width, height);
        if (rgb.empty())
            return false;
        const QSize view = OculetTestAccess::ui(window).graphicsView->size();
        return asShown(OculetTestAccess::pixmapItem(window).pixmap().toImage()) ==
               viewOf(rgb, width, height, view);
    }

    static qint64 shownKey(Oculet& window)
    {
        return OculetTestAccess::pixmapItem(window).pixmap().cacheKey();
    }

    // A shown window over the emulated camera with this picture source, its standard output
    // and standard error captured from now on.
    Oculet& openWindow(const std::string& source)
    {
        Sarn::Emulator::setSource(source);
        Sarn::Emulator::setFrameRate(300);
        out = std::make_unique<CoutCapture>();
        err = std::make_unique<CerrCapture>();
        window = std::make_unique<Oculet>();
        window->show();
        return *window;
    }

    ScopedWorkDir dir;
    std::unique_ptr<CoutCapture> out;
    std::unique_ptr<CerrCapture> err;
    std::unique_ptr<Oculet> window;
};

TEST_F(FaultTest, AFrameFileChangedBetweenWriteAndReadBackIsNeverShown)
{
    const Picture picture = makePicture(48, 32, 1);
    const QByteArray earlier = runPipeline(makePicture(48, 32, 2), dir.file("scratch.kwf2")).compressed;
    ASSERT_GT(earlier.size(), 262);

    struct Case {
        const char* name;
        std::function<void(const QByteArray& written)> spoil;
    };
    const Case cases[] = {
        {"garbage of the same length",
         [](const QByteArray& written) {
             QByteArray garbage = written;
             for (char& c : garbage)
                 c = static_cast<char>(c ^ 0x5A);
             ASSERT_TRUE(writeBytes("frame.kwf2", garbage));
         }},
        {"cut to half", [](const QByteArray& written) {
             ASSERT_TRUE(writeBytes("frame.kwf2", written.left(written.size() / 2)));
         }},
        {"cut to nothing", [](const QByteArray&) { ASSERT_TRUE(writeBytes("frame.kwf2", {})); }},
        {"one byte flipped at the end", [](const QByteArray& written) {
             QByteArray changed = written;
             changed[changed.size() - 1] = static_cast<char>(changed[changed.size() - 1] ^ 1);
             ASSERT_TRUE(writeBytes("frame.kwf2", changed));
         }},
        {"bytes appended", [](const QByteArray& written) {
             ASSERT_TRUE(writeBytes("frame.kwf2", written + QByteArray(100, '\x11')));
         }},
        {"a whole earlier frame (stale)",
         [&earlier](const QByteArray&) { ASSERT_TRUE(writeBytes("frame.kwf2", earlier)); }},
        {"removed", [](const QByteArray&) { ASSERT_EQ(std::remove("frame.kwf2"), 0); }},
        {"a folder in its place", [](const QByteArray&) {
             ASSERT_EQ(std::remove("frame.kwf2"), 0);
             ASSERT_EQ(::mkdir("frame.kwf2", 0755), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePipelineHooks hooks;
        hooks.publish = [&c](unsigned char* frame, unsigned long length) {
            c.spoil(QByteArray(reinterpret_cast<const char*>(frame), static_cast<int>(length)));
        };
        const FrameReport report = run_frame_pipeline(picture.rgb.data(), picture.width,
                                                      picture.height, 0, "frame.kwf2", hooks);
        EXPECT_EQ(report.outcome, FrameOutcome::FileFailed);
        EXPECT_FALSE(report.reconstruction);
        EXPECT_EQ(report.fault.find('\n'), std::string::npos) << report.fault;
        EXPECT_NE(report.fault.find("frame.kwf2"), std::string::npos) << report.fault;
        EXPECT_NE(report.fault.find("not shown"), std::string::npos) << report.fault;

        // The next frame, left alone, is written, read back and shown again.
        ::rmdir("frame.kwf2");
        const PipelineResult next = runPipeline(picture, "frame.kwf2");
        EXPECT_FALSE(next.reconstruction.empty());
        EXPECT_EQ(readFile("frame.kwf2"), next.compressed);
    }
}

TEST_F(FaultTest, AFolderThatCannotTakeTheFrameFileStopsTheViewUntilItCanAgain)
{
    Oculet& window = openWindow("pattern:64x48");
    Ui_Oculet& ui = OculetTestAccess::ui(window);

    // Between frames: spoil the folder after a few frames (frame.kwf2 becomes a folder, which
    // root cannot write either), keep it so for a few frames, then mend it.
    auto frames = [&] { return countOf(out->text(), "width: "); };
    int phase = 0, faultFrom = 0, faultTo = 0, viewChangedInFault = 0;
    bool viewRightBefore = false, viewRightAfter = false;
    qint64 keyInFault = 0;
    Poller faults([&] {
        switch (phase) {
        case 0:
            if (frames() < 3)
                return false;
            viewRightBefore = viewShowsFrameFile(window, 64, 48);
            keyInFault = shownKey(window);
            if (std::remove("frame.kwf2") != 0 || ::mkdir("frame.kwf2", 0755) != 0)
                return true;
            faultFrom = frames();
            phase = 1;
            return false;
        case 1:
            viewChangedInFault += shownKey(window) != keyInFault;
            if (frames() < faultFrom + 6)
                return false;
            faultTo = frames();
            ::rmdir("frame.kwf2");
            phase = 2;
            return false;
        default:
            if (frames() < faultTo + 3)
                return false;
            viewRightAfter = shownKey(window) != keyInFault && viewShowsFrameFile(window, 64, 48);
            ui.action_Stop->trigger();
            return true;
        }
    });
    ui.action_Start->trigger();
    ASSERT_FALSE(faults.timedOut());
    ASSERT_EQ(phase, 2) << "could not turn frame.kwf2 into a folder";

    EXPECT_TRUE(viewRightBefore);
    EXPECT_EQ(viewChangedInFault, 0);
    EXPECT_TRUE(viewRightAfter);
    // One line for every frame made while the folder was in the way, and no other.
    const std::vector<std::string> lines = err->lines();
    EXPECT_EQ(static_cast<int>(lines.size()), faultTo - faultFrom) << err->text();
    for (const std::string& line : lines)
        EXPECT_NE(line.find("cannot write the frame file frame.kwf2"), std::string::npos) << line;
    std::fprintf(stderr, "[ figures ] unwritable frame file: %d frames refused, %d lines\n",
                 faultTo - faultFrom, static_cast<int>(lines.size()));
}

TEST_F(FaultTest, AnotherProcessScribblingOverTheFrameFileNeverReachesTheView)
{
    const Picture picture = makePicture(64, 48, 3);
    ASSERT_TRUE(savePng(picture, dir.file("still.png")));
    const PipelineResult expected = runPipeline(picture, dir.file("scratch.kwf2"));
    Oculet& window = openWindow(dir.file("still.png"));
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    const QImage expectedView = viewOf(expected.reconstruction, expected.width, expected.height,
                                       ui.graphicsView->size());

    // Bursts of garbage of random lengths, with quiet spells in between so frames get through.
    std::atomic<bool> stop{false};
    std::atomic<int> scribbles{0};
    std::thread scribbler([&] {
        std::mt19937 random(7);
        while (!stop) {
            const auto burstEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
            while (!stop && std::chrono::steady_clock::now() < burstEnd) {
                QByteArray garbage(static_cast<int>(random() % 4000), '\0');
                for (char& c : garbage)
                    c = static_cast<char>(random());
                if (FILE* file = std::fopen("frame.kwf2", "wb")) {
                    std::fwrite(garbage.constData(), 1, static_cast<size_t>(garbage.size()), file);
                    std::fclose(file);
                    ++scribbles;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });

    int checked = 0, wrong = 0;
    qint64 lastKey = 0;
    Poller watcher([&] {
        if (shownKey(window) != lastKey && !OculetTestAccess::pixmapItem(window).pixmap().isNull()) {
            lastKey = shownKey(window);
            ++checked;
            wrong += asShown(OculetTestAccess::pixmapItem(window).pixmap().toImage()) != expectedView;
        }
        const std::string text = out->text();
        if (countOf(text, "width: ") < 150 || countOf(text, "Reconstruct RGB seconds") == 0 ||
            err->lines().empty())
            return false;
        ui.action_Stop->trigger();
        return true;
    }, 60000);
    ui.action_Start->trigger();
    stop = true;
    scribbler.join();
    ASSERT_FALSE(watcher.timedOut());

    const int made = countOf(out->text(), "width: ");
    const int shown = countOf(out->text(), "Reconstruct RGB seconds");
    const std::vector<std::string> lines = err->lines();
    EXPECT_GT(checked, 0);
    EXPECT_EQ(wrong, 0) << "of " << checked << " pictures shown";
    // Every frame was either shown or refused with exactly one line.
    EXPECT_EQ(shown + static_cast<int>(lines.size()), made);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("the frame file frame.kwf2"), std::string::npos) << line;
    std::fprintf(stderr, "[ figures ] scribbler: %d rewrites, %d frames, %d shown, %d refused, "
                 "%d pictures checked\n", scribbles.load(), made, shown,
                 static_cast<int>(lines.size()), checked);
}

TEST_F(FaultTest, FailedGrabBurstsAndOddSizesGoOnWithoutAWrongPicture)
{
    // In name order: odd both ways, too narrow, a regular one, too low.
    ASSERT_TRUE(QDir().mkpath("pictures"));
    ASSERT_TRUE(savePng(makePicture(33, 25, 1), dir.file("pictures/a.png")));
    ASSERT_TRUE(savePng(makePicture(7, 9, 2), dir.file("pictures/b.png")));
    ASSERT_TRUE(savePng(makePicture(64, 48, 3), dir.file("pictures/c.png")));
    ASSERT_TRUE(savePng(makePicture(40, 7, 4), dir.file("pictures/d.png")));
    Oculet& window = openWindow(dir.file("pictures"));
    Ui_Oculet& ui = OculetTestAccess::ui(window);

    const std::regex sizeLine("width: (\\d+), height: (\\d+),");
    constexpr int kBurst = 15;
    int bursts = 0, framesAtLastBurst = 0, checked = 0, wrong = 0;
    Poller watcher([&] {
        // The newest frame that was large enough is the one in the file and in the view.
        const std::string text = out->text();
        int width = 0, height = 0, frames = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), sizeLine);
             it != std::sregex_iterator(); ++it) {
            ++frames;
            const int w = std::stoi((*it)[1]), h = std::stoi((*it)[2]);
            if (w >= 8 && h >= 8) {
                width = w & ~1;
                height = h & ~1;
            }
        }
        if (width > 0) {
            ++checked;
            wrong += !viewShowsFrameFile(window, width, height);
        }
        if (bursts < 2 && frames >= 8 + framesAtLastBurst) {
            Sarn::Emulator::failNextGrabs(kBurst);
            ++bursts;
            framesAtLastBurst = frames;
            return false;
        }
        if (bursts < 2 || frames < framesAtLastBurst + 8)
            return false;
        ui.action_Stop->trigger();
        return true;
    }, 60000);
    ui.action_Start->trigger();
    ASSERT_FALSE(watcher.timedOut());

    const std::string text = out->text();
    const int made = countOf(text, "width: ");
    const int tooSmall = countOf(text, "width: 7, height: 9,") + countOf(text, "width: 40, height: 7,");
    const std::vector<std::string> calls = Sarn::Emulator::calls();
    const int results = static_cast<int>(std::count(calls.begin(), calls.end(), "IGrabResult::GrabSucceeded"));
    EXPECT_GT(checked, 0);
    EXPECT_EQ(wrong, 0) << "of " << checked << " checks";
    EXPECT_GT(tooSmall, 0);
    EXPECT_GT(countOf(text, "width: 33, height: 25,"), 0);
    // Failed grabs leave no line anywhere; each too-small frame leaves one on standard error.
    EXPECT_EQ(results - made, 2 * kBurst);
    const std::vector<std::string> lines = err->lines();
    EXPECT_EQ(static_cast<int>(lines.size()), tooSmall) << err->text();
    for (const std::string& line : lines)
        EXPECT_EQ(line, "oculet: frame smaller than 8x8 pixels skipped");
    std::fprintf(stderr, "[ figures ] camera faults: %d failed grabs in 2 bursts, %d frames, %d "
                 "too small, %d odd-sized\n", results - made, made, tooSmall,
                 countOf(text, "width: 33, height: 25,"));
}

} // namespace
