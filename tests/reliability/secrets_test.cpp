// A camera password reaches no output of the program. Sources that fail (an RTSP camera on a
// closed port, a GStreamer description holding such a URI, a file URI with a user) and one
// that opens (an HTTP camera on loopback that asks for the password) are run through every
// way out: the window's error box and console, then the built program itself, headless, with
// its standard output and error, the browser viewer's /state and page.

#include "tests/reliability/reliability_support.h"

#include "tests/app/app_test_support.h"
#include "tests/app/oculet_test_access.h"
#include "tests/services/viewer/web_test_support.h"
#include "tests/support/basic_auth_server.h"
#include "tests/support/console_capture.h"
#include "tests/support/gst_fixtures.h"
#include "tests/support/temp_dir.h"

#include <sarn/emulator_control.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kPassword = "PASSWORD";

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sarn::Emulator::reset();
        // 200 frames at 50 frames/s: a camera that runs for 4 s, then ends (a lost camera).
        ASSERT_TRUE(makeVideoFile(dir.file("clip.avi"), 96, 64, 200));
        server = std::make_unique<BasicAuthServer>(dir.file("clip.avi"), "viewer", kPassword);
        ASSERT_NE(server->port(), 0);
        opening = "http://viewer:" + std::string(kPassword) +
                  "@127.0.0.1:" + std::to_string(server->port()) + "/clip.avi";
        failing = {"rtsp://viewer:" + std::string(kPassword) + "@127.0.0.1:1/stream",
                   "gst:uridecodebin uri=rtsp://user:" + std::string(kPassword) + "@127.0.0.1:1/x",
                   "file://user:" + std::string(kPassword) + "@localhost" + dir.file("clip.avi")};
    }
    void TearDown() override
    {
        unsetenv("SARN_CAMERA");
        Sarn::Emulator::reset();
    }

    static void expectHidden(const std::string& what, const std::string& text)
    {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << what << ":\n" << text;
    }

    ScopedWorkDir dir;
    std::unique_ptr<BasicAuthServer> server;
    std::string opening;
    std::vector<std::string> failing;
};

TEST_F(SecretsTest, TheWindowsErrorBoxAndConsoleHideThePassword)
{
    ConsoleCapture out(std::cout);
    ConsoleCapture err(std::cerr);
    Oculet window;
    window.show();
    Ui_Oculet& ui = OculetTestAccess::ui(window);
    for (const std::string& source : failing) {
        SCOPED_TRACE(source);
        setenv("SARN_CAMERA", source.c_str(), 1);
        ModalBoxCloser closer;
        ui.action_Start->trigger();
        ASSERT_TRUE(closer.seen());
        expectHidden("error box", closer.text().toStdString());
        EXPECT_TRUE(closer.text().contains("***@")) << closer.text().toStdString();
    }

    // The camera that opens lists its nodes, the source's name among them.
    setenv("SARN_CAMERA", opening.c_str(), 1);
    setenv("SARN_CAMERA_FPS", "5", 1);
    Poller stopper(
        [&] {
            if (countOf(out.text(), "width: ") < 2)
                return false;
            ui.action_Stop->trigger();
            return true;
        },
        30000);
    ui.action_Start->trigger();
    unsetenv("SARN_CAMERA_FPS");
    EXPECT_TRUE(stopper.finished());
    EXPECT_GE(server->served(), 1);
    EXPECT_NE(out.text().find("live source 'http://***@127.0.0.1:"), std::string::npos);
    expectHidden("standard output", out.text());
    EXPECT_NE(err.text().find("SARN_CAMERA_FPS is ignored: the live source 'http://***@"),
              std::string::npos)
        << err.text();
    expectHidden("standard error", err.text());
}

