#pragma once
// A line on standard error that may come back many times a second (a refused client, a frame
// that cannot be written, a frame too large to publish) without flooding the log. Every
// repeated line of the program goes through one of these, so they all read alike:
//
//   oculet: <what>                    the first time
//   oculet: <N> more time(s) in the last <S> s: <what>
//                                     while it goes on, at most one line per interval: how
//                                     many times it happened since the last line, with the
//                                     latest text
//
// Not thread-safe: each user keeps its own, or guards it (HttpLog).

#include "services/line_printer.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

class RateLimitedLine {
public:
    using Clock = std::chrono::steady_clock;

    // now: the clock (tests pass their own).
    explicit RateLimitedLine(std::chrono::milliseconds interval,
                             std::function<Clock::time_point()> now = &Clock::now);

    // what: the line without "oculet: ". Prints the first line, or the count line when one is
    // due; otherwise only counts.
    void report(const std::string& what, std::ostream& out = std::cerr);
    // Prints the count still owed, if any, at once: another line is about to follow that would
    // otherwise hide it.
    void flush(std::ostream& out = std::cerr);
    // The next report prints as a first line again, with no count.
    void restart();

private:
    void print(std::ostream& out, const std::string& line);

    std::chrono::milliseconds interval_;
    std::function<Clock::time_point()> now_;
    bool printed_ = false;      // a first line was printed since the last restart
    Clock::time_point last_{};  // when the last line was printed
    long long owed_ = 0;        // reports since then that printed nothing
    std::string latest_;        // the latest text
};
