#pragma once
// A program's command line, put together from the option lists its libraries export (the
// codec's threads here, the viewer's, MQTT's and NATS's beside their services), so that an
// option added to a library reaches every program that takes that library's list. Parsed
// before any window exists, so that --help, --version and mistakes need no display.
//
// A list is written for the library's own options struct; a program's options struct holds
// each such struct as a base class, and optionsOf turns the library's list into one of the
// program's.

#include "options/secret_file.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// One option and how its value lands in the options. apply gets the value (empty for a flag)
// and returns what is wrong with it, or an empty text.
template <class Options>
struct OptionSpec {
    QCommandLineOption option;
    std::function<QString(const QString& value, Options& options)> apply;
    bool repeatable = false;  // each value given is applied, not only the last
};

// A file option whose file holds a secret: a bare name may be one of a systemd unit's
// credentials (secretPath in secret_file.h), which the option then reads instead.
template <class Options>
OptionSpec<Options> secretFile(OptionSpec<Options> spec)
{
    const QString option = QStringLiteral("--") + spec.option.names().first();
    spec.apply = [option, apply = std::move(spec.apply)](const QString& value, Options& o) {
        QString path;
        const QString problem = secretPath(option, value, &path);
        return problem.isEmpty() ? apply(path, o) : problem;
    };
    return spec;
}

template <class Options>
struct OptionList {
    std::vector<OptionSpec<Options>> specs;
    // Options that do nothing unless another is given too: (option, the one it needs). A
    // program that lacks the one needed is not warned about it. A needed option named
    // "no-..." turns off what is on by default: the option does nothing when it is given.
    std::vector<std::pair<const char*, const char*>> dependent;
    // After every value is read and before --help: what is wrong with them together, or empty.
    std::vector<std::function<QString(const QCommandLineParser&, Options&)>> checks;
};

// A library's list as one of a program whose options hold the library's as a base class.
template <class Whole, class Part>
OptionList<Whole> optionsOf(const OptionList<Part>& part)
{
    OptionList<Whole> whole;
    for (const OptionSpec<Part>& spec : part.specs) {
        auto apply = spec.apply;
        whole.specs.push_back({spec.option,
                               [apply](const QString& value, Whole& options) {
                                   return apply(value, static_cast<Part&>(options));
                               },
                               spec.repeatable});
    }
    whole.dependent = part.dependent;
    for (const auto& check : part.checks)
        whole.checks.push_back([check](const QCommandLineParser& parser, Whole& options) {
            return check(parser, static_cast<Part&>(options));
        });
    return whole;
}

// Appends a list's options, its dependent options and its checks, in that order.
template <class Options>
void appendOptions(OptionList<Options>& into, const OptionList<Options>& list)
{
    into.specs.insert(into.specs.end(), list.specs.begin(), list.specs.end());
    into.dependent.insert(into.dependent.end(), list.dependent.begin(), list.dependent.end());
    into.checks.insert(into.checks.end(), list.checks.begin(), list.checks.end());
}

// What a parse leaves to do, whatever the program's options.
struct CommandLineOutcome {
    bool run = false;      // true: go on and start the program with the options
    int exitCode = 0;      // when not run: 0 after --help/--version, 2 for a bad command line
    QString output;        // when not run: text for standard output (help, version)
    QString error;         // when not run: text for standard error (what is wrong, and a hint)
    QStringList warnings;  // when run: lines for standard error (options that do nothing)
};

template <class Options>
struct ParsedCommandLine : CommandLineOutcome {
    Options options;  // as given when run, else the defaults
};

// The program's own texts around its options.
struct CommandLineProgram {
    const char* program;  // the name that starts its lines ("oculet-hub")
    QString description;
    bool windowSystem;     // Qt's window-system options are taken (and left for the application)
    const char* epilogue;  // what follows the options in --help
};

// The parse itself, over the options of any program: options[i] is applied with apply(i, v).
CommandLineOutcome
parseOptions(const QStringList& arguments, const CommandLineProgram& program,
             const std::vector<QCommandLineOption>& options, const std::vector<bool>& repeatable,
             const std::vector<std::pair<const char*, const char*>>& dependent,
             const std::function<QString(std::size_t option, const QString& value)>& apply,
             const std::function<QString(const QCommandLineParser&)>& check);

// Parses the arguments (the first one is the program's name) with the list's options. Qt's own
// window-system options (-platform, -style, ...) are accepted when the program takes them and
// left for the application object, which reads the same arguments. Needs a QCoreApplication
// for the help text's program name.
template <class Options>
ParsedCommandLine<Options> parseCommandLineWith(const QStringList& arguments,
                                                const CommandLineProgram& program,
                                                const OptionList<Options>& list)
{
    ParsedCommandLine<Options> result;
    std::vector<QCommandLineOption> options;
    std::vector<bool> repeatable;
    for (const OptionSpec<Options>& spec : list.specs) {
        options.push_back(spec.option);
        repeatable.push_back(spec.repeatable);
    }
    static_cast<CommandLineOutcome&>(result) = parseOptions(
        arguments, program, options, repeatable, list.dependent,
        [&](std::size_t option, const QString& value) {
            return list.specs[option].apply(value, result.options);
        },
        [&](const QCommandLineParser& parser) {
            for (const auto& check : list.checks)
                if (const QString problem = check(parser, result.options); !problem.isEmpty())
                    return problem;
            return QString();
        });
    if (!result.run)
        result.options = Options();
    return result;
}

// Prints what a parsed command line gives to print: the help, version or error, then false
// with the exit status in *exitCode; or its warnings, then true: the program runs.
bool reportCommandLine(const CommandLineOutcome& result, int* exitCode);

// Overwrites the user information of every URI in text ("rtsp://user:secret@host/...") with
// '*', in place and at the same length, where the SDK's hideCredentials finds it. For the process's own arguments: every local user can
// read a command line (ps), and --camera may carry a camera's password.
void hideUriCredentials(char* text);
