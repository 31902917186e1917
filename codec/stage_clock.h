#pragma once
// The clock of the report's stage timings (frame_report.h), internal to the codec.

#include <chrono>

using StageClock = std::chrono::steady_clock;

// Seconds from start until now.
inline double seconds_since(StageClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(StageClock::now() - start).count() /
           1e9;
}
