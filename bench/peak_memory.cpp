/*
 * Measures the pipeline's peak memory by forking a child that runs one frame and sends a
 * fixed-size report back through a pipe. The child resets its peak, reads the baseline, runs the
 * frame and reads the peak again, in that order. The parent reads until the report is complete or
 * the pipe ends, reaps the child, and only then judges the result.
 */
#include "bench/peak_memory.h"

#include "bench/pipeline_runner.h"

#include "codec/worker_pool.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// What the child sends back through its pipe.
struct ChildReport {
    int status;  // 0: measured; otherwise a ChildStatus
    long long baselineKiB;
    long long peakKiB;
    // A fixed array, not a std::string, because the struct crosses the pipe as raw bytes and a
    // pointer would mean nothing in the parent.
    char why[200];
};

enum ChildStatus { Measured = 0, NoReset = 1, NoStatus = 2, PipelineFailed = 3 };

// The "VmHWM:" figure of /proc/self/status in KiB, or -1.
long long residentPeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // stoll skips the blanks after the label and stops at the unit, so "VmHWM:    5120 kB" gives
    // 5120.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// Sets the peak resident set back to the current one.
bool resetResidentPeak()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    // Without the flush the write could stay in the buffer, and the state returned below would not
    // show the kernel's refusal.
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

[[noreturn]] void childMeasure(int pipe, const BenchFrame& frame, const std::string& framePath,
                               int threads)
{
    ChildReport report = {};
    PipelineRunner runner(framePath);
    // The workers are started before the peak is reset: their stacks belong to the program,
    // not to the frame.
    const std::unique_ptr<WorkerPool> pool = make_worker_pool(threads);
    // Free chunks left by the parent would otherwise be reused without faulting pages in.
    malloc_trim(0);
    // Just after a reset the peak equals the current resident set, which is why the same reader
    // serves for the baseline.
    if (!resetResidentPeak()) {
        report.status = NoReset;
        std::snprintf(report.why, sizeof report.why,
                      "cannot reset the peak (/proc/self/clear_refs: %s)", std::strerror(errno));
    } else if ((report.baselineKiB = residentPeakKiB()) < 0) {
        report.status = NoStatus;
        std::snprintf(report.why, sizeof report.why, "no VmHWM in /proc/self/status");
    } else {
        const PipelineRun run = runner.run(frame, pool.get());
        report.peakKiB = residentPeakKiB();
        if (!run.ok) {
            report.status = PipelineFailed;
            std::snprintf(report.why, sizeof report.why, "%s", run.why.c_str());
        }
    }
    const ssize_t written = write(pipe, &report, sizeof report);
    // _exit skips the exit handlers and stream flushing inherited from the parent, which must not
    // run a second time in the child.
    _exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
}

}  // namespace

PeakMemory measure_pipeline_peak(const BenchFrame& frame, const std::string& framePath, int threads)
{
    PeakMemory result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.why = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    // Pending output is flushed before the fork so that the child does not inherit a copy of it.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        result.why = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (child == 0) {
        close(fds[0]);
        childMeasure(fds[1], frame, framePath, threads);
    }
    // The parent must drop its own write end, or read would never see the end of the pipe if the
    // child died early.
    close(fds[1]);

    ChildReport report = {};
    size_t got = 0;
    // A read may return part of the report or be interrupted by a signal; the loop goes on from
    // the bytes it already has.
    while (got < sizeof report) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    if (got != sizeof report) {
        result.why = "the measuring process ended without a report";
        return result;
    }
    if (report.status != Measured) {
        report.why[sizeof report.why - 1] = '\0';
        result.why = report.why;
        return result;
    }
    result.ok = true;
    result.baselineKiB = report.baselineKiB;
    result.peakKiB = report.peakKiB;
    return result;
}
