#include "options/option_parser.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <sarn/credentials.h>

#include <cstdio>
#include <cstring>

namespace {

// The window system's options, which the application object takes out of the arguments
// itself; they are accepted here so that a command line that worked without options still
// does. Those with a value first.
const char* const kQtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",      "qwindowgeometry",
    "geometry", "qwindowtitle",       "title",         "qwindowicon", "icon",
    "style",    "stylesheet",         "display",       "session",     "qmljsdebugger"};
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Qt's texts for a command line it cannot parse, in the program's own words: an unknown option
// and a stray argument are both named as typed, in single quotes.
QString parserProblem(const QCommandLineParser& parser, const QStringList& arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QString typed = QStringLiteral("--") + unknown.first();
        for (const QString& argument : arguments.mid(1))
            if (argument.section(QLatin1Char('='), 0, 0) == QLatin1Char('-') + unknown.first())
                typed = QLatin1Char('-') + unknown.first();
        return QStringLiteral("unknown option '%1'").arg(typed);
    }
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    const QString text = parser.errorText();
    if (const QRegularExpressionMatch m = missing.match(text); m.hasMatch())
        return QStringLiteral("option '%1' needs a value").arg(m.captured(1));
    if (const QRegularExpressionMatch m = unexpected.match(text); m.hasMatch())
        return QStringLiteral("option '%1' takes no value").arg(m.captured(1));
    return text;
}

// The message quotes what was given, which may be a camera's URI with its password (a stray
// argument where --camera was meant).
CommandLineOutcome badCommandLine(const char* program, const QString& what)
{
    QByteArray text = what.toUtf8();
    hideUriCredentials(text.data());
    CommandLineOutcome result;
    result.exitCode = 2;
    result.error = QStringLiteral("%1: %2; '%1 --help' lists the options\n")
                       .arg(QLatin1String(program), QString::fromUtf8(text));
    return result;
}

}  // namespace

CommandLineOutcome
parseOptions(const QStringList& arguments, const CommandLineProgram& kind,
             const std::vector<QCommandLineOption>& specs, const std::vector<bool>& repeatable,
             const std::vector<std::pair<const char*, const char*>>& dependent,
             const std::function<QString(std::size_t option, const QString& value)>& apply,
             const std::function<QString(const QCommandLineParser&)>& check)
{
    const auto bad = [&kind](const QString& what) { return badCommandLine(kind.program, what); };
    QCommandLineParser parser;
    // Qt's own options are written with one dash (-platform offscreen).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(kind.description);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);

    for (const QCommandLineOption& option : specs)
        parser.addOption(option);
    for (const char* name : kQtValueOptions) {
        if (!kind.windowSystem)
            break;
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlagOptions) {
        if (!kind.windowSystem)
            break;
        QCommandLineOption option(QString::fromLatin1(name), QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return bad(parserProblem(parser, arguments));
    if (!parser.positionalArguments().isEmpty())
        return bad(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    // Every value is checked before --help and --version answer: neither is a way around a
    // mistake (a service's options are tried that way).
    CommandLineOutcome result;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!parser.isSet(specs[i]))
            continue;
        // An option given twice: the last one counts, as with most programs, unless it
        // collects its values.
        QStringList values = parser.values(specs[i]);
        if (values.isEmpty())
            values << QString();
        if (!repeatable[i])
            values = QStringList{values.last()};
        for (const QString& value : values) {
            const QString problem = apply(i, value);
            if (!problem.isEmpty())
                return bad(problem);
        }
    }
    if (const QString problem = check(parser); !problem.isEmpty())
        return bad(problem);

    if (parser.isSet(help)) {
        result = CommandLineOutcome();
        result.output = parser.helpText() + QString::fromLatin1(kind.epilogue);
        return result;
    }
    if (parser.isSet(version)) {
        result = CommandLineOutcome();
        result.output = QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                      QCoreApplication::applicationVersion());
        return result;
    }
    // Of the options found, so that one the program does not have is not asked about.
    const auto given = [&](const char* name) {
        return parser.optionNames().contains(QString::fromLatin1(name));
    };
    for (const auto& [option, needed] : dependent) {
        const bool offSwitch = std::strncmp(needed, "no-", 3) == 0;
        if (given(option) && given(needed) == offSwitch)
            result.warnings << QStringLiteral("%1: --%2 does nothing %3 --%4")
                                   .arg(QLatin1String(kind.program), QString::fromLatin1(option),
                                        offSwitch ? QStringLiteral("with")
                                                  : QStringLiteral("without"),
                                        QString::fromLatin1(needed));
    }
    result.run = true;
    return result;
}

bool reportCommandLine(const CommandLineOutcome& result, int* exitCode)
{
    if (!result.run) {
        std::fputs(result.output.toLocal8Bit().constData(), stdout);
        std::fputs(result.error.toLocal8Bit().constData(), stderr);
        *exitCode = result.exitCode;
        return false;
    }
    for (const QString& warning : result.warnings)
        std::fprintf(stderr, "%s\n", warning.toLocal8Bit().constData());
    return true;
}

void hideUriCredentials(char* text)
{
    for (const auto& [start, at] : Sarn::credentialSpans(text))
        std::memset(text + start, '*', at - start);
}
