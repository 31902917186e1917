#pragma once
// The H.264 encoder of the RTSP output, chosen when the program starts from the GStreamer
// elements present, in this order:
//
//   v4l2h264enc   the board's hardware encoder (the element exists only where a V4L2
//                 memory-to-memory encoder device does)
//   x264enc       software, tuned for latency: no B-frames, no look-ahead, sliced threads
//   openh264enc   software, where that is what is installed
//
// and how each is told the stream's rate and key-frame interval. All three take I420.

#include <QByteArray>

#include <functional>
#include <utility>
#include <vector>

enum class H264Encoder { None, V4l2, X264, OpenH264 };

// The first encoder of the list whose element `present` says is there; None when none is.
H264Encoder chooseH264Encoder(const std::function<bool(const char* element)>& present);
// The same, asking GStreamer's registry (gst_init first).
H264Encoder installedH264Encoder();

// The element's name: "v4l2h264enc", "x264enc", "openh264enc"; empty for None.
const char* h264EncoderElement(H264Encoder encoder);

// The encoder in a launch line, with the properties that do not depend on the picture.
QByteArray h264EncoderLaunch(H264Encoder encoder);

// The properties (name, value as gst_util_set_object_arg takes it) that give the encoder
// `bitsPerSecond` and a key frame every `keyframeFrames` frames.
std::vector<std::pair<QByteArray, QByteArray>> h264RateProperties(H264Encoder encoder,
                                                                  int bitsPerSecond,
                                                                  int keyframeFrames);

// The rate when --h264-bitrate is not given: 4 Mbit/s at 1920x1080 and 30 frames a second,
// in proportion to pixels a second, at least 250 kbit/s and at most 40 Mbit/s.
int defaultH264Bitrate(int width, int height, double fps);
