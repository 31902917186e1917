/*
 * Thins out a repeated line: the first report prints, later ones are counted in owed_ and come out
 * as one count line. No timer runs, so a count stays owed until a later report or a flush.
 */
#include "services/rate_limited_line.h"

#include <cstdio>

RateLimitedLine::RateLimitedLine(std::chrono::milliseconds interval,
                                 std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now))
{}

void RateLimitedLine::print(std::ostream& out, const std::string& line)
{
    printLine(line, out);
    last_ = now_();
    owed_ = 0;
}

void RateLimitedLine::report(const std::string& what, std::ostream& out)
{
    latest_ = what;
    if (!printed_) {
        printed_ = true;
        print(out, what);
        return;
    }
    ++owed_;
    // With a 10 s interval, reports at 0, 3 and 12 s print at 0 and at 12, the latter as "2 more
    // times in the last 12.0 s".
    if (now_() - last_ >= interval_)
        flush(out);
}

void RateLimitedLine::flush(std::ostream& out)
{
    if (owed_ == 0)
        return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(now_() - last_).count());
    print(out, std::to_string(owed_) + (owed_ == 1 ? " more time" : " more times") +
                   " in the last " + seconds + " s: " + latest_);
}

void RateLimitedLine::restart()
{
    printed_ = false;
    owed_ = 0;
}
