#pragma once
// Frame problems on standard error without a flood. A problem that comes back with every
// frame (an unwritable folder, a full disk, a frame file that does not read back) would print
// 30 lines a second for as long as it lasts; this prints, each line with the program's prefix:
//
//   oculet: <fault>               a problem's first frame
//   oculet: <N> more time(s) in the last <S> s: <fault>
//                                 while it lasts, at most one line per 5 s: how many more
//                                 frames had it since its last line, with the latest text
//   oculet: frames are good again after <N> frame(s) not shown
//                                 at the first good frame after it; when the problem comes
//                                 and goes, at most one such line per 5 s
//
// A problem that comes back after 5 s or more of good frames is announced afresh; one that
// comes back sooner is counted.
// Faults whose texts differ only in their numbers (byte counts) are the same problem; another
// problem gets its own first line at once, after the count still owed for the previous one.

#include "services/rate_limited_line.h"

#include "codec/frame_report.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

class FrameFaultLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{5};  // between two lines of one kind

    // now: the clock (tests pass their own).
    explicit FrameFaultLog(std::function<Clock::time_point()> now = &Clock::now);

    // Takes note of one frame's outcome and fault text (empty for a shown frame) and prints
    // whatever line is due to out.
    void frame(FrameOutcome outcome, const std::string& fault, std::ostream& out);

private:
    std::function<Clock::time_point()> now_;
    RateLimitedLine problem_;       // the current problem's first and count lines
    bool tracking_ = false;         // a problem has been seen
    std::string kind_;              // its text without digits
    Clock::time_point lastSeen_{};  // when a frame last had it
    bool goodSinceSeen_ = false;    // a frame was shown since then
    long notShown_ = 0;             // frames not shown since the last good-again line
    bool goodLinePrinted_ = false;
    Clock::time_point goodLine_{};  // when the last good-again line was printed
};
