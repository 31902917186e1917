#include "tools/oculet_frame/arguments.h"

#include "codec/worker_pool.h"
#include "options/codec_threads.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

std::string ParsedArguments::value(const std::string& option, const std::string& otherwise) const
{
    const auto found = values.find(option);
    return found == values.end() ? otherwise : found->second;
}

ParsedArguments parse_arguments(const std::vector<std::string>& args,
                                const std::vector<OptionSpec>& options)
{
    // Returns the spec that lists the name, or null. Values are stored under the spec's first
    // name, so "-o x" and "--output x" fill the same entry and has() and value() must be asked for
    // that first name.
    auto specFor = [&options](const std::string& name) -> const OptionSpec* {
        for (const OptionSpec& spec : options)
            for (const std::string& known : spec.names)
                if (known == name)
                    return &spec;
        return nullptr;
    };

    ParsedArguments parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A lone "-" counts as positional because it is shorter than two characters. So does
        // everything after "--", which lets a file name begin with a dash.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            parsed.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Without an equals sign this is npos, and substr then takes the whole word as the name.
        // With several signs only the first splits: "--output=a=b" gives the value "a=b".
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const OptionSpec* spec = specFor(name);
        if (!spec)
            throw UsageError("unknown option '" + name + "'");
        if (equals != std::string::npos) {
            parsed.values[spec->names.front()] = word.substr(equals + 1);
        } else {
            if (i + 1 == args.size())
                throw UsageError("option '" + name + "' needs a value");
            // The next word is taken whatever it looks like, even with a leading dash, and the
            // increment keeps the loop from reading it again. A repeated option overwrites its
            // earlier value.
            parsed.values[spec->names.front()] = args[++i];
        }
    }
    return parsed;
}

void check_positional(const ParsedArguments& parsed, size_t most, const std::string& missing)
{
    if (parsed.positional.size() > most)
        throw UsageError("unexpected argument '" + parsed.positional[most] + "'");
    if (parsed.positional.empty() && !missing.empty())
        throw UsageError(missing);
}

namespace {

// A whole number from 1 to most, or -1.
long wholeNumber(const std::string& text, long most)
{
    // strtol would accept blanks and a sign, so anything but digits is refused first. Nine digits
    // at most keep the value inside even a 32-bit long.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    return n >= 1 && n <= most ? n : -1;
}

}  // namespace

SizeArgument parse_size(const std::string& text)
{
    // Splitting at the first x leaves any second one in the height, so "640x480x2" fails on
    // "480x2". Having no x at all is turned into the same failure by the -1.
    const size_t x = text.find_first_of("xX");
    const long width = x == std::string::npos ? -1 : wholeNumber(text.substr(0, x), 65535);
    const long height = x == std::string::npos ? -1 : wholeNumber(text.substr(x + 1), 65535);
    if (width < 0 || height < 0)
        throw UsageError("--size wants WIDTHxHEIGHT (e.g. 640x480), not '" + text + "'");
    return {static_cast<int>(width), static_cast<int>(height)};
}

double parse_number(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so end must have reached the terminator:
    // "10s" is refused. Empty text would pass that test and needs its own. The finite check
    // refuses "inf" and "nan", which strtod accepts.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + " wants a number, not '" + text + "'");
    return value;
}

Endpoint parse_endpoint(const std::string& text, const Endpoint& defaults)
{
    Endpoint endpoint = defaults;
    std::string host = text;
    std::string port;
    bool portGiven = false;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            throw UsageError("address '" + text + "' opens a [ it does not close");
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            throw UsageError("address '" + text + "' has text after its ]");
        portGiven = !rest.empty();
        if (portGiven)
            port = rest.substr(1);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // Two colons or more: an IPv6 address, whose last group cannot be told from a port.
        if (text.find(':') != colon) {
            // For "fe80::1:9999" the hint offers the whole text in brackets with the default port,
            // and also "[fe80::1]:9999".
            std::string hint = "write an IPv6 address in brackets: [" + text +
                               "]:" + std::to_string(defaults.port);
            const std::string lastGroup = text.substr(colon + 1);
            // An earlier colon exists here, so colon - 1 is a valid index. After a double colon,
            // as in "::1", the second reading is left out, since cutting there would leave a
            // broken address.
            if (text[colon - 1] != ':' && wholeNumber(lastGroup, 65535) > 0)
                hint += ", or [" + text.substr(0, colon) + "]:" + lastGroup + " if " + lastGroup +
                        " is the port";
            throw UsageError(hint);
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        portGiven = true;
    }
    if (!host.empty())
        endpoint.host = host;
    // A separate flag tells "host" from "host:". The first keeps the default port, while the
    // second has an empty port and is refused.
    if (portGiven) {
        const long n = wholeNumber(port, 65535);
        if (n < 0)
            throw UsageError("port '" + port + "' is not a number from 1 to 65535");
        endpoint.port = static_cast<unsigned short>(n);
    }
    return endpoint;
}

std::unique_ptr<WorkerPool> make_codec_pool(const char* option)
{
    int threads = 1;
    std::string why;
    if (!choose_codec_threads(option, &threads, &why))
        throw UsageError(why);
    return make_worker_pool(threads);
}
