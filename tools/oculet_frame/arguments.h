#pragma once
// The command line of oculet-frame: options with values, positional words, and the two kinds
// of failure a command can end with.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A failure the user caused or met: one line for standard error, and the exit status.
struct ToolError : std::runtime_error {
    explicit ToolError(const std::string& message, int status = 1)
        : std::runtime_error(message), status(status)
    {}
    int status;
};

// Bad arguments: the message and then the command's usage go to standard error, status 2.
struct UsageError : ToolError {
    explicit UsageError(const std::string& message) : ToolError(message, 2) {}
};

class WorkerPool;

// One option that takes a value, under all the names it answers to ("-o", "--output").
struct OptionSpec {
    std::vector<std::string> names;
};

struct ParsedArguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // by the option's first name

    bool has(const std::string& option) const { return values.count(option) != 0; }
    std::string value(const std::string& option, const std::string& otherwise) const;
};

// Splits a command's arguments (after the command word). Accepts "--name value" and
// "--name=value"; a lone "--" ends the options. Throws UsageError on an unknown option or a
// missing value, naming it.
ParsedArguments parse_arguments(const std::vector<std::string>& args,
                                const std::vector<OptionSpec>& options);

// More than `most` positional words: the first one too many is an unexpected argument. None:
// `missing` says what is wanted (empty: none is needed).
void check_positional(const ParsedArguments& parsed, size_t most, const std::string& missing);

struct SizeArgument {
    int width;
    int height;
};

// "640x480" (also "640X480"); throws UsageError unless both are whole numbers from 1 to 65535.
SizeArgument parse_size(const std::string& text);

// A finite number; throws UsageError naming the option otherwise.
double parse_number(const std::string& option, const std::string& text);

struct Endpoint {
    std::string host;
    unsigned short port;
};

// "HOST", "HOST:PORT", ":PORT", "[IPv6]:PORT" or ""; the missing parts come from the defaults.
Endpoint parse_endpoint(const std::string& text, const Endpoint& defaults);

// The codec's worker pool: as many threads as option says (null: not given), else
// OCULET_THREADS, else the online cores (at most 8); null for one thread. Throws UsageError
// for a bad count.
std::unique_ptr<WorkerPool> make_codec_pool(const char* option);
