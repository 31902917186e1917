#include "frame_fault_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>

namespace {

std::string withoutDigits(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isdigit(c); }),
               text.end());
    return text;
}

} // namespace

constexpr std::chrono::seconds FrameFaultLog::kInterval;

FrameFaultLog::FrameFaultLog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void FrameFaultLog::printFirst(std::ostream& out, Clock::time_point now)
{
    out << "oculet: " << latest_ << std::endl;
    problemLine_ = now;
    owed_ = 0;
}

void FrameFaultLog::printCount(std::ostream& out, Clock::time_point now)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(now - problemLine_).count());
    out << "oculet: " << owed_ << (owed_ == 1 ? " more time" : " more times") << " in the last "
        << seconds << " s: " << latest_ << std::endl;
    problemLine_ = now;
    owed_ = 0;
}

void FrameFaultLog::frame(FrameOutcome outcome, const std::string& fault, std::ostream& out)
{
    const Clock::time_point now = now_();
    if (outcome == FrameOutcome::Shown) {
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
    const bool quietSpell = goodSinceSeen_ && now - lastSeen_ >= kInterval;
    lastSeen_ = now;
    goodSinceSeen_ = false;
    if (tracking_ && kind == kind_) {
        latest_ = fault;
        if (quietSpell) {
            printFirst(out, now); // the frames between were all good: counted there
        } else {
            ++owed_;
            if (now - problemLine_ >= kInterval)
                printCount(out, now);
        }
        return;
    }
    if (tracking_ && owed_ > 0)
        printCount(out, now);
    tracking_ = true;
    kind_ = std::move(kind);
    latest_ = fault;
    printFirst(out, now);
}
