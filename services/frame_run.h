#pragma once
// What names a frame across the fleet: its board's run and its number. A board's frame numbers
// count from 1 in each process, so a board that restarts begins again; the run, a random
// 64-bit value drawn once per process start, tells the two apart. The board sends it beside the
// number (the NATS header Oculet-Run), and a hub's answers carry both, so that a client asking
// any hub for a frame newer than the one it has gets one, whichever hub answered before.
//
//   run     16 lowercase hex digits                       "3f09a2c4d17e6b05"
//   tag     RUN.NUMBER, or NUMBER alone for run 0 (the     "3f09a2c4d17e6b05.412", "412"
//           program's own frames, of the one run it serves)

#include <QByteArray>

#include <cstdint>

// A new run: random, never 0 (0 is "no run": the frames of the process that serves them).
std::uint64_t newFrameRun();

// The run as its header carries it; parseFrameRun takes 1 to 16 hex digits, nothing else.
QByteArray frameRunText(std::uint64_t run);
bool parseFrameRun(const QByteArray& text, std::uint64_t* run);

// A frame as a client names it (?after=): by its run and number, or by its number alone.
struct FrameTag {
    bool hasRun = false;
    std::uint64_t run = 0;
    std::uint64_t number = 0;

    static QByteArray text(std::uint64_t run, std::uint64_t number);
    // False when the text is neither form.
    static bool parse(const QByteArray& text, FrameTag* tag);
    // Whether the frame (run, number) is newer than the one this tag names: of another run (its
    // board restarted), or of the same run and a higher number. A number alone, from a client
    // of one run's server, is passed by any other number: a client of an earlier run of that
    // program may know a number beyond the new run's.
    bool passedBy(std::uint64_t frameRun, std::uint64_t frameNumber) const;
};
