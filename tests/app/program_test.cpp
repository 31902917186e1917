// The oculet program itself, run as a user runs it: its command line, and the headless frame
// server that --start makes of it on the offscreen platform.

#include "tests/app/app_test_support.h"
#include "tests/support/temp_dir.h"

#include "codec/codec.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>

#include <string>
#include <vector>

namespace {

struct Finished {
    bool exited = false;  // false: still running after the limit (then killed)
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

    // The browser viewer, on by default, only where a test gives --http: port 8080 may be
    // another test's, and its line would be one more to expect.
    void start(QProcess& process, const QStringList& arguments, const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(dir.path()));
        process.start(QStringLiteral(OCULET_PROGRAM),
                      arguments.contains(QStringLiteral("--http"))
                          ? arguments
                          : arguments + QStringList{QStringLiteral("--no-http")});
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

    // Reads what a running process printed until done() holds or the limit passes.
    bool readUntil(QProcess& process, const std::function<bool()>& done, int limitMs = 30000)
    {
        return waitUntil(
            [&] {
                out += process.readAllStandardOutput().toStdString();
                err += process.readAllStandardError().toStdString();
                return done();
            },
            limitMs);
    }

    void stop(QProcess& process)
    {
        process.terminate();
        process.waitForFinished(10000);
        out += process.readAllStandardOutput().toStdString();
        err += process.readAllStandardError().toStdString();
    }

    int frameLines() const { return countOf(out, "width: 64, height: 48, seconds: "); }

    // The program's lines on standard error after the start-up line of the frame service.
    std::vector<std::string> errorLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(err))
            if (line != kServingFrames)
                lines.push_back(line);
        return lines;
    }

    static constexpr const char* kServingFrames = "oculet: serving frames on port 9999";

    ScopedWorkDir dir;
    std::string out, err;  // what the running process printed so far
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
        EXPECT_EQ(countOf(f.err, "\n"), 1) << f.err;
        EXPECT_NE(f.err.find("'oculet --help' lists the options"), std::string::npos) << f.err;
        EXPECT_TRUE(readFile(dir.file("frame.kwf2")).isEmpty());
    }
}

// Without a display Qt would abort; the program says how to run headless instead, in one
// line, whether no display is named or the one named cannot be reached.
TEST_F(ProgramTest, NoDisplaySaysHowToRunHeadless)
{
    struct Case {
        const char* name;
        const char* display;  // DISPLAY, or null
        const char* says;
    };
    for (const Case& c :
         {Case{"none named", nullptr, "oculet: no display "}, Case{"one that is not there", ":97",
                                                                   "oculet: the window system does "
                                                                   "not start (qt.qpa.xcb: "}}) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = environment();
        if (c.display)
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        QProcess process;
        start(process, {QStringLiteral("--start")}, env);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "not Qt's abort";
        EXPECT_EQ(process.exitCode(), 2);
        const std::string error = process.readAllStandardError().toStdString();
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_NE(error.find("run headless with --headless"), std::string::npos) << error;
        EXPECT_EQ(countOf(error, "\n"), 1) << error;
        EXPECT_TRUE(readFile(dir.file("frame.kwf2")).isEmpty());
    }
}

// --headless on a machine without a display: one line per service and nothing else on
// standard error (not Qt's notices either, even without a runtime folder), the camera from
// --camera rather than the environment, frames on port 9999 with --record off.
TEST_F(ProgramTest, HeadlessSaysWhereItServesAndNothingElse)
{
    quint16 httpPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        httpPort = probe.serverPort();
    }
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("SARN_CAMERA"), QStringLiteral("none"));
    QProcess process;
    start(process,
          {QStringLiteral("--headless"), QStringLiteral("--record"), QStringLiteral("off"),
           QStringLiteral("--camera"), QStringLiteral("pattern:32x32"), QStringLiteral("--http"),
           QString::number(httpPort), QStringLiteral("--http-address"),
           QStringLiteral("127.0.0.1")},
          env);
    QByteArray served;
    const bool serving = readUntil(process, [&] {
        served = BlockingClient::fetch({});
        return served.size() > 262 || process.state() != QProcess::Running;
    });
    stop(process);
    ASSERT_TRUE(serving && served.size() > 262) << err;

    const std::string viewer =
        "oculet: browser viewer on http://127.0.0.1:" + std::to_string(httpPort) +
        "/ (this machine only; to serve the network: --http-address "
        "0.0.0.0)";
    EXPECT_EQ(linesOf(err), (std::vector<std::string>{kServingFrames, viewer})) << err;
    for (const std::string& line : linesOf(out))
        EXPECT_EQ(line.rfind("node name: ", 0), 0u) << line;
    EXPECT_NE(out.find("node name: ExposureTime -> "), std::string::npos) << out;
}

