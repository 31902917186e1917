#pragma once
// Live sources: what a SARN_CAMERA text names when it is not an emulated picture source, and
// the GStreamer pipeline that delivers its frames.
//
//   v4l2:PATH[@WxH[@FPS]]   a V4L2 camera through v4l2src; a bare path under /dev/ is the same
//   gst:DESCRIPTION         any source description in gst-launch syntax
//   SCHEME://...            a URI through uridecodebin (file:// loops at its end)
//   a video file            a regular file that is not a picture, through uridecodebin; loops
//
// Every pipeline ends in the same tail, so that the capture always receives RGB8:
//   ... ! videoconvert ! video/x-raw,format=RGB ! appsink name=sarnsink
// The source element of a V4L2 or URI pipeline is named "sarnsrc"; its device or URI is set
// as a property after parsing, so that no path or URI is ever quoted into the text.

#include <cstdint>
#include <optional>
#include <string>

namespace Sarn::detail {

enum class LiveKind {
    V4l2,  // a V4L2 device node
    Gst,   // a user's source description
    Uri,   // a URI other than a local file
    File,  // a local video file (a path or a file:// URI)
};

struct LiveDescription {
    LiveKind kind = LiveKind::Gst;
    std::string text;         // the SARN_CAMERA text, for messages
    std::string origin;       // where the text came from ("SARN_CAMERA", ...), for messages
    std::string device;       // V4l2: the device node
    std::uint32_t width = 0;  // V4l2: requested size, 0 for the camera's default
    std::uint32_t height = 0;
    double frameRate = 0;  // V4l2: requested rate, 0 for the camera's default
    std::string uri;       // Uri and File
    std::string pipeline;  // the whole gst-launch text, tail included
    bool loops = false;    // the source starts again at its end (files)
    bool standIn = false;  // V4l2: a test source runs in place of v4l2src, with no device node

    // What the messages call the source: the device, file or URI, or the description.
    std::string name() const;
};

// The live source a text names, or nothing when the text is an emulated source (a pattern,
// a picture, a folder, or something that is none of these, which the emulated side refuses).
// Raises RuntimeException, starting with `origin`, for a live form that is malformed (e.g. a
// bad size after a device path or an empty description).
std::optional<LiveDescription> parseLiveDescription(const std::string& text,
                                                    const std::string& origin);

// The same V4L2 description with `source` (a GStreamer source description) in place of
// v4l2src on the device (Emulator::substituteV4l2Source).
void standInForV4l2(LiveDescription& live, const std::string& source);

// The element name of the capture's sink and of a V4L2 or URI source in the pipeline text.
constexpr const char* kSinkName = "sarnsink";
constexpr const char* kSourceName = "sarnsrc";

}  // namespace Sarn::detail
