// --record summary: one line per 10 s of grabbing with the interval's counts, none before.

#include "app/frame_summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Clock = FrameSummary::Clock;

class FrameSummaryTest : public ::testing::Test {
protected:
    // A frame every periodMs up to untilMs (since the start), every refuseEvery-th refused
    // (0: none), with clients coming at clientsPerFrame each.
    void grab(int periodMs, int untilMs, int refuseEvery = 0, int clientsPerFrame = 0)
    {
        for (int frame = 1; nowMs + periodMs <= untilMs; ++frame) {
            nowMs += periodMs;
            clients += clientsPerFrame;
            summary.frame(refuseEvery == 0 || frame % refuseEvery != 0);
            summary.tick(clients, out);
        }
    }

    int nowMs = 0;
    unsigned long long clients = 40;  // served before this Start
    FrameSummary summary{[this] { return Clock::time_point(std::chrono::milliseconds(nowMs)); }};
    std::ostringstream out;
};

TEST_F(FrameSummaryTest, OneLinePerIntervalWithItsOwnCounts)
{
    // The interval begins at the first frame, 100 ms in.
    summary.begin(clients);
    grab(100, 10000);
    EXPECT_EQ(out.str(), "") << "nothing before 10 s";
    grab(100, 10100, 0, 1);
    EXPECT_EQ(out.str(), "seconds: 10.0, frames shown: 101, fps: 10.0, frames refused: 0, "
                         "clients: 1\n");

    // The next interval counts afresh: every fourth frame refused, two clients a frame.
    out.str("");
    grab(100, 20100, 4, 2);
    EXPECT_EQ(out.str(), "seconds: 10.0, frames shown: 75, fps: 7.5, frames refused: 25, "
                         "clients: 200\n");
}

// A line waits for the frame that ends its interval; its rate is over the real length.
TEST_F(FrameSummaryTest, ASlowCameraGetsItsTrueRate)
{
    summary.begin(clients);
    grab(3000, 15000);
    EXPECT_EQ(out.str(), "seconds: 12.0, frames shown: 5, fps: 0.3, frames refused: 0, "
                         "clients: 0\n");
}

// A camera that takes 5 s to open and then gives 10 frames/s: its first line says 10, not the
// 5.1 of the frames over the time since the Start.
TEST_F(FrameSummaryTest, TheCamerasOpeningIsNotPartOfItsRate)
{
    summary.begin(clients);
    nowMs = 4900;
    grab(100, 15000);
    EXPECT_EQ(out.str(), "seconds: 10.0, frames shown: 101, fps: 10.0, frames refused: 0, "
                         "clients: 0\n");
}

// Start begins a fresh interval: what came before it (another Start, a stop) is not counted.
TEST_F(FrameSummaryTest, StartBeginsAFreshInterval)
{
    summary.begin(clients);
    grab(100, 5000, 2, 3);
    nowMs = 60000;
    clients += 7;
    summary.begin(clients);
    grab(50, 70050);
    EXPECT_EQ(out.str(), "seconds: 10.0, frames shown: 201, fps: 20.0, frames refused: 0, "
                         "clients: 0\n");
}

// A lost camera gives no frames: the lines go on from the loss, with frames shown 0, ticked
// without a frame, and the camera's return counts in the interval it comes in.
TEST_F(FrameSummaryTest, ALostCameraKeepsTheLinesGoingWithNoFrames)
{
    summary.begin(clients);
    grab(100, 3000);
    summary.beginAway(clients);
    for (int second = 0; second < 20; ++second) {
        nowMs += 1000;
        summary.tick(clients, out);
    }
    EXPECT_EQ(out.str(),
              "seconds: 10.0, frames shown: 0, fps: 0.0, frames refused: 0, clients: 0\n"
              "seconds: 10.0, frames shown: 0, fps: 0.0, frames refused: 0, clients: 0\n");
    out.str("");
    grab(100, 33000);
    EXPECT_EQ(out.str(), "seconds: 10.0, frames shown: 100, fps: 10.0, frames refused: 0, "
                         "clients: 0\n");
}

// The stream's own number format is left as it was.
TEST_F(FrameSummaryTest, LeavesTheStreamsFormatAlone)
{
    summary.begin(clients);
    grab(100, 10100);
    out << 1.0 / 3;
    EXPECT_NE(out.str().find("\n0.333333"), std::string::npos) << out.str();
}

}  // namespace
