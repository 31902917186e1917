#pragma once
// Fixtures made with gst-launch-1.0, GStreamer's own command line: the reference frames that
// the live camera must deliver byte for byte, and short video files.

#include <cstdint>
#include <string>
#include <vector>

// One frame of `source ! caps ! videoconvert ! video/x-raw,format=RGB ! filesink` (the
// source given num-buffers=1), with the row padding GStreamer writes (rows of a multiple of
// 4 bytes) removed: width * height * 3 bytes. Empty, with a gtest failure, if it cannot run.
std::vector<unsigned char> gstLaunchFrame(const std::string& source, const std::string& caps,
                                          std::uint32_t width, std::uint32_t height,
                                          const std::string& scratchFile);

// A Motion-JPEG AVI file of `frames` frames of the SMPTE bars at width x height and 50 Hz.
// False, with a gtest failure, if it cannot be made.
bool makeVideoFile(const std::string& path, std::uint32_t width, std::uint32_t height, int frames);

// The first `bytes` bytes of a file, written to another.
void writePrefix(const std::string& from, const std::string& to, std::size_t bytes);
