#pragma once
// How often a lost camera is opened again. The first attempt comes 1 s after the loss, then
// one every 2 s for the first minute, so that a camera that blinks (a Wi-Fi drop, a replug)
// is back within 3 s of its return; after that the wait doubles up to 30 s, so that one away
// for hours costs an attempt every 30 s.

#include <QString>

#include <chrono>

class ReopenSchedule {
public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kBlinking{2};
    static constexpr std::chrono::seconds kBlinkingFor{60};
    static constexpr std::chrono::seconds kLongest{30};

    // A new loss: the next wait is the first.
    void restart();
    // The wait before the next attempt, the camera having been away for `away`; counts it.
    std::chrono::seconds next(std::chrono::seconds away);
    // Attempts counted since the loss.
    int attempts() const { return attempts_; }

private:
    int attempts_ = 0;
    std::chrono::seconds last_{0};
};

// The device node of a V4L2 camera spec ("v4l2:/dev/video0@1280x720", "/dev/video0"), whose
// return is watched for while the camera is lost; empty for any other spec.
QString v4l2NodeOf(const QString& spec);
