// The oculet program itself, run as a user runs it: its command line, and the headless frame
// server that --start makes of it on the offscreen platform.

#include "app_test_support.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Finished {
    bool exited = false; // false: still running after the limit (then killed)
    int exitCode = -1;
    std::string out, err;
};

class ProgramTest : public ::testing::Test {
protected:
    // The environment of a plain shell on a machine without a display.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        env.insert(QStringLiteral("SARN_CAMERA"), QStringLiteral("pattern:64x48"));
        env.insert(QStringLiteral("SARN_CAMERA_FPS"), QStringLiteral("100"));
        return env;
    }

    void start(QProcess& process, const QStringList& arguments, const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(dir.path()));
        process.start(QStringLiteral(OCULET_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    Finished run(const QStringList& arguments)
    {
        QProcess process;
        start(process, arguments, environment());
        Finished f;
        f.exited = process.waitForFinished(20000);
        if (!f.exited) {
            process.kill();
            process.waitForFinished();
        }
        f.exitCode = process.exitCode();
        f.out = process.readAllStandardOutput().toStdString();
        f.err = process.readAllStandardError().toStdString();
        return f;
    }

    ScopedWorkDir dir;
};

// No display is needed to ask for help or the version.
TEST_F(ProgramTest, HelpAndVersionWithoutADisplay)
{
    const Finished help = run({QStringLiteral("--help")});
    ASSERT_TRUE(help.exited);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--start"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--record <mode>"), std::string::npos) << help.out;
    EXPECT_TRUE(help.err.empty()) << help.err;

    const Finished version = run({QStringLiteral("--version")});
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("oculet ", 0), 0u) << version.out;
}

// A bad command line starts nothing: no camera, no frame file, no window system.
TEST_F(ProgramTest, BadCommandLineExitsWithTwoAndStartsNothing)
{
    for (const QStringList& arguments :
         {QStringList{QStringLiteral("--start"), QStringLiteral("--bogus")},
          QStringList{QStringLiteral("--start"), QStringLiteral("--record"), QStringLiteral("all")},
          QStringList{QStringLiteral("--record")}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Finished f = run(arguments);
        ASSERT_TRUE(f.exited);
        EXPECT_EQ(f.exitCode, 2);
        EXPECT_TRUE(f.out.empty()) << f.out;
        EXPECT_EQ(countOf(f.err, "\n"), 2) << f.err;
        EXPECT_NE(f.err.find("oculet --help"), std::string::npos) << f.err;
        EXPECT_TRUE(readFile(dir.file("frame.kwf2")).isEmpty());
    }
}

// --start on the offscreen platform: grabbing begins with no click, the console gets the
// record and port 9999 serves the frame file's bytes.
TEST_F(ProgramTest, StartOffscreenServesFrames)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    start(process, {QStringLiteral("--start")}, env);

    std::string out;
    QByteArray served;
    const bool serving = waitUntil(
        [&] {
            out += process.readAllStandardOutput().toStdString();
            if (countOf(out, "Reconstruct RGB seconds: ") < 2)
                return false;
            served = BlockingClient::fetch({});
            return served.size() > 262;
        },
        30000);
    process.terminate();
    process.waitForFinished(10000);
    out += process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();
    ASSERT_TRUE(serving) << out.substr(0, 2000) << err;

    EXPECT_NE(out.find("node name: ExposureTime -> "), std::string::npos);
    EXPECT_NE(out.find("width: 64, height: 48, seconds: "), std::string::npos);
    EXPECT_GE(countOf(out, "TCP sending "), 1);
    EXPECT_TRUE(err.find("XDG_RUNTIME_DIR") == std::string::npos) << err;
    // The frame served is one the program wrote: a whole compressed frame of its own length.
    const QByteArray file = readFile(dir.file("frame.kwf2"));
    EXPECT_GT(file.size(), 262);
}

} // namespace
