#pragma once
// The four commands of oculet-frame. Each takes the words after its name and the codec's
// worker pool (null: one thread), writes its result, and returns the exit status; failures
// throw ToolError or UsageError (arguments.h).

#include <string>
#include <vector>

class WorkerPool;

struct Command {
    const char* name;
    const char* summary;  // one line for the tool's own usage
    const char* usage;    // the command's --help text
    int (*run)(const std::vector<std::string>& args, WorkerPool* pool);
};

extern const Command kRecordCommand;
extern const Command kDecodeCommand;
extern const Command kFetchCommand;
extern const Command kInfoCommand;
