// Injected faults: the frame file changed by someone else between its write and its read-back,
// a working folder that cannot take the frame file for a while, another process that keeps
// scribbling over the file, and a camera that delivers failed grabs and odd picture sizes.
// In every case: no crash, nothing shown but the reconstruction of the frame just made, a few
// lines on standard error for spoiled frames however many there are (none for a failed
// grab), and the run goes on.

#include "tests/reliability/reliability_support.h"

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include "codec/frame_pipeline.h"

#include <sarn/emulator_control.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace {

// The lines of the frame fault log (app/frame_fault_log.h), taken apart.
struct FaultLines {
    int first = 0;       // "oculet: <fault>" lines
    long counted = 0;    // frames in "N more time(s) in the last S s: <fault>" lines
    long goodAgain = 0;  // frames in "frames are good again after N frame(s) not shown"
    std::vector<std::string> faults;  // the fault texts of the first and count lines
};

FaultLines faultLines(const std::vector<std::string>& lines)
{
    static const std::regex count("oculet: (\\d+) more times? in the last [0-9.]+ s: (.*)");
    static const std::regex good("oculet: frames are good again after (\\d+) frames? not shown");
    FaultLines f;
    std::smatch m;
    for (const std::string& line : lines) {
        if (std::regex_match(line, m, count)) {
            f.counted += std::stol(m[1]);
            f.faults.push_back(m[2]);
        } else if (std::regex_match(line, m, good)) {
            f.goodAgain += std::stol(m[1]);
        } else {
            EXPECT_EQ(line.rfind("oculet: ", 0), 0u) << line;
            ++f.first;
            f.faults.push_back(line.substr(std::min<size_t>(8, line.size())));
        }
    }
    return f;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::recordCalls(true);
    }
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
        const std::vector<unsigned char> rgb =
            decodeFrameFile(readFile("frame.kwf2"), width, height);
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
        out = std::make_unique<ConsoleCapture>();
        err = std::make_unique<ConsoleCapture>(std::cerr);
        window = std::make_unique<Oculet>();
        window->show();
        return *window;
    }

    ScopedWorkDir dir;
    std::unique_ptr<ConsoleCapture> out;
    std::unique_ptr<ConsoleCapture> err;
    std::unique_ptr<Oculet> window;
};