TEST_F(SecretsTest, TheProgramShowsThePasswordNowhere)
{
    QTcpServer probe;  // a free port for the browser viewer
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    // The camera comes from the variable, or from --camera (which wins over it).
    const auto run = [&](const std::string& source, QProcess& program, bool viaOption = false) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        env.insert(QStringLiteral("SARN_CAMERA"),
                   viaOption ? QStringLiteral("pattern") : QString::fromStdString(source));
        env.insert(QStringLiteral("SARN_CAMERA_FPS"), QStringLiteral("5"));
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(QString::fromStdString(dir.path()));
        QStringList arguments = {QStringLiteral("--start"),   QStringLiteral("--record"),
                                 QStringLiteral("full"),      QStringLiteral("--http"),
                                 QString::number(port),       QStringLiteral("--http-address"),
                                 QStringLiteral("127.0.0.1"), QStringLiteral("--no-reconnect")};
        if (viaOption)
            arguments << QStringLiteral("--camera") << QString::fromStdString(source);
        program.start(QStringLiteral(OCULET_PROGRAM), arguments);
        return program.waitForStarted(10000);
    };

    for (const std::string& source : failing)
        for (const bool viaOption : {false, true}) {
            SCOPED_TRACE(source + (viaOption ? " (--camera)" : " (SARN_CAMERA)"));
            QProcess program;
            ASSERT_TRUE(run(source, program, viaOption));
            ASSERT_TRUE(program.waitForFinished(30000));
            EXPECT_EQ(program.exitCode(), 1);
            const std::string said = program.readAllStandardError().toStdString();
            EXPECT_NE(said.find("oculet: camera error: "), std::string::npos) << said;
            EXPECT_NE(said.find("***@"), std::string::npos) << said;
            expectHidden("standard error", said);
            expectHidden("standard output", program.readAllStandardOutput().toStdString());
        }

    // The camera that opens: the node listing, the browser viewer, and the camera lost at the
    // end of its stream.
    QProcess program;
    ASSERT_TRUE(run(opening, program));
    HttpReply state;
    ASSERT_TRUE(waitUntil(
        [&] {
            state = httpRequest("GET", base + "/state", {}, 2000);
            return state.status == 200 && state.body.contains("\"grabbing\": true");
        },
        30000))
        << program.readAllStandardError().toStdString();
    expectHidden("/state", state.body.toStdString());
    const HttpReply page = httpRequest("GET", base + "/");
    EXPECT_EQ(page.status, 200);
    expectHidden("the page", page.body.toStdString());
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 1);
    const std::string output = program.readAllStandardOutput().toStdString();
    const std::string said = program.readAllStandardError().toStdString();
    EXPECT_NE(output.find("live source 'http://***@127.0.0.1:"), std::string::npos);
    expectHidden("standard output", output);
    EXPECT_NE(said.find("was lost: the stream ended"), std::string::npos) << said;
    EXPECT_NE(said.find("SARN_CAMERA_FPS is ignored: the live source 'http://***@"),
              std::string::npos)
        << said;
    expectHidden("standard error", said);
}

// While a camera with a password in its URI is being reopened, its reason says the URI
// without the password: on standard error, in /state and in /metrics.
TEST_F(SecretsTest, ALostCamerasReasonHidesThePassword)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
    env.insert(QStringLiteral("SARN_CAMERA"), QString::fromStdString(failing.front()));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QString::fromStdString(dir.path()));
    program.start(QStringLiteral(OCULET_PROGRAM),
                  {"--headless", "--http", QString::number(port), "--http-address", "127.0.0.1"});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    HttpReply state;
    ASSERT_TRUE(waitUntil(
        [&] {
            state = httpRequest("GET", base + "/state", {}, 2000);
            return state.body.contains("\"camera\": \"lost\"");
        },
        30000))
        << program.readAllStandardError().toStdString();
    EXPECT_TRUE(state.body.contains("***@127.0.0.1:1")) << state.body.toStdString();
    expectHidden("/state", state.body.toStdString());
    expectHidden("/metrics", httpRequest("GET", base + "/metrics").body.toStdString());
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    const std::string said = program.readAllStandardError().toStdString();
    EXPECT_NE(said.find("oculet: camera lost: "), std::string::npos) << said;
    expectHidden("standard error", said);
}

}  // namespace
