#pragma once
// A V4L2 device node opened beside the capture (V4L2 allows several opens; only streaming is
// exclusive), for what GStreamer does not tell: the device's controls and its exposure.

#include <optional>
#include <string>
#include <vector>

namespace Sarn::detail {

struct V4l2Control {
    std::string name;         // a node name made of the control's name (letters and digits)
    std::string description;  // kind, value, range and default, as read when listed
};

class V4l2Device {
public:
    // Opens the node; raises RuntimeException, starting with `origin`, naming the device and
    // saying whether it is missing, busy, not permitted or not a video capture device.
    V4l2Device(const std::string& path, const std::string& origin);
    ~V4l2Device();
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;

    // Every enabled integer, boolean and menu control, in the device's order.
    std::vector<V4l2Control> controls() const;
    // The absolute exposure in microseconds, read now; nothing if the device has no such
    // control or it cannot be read.
    std::optional<double> exposureMicroseconds() const;
    bool hasExposure() const;

private:
    int fd_ = -1;
};

}  // namespace Sarn::detail
