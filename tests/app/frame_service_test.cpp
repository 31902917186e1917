// The frame service on port 9999: what clients receive before, during and after acquisition.

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/support/console_capture.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QImage>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Plays real network clients against the window's frame service and compares the bytes they read
// with the frame put in or the frame file. Clients block, so they run in threads of their own
// while the test's thread serves the events that answer them. Grabbing runs inside the Start
// action, so whatever must happen meanwhile, Stop included, is given to a Poller set up before
// Start is triggered. The emulator's settings are shared by the whole process and are reset around
// each fixture test. The address test needs neither window nor camera and drives a FrameService
// directly.
class FrameServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        Sarn::Emulator::setFrameRate(100);
    }
    void TearDown() override { Sarn::Emulator::reset(); }

    // Fetches in a thread of its own while this thread serves events.
    QByteArray fetchServing(const BlockingClient::Options& options = {}, bool* connected = nullptr)
    {
        // The options are copied into the thread, but connected is written through the caller's
        // pointer, so read it only after this method has returned.
        auto result = std::async(std::launch::async, [options, connected] {
            return BlockingClient::fetch(options, connected);
        });
        // A zero wait only asks whether the fetch is done, so the thread keeps serving events
        // between checks; a plain get() here would stall the service the client is waiting for.
        waitUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }

    // Relative names such as still.png and frame.kwf2 lie in this folder.
    ScopedWorkDir dir;
    ConsoleCapture out;
};

TEST_F(FrameServiceTest, BeforeTheFirstFrameAClientGetsNothing)
{
    Oculet window;
    bool connected = false;
    // An empty reply alone could also mean that no connection was made; the flag tells the two
    // apart.
    EXPECT_TRUE(fetchServing({}, &connected).isEmpty());
    EXPECT_TRUE(connected);
    EXPECT_NE(out.text().find("TCP sending 0 bytes\n"), std::string::npos);
}

TEST_F(FrameServiceTest, ClientsGetTheLatestCopyWhateverTheySendOrDo)
{
    Oculet window;
    QByteArray frame(5000, '\0');
    // The low byte of i * 7 runs through all 256 values before repeating, so shifted or cut data
    // shows up. Byte 37, for example, is 259 - 256 = 3. The zero bytes would expose a copy that
    // stops at a terminator.
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(i * 7);
    OculetTestAccess::copyCompressedData(window, reinterpret_cast<unsigned char*>(frame.data()),
                                         static_cast<unsigned long>(frame.size()));
    frame[0] = 'z';  // the window keeps its own copy
    // Byte 0 is left out because it was just overwritten; it is checked on its own against its old
    // value, 0.
    const QByteArray copy = frame.mid(1);

    struct Case {
        const char* name;
        BlockingClient::Options options;
    };
    BlockingClient::Options sender;
    sender.sendFirst = "GET / HTTP/1.0\r\n\r\n";
    BlockingClient::Options leaver;
    leaver.closeAtOnce = true;
    const QByteArray first = fetchServing();
    ASSERT_EQ(first.size(), 5000);
    EXPECT_EQ(first.mid(1), copy);
    EXPECT_EQ(first[0], '\0');
    EXPECT_EQ(fetchServing(), first);  // no new frame in between: identical bytes
    EXPECT_EQ(fetchServing(sender), first);
    fetchServing(leaver);  // a client that leaves at once does no harm
    EXPECT_EQ(fetchServing(), first);
    // Five fetches were made, and the client that left at once counts among them.
    EXPECT_EQ(countOf(out.text(), "TCP sending 5000 bytes\n"), 5);
}

TEST_F(FrameServiceTest, ClientsDuringAcquisitionGetTheFrameFile)
{
    // A fixed picture makes every frame the same, so any frame a client gets must equal the
    // frame file at the end.
    QImage picture(64, 48, QImage::Format_RGB888);
    // The largest values are 63 * 4 = 252, 47 * 5 = 235 and (63 + 47) * 2 = 220, so no colour
    // wraps past 255.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            picture.setPixel(x, y, qRgb(x * 4, y * 5, (x + y) * 2));
    ASSERT_TRUE(picture.save("still.png"));
    Sarn::Emulator::setSource(dir.file("still.png"));

    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    std::future<QByteArray> a, b;
    // Runs repeatedly while Start is grabbing. Returning false asks for another call.
    Poller clients([&] {
        if (countOf(out.text(), "width: ") < 2)
            return false;
        // The futures are valid from the first launch on, so later calls do not start more
        // clients.
        if (!a.valid()) {
            a = std::async(std::launch::async, [] { return BlockingClient::fetch({}); });
            b = std::async(std::launch::async, [] { return BlockingClient::fetch({}); });
        }
        // Stop waits for both replies, which makes sure that both fetches ran during acquisition.
        const bool done = a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                          b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (done)
            ui.action_Stop->trigger();
        return done;
    });
    ui.action_Start->trigger();
    ASSERT_FALSE(clients.timedOut());
    const QByteArray frameFile = readFile("frame.kwf2");
    ASSERT_GT(frameFile.size(), 262);
    EXPECT_EQ(a.get(), frameFile);
    EXPECT_EQ(b.get(), frameFile);
    // After Stop the last frame stays available.
    EXPECT_EQ(fetchServing(), frameFile);
}