// systemctl stop and Ctrl-C: the camera stops after the frame in hand, the program ends with
// status 0 without a word, and the frame file it leaves is a whole frame.
TEST_F(ProgramTest, SigtermAndSigintEndInOrderWithStatusZero)
{
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        out.clear();
        err.clear();
        QProcess process;
        start(process, {QStringLiteral("--headless")}, environment());
        // Many frames in, so that the signal comes while frames are coded and written.
        QByteArray served;
        ASSERT_TRUE(readUntil(process, [&] {
            served = BlockingClient::fetch({});
            return served.size() > 262 || process.state() != QProcess::Running;
        })) << err;
        QThread::msleep(200);
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), number), 0);
        ASSERT_TRUE(process.waitForFinished(10000));
        err += process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(process.exitCode(), 0) << err;
        EXPECT_TRUE(errorLines().empty()) << err;
        const QByteArray frame = readFile(dir.file("frame.kwf2"));
        ByteBuffer rgb;
        EXPECT_EQ(decode_frame(reinterpret_cast<const unsigned char*>(frame.constData()),
                               static_cast<unsigned long>(frame.size()), 64, 48, nullptr, &rgb),
                  FRAME_DECODED);
    }
}

// On the offscreen platform no one can click Start: the program says how to grab at launch
// rather than idling in silence.
TEST_F(ProgramTest, OffscreenWithoutStartSaysHowToGrab)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    start(process, {}, env);
    readUntil(process,
              [&] { return countOf(err, "\n") >= 2 || process.state() != QProcess::Running; });
    stop(process);
    EXPECT_EQ(linesOf(err),
              (std::vector<std::string>{kServingFrames,
                                        "oculet: the offscreen platform shows no window to click "
                                        "Start in; --headless (or --start) grabs at launch"}));
    EXPECT_TRUE(readFile(dir.file("frame.kwf2")).isEmpty());
}

// A camera's password given with --camera leaves the command line that every local user can
// read (one with a '/' too), and the camera still opens.
TEST_F(ProgramTest, CameraPasswordLeavesTheCommandLine)
{
    const struct {
        const char *userInformation, *password, *hidden;
    } cases[] = {
        {"viewer:PASSWORD", "PASSWORD", "rtsp://***************@camera.example/stream"},
        {"viewer:PASS/WORD", "PASS/WORD", "rtsp://****************@camera.example/stream"},
    };
    for (const auto& c : cases) {
        const QString camera =
            QStringLiteral("gst:videotestsrc ! video/x-raw,width=32,height=32 ! "
                           "taginject tags=\"title=rtsp://%1@camera.example/stream\"")
                .arg(QLatin1String(c.userInformation));
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("SARN_CAMERA_FPS"));  // a live source would name itself for it
        QProcess process;
        start(process,
              {QStringLiteral("--headless"), QStringLiteral("--record"), QStringLiteral("off"),
               QStringLiteral("--camera"), camera},
              env);
        const std::string proc = "/proc/" + std::to_string(process.processId());
        QByteArray commandLine;
        QByteArray served;
        const bool serving = readUntil(process, [&] {
            served = BlockingClient::fetch({});
            return served.size() > 262 || process.state() != QProcess::Running;
        });
        commandLine = readFile(proc + "/cmdline");
        stop(process);
        ASSERT_TRUE(serving && served.size() > 262) << err;
        EXPECT_TRUE(commandLine.contains("--camera")) << commandLine.toStdString();
        EXPECT_FALSE(commandLine.contains(c.password)) << commandLine.toStdString();
        EXPECT_TRUE(commandLine.contains(c.hidden)) << commandLine.toStdString();
        EXPECT_EQ(err.find(c.password), std::string::npos) << err;
    }
}

// Headless, a camera error cannot wait for a click on an error box: the program says what
// went wrong and exits with 1, and a service manager starts it again.
TEST_F(ProgramTest, HeadlessCameraErrorExitsWithOne)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SARN_CAMERA"), QStringLiteral("none"));
    QProcess process;
    start(process, {QStringLiteral("--start")}, env);
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 1);
    const std::string error = process.readAllStandardError().toStdString();
    EXPECT_NE(error.find("oculet: camera error: "), std::string::npos) << error;
}

// --start on the offscreen platform: grabbing begins with no click, the console gets the
// record and port 9999 serves the frame file's bytes.
TEST_F(ProgramTest, StartOffscreenServesFrames)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    start(process, {QStringLiteral("--start")}, env);

    QByteArray served;
    const bool serving = readUntil(process, [&] {
        if (countOf(out, "Reconstruct RGB seconds: ") < 2)
            return false;
        served = BlockingClient::fetch({});
        return served.size() > 262;
    });
    stop(process);
    ASSERT_TRUE(serving) << out.substr(0, 2000) << err;

    EXPECT_NE(out.find("node name: ExposureTime -> "), std::string::npos);
    EXPECT_NE(out.find("width: 64, height: 48, seconds: "), std::string::npos);
    EXPECT_GE(countOf(out, "TCP sending "), 1);
    EXPECT_TRUE(err.find("XDG_RUNTIME_DIR") == std::string::npos) << err;
    EXPECT_GT(readFile(dir.file("frame.kwf2")).size(), 262);
}

