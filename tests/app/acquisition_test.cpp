// The acquisition loop driven through the window with the emulated camera: Start, Stop,
// closing, SDK errors, failed grabs, stalls, and what the view shows.

#include "app_test_support.h"
#include "oculet_test_access.h"
#include "support/pipeline_run.h"
#include "support/temp_dir.h"


#include <sarn/emulator_control.h>

#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

namespace {

class AcquisitionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::setSource("pattern:64x48");
        Sarn::Emulator::setFrameRate(200);
    }
    void TearDown() override { Sarn::Emulator::reset(); }

    int framesLogged() const { return countOf(out.text(), "width: "); }

    // Starts the loop and triggers Stop once `frames` frames have been logged.
    void runFramesThenStop(Oculet& window, int frames)
    {
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        Poller stopper([&] {
            if (framesLogged() < frames)
                return false;
            ui.action_Stop->trigger();
            return true;
        });
        ui.action_Start->trigger(); // returns when the loop has ended
        ASSERT_FALSE(stopper.timedOut());
    }

    ScopedWorkDir dir;
    CoutCapture out;
};

TEST_F(AcquisitionTest, StopEndsTheLoopAndTheRecordAddsUp)
{
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    QString statusWhileRunning;
    Poller watcher([&] {
        if (framesLogged() < 1)
            return false;
        statusWhileRunning = ui.statusBar->currentMessage();
        return true;
    });
    runFramesThenStop(window, 4);

    EXPECT_EQ(statusWhileRunning, "Displaying camera live video");
    EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
    EXPECT_TRUE(ui.action_Start->isEnabled());
    EXPECT_FALSE(ui.action_Stop->isEnabled());
    EXPECT_EQ(OculetTestAccess::pixmapItem(window).scene(), nullptr);

    const std::string text = out.text();
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_GE(countOf(text, "node name: ExposureTime -> "), 1);
    const std::regex nodeLine("node name: [A-Za-z]+ -> .+");
    const std::regex frameLine("width: 64, height: 48, seconds: [0-9.e+-]+, fps: [0-9.e+-]+|inf");
    const std::regex lengthsLine("output_lengths_YPbPr: (\\d+) (\\d+) (\\d+)");
    const std::regex readLine("len_bytes_YCbCr: (\\d+) (\\d+) (\\d+)");
    const std::regex inputLine("Compression input len: (\\d+), out len: (\\d+), ratio: .*");
    const std::regex decompressedLine("Decompressed (\\d+) bytes");
    const std::regex byteLine("- byte length: (\\d+) B");

    int frames = 0;
    unsigned long y = 0, cb = 0, cr = 0;
    std::smatch m;
    for (const std::string& line : lines) {
        if (line.rfind("node name: ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, nodeLine)) << line;
        }
        if (line.rfind("width: ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, frameLine)) << line;
            ++frames;
        }
        if (std::regex_match(line, m, byteLine))
            y = std::stoul(m[1]) - 12;
        if (std::regex_match(line, m, lengthsLine)) {
            EXPECT_EQ(std::stoul(m[1]), y);
            cb = std::stoul(m[2]);
            cr = std::stoul(m[3]);
        }
        if (std::regex_match(line, m, inputLine)) {
            EXPECT_EQ(std::stoul(m[1]), 12 + y + cb + cr);
        }
        if (std::regex_match(line, m, decompressedLine)) {
            EXPECT_EQ(std::stoul(m[1]), 12 + y + cb + cr);
        }
        if (std::regex_match(line, m, readLine)) {
            EXPECT_EQ(std::stoul(m[1]), y);
            EXPECT_EQ(std::stoul(m[2]), cb);
            EXPECT_EQ(std::stoul(m[3]), cr);
        }
        if (line.rfind("Kraft-McMillan: ", 0) == 0) {
            EXPECT_EQ(line, "Kraft-McMillan: 1 <= 1?");
        }
    }
    EXPECT_GE(frames, 4);
    EXPECT_EQ(countOf(text, "Reconstruct RGB seconds: "), frames);
}

// The launch-time start (--start) is the Start action itself, run once the event loop does.
TEST_F(AcquisitionTest, StartOnceRunningTriggersStartFromTheEventLoop)
{
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    int triggered = 0;
    QObject::connect(ui.action_Start, &QAction::triggered, [&] { ++triggered; });
    window.startOnceRunning();
    EXPECT_EQ(triggered, 0);
    EXPECT_TRUE(ui.action_Start->isEnabled());

    bool stopEnabledWhileRunning = false;
    Poller stopper([&] {
        if (framesLogged() < 2)
            return false;
        stopEnabledWhileRunning = ui.action_Stop->isEnabled() && !ui.action_Start->isEnabled();
        ui.action_Stop->trigger();
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return stopper.finished(); }));
    ASSERT_FALSE(stopper.timedOut());
    EXPECT_EQ(triggered, 1);
    EXPECT_TRUE(stopEnabledWhileRunning);
    EXPECT_NE(out.text().find("node name: ExposureTime -> "), std::string::npos);
    EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
}

// The view shows the reconstruction of the frame file, not the camera's picture.
TEST_F(AcquisitionTest, ViewShowsTheReconstructionOfTheFrameFile)
{
    // A picture file as source: every frame is the same, so the last frame is known.
    const int w = 48, h = 32;
    QImage picture(w, h, QImage::Format_RGB888);
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, yy, qRgb((7 * x + yy * 3) % 256, (x * yy) % 256, 255 - 5 * yy));
    ASSERT_TRUE(picture.save("source.png"));
    Sarn::Emulator::setSource(dir.file("source.png"));

    Oculet window;
    window.show();
    runFramesThenStop(window, 2);
    const QPixmap shown = OculetTestAccess::pixmapItem(window).pixmap();
    ASSERT_FALSE(shown.isNull());

    // The same frame through the same pipeline elsewhere gives the expected reconstruction.
    std::vector<unsigned char> rgb(3 * w * h);
    for (int yy = 0; yy < h; ++yy)
        std::memcpy(&rgb[3 * w * yy], picture.constScanLine(yy), 3 * w);
    QDir().mkdir("elsewhere");
    const PipelineRun run = run_pipeline_captured(rgb.data(), w, h, "elsewhere/frame.kwf2", 1.0);
    ASSERT_EQ(run.outcome, FrameOutcome::Shown);
    const std::vector<unsigned char>& reconstruction = run.reconstruction;
    const std::vector<unsigned char>& compressed = run.published;
    const QByteArray frameFile = readFile("frame.kwf2");
    EXPECT_EQ(frameFile, QByteArray(reinterpret_cast<const char*>(compressed.data()),
                                    static_cast<int>(compressed.size())));

    const QSize viewSize = OculetTestAccess::ui(window).graphicsView->size();
    const QImage expected = QImage(reconstruction.data(), w, h, 3 * w, QImage::Format_RGB888)
                                .scaled(viewSize, Qt::KeepAspectRatio, Qt::FastTransformation);
    const QImage camera = picture.scaled(viewSize, Qt::KeepAspectRatio, Qt::FastTransformation);
    const QImage got = shown.toImage().convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(got, expected.convertToFormat(QImage::Format_RGB888));
    EXPECT_NE(got, camera.convertToFormat(QImage::Format_RGB888));
}

