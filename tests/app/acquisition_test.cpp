// The acquisition loop driven through the window with the emulated camera: Start, Stop,
// closing, SDK errors, failed grabs, stalls, and what the view shows.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/app/window_loop.h"
#include "tests/support/console_capture.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/sanitizer_heap.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class AcquisitionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::recordCalls(true);
        Sarn::Emulator::setSource("pattern:64x48");
        Sarn::Emulator::setFrameRate(200);
    }
    void TearDown() override { Sarn::Emulator::reset(); }

    int framesLogged() const { return framesLoggedIn(out); }
    void runFramesThenStop(Oculet& window, int frames)
    {
        ASSERT_TRUE(::runFramesThenStop(window, out, frames));
    }

    ScopedWorkDir dir;
    ConsoleCapture out;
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
        ui.action_Start->trigger();  // the nested run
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
    ASSERT_TRUE(closeWindowWhileGrabbing(window, out));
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
    const char* expectedText;  // null: any non-empty text
};

void PrintTo(const SdkErrorCase& c, std::ostream* os) { *os << c.name; }

// Another instance's lock on the working folder (a descriptor of its own), for the case
// below; -1 when none is held.
int otherInstanceLock = -1;

void lockFolderAsAnotherInstance()
{
    otherInstanceLock = ::open("frame.kwf2.lock", O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(otherInstanceLock, 0);
    ASSERT_EQ(::flock(otherInstanceLock, LOCK_EX | LOCK_NB), 0);
}

class SdkErrorTest : public AcquisitionTest, public ::testing::WithParamInterface<SdkErrorCase> {
protected:
    void clearFaults()
    {
        Sarn::Emulator::reset();
        SetUp();
        if (otherInstanceLock >= 0)
            ::close(otherInstanceLock);
        otherInstanceLock = -1;
    }
    void TearDown() override
    {
        clearFaults();
        AcquisitionTest::TearDown();
    }
};

// After the error box the window tells the truth: the camera is closed, Start is the way on
// and the next Start simply works. Once on a fresh window, once after a good run.
TEST_P(SdkErrorTest, ShowsTheErrorBoxThenTheCameraClosed)
{
    const SdkErrorCase c = GetParam();
    for (const bool afterGoodRun : {false, true}) {
        SCOPED_TRACE(afterGoodRun ? "after a good run" : "first Start");
        clearFaults();
        Oculet window;
        window.show();
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        if (afterGoodRun)
            runFramesThenStop(window, 1);
        c.inject();
        out.clear();

        // What the window shows while the box is up.
        bool boxUp = false, startWhileBox = false, stopWhileBox = true;
        QString statusWhileBox;
        Poller boxWatcher([&] {
            if (!QApplication::activeModalWidget())
                return false;
            boxUp = true;
            startWhileBox = ui.action_Start->isEnabled();
            stopWhileBox = ui.action_Stop->isEnabled();
            statusWhileBox = ui.statusBar->currentMessage();
            return true;
        });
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
        } else {
            EXPECT_FALSE(closer.text().isEmpty());
        }
        EXPECT_EQ(framesLogged(), 0);

        ASSERT_TRUE(boxUp);
        EXPECT_TRUE(startWhileBox);
        EXPECT_FALSE(stopWhileBox);
        EXPECT_EQ(statusWhileBox, "Camera closed");
        EXPECT_TRUE(ui.action_Start->isEnabled());
        EXPECT_FALSE(ui.action_Stop->isEnabled());
        EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
        Sarn::CInstantCamera* camera = OculetTestAccess::camera(window);
        if (camera) {
            EXPECT_FALSE(camera->isOpen());
            EXPECT_FALSE(camera->isGrabbing());
        }

        // The fault is gone: Start, with no Stop before it, shows live video again.
        clearFaults();
        runFramesThenStop(window, 2);
        EXPECT_GE(framesLogged(), 2);
        EXPECT_FALSE(OculetTestAccess::pixmapItem(window).pixmap().isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SdkErrorTest,
    ::testing::Values(
        SdkErrorCase{"NoDevice", [] { Sarn::Emulator::failDeviceCreation(true); }, nullptr},
        SdkErrorCase{"NoCameraPresent", [] { Sarn::Emulator::setSource("none"); }, nullptr},
        SdkErrorCase{"UnusableSource", [] { Sarn::Emulator::setSource("pattern:0x0"); }, nullptr},
        SdkErrorCase{"OpenFails", [] { Sarn::Emulator::failOpen(true); }, nullptr},
        SdkErrorCase{"NoExposureNode", [] { Sarn::Emulator::removeExposureNode(true); },
                     "NULL pointer dereferenced"},
        SdkErrorCase{"FolderLockedByAnotherInstance", lockFolderAsAnotherInstance,
                     "another Oculet writes frames in this folder"}),
    [](const ::testing::TestParamInfo<SdkErrorCase>& info) { return info.param.name; });

// Headless there is no one to answer a box: a camera error, or grabbing that ends because no
// frame came, is one line on standard error and the end of the program with status 1.
// The two ways a camera goes away: it does not open, or it stops delivering.
struct CameraGone {
    const char* name;
    void (*inject)();
    const char* headlessSays;  // the line that ends a headless run without reconnecting
    const char* lostReason;    // the reason a reconnecting window gives
};

const CameraGone kCameraGone[] = {
    {"camera error", [] { Sarn::Emulator::failOpen(true); },
     "oculet: camera error: ", "Cannot open the camera: the device does not respond"},
    {"no frame comes",
     [] {
         Sarn::Emulator::stallNextRetrieves(1);
         Sarn::Emulator::overrideRetrieveTimeout(50);
     },
     "oculet: no frame from the camera within 10 s; grabbing ended", "no frame within 10 s"},
};

TEST_F(AcquisitionTest, HeadlessEndsWithStatusOneInsteadOfABox)
{
    for (const CameraGone& c : kCameraGone) {
        SCOPED_TRACE(c.name);
        Sarn::Emulator::reset();
        SetUp();
        c.inject();
        Oculet window;
        window.show();
        window.setHeadless(true);
        ModalBoxCloser closer;
        std::string errors;
        int status = 0;
        {
            ConsoleCapture capture(std::cerr);
            // The program's own event loop: what QCoreApplication::exit ends, and which leaves
            // later event loops (the next case's box) usable after it returns.
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
            limit.start(20000);
            window.startOnceRunning();
            status = QCoreApplication::exec();
            errors = capture.text();
        }

        EXPECT_EQ(status, 1);
        EXPECT_FALSE(closer.seen());
        EXPECT_EQ(countOf(errors, "\n"), 1) << errors;
        EXPECT_EQ(errors.rfind(c.headlessSays, 0), 0u) << errors;
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
        Sarn::CInstantCamera* camera = OculetTestAccess::camera(window);
        ASSERT_NE(camera, nullptr);
        EXPECT_FALSE(camera->isOpen());
    }
}

// With --reconnect the window shows no box for a camera that may come back: the status bar
// counts down to the next attempt, the attempts go on until the camera delivers, and Stop
// ends them. Once for a camera that does not open, once for one that stops delivering.
TEST_F(AcquisitionTest, WithReconnectTheStatusBarCountsDownAndStopEndsTheAttempts)
{
    for (const CameraGone& c : kCameraGone) {
        SCOPED_TRACE(c.name);
        Sarn::Emulator::reset();
        SetUp();
        c.inject();
        Oculet window;
        window.show();
        window.setReconnect(true);
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        ModalBoxCloser closer;
        ConsoleCapture errors(std::cerr);
        const auto creations = [] {
            const std::vector<std::string> calls = Sarn::Emulator::calls();
            return std::count(calls.begin(), calls.end(), "CTlFactory::createDevice");
        };

        QString lostStatus;
        bool stopWhileLost = false, startWhileLost = true;
        Poller watcher([&] {
            if (!ui.statusBar->currentMessage().startsWith("Camera lost: "))
                return false;
            lostStatus = ui.statusBar->currentMessage();
            stopWhileLost = ui.action_Stop->isEnabled();
            startWhileLost = ui.action_Start->isEnabled();
            Sarn::Emulator::failOpen(false);
            return true;
        });
        // Once back, Stop from inside the loop.
        Poller stopper(
            [&] {
                if (errors.text().find("oculet: camera back after ") == std::string::npos)
                    return false;
                ui.action_Stop->trigger();
                return true;
            },
            30000);
        ui.action_Start->trigger();
        ASSERT_TRUE(waitUntil([&] { return stopper.finished(); }, 30000)) << errors.text();

        EXPECT_FALSE(closer.seen());
        EXPECT_EQ(lostStatus.toStdString(),
                  std::string("Camera lost: ") + c.lostReason + ". Reopening in 1 s");
        EXPECT_TRUE(stopWhileLost);
        EXPECT_FALSE(startWhileLost);
        const std::string said = errors.text();
        EXPECT_EQ(
            said.rfind(std::string("oculet: camera lost: ") + c.lostReason + "; reopening in 1 s\n",
                       0),
            0u)
            << said;
        EXPECT_EQ(countOf(said, "\n"), 2) << said;
        EXPECT_NE(said.find("oculet: camera back after "), std::string::npos) << said;
        EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
        EXPECT_TRUE(ui.action_Start->isEnabled());

        // Lost again and stopped while waiting: no attempt follows.
        c.inject();
        ui.action_Start->trigger();
        ASSERT_TRUE(ui.statusBar->currentMessage().startsWith("Camera lost: "))
            << ui.statusBar->currentMessage().toStdString();
        ui.action_Stop->trigger();
        const auto stoppedAt = creations();
        waitUntil([] { return false; }, 2500);
        EXPECT_EQ(creations(), stoppedAt);
        EXPECT_EQ(ui.statusBar->currentMessage(), "Camera closed");
    }
}

// A V4L2 node that is gone is watched for: its return starts an attempt at once, before the
// one the waits would make. (A plain file stands for the node: it is opened, found to be no
// capture device, and the camera stays lost with that reason.)
TEST_F(AcquisitionTest, WithReconnectAV4l2NodeThatReturnsIsTriedAtOnce)
{
    // Opening a V4L2 source registers enough of GStreamer's names that GLib replaces its quark
    // table's first block, which it never frees; that block was allocated by GLib's library
    // constructor, but the sanitizer's fast unwinder stops inside GLib and shows only g_malloc,
    // which no suppression can name without hiding every GLib allocation.
    if (OCULET_UNDER_ASAN)
        GTEST_SKIP() << "GLib's replaced quark block is reported as a leak under AddressSanitizer";
    const std::string node = dir.file("video0");
    const QByteArray previous = qgetenv("SARN_CAMERA");
    qputenv("SARN_CAMERA", QByteArray("v4l2:") + node.c_str());
    Sarn::Emulator::reset();
    Oculet window;
    window.show();
    window.setReconnect(true);
    ConsoleCapture errors(std::cerr);
    OculetTestAccess::ui(window).action_Start->trigger();
    EXPECT_TRUE(OculetTestAccess::lostReason(window).contains("no such camera device"))
        << OculetTestAccess::lostReason(window).toStdString();
    // After the first attempt the waits are 2 s: room for the watcher to be first.
    ASSERT_TRUE(waitUntil([&] { return countOf(errors.text(), "\n") >= 1; }));
    ASSERT_TRUE(waitUntil(
        [&] {
            return OculetTestAccess::retryAt(window) - std::chrono::steady_clock::now() >
                   std::chrono::milliseconds(1500);
        },
        10000));
    const auto due = OculetTestAccess::retryAt(window);
    QFile file(QString::fromStdString(node));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(waitUntil(
        [&] { return OculetTestAccess::lostReason(window).contains("not a video capture device"); },
        10000))
        << OculetTestAccess::lostReason(window).toStdString();
    // Well before: a timer of the waits may fire a little early.
    EXPECT_LT(std::chrono::steady_clock::now() + std::chrono::milliseconds(500), due);
    OculetTestAccess::ui(window).action_Stop->trigger();
    if (previous.isNull())
        qunsetenv("SARN_CAMERA");
    else
        qputenv("SARN_CAMERA", previous);
}

// What no retry can mend (or the folder held by another instance) still shows the box with
// --reconnect, at Start.
TEST_F(AcquisitionTest, WithReconnectWhatNoRetryMendsStillShowsTheBox)
{
    Sarn::Emulator::setSource("pattern:0x0");
    Oculet window;
    window.show();
    window.setReconnect(true);
    ModalBoxCloser closer;
    OculetTestAccess::ui(window).action_Start->trigger();
    EXPECT_TRUE(closer.seen());
    EXPECT_EQ(OculetTestAccess::ui(window).statusBar->currentMessage(), "Camera closed");
}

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
    for (const Case& c :
         {Case{"pattern:65x49", true, QSize(64, 48)}, Case{"pattern:9x9", true, QSize(8, 8)},
          Case{"pattern:7x40", false, QSize()}, Case{"pattern:4x4", false, QSize()}}) {
        SCOPED_TRACE(c.source);
        Sarn::Emulator::setSource(c.source);
        out.clear();
        std::remove("frame.kwf2");
        ConsoleCapture errors(std::cerr);
        Oculet window;
        window.show();
        runFramesThenStop(window, 2);
        const QPixmap pixmap = OculetTestAccess::pixmapItem(window).pixmap();
        EXPECT_EQ(!pixmap.isNull(), c.shown);
        const QString size = QString(c.source).mid(8).replace('x', ", height: ");
        EXPECT_NE(out.text().find("width: " + size.toStdString() + ","), std::string::npos);
        if (c.shown) {
            const QSize view = OculetTestAccess::ui(window).graphicsView->size();
            EXPECT_EQ(pixmap.size(), c.coded.scaled(view, Qt::KeepAspectRatio));
            EXPECT_TRUE(errors.text().empty()) << errors.text();
        } else {
            EXPECT_NE(errors.text().find("smaller than 8x8"), std::string::npos);
            EXPECT_FALSE(QFile::exists("frame.kwf2"));
        }
    }
}

// Record modes: full prints every line, frames only the frame line of each frame, off nothing
// per frame, summary nothing before its first 10 s. The camera's settings at Start are listed in
// every mode, and a frame-service client is logged only in the full record.
TEST_F(AcquisitionTest, RecordModesPrintWhatTheySay)
{
    struct Case {
        RecordMode mode;
        const char* name;
    };
    for (const Case& c : {Case{RecordMode::Full, "full"}, Case{RecordMode::Frames, "frames"},
                          Case{RecordMode::Off, "off"}, Case{RecordMode::Summary, "summary"}}) {
        SCOPED_TRACE(c.name);
        out.clear();
        Sarn::Emulator::clearCalls();
        Oculet window;
        window.setRecordMode(c.mode);
        window.show();
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        auto converted = [] {
            const std::vector<std::string> calls = Sarn::Emulator::calls();
            return static_cast<int>(
                std::count(calls.begin(), calls.end(), "CImageFormatConverter::Convert"));
        };
        QByteArray served;
        Poller stopper([&] {
            if (converted() < 3)
                return false;
            auto fetched = std::async(std::launch::async, [] { return BlockingClient::fetch({}); });
            waitUntil([&] {
                return fetched.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            served = fetched.get();
            ui.action_Stop->trigger();
            return true;
        });
        ui.action_Start->trigger();
        ASSERT_FALSE(stopper.timedOut());
        const int frames = converted();
        EXPECT_GT(served.size(), 262);
        EXPECT_GT(readFile("frame.kwf2").size(), 262);

        const std::regex frameLine(
            "width: 64, height: 48, seconds: [0-9.e+-]+, fps: ([0-9.e+-]+|inf)");
        int nodeLines = 0, frameLines = 0, otherLines = 0;
        for (const std::string& line : linesOf(out.text())) {
            if (line.rfind("node name: ", 0) == 0)
                ++nodeLines;
            else if (std::regex_match(line, frameLine))
                ++frameLines;
            else
                ++otherLines;
        }
        EXPECT_GE(nodeLines, 1);
        EXPECT_NE(out.text().find("node name: ExposureTime -> "), std::string::npos);
        const std::string text = out.text();
        switch (c.mode) {
        case RecordMode::Full:
            EXPECT_EQ(frameLines, frames);
            EXPECT_EQ(countOf(text, "Reconstruct RGB seconds: "), frames);
            EXPECT_EQ(countOf(text, "TCP sending "), 1);
            break;
        case RecordMode::Frames:
            EXPECT_EQ(frameLines, frames);
            EXPECT_EQ(otherLines, 0) << text.substr(0, 2000);
            break;
        case RecordMode::Off:
        case RecordMode::Summary:
            EXPECT_EQ(frameLines, 0);
            EXPECT_EQ(otherLines, 0) << text.substr(0, 2000);
            break;
        }
    }
}

// A frame problem that lasts: no stale or broken picture while it lasts, and a handful of
// lines on standard error rather than one per frame; frames are shown again once it is over.
struct FaultCase {
    const char* name;
    const char* reason;  // what the first line names after "cannot write the frame file ..."
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FrameFaultTest : public AcquisitionTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void TearDown() override
    {
        if (limited) {
            setrlimit(RLIMIT_FSIZE, &savedLimit);
            std::signal(SIGXFSZ, SIG_DFL);
        }
        if (!mountPoint.empty()) {
            std::filesystem::current_path(dir.path());
            umount2(mountPoint.c_str(), MNT_DETACH);
        }
        AcquisitionTest::TearDown();
    }

    // A small filesystem of its own, mounted in a mount namespace of this process alone and
    // made the working folder; false where that is not allowed.
    bool mountSmallFilesystem()
    {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        const std::string point = dir.file("small");
        std::filesystem::create_directory(point);
        if (mount("oculet-test", point.c_str(), "tmpfs", 0, "size=256k") != 0)
            return false;
        mountPoint = point;
        std::filesystem::current_path(point);
        return true;
    }

    // Fills the working folder's filesystem to the last byte.
    void fillFilesystem()
    {
        std::remove("frame.kwf2");
        FILE* filler = std::fopen("filler", "wb");
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
        // A few bytes may still fit a block the filler left part-used.
        for (filler = std::fopen("filler2", "wb"); filler && std::fputc('x', filler) != EOF;) {
        }
        if (filler)
            std::fclose(filler);
    }

    void limitFileSize()
    {
        getrlimit(RLIMIT_FSIZE, &savedLimit);
        std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of killing
        rlimit small = savedLimit;
        small.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &small);
        limited = true;
    }

    void unlimitFileSize()
    {
        setrlimit(RLIMIT_FSIZE, &savedLimit);
        limited = false;
    }

    std::string mountPoint;
    bool limited = false;
    rlimit savedLimit{};
};

TEST_P(FrameFaultTest, FewLinesAndNoPictureUntilItIsOver)
{
    const std::string name = GetParam().name;
    std::string reason = GetParam().reason;
    std::function<void()> impose, lift;
    if (name == "FrameFileIsAFolder") {
        impose = [] {
            std::remove("frame.kwf2");
            QDir().mkdir("frame.kwf2");  // even root cannot open a folder for writing
        };
        lift = [] { QDir().rmdir("frame.kwf2"); };
    } else if (name == "ReadOnlyFolder") {
        if (geteuid() == 0)
            GTEST_SKIP() << "permissions do not bind root; "
                            "ProgramTest.ReadOnlyFolderForAUserWhomPermissionsBind covers it";
        impose = [] {
            chmod("frame.kwf2", 0444);
            chmod(".", 0555);
        };
        lift = [] {
            chmod(".", 0755);
            chmod("frame.kwf2", 0644);
        };
    } else if (mountSmallFilesystem()) {
        impose = [this] { fillFilesystem(); };
        lift = [] {
            std::remove("filler");
            std::remove("filler2");
        };
    } else {
        std::fputs("no filesystem can be mounted here; a file size limit stands in for it\n",
                   stderr);
        reason = "File too large";
        impose = [this] { limitFileSize(); };
        lift = [this] { unlimitFileSize(); };
    }

    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    int phase = 0, imposedAt = 0, liftedAt = 0;
    qint64 keptPicture = 0;
    bool pictureKept = true;
    QElapsedTimer faultTime;
    std::string errors;
    auto capture = std::make_unique<ConsoleCapture>(std::cerr);
    Poller stepper([&] {
        const int n = framesLogged();
        const qint64 picture = OculetTestAccess::pixmapItem(window).pixmap().cacheKey();
        if (phase == 0 && n >= 2) {
            impose();
            keptPicture = picture;
            imposedAt = n;
            faultTime.start();
            phase = 1;
        } else if (phase == 1) {
            pictureKept = pictureKept && picture == keptPicture;
            if (n >= imposedAt + 30) {
                lift();
                liftedAt = n;
                phase = 2;
            }
        } else if (phase == 2 && n >= liftedAt + 3) {
            ui.action_Stop->trigger();
            return true;
        }
        return false;
    });
    ui.action_Start->trigger();
    errors = capture->text();
    capture.reset();
    ASSERT_FALSE(stepper.timedOut());
    const qint64 faultMs = faultTime.elapsed();

    EXPECT_TRUE(pictureKept);
    EXPECT_NE(OculetTestAccess::pixmapItem(window).pixmap().cacheKey(), keptPicture);
    const std::vector<std::string> lines = linesOf(errors);
    ASSERT_GE(lines.size(), 2u) << errors;
    EXPECT_EQ(lines.front().rfind("oculet: cannot write the frame file frame.kwf2: " + reason, 0),
              0u)
        << lines.front();
    EXPECT_EQ(lines.back(), "oculet: frames are good again after " +
                                std::to_string(liftedAt - imposedAt) + " frames not shown");
    // Between them, only the 5-second counts, if the fault lasted that long.
    EXPECT_LE(static_cast<qint64>(lines.size()) - 2, faultMs / 5000) << errors;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_NE(lines[i].find(" more times in the last "), std::string::npos) << lines[i];
    // The frame service still offers the newest frame.
    EXPECT_GT(OculetTestAccess::frameService(window).latestFrame().size(), 262);
    EXPECT_GT(readFile("frame.kwf2").size(), 262);
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameFaultTest,
                         ::testing::Values(FaultCase{"FrameFileIsAFolder", "Is a directory"},
                                           FaultCase{"ReadOnlyFolder", "Permission denied"},
                                           FaultCase{"FullFilesystem", "No space left on device"}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return info.param.name;
                         });

}  // namespace
