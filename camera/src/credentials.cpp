#include <sarn/credentials.h>

#include <cstring>

namespace Sarn {
namespace {

// A NUL character ends a URI too, since strchr also finds the terminator.
bool endsUri(char c) { return std::strchr(" \t\r\n\"'", c) != nullptr; }

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> credentialSpans(const std::string& text)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t from = 0;
    for (std::size_t marker = text.find("://"); marker != std::string::npos;
         marker = text.find("://", from)) {
        const std::size_t start = marker + 3;
        std::size_t end = start;
        while (end < text.size() && !endsUri(text[end]))
            ++end;
        const std::string uri = text.substr(start, end - start);
        std::size_t at = uri.substr(0, uri.find_first_of("/?#")).rfind('@');
        // A password may hold a raw '/', '?' or '#': "u:a/b@h" still yields "u:a/b".
        if (at == std::string::npos)
            at = uri.rfind('@');
        if (at != std::string::npos)
            spans.emplace_back(start, start + at);
        // Keeps spans ascending and disjoint, as hideCredentials needs.
        from = end;
    }
    return spans;
}

std::string hideCredentials(const std::string& text)
{
    std::string shown;
    std::size_t from = 0;
    for (const auto& [start, at] : credentialSpans(text)) {
        shown += text.substr(from, start - from) + "***";
        from = at;
    }
    return shown + text.substr(from);
}

}  // namespace Sarn
