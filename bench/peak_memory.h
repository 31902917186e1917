#pragma once
// The pipeline's peak resident memory for one frame, measured in a child process so that the
// benchmark's own buffers and the allocator's leftovers from earlier frames do not count.

#include "bench/frames.h"

#include <string>

struct PeakMemory {
    bool ok = false;
    std::string why;            // when not ok
    long long baselineKiB = 0;  // resident set just before the frame
    long long peakKiB = 0;      // highest resident set during the frame
    long long growthKiB() const { return peakKiB - baselineKiB; }
};

// Forks a child that hands its free heap back to the system, resets its peak resident set
// (clear_refs), runs one frame through the pipeline on threads workers and reports the peak
// (VmHWM). framePath: the frame file the child writes. The caller must hold no worker pool
// while it runs: only the calling thread lives on in the child.
PeakMemory measure_pipeline_peak(const BenchFrame& frame, const std::string& framePath,
                                 int threads);