TEST_F(AcquisitionTest, StartAfterStopShowsThePreviousFrameFirst)
{
    Oculet window;
    window.show();
    runFramesThenStop(window, 2);
    const qint64 lastFrame = OculetTestAccess::pixmapItem(window).pixmap().cacheKey();

    // The next Start gets no frame: the loop ends after its (shortened) timeout.
    Sarn::Emulator::stallNextRetrieves(1);
    Sarn::Emulator::overrideRetrieveTimeout(100);
    ModalBoxCloser noBox;
    OculetTestAccess::ui(window).action_Start->trigger();
    QGraphicsScene* scene = OculetTestAccess::ui(window).graphicsView->scene();
    EXPECT_EQ(OculetTestAccess::pixmapItem(window).scene(), scene);
    EXPECT_EQ(OculetTestAccess::pixmapItem(window).pixmap().cacheKey(), lastFrame);
    EXPECT_FALSE(noBox.seen());
    // After the timeout the loop has ended, the status still tells of live video, and
    // Stop is the way out.
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    EXPECT_EQ(ui.statusBar->currentMessage(), "Displaying camera live video");
    EXPECT_FALSE(ui.action_Start->isEnabled());
    EXPECT_TRUE(ui.action_Stop->isEnabled());

    ui.action_Stop->trigger();
    Sarn::Emulator::overrideRetrieveTimeout(-1);
    out.clear();
    runFramesThenStop(window, 2);
    EXPECT_NE(OculetTestAccess::pixmapItem(window).pixmap().cacheKey(), lastFrame);
}