// The headless frame server for long runs: one console line per frame, frames on port 9999.
TEST_F(ProgramTest, StartRecordFramesPrintsOneLinePerFrame)
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    start(process,
          {QStringLiteral("--start"), QStringLiteral("--record"), QStringLiteral("frames")}, env);
    QByteArray served;
    const bool serving = readUntil(process, [&] {
        if (frameLines() < 5)
            return false;
        served = BlockingClient::fetch({});
        return served.size() > 262;
    });
    readUntil(process, [&] { return frameLines() >= 8; });
    stop(process);
    ASSERT_TRUE(serving) << out.substr(0, 2000) << err;

    const std::regex frameLine("width: 64, height: 48, seconds: [0-9.e+-]+, fps: ([0-9.e+-]+|inf)");
    int frames = 0;
    for (const std::string& line : linesOf(out)) {
        if (line.rfind("node name: ", 0) == 0)
            continue;
        EXPECT_TRUE(std::regex_match(line, frameLine)) << line;
        ++frames;
    }
    EXPECT_GE(frames, 8);
    EXPECT_NE(out.find("node name: ExposureTime -> "), std::string::npos);
    EXPECT_TRUE(errorLines().empty()) << err;
}

// The first of path's folders (path itself not included) that others cannot enter, or "".
std::string folderOthersCannotEnter(const std::string& path)
{
    for (std::string folder = path; folder.size() > 1;) {
        folder = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return folder;
    }
    return "";
}

// A folder made read-only while the server grabs: one line when it starts, one when it is
// over, not one per frame. Root is not bound by permissions, so as root the server runs as
// nobody, from a copy of the program and the SDK beside the test's folder: the build may lie
// below a folder only root can enter (a clone under /root).
TEST_F(ProgramTest, ReadOnlyFolderForAUserWhomPermissionsBind)
{
    const bool root = geteuid() == 0;
    const std::string served = dir.file("served");
    const std::string runtime = dir.file("runtime");
    ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const uid_t nobody = 65534;
    QProcessEnvironment env = environment();
    QString program = QStringLiteral(OCULET_PROGRAM);
    if (root) {
        const std::string closed = folderOthersCannotEnter(dir.path());
        if (!closed.empty())
            GTEST_SKIP() << "nobody cannot reach the temporary folder " << dir.path() << ": "
                         << closed << " is closed to others (set TMPDIR to a folder they can "
                         << "enter)";
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(chown(served.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(runtime.c_str(), nobody, nobody), 0);
        QDir here(QString::fromStdString(dir.path()));
        ASSERT_TRUE(here.mkpath(QStringLiteral("program/lib")));
        program = here.filePath(QStringLiteral("program/oculet"));
        const QString library = here.filePath(QStringLiteral("program/lib/libsarn.so"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(OCULET_PROGRAM), program));
        ASSERT_TRUE(QFile::copy(QStringLiteral(OCULET_SDK_LIBRARY), library));
        const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOwner | QFileDevice::ExeOther;
        for (const QString& copy : {here.filePath(QStringLiteral("program")),
                                    here.filePath(QStringLiteral("program/lib")), program, library})
            ASSERT_TRUE(QFile::setPermissions(copy, readable)) << copy.toStdString();
        // Found before the build's run path, which nobody may not be able to enter.
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), here.filePath(QStringLiteral("program/lib")));
        // The sanitizer build's leak suppressions, read by the program as it ends, likewise:
        // a copy nobody can read, or the sanitizer's complaint would be the program's last line.
        QString leakOptions = env.value(QStringLiteral("LSAN_OPTIONS"));
        const QRegularExpression suppressions(QStringLiteral("suppressions=([^:]+)"));
        const QRegularExpressionMatch found = suppressions.match(leakOptions);
        if (found.hasMatch()) {
            const QString copy = here.filePath(QStringLiteral("program/lsan.supp"));
            ASSERT_TRUE(QFile::copy(found.captured(1), copy)) << found.captured(1).toStdString();
            ASSERT_TRUE(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadOther));
            leakOptions.replace(found.capturedStart(1), found.capturedLength(1), copy);
            env.insert(QStringLiteral("LSAN_OPTIONS"), leakOptions);
        }
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(served));
    QStringList arguments{QStringLiteral("--start"), QStringLiteral("--record"),
                          QStringLiteral("frames"), QStringLiteral("--no-http")};
    if (root) {
        arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                    arguments;
        process.start(QStringLiteral("setpriv"), arguments);
    } else {
        process.start(program, arguments);
    }
    ASSERT_TRUE(process.waitForStarted(10000));

    readUntil(process,
              [&] { return frameLines() >= 3 || process.state() == QProcess::NotRunning; });
    ASSERT_GE(frameLines(), 3) << err;
    const std::string frameFile = served + "/frame.kwf2";
    chmod(frameFile.c_str(), 0444);
    chmod(served.c_str(), 0555);
    QElapsedTimer faultTime;
    faultTime.start();
    const int before = frameLines();
    const bool faulted = readUntil(process, [&] { return frameLines() >= before + 60; });
    chmod(served.c_str(), 0755);
    chmod(frameFile.c_str(), 0644);
    const qint64 faultMs = faultTime.elapsed();
    const bool recovered =
        readUntil(process, [&] { return err.find("frames are good again") != std::string::npos; });
    stop(process);
    ASSERT_TRUE(faulted && recovered) << err;

    const std::vector<std::string> lines = errorLines();
    ASSERT_GE(lines.size(), 2u) << err;
    EXPECT_EQ(lines.front(), "oculet: cannot write the frame file frame.kwf2: Permission denied; "
                             "frame not shown");
    EXPECT_EQ(lines.back().rfind("oculet: frames are good again after ", 0), 0u) << lines.back();
    EXPECT_LE(static_cast<qint64>(lines.size()) - 2, faultMs / 5000 + 1) << err;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_NE(lines[i].find(" more times in the last "), std::string::npos) << lines[i];
}

