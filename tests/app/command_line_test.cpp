// The command line: what each option sets, and how mistakes are refused.

#include "command_line.h"

#include "tools/codec_threads.h"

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
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(CommandLineRunTest, SetsTheOptions)
{
    const RunCase c = GetParam();
    const CommandLineResult result = parse(c.arguments);
    ASSERT_TRUE(result.run) << result.error.toStdString();
    EXPECT_EQ(result.options.start, c.start);
    EXPECT_EQ(result.options.record, c.record);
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
        RunCase{"LastRecordCounts", {"--record", "off", "--record", "frames"}, false,
                RecordMode::Frames},
        // Qt's own options stay usable and do not hide the program's.
        RunCase{"QtOptionsPassThrough",
                {"-platform", "offscreen", "--start", "-style", "fusion", "-reverse"}, true,
                RecordMode::Full}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    std::vector<const char*> arguments;
    const char* says; // part of the message on standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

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
    EXPECT_NE(error.find("oculet --help"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, CommandLineRefusedTest,
    ::testing::Values(
        RefusedCase{"UnknownOption", {"--bogus"}, "'bogus'"},
        RefusedCase{"UnknownOptionAfterGoodOnes", {"--start", "--strat"}, "'strat'"},
        RefusedCase{"BadRecordMode", {"--record", "loud"}, "full, frames or off, not 'loud'"},
        RefusedCase{"EmptyRecordMode", {"--record="}, "full, frames or off"},
        RefusedCase{"MissingRecordMode", {"--record"}, "'--record'"},
        RefusedCase{"ValueOnAFlag", {"--start=yes"}, "--start"},
        RefusedCase{"StrayArgument", {"--start", "frames"}, "unexpected argument 'frames'"},
        RefusedCase{"ThreadsZero", {"--threads", "0"}, "--threads wants a whole number from 1 to 64, not \"0\""},
        RefusedCase{"ThreadsNotANumber", {"--threads=some"}, "not \"some\""},
        RefusedCase{"ThreadsMissing", {"--threads"}, "'--threads'"}),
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
        for (const char* shown : {"--start", "--record <mode>", "--threads <N>", "full", "frames", "off",
                                  "offscreen", "--version", "port 9999"})
            EXPECT_NE(text.find(shown), std::string::npos) << shown;
        EXPECT_EQ(text.find("platform"), std::string::npos) << text;
        EXPECT_EQ(text.find("--help-all"), std::string::npos) << text;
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

} // namespace
