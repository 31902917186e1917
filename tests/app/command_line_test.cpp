// The command line: what each option sets, and how mistakes are refused.

#include "app/command_line.h"

#include "options/codec_threads.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

CommandLineResult parse(const std::vector<const char*>& arguments)
{
    QStringList list{QStringLiteral("oculet")};
    for (const char* a : arguments)
        list << QString::fromUtf8(a);
    return parseCommandLine(list);
}

struct RunCase {
    const char* name;
    std::vector<const char*> arguments;
    bool start;
    RecordMode record;
    bool headless = false;
    const char* camera = nullptr;  // null: not given
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRunTest : public ::testing::TestWithParam<RunCase> {};

// Neither option leaves the choice to the mode (headless reconnects); either one decides.
TEST(CommandLineTest, ReconnectIsChosenOnlyWhenAsked)
{
    struct Case {
        std::vector<const char*> arguments;
        std::optional<bool> reconnect;
    };
    for (const Case& c : {Case{{"--headless"}, std::nullopt}, Case{{"--reconnect"}, true},
                          Case{{"--headless", "--no-reconnect"}, false}}) {
        const CommandLineResult result = parse(c.arguments);
        ASSERT_TRUE(result.run) << result.error.toStdString();
        EXPECT_EQ(result.options.reconnect, c.reconnect) << c.arguments.back();
    }
}

TEST_P(CommandLineRunTest, SetsTheOptions)
{
    const RunCase c = GetParam();
    const CommandLineResult result = parse(c.arguments);
    ASSERT_TRUE(result.run) << result.error.toStdString();
    EXPECT_EQ(result.options.start, c.start);
    EXPECT_EQ(result.options.record, c.record);
    EXPECT_EQ(result.options.headless, c.headless);
    if (c.camera)
        EXPECT_EQ(result.options.camera.toStdString(), c.camera);
    else
        EXPECT_TRUE(result.options.camera.isNull());
    EXPECT_TRUE(result.warnings.isEmpty());
    EXPECT_TRUE(result.output.isEmpty());
    EXPECT_TRUE(result.error.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, CommandLineRunTest,
    ::testing::Values(
        RunCase{"NoOptions", {}, false, RecordMode::Full},
        RunCase{"Start", {"--start"}, true, RecordMode::Full},
        RunCase{"RecordFrames", {"--record", "frames"}, false, RecordMode::Frames},
        RunCase{"RecordOffWithEquals", {"--record=off"}, false, RecordMode::Off},
        RunCase{"RecordFull", {"--start", "--record", "full"}, true, RecordMode::Full},
        RunCase{"LastRecordCounts",
                {"--record", "off", "--record", "frames"},
                false,
                RecordMode::Frames},
        RunCase{"TheServicesCommandLine",
                {"--headless", "--record", "summary", "--camera", "v4l2:/dev/video0"},
                true,
                RecordMode::Summary,
                true,
                "v4l2:/dev/video0"},
        // A service's defaults may name the camera again: the last one counts.
        RunCase{"LastCameraCounts",
                {"--camera=gst:videotestsrc ! video/x-raw,width=64", "--camera", "none"},
                false,
                RecordMode::Full,
                false,
                "none"},
        // Headless, the record is a line per 10 s unless told otherwise.
        RunCase{"HeadlessOnItsOwnPlatform",
                {"-platform", "offscreen", "--headless"},
                true,
                RecordMode::Summary,
                true},
        RunCase{"HeadlessWithTheFullRecord",
                {"--record", "full", "--headless"},
                true,
                RecordMode::Full,
                true},
        // Qt's own options stay usable and do not hide the program's.
        RunCase{"QtOptionsPassThrough",
                {"-platform", "offscreen", "--start", "-style", "fusion", "-reverse"},
                true,
                RecordMode::Full}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    std::vector<const char*> arguments;
    const char* says;  // part of the message on standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineRefusedTest, ExitsWithTwoAndSaysWhy)
{
    const RefusedCase c = GetParam();
    const CommandLineResult result = parse(c.arguments);
    EXPECT_FALSE(result.run);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.output.isEmpty());
    const std::string error = result.error.toStdString();
    EXPECT_EQ(error.rfind("oculet: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("; 'oculet --help' lists the options"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLineRefusedTest,
    ::testing::Values(
        RefusedCase{"UnknownOption", {"--bogus"}, "unknown option '--bogus'"},
        RefusedCase{
            "UnknownOptionAfterGoodOnes", {"--start", "--strat=1"}, "unknown option '--strat'"},
        RefusedCase{"UnknownOptionWithOneDash", {"-bogus"}, "unknown option '-bogus'"},
        RefusedCase{
            "BadRecordMode", {"--record", "loud"}, "full, frames, summary or off, not 'loud'"},
        RefusedCase{"EmptyRecordMode", {"--record="}, "full, frames, summary or off"},
        RefusedCase{"MissingRecordMode", {"--record"}, "option '--record' needs a value"},
        RefusedCase{"ValueOnAFlag", {"--start=yes"}, "option '--start' takes no value"},
        RefusedCase{"StrayArgument", {"--start", "frames"}, "unexpected argument 'frames'"},
        // --camera forgotten: the password stays out of the message.
        RefusedCase{"StrayCameraWithItsPassword",
                    {"rtsp://viewer:secret@cam/1"},
                    "unexpected argument 'rtsp://*************@cam/1'"},
        // An unset variable in a service's settings must not turn into the test pattern.
        RefusedCase{"EmptyCamera", {"--camera="}, "--camera takes a camera"},
        RefusedCase{"MissingCamera", {"--headless", "--camera"}, "option '--camera' needs a value"},
        RefusedCase{"HeadlessOnAnotherPlatform",
                    {"--headless", "-platform", "xcb"},
                    "--headless runs on the offscreen platform, not 'xcb'"},
        // A value is checked even when --help or --version would answer.
        RefusedCase{"BadValueBeforeHelp", {"--record", "loud", "--help"}, "not 'loud'"},
        RefusedCase{"ThreadsZero",
                    {"--threads", "0"},
                    "--threads wants a whole number from 1 to 64, not '0'"},
        RefusedCase{"ThreadsNotANumber", {"--threads=some"}, "not 'some'"},
        RefusedCase{"ThreadsMissing", {"--threads"}, "'--threads'"},
        RefusedCase{"FramePortTooLarge",
                    {"--frame-port", "65536"},
                    "--frame-port takes a port from 0 to 65535, not '65536'"},
        RefusedCase{"FrameAddressAName",
                    {"--frame-address", "localhost"},
                    "--frame-address takes an IPv4 or IPv6 address, not 'localhost'"},
        RefusedCase{"ReconnectBothWays",
                    {"--headless", "--reconnect", "--no-reconnect"},
                    "--reconnect and --no-reconnect exclude each other"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(CommandLineTest, HelpListsTheProgramsOptionsOnly)
{
    for (const char* spelling : {"--help", "-h"}) {
        SCOPED_TRACE(spelling);
        const CommandLineResult result = parse({spelling, "--bogus-is-not-reached"});
        // Parsing fails first on the unknown option: help is not a way around a mistake.
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exitCode, 2);

        const CommandLineResult help = parse({spelling});
        EXPECT_FALSE(help.run);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.error.isEmpty());
        const std::string text = help.output.toStdString();
        for (const char* shown :
             {"--start", "--headless", "--record <mode>", "summary", "--threads <N>", "full",
              "frames", "off", "offscreen", "--version", "port 9999", "--camera <spec>",
              "SARN_CAMERA", "oculet --headless --record summary",
              // Each form of camera, with an example.
              "  v4l2:/dev/video0 ", "  v4l2:/dev/video0@1280x720@30 ", "  gst:libcamerasrc ",
              "  rtsp://", "  /srv/clips/yard.mkv ", "  pattern:1280x720 ",
              "  /srv/pictures/yard.png ", "  /srv/pictures ", "  none "})
            EXPECT_NE(text.find(shown), std::string::npos) << shown;
        // Qt's own options stay out of it.
        for (const char* hidden : {"-platform ", "--platform", "-style", "--reverse"})
            EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
        EXPECT_EQ(text.find("--help-all"), std::string::npos) << text;
    }
}

// The frame service on port 9999 of every address and the viewer on 127.0.0.1:8080, each
// moved or turned off by its own options.
TEST(CommandLineTest, TheServicesAreOnTheirDefaultPortsUnlessTold)
{
    struct Case {
        std::vector<const char*> arguments;
        bool service;
        quint16 port;
        const char* address;
        bool http;
        quint16 httpPort;
    };
    const Case cases[] = {
        {{}, true, 9999, "", true, 8080},
        {{"--frame-port", "10000", "--http", "8081"}, true, 10000, "", true, 8081},
        {{"--frame-port=0", "--frame-address", "::1", "--http", "0"}, true, 0, "::1", true, 0},
        {{"--frame-address", "127.0.0.1"}, true, 9999, "127.0.0.1", true, 8080},
        {{"--no-frame-service", "--no-http"}, false, 9999, "", false, 8080},
    };
    for (const Case& c : cases) {
        const CommandLineResult result = parse(c.arguments);
        ASSERT_TRUE(result.run) << result.error.toStdString();
        EXPECT_EQ(result.options.frameService, c.service);
        EXPECT_EQ(result.options.framePort, c.port);
        EXPECT_EQ(result.options.frameAddress.toStdString(), c.address);
        EXPECT_EQ(result.options.http, c.http);
        EXPECT_EQ(result.options.httpPort, c.httpPort);
        EXPECT_EQ(result.options.httpAddress.toStdString(), "127.0.0.1");
    }
}

TEST(CommandLineTest, ThreadsComeFromTheOptionThenTheEnvironmentThenTheCores)
{
    struct Case {
        std::vector<const char*> arguments;
        const char* environment;  // OCULET_THREADS, or null
        int threads;              // 0: refused
    };
    const int cores = default_codec_threads();
    for (const Case& c : {Case{{}, nullptr, cores}, Case{{"--threads", "3"}, nullptr, 3},
                          Case{{"--threads=1"}, "6", 1}, Case{{}, "6", 6},
                          Case{{"--threads", "2"}, "lots", 2}, Case{{}, "lots", 0}}) {
        SCOPED_TRACE(c.environment ? c.environment : "(no variable)");
        if (c.environment)
            setenv("OCULET_THREADS", c.environment, 1);
        const CommandLineResult result = parse(c.arguments);
        unsetenv("OCULET_THREADS");
        EXPECT_EQ(result.run, c.threads != 0) << result.error.toStdString();
        if (c.threads != 0) {
            EXPECT_EQ(result.options.threads, c.threads);
        } else {
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_NE(result.error.toStdString().find("OCULET_THREADS wants a whole number"),
                      std::string::npos)
                << result.error.toStdString();
        }
    }
}

TEST(CommandLineTest, OptionsThatDoNothingAloneAreWarnedAbout)
{
    struct Case {
        std::vector<const char*> arguments;
        QStringList warnings;
    };
    const Case cases[] = {
        {{"--http-address", "127.0.0.1", "--no-http", "--start"},
         {"oculet: --http-address does nothing with --no-http"}},
        {{"--http-allow-origin", "*", "--mqtt-interval", "5", "--no-http"},
         {"oculet: --http-allow-origin does nothing with --no-http",
          "oculet: --mqtt-interval does nothing without --mqtt"}},
        {{"--no-frame-service", "--frame-port", "10000"},
         {"oculet: --frame-port does nothing with --no-frame-service"}},
        {{"--http-address", "127.0.0.1", "--http", "8080"}, {}},
        {{"--http-address", "127.0.0.1", "--frame-address", "::1"}, {}},
        {{"--mqtt-interval", "5", "--mqtt", "mqtt://127.0.0.1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const CommandLineResult result = parse(c.arguments);
        ASSERT_TRUE(result.run) << result.error.toStdString();
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

// Without a display the window system would abort; unless a platform is chosen, the program
// says how to run headless.
TEST(CommandLineTest, MissingDisplayUnlessAPlatformIsChosen)
{
    struct Case {
        std::vector<const char*> arguments;
        const char* variable;  // set to a value, or null
        bool missing;
    };
    const char* const variables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* name : variables) {
        if (const char* value = std::getenv(name))
            saved.emplace_back(name, value);
        unsetenv(name);
    }
    for (const Case& c :
         {Case{{}, nullptr, true}, Case{{"--start"}, nullptr, true},
          Case{{"--headless"}, nullptr, false},
          Case{{"-platform", "offscreen", "--start"}, nullptr, false}, Case{{}, "DISPLAY", false},
          Case{{}, "WAYLAND_DISPLAY", false}, Case{{"--start"}, "QT_QPA_PLATFORM", false}}) {
        SCOPED_TRACE(c.variable ? c.variable : "(no variable)");
        if (c.variable)
            setenv(c.variable, c.variable[0] == 'Q' ? "offscreen" : ":0", 1);
        const CommandLineResult result = parse(c.arguments);
        ASSERT_TRUE(result.run);
        const std::string problem = missingDisplay(result.options).toStdString();
        if (c.variable)
            unsetenv(c.variable);
        if (c.missing) {
            EXPECT_EQ(problem.rfind("oculet: no display ", 0), 0u) << problem;
            EXPECT_NE(problem.find("--headless"), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
    for (const auto& [name, value] : saved)
        setenv(name, value.c_str(), 1);
}

// A camera's password goes from the process's command line, and nothing else does.
TEST(CommandLineTest, HidesTheCredentialsOfEveryUri)
{
    struct Case {
        const char* text;
        const char* hidden;
    };
    for (const Case& c :
         {Case{"rtsp://viewer:secret@192.168.1.20:554/stream1",
               "rtsp://*************@192.168.1.20:554/stream1"},
          Case{"--camera=http://me@host", "--camera=http://**@host"},
          // Inside a GStreamer description, each URI to the end of its word.
          Case{"gst:rtspsrc location=rtsp://a:b@cam1/x ! decodebin ! tee name=rtsp://c:d@e",
               "gst:rtspsrc location=rtsp://***@cam1/x ! decodebin ! tee name=rtsp://***@e"},
          Case{"gst:souphttpsrc location=\"http://u:p@h/x\" ! jpegdec",
               "gst:souphttpsrc location=\"http://***@h/x\" ! jpegdec"},
          // A password may hold an @; only the last one ends the user information.
          Case{"rtsp://u:p@ss@host/", "rtsp://******@host/"},
          // A password may hold a '/': with no '@' before the path, the last '@' of the URI
          // ends the user information, as the SDK's texts have it.
          Case{"rtsp://admin:pa/ss@10.0.0.2/x", "rtsp://***********@10.0.0.2/x"},
          // So an '@' in a path or query is taken for one: more hidden, never less.
          Case{"rtsp://192.168.1.20/stream@1", "rtsp://*******************@1"},
          Case{"http://host?user=a@b", "http://***********@b"},
          Case{"rtsp://192.168.1.20/stream", "rtsp://192.168.1.20/stream"},
          Case{"v4l2:/dev/video0@1280x720@30", "v4l2:/dev/video0@1280x720@30"},
          Case{"--record", "--record"}}) {
        std::string text = c.text;
        hideUriCredentials(text.data());
        EXPECT_EQ(text, c.hidden);
    }
}

TEST(CommandLineTest, VersionNamesTheProgram)
{
    const QString savedVersion = QCoreApplication::applicationVersion();
    const QString savedName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("oculet"));
    QCoreApplication::setApplicationVersion(QStringLiteral("7.8.9"));
    const CommandLineResult result = parse({"--version", "--start"});
    QCoreApplication::setApplicationVersion(savedVersion);
    QCoreApplication::setApplicationName(savedName);
    EXPECT_FALSE(result.run);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.toStdString(), "oculet 7.8.9\n");
}

}  // namespace
