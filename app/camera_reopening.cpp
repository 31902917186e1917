/*
 * Computes the waits between attempts to open a lost camera, and extracts the device path from a
 * camera spec.
 */
#include "app/camera_reopening.h"

#include <algorithm>

void ReopenSchedule::restart()
{
    attempts_ = 0;
    last_ = std::chrono::seconds(0);
}

std::chrono::seconds ReopenSchedule::next(std::chrono::seconds away)
{
    std::chrono::seconds wait = kFirst;
    // Past the first minute, a last wait of 2 s leads to 4, 8, 16, then 30 s.
    if (attempts_ > 0)
        wait = away < kBlinkingFor ? kBlinking : std::min(kLongest, std::max(kBlinking, last_) * 2);
    ++attempts_;
    last_ = wait;
    return wait;
}

QString v4l2NodeOf(const QString& spec)
{
    QString path;
    if (spec.startsWith(QLatin1String("v4l2:")))
        path = spec.mid(5);
    else if (spec.startsWith(QLatin1String("/dev/")))
        path = spec;
    return path.section(QLatin1Char('@'), 0, 0);
}
