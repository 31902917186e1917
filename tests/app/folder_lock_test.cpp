// One writer of frames per folder: the lock itself, and the window's Start while another
// instance holds it.

#include "app/folder_lock.h"
#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

TEST(FolderLock, OneHolderPerFileAndAnyNumberOfFolders)
{
    ScopedWorkDir dir;
    ASSERT_TRUE(QDir().mkpath("a"));
    ASSERT_TRUE(QDir().mkpath("b"));
    FolderLock first, second, elsewhere;
    EXPECT_TRUE(first.acquire("a/frame.kwf2.lock"));
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(second.acquire("a/frame.kwf2.lock"));
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(elsewhere.acquire("b/frame.kwf2.lock"));
    first.release();
    EXPECT_TRUE(second.acquire("a/frame.kwf2.lock"));
    // A folder where no lock file can be made has no lock to contend for.
    FolderLock nowhere;
    EXPECT_TRUE(nowhere.acquire("missing/frame.kwf2.lock"));
    EXPECT_FALSE(nowhere.held());
}

class FolderLockWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::recordCalls(true);
        Sarn::Emulator::setSource("pattern:32x24");
        Sarn::Emulator::setFrameRate(200);
    }
    void TearDown() override { Sarn::Emulator::reset(); }

    int framesLogged() const { return countOf(out.text(), "width: "); }

    static bool opened()
    {
        const std::vector<std::string> calls = Sarn::Emulator::calls();
        return std::count(calls.begin(), calls.end(), "CInstantCamera::open") > 0;
    }

    ScopedWorkDir dir;
    ConsoleCapture out;
};

TEST_F(FolderLockWindowTest, StartWhileAnotherInstanceWritesHereShowsTheBoxAndGrabsNothing)
{
    // The other instance: a lock on the same file through a descriptor of its own.
    const int other = ::open("frame.kwf2.lock", O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    Oculet window;
    window.show();
    Sarn::Emulator::clearCalls();
    {
        ModalBoxCloser closer;
        OculetTestAccess::ui(window).action_Start->trigger();
        ASSERT_TRUE(closer.seen());
        EXPECT_EQ(closer.title(), "Error");
        EXPECT_EQ(closer.text(), "another Oculet writes frames in this folder");
    }
    EXPECT_FALSE(opened());
    EXPECT_EQ(framesLogged(), 0);
    EXPECT_FALSE(QFile::exists("frame.kwf2"));

    // Once the other has gone, Start grabs: the box left the window closed, Start enabled.
    ::close(other);
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    EXPECT_TRUE(ui.action_Start->isEnabled());
    Poller stopper([&] {
        if (framesLogged() < 2)
            return false;
        ui.action_Stop->trigger();
        return true;
    });
    ui.action_Start->trigger();
    ASSERT_FALSE(stopper.timedOut());
    EXPECT_TRUE(QFile::exists("frame.kwf2"));
}

TEST_F(FolderLockWindowTest, TwoWindowsInOneFolderTakeTurns)
{
    Oculet first, second;
    first.show();
    second.show();
    Ui_Oculet& a = OculetTestAccess::ui(first);
    Ui_Oculet& b = OculetTestAccess::ui(second);
    QString refused;
    int secondOpened = -1;
    Poller driver([&] {
        if (framesLogged() < 2)
            return false;
        // The second Start runs nested in the first window's loop.
        Sarn::Emulator::clearCalls();
        ModalBoxCloser closer;
        b.action_Start->trigger();
        refused = closer.text();
        secondOpened = opened();
        a.action_Stop->trigger();
        return true;
    });
    a.action_Start->trigger();
    ASSERT_FALSE(driver.timedOut());
    EXPECT_EQ(refused, "another Oculet writes frames in this folder");
    EXPECT_EQ(secondOpened, 0);

    // The first has stopped: now the second may write here.
    const int before = framesLogged();
    Poller stopper([&] {
        if (framesLogged() < before + 2)
            return false;
        b.action_Stop->trigger();
        return true;
    });
    b.action_Start->trigger();
    ASSERT_FALSE(stopper.timedOut());
}

}  // namespace
