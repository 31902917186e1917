#pragma once
// The capture of a live source: a GStreamer pipeline that ends in an appsink, and the one
// guarded slot through which its frames reach the camera.
//
// Frames arrive on GStreamer's streaming thread; each replaces the one waiting in the slot
// (dropped unretrieved), so at most one frame is ever pending and a retrieve always gets the
// newest. Errors and the end of the stream come through the bus's synchronous handler into
// the same guarded state; every bus message is dropped there, so none pile up. A file starts
// again from its beginning when it ends (a flushing seek made by the retrieving thread); any
// other source that ends is a lost camera.

#include "live_description.h"
#include "picture_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace Sarn::detail {

// Initialises GStreamer once for the process; it is never shut down, since its registry and
// types are process-wide. Raises RuntimeException (starting with `origin`) if it cannot start.
void initialiseGstreamer(const std::string& origin);

// What device creation checks without starting the source: GStreamer starts, and a V4L2
// device node opens as a video capture device. The pipeline is built when the camera opens.
void checkLiveSource(const LiveDescription& live);

class LiveCapture {
public:
    explicit LiveCapture(LiveDescription description);
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Builds the pipeline, plays it and waits up to `limit` for its first frame, which gives
    // the negotiated size and rate. Raises RuntimeException (the pipeline torn down) when the
    // description does not build, the source fails or no frame comes in time; the failures
    // that may mend by themselves (mayMendWhenOpening) as UnavailableException.
    void start(std::chrono::milliseconds limit);

    // Of the first frame, after start.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    double frameRate() const { return frameRate_; }  // 0 when the source gives no fixed rate

    // Frames are numbered from beginGrabbing on; the frame waiting at that moment is frame 0.
    void beginGrabbing();
    // Wakes every waiting retrieve, which returns Stopped.
    void endGrabbing();

    enum class Fetch { Frame, TimedOut, Stopped };
    // Waits up to `timeout` for a frame not yet retrieved. A frame that waits in the slot is
    // delivered before an error or the end of the stream is reported. On a lost camera it
    // tears the pipeline down and raises UnavailableException with GStreamer's message.
    Fetch next(std::chrono::milliseconds timeout, Picture& picture, std::uint64_t& number);

    // Stops the pipeline and frees it; harmless when already stopped.
    void stop();

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer self);
    static GstBusSyncReply onMessage(GstBus* bus, GstMessage* message, gpointer self);
    static void onHeldBackError(void* self, GstElement* element, const GError* error);
    void clearHeldBack();  // called with the mutex held, or from the destructor
    // Raises UnavailableException when `mayMend`, else RuntimeException.
    [[noreturn]] void failAndStop(const std::string& text, bool mayMend);
    std::string failureText(bool opening) const;  // called with the mutex held
    void seekToStart();

    const LiveDescription description_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    double frameRate_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    GstElement* pipeline_ = nullptr;  // null once stopped
    GstSample* pending_ = nullptr;    // the newest frame not yet retrieved
    std::uint64_t arrivals_ = 0;      // frames arrived since beginGrabbing
    std::uint64_t roundFrames_ = 0;   // frames arrived since the start or the last loop
    bool grabbing_ = false;
    unsigned session_ = 0;      // counts begin and end, so a waiting retrieve sees either
    GError* error_ = nullptr;   // the first error GStreamer posted
    std::string errorElement_;  // the element that posted it
    bool ended_ = false;        // the stream reached its end
    // The latest element's first error that a bin held back while the source started
    // (filtered_errors.h).
    struct HeldBack {
        GstElement* element = nullptr;  // a reference to the element that posted it
        GError* error = nullptr;
        std::string name;      // the element's name
        bool changed = false;  // new, or its element's state changed: judge it again
    } heldBack_;
};

}  // namespace Sarn::detail