// Stop and Start both run inside the older loop's event processing: the new loop runs nested
// in the old one, which must end cleanly on its own (replaced) camera afterwards.
TEST_F(AcquisitionTest, StartNestedInAnOlderLoopReplacesTheCameraSafely)
{
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    Sarn::CInstantCamera* first = nullptr;
    Sarn::CInstantCamera* second = nullptr;
    int framesInNestedRun = 0;
    Poller restarter([&] {
        if (framesLogged() < 2)
            return false;
        first = OculetTestAccess::camera(window);
        ui.action_Stop->trigger();
        const int before = framesLogged();
        Poller stopper([&] {
            if (framesLogged() < before + 3)
                return false;
            second = OculetTestAccess::camera(window);
            framesInNestedRun = framesLogged() - before;
            ui.action_Stop->trigger();
            return true;
        });
        ui.action_Start->trigger(); // the nested run
        return true;
    });
    ui.action_Start->trigger();
    ASSERT_FALSE(restarter.timedOut());
    EXPECT_GE(framesInNestedRun, 3);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(OculetTestAccess::camera(window), second);
    EXPECT_FALSE(second->isOpen());
    EXPECT_TRUE(ui.action_Start->isEnabled());
    EXPECT_FALSE(ui.action_Stop->isEnabled());

    // A later Start, with no loop running, disposes of the previous camera at once (the
    // sanitizer build would see a use after free if any loop still held it).
    out.clear();
    runFramesThenStop(window, 1);
    EXPECT_GE(framesLogged(), 1);
}

TEST_F(AcquisitionTest, ClosingTheWindowWhileGrabbingEndsTheLoop)
{
    Oculet window;
    window.show();
    Poller closer([&] {
        if (framesLogged() < 2)
            return false;
        window.close();
        return true;
    });
    OculetTestAccess::ui(window).action_Start->trigger();
    ASSERT_FALSE(closer.timedOut());
    EXPECT_FALSE(window.isVisible());
    ASSERT_NE(OculetTestAccess::camera(window), nullptr);
    EXPECT_FALSE(OculetTestAccess::camera(window)->isOpen());
    const std::vector<std::string> calls = Sarn::Emulator::calls();
    // closeEvent closes and destroys the device without stopping the grab first.
    auto close = std::find(calls.begin(), calls.end(), "CInstantCamera::close");
    ASSERT_NE(close, calls.end());
    EXPECT_EQ(std::find(calls.begin(), close, "CInstantCamera::endGrabbing"), close);
    EXPECT_NE(std::find(close, calls.end(), "CInstantCamera::destroyDevice"), calls.end());
}

TEST_F(AcquisitionTest, CloseAfterStopOnlyAsksWhetherTheCameraIsOpen)
{
    Oculet window;
    window.show();
    runFramesThenStop(window, 1);
    Sarn::Emulator::clearCalls();
    window.close();
    EXPECT_EQ(Sarn::Emulator::calls(), std::vector<std::string>{"CInstantCamera::isOpen"});
}

struct SdkErrorCase {
    const char* name;
    void (*inject)();
    const char* expectedText; // null: any non-empty text
    bool framesBeforeError;
};

