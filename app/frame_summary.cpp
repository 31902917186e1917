/*
 * Counts camera frames over an interval and prints one line of totals and rate when tick() finds
 * the interval long enough. begin() leaves the interval waiting for its first frame, frame()
 * counts, and printing a line starts the next interval at once.
 */
#include "app/frame_summary.h"

#include <iomanip>
#include <ostream>

FrameSummary::FrameSummary(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void FrameSummary::begin(unsigned long long clients)
{
    nextInterval(clients);
    waiting_ = true;
}

void FrameSummary::nextInterval(unsigned long long clients)
{
    start_ = now_();
    shown_ = refused_ = rateless_ = 0;
    clientsAtStart_ = clients;
    waiting_ = false;
}

void FrameSummary::frame(bool shown)
{
    ++(shown ? shown_ : refused_);
    // The camera's opening is not part of its rate: the interval starts with its first frame.
    if (waiting_) {
        start_ = now_();
        // This frame opens the interval, so it is left out of the rate: 301 shown over 10.0 s
        // print as fps 30.0.
        rateless_ = shown ? 1 : 0;
        waiting_ = false;
    }
}

void FrameSummary::tick(unsigned long long clients, std::ostream& out)
{
    const Clock::time_point now = now_();
    if (waiting_ || now - start_ < kInterval)
        return;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The stream is the caller's, so its number format is put back after the line.
    const std::ios::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(1) << "seconds: " << seconds
        << ", frames shown: " << shown_ << ", fps: " << (shown_ - rateless_) / seconds
        << ", frames refused: " << refused_ << ", clients: " << clients - clientsAtStart_
        << std::endl;
    out.flags(flags);
    out.precision(precision);
    nextInterval(clients);
}
