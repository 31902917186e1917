#pragma once
// Where the window hands every frame it shows, beside the frame service: the browser viewer
// and the outbound publishers (MQTT, NATS). Called on the window's thread, once per shown
// frame, so an output must only take its references and return; its own work happens
// elsewhere (a library's thread), never in the frame loop.

#include "codec/frame_report.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

// One shown frame. The buffers are shared, not copied: keeping them costs a reference.
struct ShownFrame {
    std::uint64_t number = 0;  // the window's count of shown frames (1, 2, ...): one number
                               // for every output, so all of them name a frame alike
    QByteArray compressed;     // the compressed frame, the bytes port 9999 serves
    int width = 0;             // the picture they decode to
    int height = 0;
    QImage reconstruction;           // that picture (RGB888), what the window shows
    double fps = 0;  // the camera's rate, as the frame's console line gives it; NaN for the
                     // first frame of a Start, whose interval runs from the camera's opening
    double exposure = 0;             // the camera's exposure time for the frame
    std::int64_t grabbedMicros = 0;  // when it was grabbed: microseconds since the Unix epoch
    std::uint64_t run = 0;  // its board's run (frame_run.h), as a hub has it from the board;
                            // 0 for the program's own frames, all of its one run
};

// What the camera is doing: grabbing (Start, and frames come), stopped (Stop, or never
// started), or lost (it went away or cannot be opened, and is being reopened).
struct CameraStatus {
    enum class Mode { Grabbing, Stopped, Lost };
    Mode mode = Mode::Stopped;
    std::int64_t sinceMicros = 0;  // when it entered the mode: microseconds since the epoch
    // While lost: why (the SDK's text, passwords hidden), and when the next attempt to open it
    // is due (microseconds since the epoch).
    QString reason;
    std::int64_t retryAtMicros = 0;
    // Since the program started: the times a lost camera came back, and the seconds it was
    // lost before the loss going on now (if any).
    std::uint64_t reopens = 0;
    double lostSecondsBefore = 0;

    bool grabbing() const { return mode == Mode::Grabbing; }
    // "grabbing", "stopped" or "lost", as every output names the mode.
    const char* modeName() const
    {
        return mode == Mode::Grabbing ? "grabbing" : mode == Mode::Lost ? "lost" : "stopped";
    }
};

class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    virtual void publishFrame(const ShownFrame& frame) = 0;
    // Whether the camera is grabbing (Start .. Stop).
    virtual void publishGrabbing(bool grabbing) = 0;
    // The camera's state, each time it changes (and at each attempt while lost); an output
    // that tells nothing more than whether it grabs keeps to publishGrabbing.
    virtual void publishCamera(const CameraStatus& state) { publishGrabbing(state.grabbing()); }
    // What the window made of every camera frame, shown or refused, and the frame service's
    // clients (being served now, served since the start): for outputs that count (/metrics).
    virtual void publishReport(const FrameReport&, int /*frameServiceClients*/,
                               std::uint64_t /*frameServiceServed*/)
    {}
};