// make run's launcher: the program runs in the build's run folder, and a relative picture
// path in SARN_CAMERA or --camera is taken from where the user started. A stand-in program reports
// what it was given.
TEST_F(ProgramTest, RunScriptTakesRelativeCameraPathsFromTheStartFolder)
{
    QDir here(QString::fromStdString(dir.path()));
    ASSERT_TRUE(here.mkpath(QStringLiteral("build/app")));
    ASSERT_TRUE(here.mkpath(QStringLiteral("user/pictures")));
    {
        QFile program(here.filePath(QStringLiteral("build/app/oculet")));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\necho \"camera=$SARN_CAMERA\"\necho \"folder=$(pwd)\"\n"
                      "echo \"arguments=$*\"\n");
        program.close();
        program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    }
    const std::string user = dir.file("user");
    struct Case {
        const char* camera;
        std::string expected;
    };
    for (const Case& c :
         {Case{"pictures", user + "/pictures"}, Case{"./pictures/", user + "/pictures"},
          Case{"pattern:64x48", "pattern:64x48"}, Case{"none", "none"},
          Case{"missing/folder", "missing/folder"}, Case{"/abs/path", "/abs/path"}}) {
        SCOPED_TRACE(c.camera);
        QProcess script;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("SARN_CAMERA"), QString::fromUtf8(c.camera));
        script.setProcessEnvironment(env);
        script.setWorkingDirectory(QString::fromStdString(dir.path()));
        script.start(QStringLiteral(OCULET_SOURCE_DIR "/scripts/run-oculet"),
                     {QStringLiteral("build"), QString::fromStdString(user),
                      QStringLiteral("--start"), QStringLiteral("--record"),
                      QStringLiteral("frames")});
        ASSERT_TRUE(script.waitForFinished(20000));
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        const std::vector<std::string> lines =
            linesOf(script.readAllStandardOutput().toStdString());
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "camera=" + c.expected);
        EXPECT_EQ(lines[1], "folder=" + dir.file("build/run"));
        EXPECT_EQ(lines[2], "arguments=--start --record frames");
    }
    // --camera's value is taken from the start folder as the variable is.
    QProcess script;
    script.setProcessEnvironment(environment());
    script.setWorkingDirectory(QString::fromStdString(dir.path()));
    script.start(QStringLiteral(OCULET_SOURCE_DIR "/scripts/run-oculet"),
                 {QStringLiteral("build"), QString::fromStdString(user), QStringLiteral("--camera"),
                  QStringLiteral("./pictures/"), QStringLiteral("--camera=pictures"),
                  QStringLiteral("--camera"), QStringLiteral("missing"),
                  QStringLiteral("--start")});
    ASSERT_TRUE(script.waitForFinished(20000));
    const std::vector<std::string> lines = linesOf(script.readAllStandardOutput().toStdString());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "arguments=--camera " + user + "/pictures --camera=" + user +
                            "/pictures --camera missing --start");

    // The window icon is put beside the frame file.
    EXPECT_TRUE(QFile::exists(
        here.filePath(QStringLiteral("build/run/icon_tavrin_product_documentation.png"))));
}

}  // namespace