void PrintTo(const SdkErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class SdkErrorTest : public AcquisitionTest, public ::testing::WithParamInterface<SdkErrorCase> {};

TEST_P(SdkErrorTest, ShowsTheErrorBoxAndLeavesStopAsTheWayOut)
{
    const SdkErrorCase c = GetParam();
    c.inject();
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    ModalBoxCloser closer;
    ui.action_Start->trigger();
    ASSERT_TRUE(closer.seen());
    EXPECT_EQ(closer.title(), "Error");
    EXPECT_EQ(closer.iconKind(), "critical");
    EXPECT_EQ(closer.buttonCount(), 1);
    EXPECT_FALSE(closer.hadParent());
    EXPECT_FALSE(closer.hadDefaultButton());
    if (c.expectedText) {
        EXPECT_EQ(closer.text(), c.expectedText);
    }
    else
        EXPECT_FALSE(closer.text().isEmpty());
    EXPECT_FALSE(ui.action_Start->isEnabled());
    EXPECT_TRUE(ui.action_Stop->isEnabled());
    EXPECT_EQ(framesLogged(), 0);
    if (!c.framesBeforeError) {
        EXPECT_TRUE(ui.statusBar->currentMessage().isEmpty());
    }

    ui.action_Stop->trigger();
    EXPECT_TRUE(ui.action_Start->isEnabled());
    EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SdkErrorTest,
    ::testing::Values(
        SdkErrorCase{"NoDevice", [] { Sarn::Emulator::failDeviceCreation(true); }, nullptr, false},
        SdkErrorCase{"NoCameraPresent", [] { Sarn::Emulator::setSource("none"); }, nullptr, false},
        SdkErrorCase{"OpenFails", [] { Sarn::Emulator::failOpen(true); }, nullptr, false},
        SdkErrorCase{"NoExposureNode", [] { Sarn::Emulator::removeExposureNode(true); },
                     "NULL pointer dereferenced", true}),
    [](const ::testing::TestParamInfo<SdkErrorCase>& info) { return info.param.name; });

TEST_F(AcquisitionTest, FailedGrabsAreSkippedSilently)
{
    Sarn::Emulator::failNextGrabs(3);
    Oculet window;
    window.show();
    runFramesThenStop(window, 2);
    int fetches = 0, converts = 0;
    for (const std::string& call : Sarn::Emulator::calls()) {
        fetches += call == "CInstantCamera::fetchResult";
        converts += call == "CImageFormatConverter::Convert";
    }
    // Three results were failed grabs: fetched, but neither logged nor converted.
    EXPECT_GE(fetches, converts + 3);
    EXPECT_EQ(converts, framesLogged());
}

// Odd sizes are cropped to even before coding; frames below 8x8 are skipped and the view
// keeps what it had.
TEST_F(AcquisitionTest, OddAndTinyFrames)
{
    struct Case {
        const char* source;
        bool shown;
        QSize coded;
    };
    for (const Case& c : {Case{"pattern:65x49", true, QSize(64, 48)},
                          Case{"pattern:9x9", true, QSize(8, 8)},
                          Case{"pattern:7x40", false, QSize()},
                          Case{"pattern:4x4", false, QSize()}}) {
        SCOPED_TRACE(c.source);
        Sarn::Emulator::setSource(c.source);
        out.clear();
        std::remove("frame.kwf2");
        std::ostringstream errors;
        std::streambuf* old = std::cerr.rdbuf(errors.rdbuf());
        Oculet window;
        window.show();
        runFramesThenStop(window, 2);
        std::cerr.rdbuf(old);
        const QPixmap pixmap = OculetTestAccess::pixmapItem(window).pixmap();
        EXPECT_EQ(!pixmap.isNull(), c.shown);
        const QString size = QString(c.source).mid(8).replace('x', ", height: ");
        EXPECT_NE(out.text().find("width: " + size.toStdString() + ","), std::string::npos);
        if (c.shown) {
            const QSize view = OculetTestAccess::ui(window).graphicsView->size();
            EXPECT_EQ(pixmap.size(), c.coded.scaled(view, Qt::KeepAspectRatio));
            EXPECT_TRUE(errors.str().empty()) << errors.str();
        } else {
            EXPECT_NE(errors.str().find("smaller than 8x8"), std::string::npos);
            EXPECT_FALSE(QFile::exists("frame.kwf2"));
        }
    }
}

// A frame file that cannot be written: no stale picture, one line on standard error per
// frame, and the loop keeps going; once the file can be written again frames are shown.
TEST_F(AcquisitionTest, UnwritableFrameFileShowsNoStaleFrame)
{
    Oculet window;
    window.show();
    runFramesThenStop(window, 1);
    const qint64 before = OculetTestAccess::pixmapItem(window).pixmap().cacheKey();

    ASSERT_EQ(std::remove("frame.kwf2"), 0);
    ASSERT_TRUE(QDir().mkdir("frame.kwf2")); // even root cannot open a folder for writing
    std::ostringstream errors;
    std::streambuf* old = std::cerr.rdbuf(errors.rdbuf());
    out.clear();
    runFramesThenStop(window, 3);
    std::cerr.rdbuf(old);
    EXPECT_EQ(OculetTestAccess::pixmapItem(window).pixmap().cacheKey(), before);
    const int complaints = countOf(errors.str(), "cannot write the frame file frame.kwf2");
    EXPECT_EQ(complaints, framesLogged());
    EXPECT_EQ(countOf(errors.str(), "\n"), complaints);
    // The frame service still offers the newest frame.
    EXPECT_GT(OculetTestAccess::compressedLength(window), 262u);

    ASSERT_TRUE(QDir().rmdir("frame.kwf2"));
    out.clear();
    runFramesThenStop(window, 2);
    EXPECT_NE(OculetTestAccess::pixmapItem(window).pixmap().cacheKey(), before);
    EXPECT_TRUE(QFile::exists("frame.kwf2"));
}

} // namespace
