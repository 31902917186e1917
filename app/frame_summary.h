#pragma once
// The console record of --record summary: instead of lines per frame, one line per 10 s of
// grabbing, on standard output:
//
//   seconds: 10.0, frames shown: 300, fps: 30.0, frames refused: 0, clients: 2
//
// seconds   the interval's length (10 s, or a little more: a line waits for the next frame);
//           a Start's first begins at its first frame, not at the camera's opening
// frames shown, fps   the frames shown in the window in it, and how many per second (the
//                     first frame of a Start has no interval before it, so no rate)
// frames refused      the frames the camera gave that were not shown: a failed grab, or a
//                     frame the pipeline could not code or write (its error is on stderr)
// clients             the frame service's clients served in it (port 9999)

#include <chrono>
#include <functional>
#include <iosfwd>

class FrameSummary {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{10};

    // now: the clock (tests pass their own).
    explicit FrameSummary(std::function<Clock::time_point()> now = &Clock::now);

    // Grabbing starts: a fresh interval from its first frame. clients: the service's count
    // of clients so far.
    void begin(unsigned long long clients);
    // The camera is lost: an interval from now, with no frame to wait for, so that the lines
    // go on while it is away (frames shown: 0).
    void beginAway(unsigned long long clients) { nextInterval(clients); }
    // One frame from the camera, and whether it was shown.
    void frame(bool shown);
    // Prints the interval's line to out once it has lasted kInterval, and starts the next.
    void tick(unsigned long long clients, std::ostream& out);

private:
    void nextInterval(unsigned long long clients);

    std::function<Clock::time_point()> now_;
    Clock::time_point start_{};
    bool waiting_ = true;  // for a Start's first frame, where the interval begins
    unsigned long long shown_ = 0, refused_ = 0, clientsAtStart_ = 0;
    unsigned long long rateless_ = 0;  // of shown_, the Start's first frame (0 or 1)
};
