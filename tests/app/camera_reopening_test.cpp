// How often a lost camera is tried again, and which specs name a V4L2 node to watch.

#include "app/camera_reopening.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::seconds;

// Attempts while the camera stays away: 1 s, then 2 s for the first minute, then doubling up
// to 30 s; a new loss starts from 1 s again.
TEST(ReopenScheduleTest, WaitsGrowFromOneSecondToThirty)
{
    ReopenSchedule schedule;
    std::vector<long> waits;
    long away = 0;
    for (int i = 0; i < 40; ++i) {
        const long wait = long(schedule.next(seconds(away)).count());
        waits.push_back(wait);
        away += wait;
    }
    EXPECT_EQ(waits[0], 1);
    size_t i = 1;
    long at = 1;
    for (; at < 60; at += waits[i++])
        EXPECT_EQ(waits[i], 2) << "attempt " << i << " at " << at << " s";
    EXPECT_EQ(std::vector<long>(waits.begin() + long(i), waits.begin() + long(i) + 5),
              (std::vector<long>{4, 8, 16, 30, 30}));
    EXPECT_EQ(waits.back(), 30);
    EXPECT_EQ(schedule.attempts(), 40);

    schedule.restart();
    EXPECT_EQ(schedule.next(seconds(0)).count(), 1);
    EXPECT_EQ(schedule.next(seconds(1)).count(), 2);
}

TEST(ReopenScheduleTest, TheNodeOfAV4l2Spec)
{
    struct Case {
        const char* spec;
        const char* node;
    };
    for (const Case& c :
         {Case{"v4l2:/dev/video0", "/dev/video0"},
          Case{"v4l2:/dev/video2@1280x720@30", "/dev/video2"},
          Case{"/dev/v4l/by-id/usb-cam-video-index0@640x480",
               "/dev/v4l/by-id/usb-cam-video-index0"},
          Case{"rtsp://cam/1", ""}, Case{"/srv/clips/yard.mkv", ""}, Case{"pattern", ""}})
        EXPECT_EQ(v4l2NodeOf(QString::fromUtf8(c.spec)).toStdString(), c.node) << c.spec;
}

}  // namespace