TEST_F(FaultTest, AFrameFileChangedBetweenWriteAndReadBackIsNeverShown)
{
    const Picture picture = makePicture(48, 32, 1);
    const QByteArray earlier =
        runPipeline(makePicture(48, 32, 2), dir.file("scratch.kwf2")).compressed;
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
        {"cut to half",
         [](const QByteArray& written) {
             ASSERT_TRUE(writeBytes("frame.kwf2", written.left(written.size() / 2)));
         }},
        {"cut to nothing", [](const QByteArray&) { ASSERT_TRUE(writeBytes("frame.kwf2", {})); }},
        {"one byte flipped at the end",
         [](const QByteArray& written) {
             QByteArray changed = written;
             changed[changed.size() - 1] = static_cast<char>(changed[changed.size() - 1] ^ 1);
             ASSERT_TRUE(writeBytes("frame.kwf2", changed));
         }},
        {"bytes appended",
         [](const QByteArray& written) {
             ASSERT_TRUE(writeBytes("frame.kwf2", written + QByteArray(100, '\x11')));
         }},
        {"a whole earlier frame (stale)",
         [&earlier](const QByteArray&) { ASSERT_TRUE(writeBytes("frame.kwf2", earlier)); }},
        {"removed", [](const QByteArray&) { ASSERT_EQ(std::remove("frame.kwf2"), 0); }},
        {"a folder in its place",
         [](const QByteArray&) {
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
        const FrameReport report = run_frame_pipeline(
            picture.rgb.data(), picture.width, picture.height, 0, "frame.kwf2", hooks, nullptr);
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
    // One line when the folder got in the way, one when it was mended, whatever the number of
    // frames made in between.
    const std::vector<std::string> lines = err->lines();
    ASSERT_EQ(lines.size(), 2u) << err->text();
    EXPECT_NE(lines[0].find("cannot write the frame file frame.kwf2"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "oculet: frames are good again after " +
                            std::to_string(faultTo - faultFrom) + " frames not shown");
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
    const QImage expectedView =
        viewOf(expected.reconstruction, expected.width, expected.height, ui.graphicsView->size());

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
    QElapsedTimer runTime;
    runTime.start();
    Poller watcher(
        [&] {
            if (shownKey(window) != lastKey &&
                !OculetTestAccess::pixmapItem(window).pixmap().isNull()) {
                lastKey = shownKey(window);
                ++checked;
                wrong += asShown(OculetTestAccess::pixmapItem(window).pixmap().toImage()) !=
                         expectedView;
            }
            const std::string text = out->text();
            if (countOf(text, "width: ") < 150 || countOf(text, "Reconstruct RGB seconds") == 0 ||
                err->lines().empty())
                return false;
            ui.action_Stop->trigger();
            return true;
        },
        60000);
    ui.action_Start->trigger();
    stop = true;
    scribbler.join();
    ASSERT_FALSE(watcher.timedOut());

    const qint64 runMs = runTime.elapsed();

    const int made = countOf(out->text(), "width: ");
    const int shown = countOf(out->text(), "Reconstruct RGB seconds");
    const int refused = made - shown;
    const std::vector<std::string> lines = err->lines();
    EXPECT_GT(checked, 0);
    EXPECT_EQ(wrong, 0) << "of " << checked << " pictures shown";
    // The refused frames come and go with the bursts: the first is told, the rest counted,
    // and there are at most a few lines per 5 s, not one per frame.
    const FaultLines f = faultLines(lines);
    EXPECT_GT(refused, 0);
    EXPECT_GE(f.first, 1);
    EXPECT_LE(f.first + f.counted, refused);
    EXPECT_LE(f.goodAgain, refused);
    EXPECT_LE(static_cast<qint64>(lines.size()), 2 + 3 * (runMs / 5000)) << err->text();
    for (const std::string& fault : f.faults)
        EXPECT_NE(fault.find("the frame file frame.kwf2"), std::string::npos) << fault;
    std::fprintf(stderr,
                 "[ figures ] scribbler: %d rewrites, %d frames, %d shown, %d refused, "
                 "%d lines, %d pictures checked\n",
                 scribbles.load(), made, shown, refused, static_cast<int>(lines.size()), checked);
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
    QElapsedTimer runTime;
    runTime.start();
    Poller watcher(
        [&] {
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
        },
        60000);
    ui.action_Start->trigger();
    ASSERT_FALSE(watcher.timedOut());

    const std::string text = out->text();
    const int made = countOf(text, "width: ");
    const int tooSmall =
        countOf(text, "width: 7, height: 9,") + countOf(text, "width: 40, height: 7,");
    const std::vector<std::string> calls = Sarn::Emulator::calls();
    const int results =
        static_cast<int>(std::count(calls.begin(), calls.end(), "IGrabResult::GrabSucceeded"));
    EXPECT_GT(checked, 0);
    EXPECT_EQ(wrong, 0) << "of " << checked << " checks";
    EXPECT_GT(tooSmall, 0);
    EXPECT_GT(countOf(text, "width: 33, height: 25,"), 0);
    // Failed grabs leave no line anywhere; the too-small frames, every other frame, are told
    // once and then counted, a few lines per 5 s.
    EXPECT_EQ(results - made, 2 * kBurst);
    const std::vector<std::string> lines = err->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "oculet: frame smaller than 8x8 pixels skipped");
    const FaultLines f = faultLines(lines);
    EXPECT_LE(f.first + f.counted, tooSmall);
    EXPECT_LE(f.goodAgain, tooSmall);
    EXPECT_LE(static_cast<qint64>(lines.size()), 2 + 3 * (runTime.elapsed() / 5000)) << err->text();
    for (const std::string& fault : f.faults)
        EXPECT_EQ(fault, "frame smaller than 8x8 pixels skipped");
    std::fprintf(stderr,
                 "[ figures ] camera faults: %d failed grabs in 2 bursts, %d frames, %d "
                 "too small, %d odd-sized\n",
                 results - made, made, tooSmall, countOf(text, "width: 33, height: 25,"));
}

}  // namespace
