// oculet-frame: record, decode, fetch and inspect compressed frames.

#include "tools/oculet_frame/arguments.h"
#include "tools/oculet_frame/commands.h"

#include "codec/worker_pool.h"

#include <QCoreApplication>
#include <QString>

#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

const Command* const kCommands[] = {&kRecordCommand, &kDecodeCommand, &kFetchCommand,
                                    &kInfoCommand};

void printToolUsage(std::ostream& out)
{
    out << "usage: oculet-frame COMMAND [ARGUMENTS]\n       oculet-frame --help | --version\n\n"
           "commands:\n";
    for (const Command* command : kCommands)
        out << "  " << command->name << std::string(8 - std::string(command->name).size(), ' ')
            << command->summary << "\n";
    out << "\n'oculet-frame COMMAND --help' describes a command. Exit status: 0 on success, 1 on\n"
           "failure, 2 for bad arguments; failures print one line on standard error.\n";
}

// Qt's own messages. Warnings come from the image plugins (libpng's about a picture's colour
// profile, which the tool does not use) and would break the rule of one line on standard error
// for a failure, and of none for a success: they are dropped. Anything worse is one line.
void toolMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::cerr << "oculet-frame: " << message.simplified().toStdString() << std::endl;
}

bool asksForHelp(const std::vector<std::string>& args)
{
    for (const std::string& word : args) {
        if (word == "--")
            return false;
        if (word == "-h" || word == "--help")
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Sockets and the image plugins want an application object; nothing here needs a display.
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(toolMessage);

    if (words.empty()) {
        printToolUsage(std::cerr);
        return 2;
    }
    if (words[0] == "-h" || words[0] == "--help" || words[0] == "help") {
        printToolUsage(std::cout);
        return 0;
    }
    if (words[0] == "--version") {
        std::cout << "oculet-frame " << OCULET_VERSION << "\n";
        return 0;
    }
    const Command* command = nullptr;
    for (const Command* known : kCommands)
        if (words[0] == known->name)
            command = known;
    if (!command) {
        std::cerr << "oculet-frame: unknown command '" << words[0] << "'\n";
        printToolUsage(std::cerr);
        return 2;
    }

    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (asksForHelp(args)) {
        std::cout << command->usage;
        return 0;
    }
    try {
        // record makes its own pool from its --threads, which wins over the environment.
        const std::unique_ptr<WorkerPool> pool =
            command != &kRecordCommand ? make_codec_pool(nullptr) : nullptr;
        return command->run(args, pool.get());
    } catch (const UsageError& error) {
        std::cerr << "oculet-frame " << command->name << ": " << error.what() << "\n\n"
                  << command->usage;
        return error.status;
    } catch (const ToolError& error) {
        std::cerr << "oculet-frame " << command->name << ": " << error.what() << std::endl;
        return error.status;
    } catch (const std::bad_alloc&) {
        std::cerr << "oculet-frame " << command->name << ": out of memory" << std::endl;
        return 1;
    }
}
