// A program's command line put together from its libraries' option lists: each value lands in
// its library's part of the program's options, the libraries' checks and dependent options
// come along, and what the program cannot run with is refused in its own name.

#include "options/option_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two libraries' options and a program that holds both.
struct PortOptions {
    // Zero is also what a refused command line must leave here, so a test can tell an untouched
    // port from one that was set.
    int port = 0;
    QStringList hosts;
};
struct NameOptions {
    QString name = QStringLiteral("default");
};
// Inheriting from both structs lets a function written for PortOptions& or NameOptions& work on
// the program's options directly, so the libraries need not know this type.
struct ProgramOptions : PortOptions, NameOptions {
    bool verbose = false;
};

OptionList<PortOptions> portList()
{
    OptionList<PortOptions> list;
    list.specs = {
        {QCommandLineOption(QStringLiteral("port"), QStringLiteral("The port."),
                            QStringLiteral("N")),
         [](const QString& value, PortOptions& o) {
             bool ok = false;
             // toInt gives 0 when the text is not a number, so the field is overwritten even on
             // failure; ok alone tells a typed 0 from a bad value. An empty string returned means
             // the value was taken.
             o.port = value.toInt(&ok);
             return ok ? QString() : QStringLiteral("--port takes a number, not '%1'").arg(value);
         }},
        {QCommandLineOption(QStringLiteral("host"), QStringLiteral("A host (repeatable)."),
                            QStringLiteral("name")),
         [](const QString& value, PortOptions& o) {
             o.hosts << value;
             return QString();
         },
         true},
    };
    // The first name depends on the second: --host without --port is still accepted, but earns a
    // warning.
    list.dependent = {{"host", "port"}};
    // A check judges the options after the values are stored: 13 converts well in the option's own
    // function and is refused only here.
    list.checks.push_back([](const QCommandLineParser&, PortOptions& o) {
        return o.port == 13 ? QStringLiteral("port 13 is taken") : QString();
    });
    return list;
}

OptionList<NameOptions> nameList()
{
    OptionList<NameOptions> list;
    list.specs = {{QCommandLineOption(QStringLiteral("name"), QStringLiteral("The name."),
                                      QStringLiteral("name")),
                   [](const QString& value, NameOptions& o) {
                       o.name = value;
                       return QString();
                   }}};
    return list;
}

// Builds the program's list from its own flag and both libraries' lists, each converted by
// optionsOf to work on ProgramOptions, then parses. The program name is put in front because the
// arguments are expected to start with it, as in argv.
ParsedCommandLine<ProgramOptions> parse(const QStringList& arguments)
{
    OptionList<ProgramOptions> list;
    list.specs = {{QCommandLineOption(QStringLiteral("verbose"), QStringLiteral("Say more.")),
                   [](const QString&, ProgramOptions& o) {
                       // The option declares no value name, so it is a plain flag and the value
                       // passed in is ignored.
                       o.verbose = true;
                       return QString();
                   }}};
    appendOptions(list, optionsOf<ProgramOptions>(portList()));
    appendOptions(list, optionsOf<ProgramOptions>(nameList()));
    const CommandLineProgram program{"prog", QStringLiteral("A program."), false, "\nThe end.\n"};
    return parseCommandLineWith(QStringList{QStringLiteral("prog")} + arguments, program, list);
}

TEST(OptionParser, ValuesLandInTheirLibrarysPart)
{
    const auto result = parse(
        {"--verbose", "--port", "1", "--port", "8", "--host", "a", "--host", "b", "--name", "n"});
    ASSERT_TRUE(result.run) << result.error.toStdString();
    EXPECT_TRUE(result.options.verbose);
    EXPECT_EQ(result.options.port, 8);                         // the last one given counts
    EXPECT_EQ(result.options.hosts, (QStringList{"a", "b"}));  // a repeatable one collects
    EXPECT_EQ(result.options.name, "n");
    EXPECT_TRUE(result.warnings.isEmpty());
}

TEST(OptionParser, RefusesInTheProgramsNameWithTheDefaultsLeft)
{
    struct Case {
        QStringList arguments;
        const char* error;
    };
    // The first error comes from an option's own function, the second from a check and the others
    // from the parser itself. The libraries supply only the middle of the text; the "prog: " in
    // front and the help hint are added around it.
    const Case cases[] = {
        {{"--port", "x"},
         "prog: --port takes a number, not 'x'; 'prog --help' lists the options\n"},
        {{"--port", "13"}, "prog: port 13 is taken; 'prog --help' lists the options\n"},
        {{"--bogus"}, "prog: unknown option '--bogus'; 'prog --help' lists the options\n"},
        {{"--port"}, "prog: option '--port' needs a value; 'prog --help' lists the options\n"},
        {{"--name", "n", "stray"},
         "prog: unexpected argument 'stray'; 'prog --help' lists the options\n"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.error.toStdString(), c.error);
        EXPECT_EQ(result.options.name, "default");
        // For "--port 13" the check can refuse only once 13 has been stored, so finding 0 here
        // shows that a refusal does not hand out half-filled options.
        EXPECT_EQ(result.options.port, 0);
    }
}

TEST(OptionParser, HelpListsEveryLibrarysOptionsAndTheEpilogue)
{
    const auto result = parse({"--help"});
    EXPECT_FALSE(result.run);
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option : {"--verbose", "--port <N>", "--host <name>", "--name <name>"})
        EXPECT_TRUE(result.output.contains(QLatin1String(option))) << option;
    EXPECT_TRUE(result.output.endsWith("\nThe end.\n")) << result.output.toStdString();
}

TEST(OptionParser, WarnsOfALibrarysOptionThatDoesNothingAlone)
{
    // The port stays 0, which the check for 13 lets pass, so the run goes ahead with just the
    // warning.
    const auto result = parse({"--host", "a"});
    ASSERT_TRUE(result.run);
    EXPECT_EQ(result.warnings, (QStringList{"prog: --host does nothing without --port"}));
}

}  // namespace