TEST_F(FrameServiceTest, APortInUseIsShownAndTakenOnceFreedWhileTheWindowWorksOn)
{
    FrameService::Limits limits;
    limits.listenRetryMs = 200;
    Sarn::Emulator::setSource("pattern:32x32");

    // The port comes free before Start, or after a Start and Stop without the service.
    for (const bool grabFirst : {false, true}) {
        SCOPED_TRACE(grabFirst ? "grabbing first" : "freed at once");
        // Takes the port before the window exists, so the service's first attempt to listen must
        // fail.
        auto squatter = std::make_unique<QTcpServer>();
        ASSERT_TRUE(squatter->listen(QHostAddress::Any, 9999));
        ConsoleCapture errors(std::cerr);

        Oculet window(limits);
        window.show();
        EXPECT_TRUE(window.isVisible());
        FrameService& service = OculetTestAccess::frameService(window);
        Ui_Oculet& ui = OculetTestAccess::ui(window);
        EXPECT_FALSE(service.isListening());
        EXPECT_EQ(ui.statusBar->currentMessage(),
                  "Frame service off: cannot listen on port 9999 (Address already in use)");
        EXPECT_EQ(errors.text(), "oculet: the frame service cannot listen on port 9999: Address "
                                 "already in use; trying again every 0.2 s\n");

        // Stays null in the first pass, which compares equal to the empty status bar expected once
        // the failure's message is gone.
        QString before;
        if (grabFirst) {
            Poller stopper([&] {
                // The captured output is not cleared between passes; counting from zero works
                // because the first pass grabs nothing.
                if (countOf(out.text(), "width: ") < 1)
                    return false;
                ui.action_Stop->trigger();
                return true;
            });
            ui.action_Start->trigger();
            EXPECT_FALSE(stopper.timedOut());
            before = ui.statusBar->currentMessage();
            EXPECT_EQ(before, "Camera closed");
        }

        squatter.reset();
        // With a retry every 200 ms, the 5 s limit leaves room for about 25 attempts.
        ASSERT_TRUE(waitUntil([&] { return service.isListening(); }, 5000));
        EXPECT_NE(errors.text().find("oculet: the frame service listens on port 9999 now\n"),
                  std::string::npos);
        // The failure's message goes; what the camera said since stays.
        EXPECT_EQ(ui.statusBar->currentMessage(), before);
        // Without a grab both sides are empty; after one, the late client gets the frame made
        // while the service was off.
        EXPECT_EQ(fetchServing(), service.latestFrame());
        EXPECT_EQ(service.latestFrame().size() > 262, grabFirst);
    }
}

}  // namespace

// --frame-address binds the one address given, of either family; --no-frame-service binds none
// and has no failure to show.
TEST(FrameServiceAddressTest, ListensOnTheAddressGivenOrNowhere)
{
    // One address setting, with the loopback hosts that must connect and those that must not. The
    // empty address listens on IPv4 only.
    struct Case {
        const char* address;  // Limits::address; null: listen is false
        std::vector<const char*> reach;
        std::vector<const char*> unreached;
    };
    const Case cases[] = {
        {"", {"127.0.0.1"}, {"::1"}},
        {"127.0.0.1", {"127.0.0.1"}, {"::1"}},
        {"::1", {"::1"}, {"127.0.0.1"}},
        {nullptr, {}, {"127.0.0.1", "::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(no service)");
        FrameService::Limits limits;
        // Port 0 lets the system pick a free port, so the test does not depend on 9999.
        limits.port = 0;
        limits.listen = c.address != nullptr;
        limits.address = QString::fromLatin1(c.address ? c.address : "");
        // Capturing starts before the service is built, since its constructor already tries to
        // listen.
        ConsoleCapture errors(std::cerr);
        FrameService service(limits);
        EXPECT_EQ(service.isListening(), c.address != nullptr);
        EXPECT_TRUE(service.listenFailure().isEmpty()) << service.listenFailure().toStdString();
        EXPECT_EQ(errors.text(), "");
        // Another service's port where none listens: the families' ports are checked alike.
        const quint16 port = c.address ? service.port() : freePort();
        ASSERT_NE(port, 0);
        // No event loop is needed here: the system completes the connection for a listening socket
        // before the service accepts it.
        const auto connects = [port](const char* host) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(QString::fromLatin1(host)), port);
            return socket.waitForConnected(5000);
        };
        for (const char* host : c.reach)
            EXPECT_TRUE(connects(host)) << host;
        for (const char* host : c.unreached)
            EXPECT_FALSE(connects(host)) << host;
    }
}
