/*
 * Decides which line, if any, a frame's outcome prints. A shown frame may bring the recovery line;
 * any other is compared, by its text without digits, with the current problem. A match goes to the
 * rate limiter, while a new problem first flushes and then restarts it.
 */
#include "app/frame_fault_log.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace {

std::string withoutDigits(std::string text)
{
    text.erase(
        std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }),
        text.end());
    return text;
}

}  // namespace

constexpr std::chrono::seconds FrameFaultLog::kInterval;

FrameFaultLog::FrameFaultLog(std::function<Clock::time_point()> now)
    : now_(now), problem_(kInterval, now)
{}

void FrameFaultLog::frame(FrameOutcome outcome, const std::string& fault, std::ostream& out)
{
    const Clock::time_point now = now_();
    if (outcome == FrameOutcome::Shown) {
        // A recovery line held back keeps notShown_: 3 lost frames, an unannounced good one and 2
        // more lost are later reported as 5.
        if (notShown_ > 0 && (!goodLinePrinted_ || now - goodLine_ >= kInterval)) {
            out << "oculet: frames are good again after " << notShown_
                << (notShown_ == 1 ? " frame" : " frames") << " not shown" << std::endl;
            notShown_ = 0;
            goodLinePrinted_ = true;
            goodLine_ = now;
        }
        goodSinceSeen_ = true;
        return;
    }

    ++notShown_;
    std::string kind = withoutDigits(fault);
    // Must be worked out before lastSeen_ is overwritten.
    const bool quietSpell = goodSinceSeen_ && now - lastSeen_ >= kInterval;
    lastSeen_ = now;
    goodSinceSeen_ = false;
    if (tracking_ && kind == kind_) {
        if (quietSpell)
            problem_.restart();  // the frames between were all good: counted there
        problem_.report(fault, out);
        return;
    }
    if (tracking_)
        problem_.flush(out);
    tracking_ = true;
    kind_ = std::move(kind);
    problem_.restart();
    problem_.report(fault, out);
}
