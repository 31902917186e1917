/*
 * Runs gst-launch-1.0 through the shell to write a file, and for a reference frame reads the file
 * back and strips its padding. Both makers go through run(), which reports a non-zero status as a
 * gtest failure. The pipeline text reaches the shell unquoted, so a caller must quote whatever the
 * shell would interpret.
 */
#include "tests/support/gst_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

bool run(const std::string& pipeline)
{
    const std::string command = "gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0)
        ADD_FAILURE() << "gst-launch-1.0 failed (" << status << "): " << pipeline;
    return status == 0;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<unsigned char> gstLaunchFrame(const std::string& source, const std::string& caps,
                                          std::uint32_t width, std::uint32_t height,
                                          const std::string& scratchFile)
{
    if (!run(source + " num-buffers=1 ! " + caps +
             " ! videoconvert ! video/x-raw,format=RGB ! filesink location=" + scratchFile))
        return {};
    const std::string padded = readAll(scratchFile);
    const std::size_t row = std::size_t(width) * 3;
    // Rounds the row up to a multiple of 4: a width of 5 gives 15 bytes and a stride of 16, a
    // width of 4 stays at 12.
    const std::size_t stride = (row + 3) / 4 * 4;
    // The exact size is checked first so that the row copies below stay inside the data. An
    // unreadable file reads as empty and is caught here too.
    if (padded.size() != stride * height) {
        ADD_FAILURE() << "gst-launch-1.0 wrote " << padded.size() << " bytes, not "
                      << stride * height;
        return {};
    }
    std::vector<unsigned char> rgb;
    rgb.reserve(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
        rgb.insert(rgb.end(), padded.begin() + static_cast<std::ptrdiff_t>(y * stride),
                   padded.begin() + static_cast<std::ptrdiff_t>(y * stride + row));
    return rgb;
}

bool makeVideoFile(const std::string& path, std::uint32_t width, std::uint32_t height, int frames)
{
    return run("videotestsrc pattern=smpte num-buffers=" + std::to_string(frames) +
               " ! video/x-raw,width=" + std::to_string(width) +
               ",height=" + std::to_string(height) +
               ",framerate=50/1 ! jpegenc ! avimux ! filesink location=" + path);
}

void writePrefix(const std::string& from, const std::string& to, std::size_t bytes)
{
    // substr stops at the end of the file, so a larger count copies it whole.
    const std::string whole = readAll(from);
    std::ofstream(to, std::ios::binary) << whole.substr(0, bytes);
}
