#pragma once
// The HTTP server's lines on standard error, its own and the library's: each kind at most
// once per interval, with the number of times it happened since (RateLimitedLine), so that a
// flood of refused clients costs a line per kind every few seconds, not one per client.
// Thread-safe: the library's serving threads and the window's thread report here.

#include "services/rate_limited_line.h"

#include <map>
#include <mutex>
#include <string>

class HttpLog {
public:
    explicit HttpLog(int intervalMs) : intervalMs_(intervalMs) {}
    // kind: what makes two lines the same (a fixed text); line: the text, without "oculet: ".
    void report(const std::string& kind, const std::string& line);

private:
    const int intervalMs_;
    std::mutex mutex_;
    std::map<std::string, RateLimitedLine> lines_;
};
