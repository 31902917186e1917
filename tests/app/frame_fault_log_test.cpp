// Frame problems on standard error: the first line, then at most one line per 5 s with the
// count since, and one line when frames are good again.

#include "app/frame_fault_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = FrameFaultLog::Clock;

const std::string kUnwritable =
    "cannot write the frame file frame.kwf2: Permission denied; frame not shown";
const std::string kFull =
    "cannot write the frame file frame.kwf2: No space left on device; frame not shown";
std::string readBack(int bytes)
{
    return "the frame file frame.kwf2 read back " + std::to_string(bytes) +
           " bytes that are not the 4000 bytes just written; frame not shown";
}

struct Frame {
    int atMs;           // since the start
    std::string fault;  // empty: shown
};

// Frames every periodMs from fromMs up to (not including) toMs, all with the same fault.
std::vector<Frame> frames(int fromMs, int toMs, int periodMs, const std::string& fault)
{
    std::vector<Frame> list;
    for (int at = fromMs; at < toMs; at += periodMs)
        list.push_back({at, fault});
    return list;
}

// The same, every other frame failing (the first one does).
std::vector<Frame> alternating(int fromMs, int toMs, int periodMs, const std::string& fault)
{
    std::vector<Frame> list = frames(fromMs, toMs, periodMs, fault);
    for (size_t i = 1; i < list.size(); i += 2)
        list[i].fault.clear();
    return list;
}

std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LogCase {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> lines;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class FrameFaultLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(FrameFaultLogTest, PrintsTheExpectedLines)
{
    const LogCase& c = GetParam();
    Clock::time_point now{};
    FrameFaultLog log([&] { return now; });
    std::ostringstream out;
    for (const Frame& f : c.frames) {
        now = Clock::time_point{} + std::chrono::milliseconds(f.atMs);
        log.frame(f.fault.empty() ? FrameOutcome::Shown : FrameOutcome::FileFailed, f.fault, out);
    }
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FrameFaultLogTest,
    ::testing::Values(
        LogCase{"GoodFramesOnly", frames(0, 20000, 40, ""), {}},
        LogCase{
            "OneBadFrame",
            frames(0, 1000, 40, "") + frames(1000, 1001, 40, kUnwritable) +
                frames(1040, 2000, 40, ""),
            {"oculet: " + kUnwritable, "oculet: frames are good again after 1 frame not shown"}},
        // 25 fps for 12 s: the first line, one at 5 s and one at 10 s with 125 frames each,
        // and the good frame counts all 300.
        LogCase{"LongFault",
                frames(0, 12000, 40, kUnwritable) + frames(12000, 13000, 40, ""),
                {"oculet: " + kUnwritable,
                 "oculet: 125 more times in the last 5.0 s: " + kUnwritable,
                 "oculet: 125 more times in the last 5.0 s: " + kUnwritable,
                 "oculet: frames are good again after 300 frames not shown"}},
        // A slow camera: a line is due at the first fault 5 s or more after the last line.
        LogCase{"SlowFramesCountSinceTheLastLine",
                frames(0, 16000, 7000, kUnwritable),
                {"oculet: " + kUnwritable, "oculet: 1 more time in the last 7.0 s: " + kUnwritable,
                 "oculet: 1 more time in the last 7.0 s: " + kUnwritable}},
        // Texts that differ only in numbers are one problem, reported with the latest text.
        LogCase{
            "NumbersDoNotMakeANewProblem",
            std::vector<Frame>{{0, readBack(10)}, {1000, readBack(12)}, {6000, readBack(9)}},
            {"oculet: " + readBack(10), "oculet: 2 more times in the last 6.0 s: " + readBack(9)}},
        // Another problem is told at once, after the count owed for the first.
        LogCase{"AnotherProblemIsToldAtOnce",
                frames(0, 2000, 100, kUnwritable) + frames(2000, 3000, 100, kFull) +
                    frames(3000, 3100, 100, ""),
                {"oculet: " + kUnwritable,
                 "oculet: 19 more times in the last 2.0 s: " + kUnwritable, "oculet: " + kFull,
                 "oculet: frames are good again after 30 frames not shown"}},
        // Back within 5 s of its line the problem is only counted, and frames are declared
        // good again at most every 5 s; back after a quiet spell it is announced afresh.
        LogCase{
            "AProblemThatComesBack",
            frames(0, 1000, 100, kUnwritable) + frames(1000, 2000, 100, "") +
                frames(2000, 2500, 100, kUnwritable) + frames(2500, 8000, 100, "") +
                frames(20000, 20001, 100, kUnwritable),
            {"oculet: " + kUnwritable, "oculet: frames are good again after 10 frames not shown",
             "oculet: frames are good again after 5 frames not shown", "oculet: " + kUnwritable}},
        // Every other frame failing for 12 s at 20 fps: two lines per 5 s, not 240 lines.
        LogCase{"EveryOtherFrame",
                alternating(0, 12000, 50, kUnwritable) + frames(12000, 20000, 50, ""),
                {"oculet: " + kUnwritable, "oculet: frames are good again after 1 frame not shown",
                 "oculet: 50 more times in the last 5.0 s: " + kUnwritable,
                 "oculet: frames are good again after 50 frames not shown",
                 "oculet: 50 more times in the last 5.0 s: " + kUnwritable,
                 "oculet: frames are good again after 50 frames not shown",
                 "oculet: frames are good again after 19 frames not shown"}}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return info.param.name; });

}  // namespace
