/*
 * Opens a V4L2 device node and reads its controls, without setting any of them. The constructor
 * either leaves an open descriptor to a capture device or throws, and the other methods rely on
 * that descriptor until the destructor closes it. controls walks the driver's list and turns each
 * readable control into a name and a description holding its value at that moment. The exposure
 * methods query the driver anew at each call.
 */
#include "v4l2_device.h"

#include <sarn/sarn.h>

#include <linux/videodev2.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sarn::detail {
namespace {

// V4L2_CID_EXPOSURE_ABSOLUTE counts in units of 100 µs (videodev2.h).
constexpr double kExposureUnitMicroseconds = 100.0;

// A signal can interrupt an ioctl before it has done its work, so the call is repeated on EINTR;
// other failures go back to the caller with errno intact.
int xioctl(int fd, unsigned long request, void* argument)
{
    int result;
    do
        result = ioctl(fd, request, argument);
    while (result == -1 && errno == EINTR);
    return result;
}

// "White Balance Temperature, Auto" -> "WhiteBalanceTemperatureAuto".
std::string nodeName(const char* label)
{
    // Characters other than letters and digits are dropped, and the next one kept is raised to
    // upper case. A label without letters or digits gives an empty name.
    std::string name;
    bool upper = true;
    for (const char* c = label; *c; ++c) {
        const unsigned char ch = static_cast<unsigned char>(*c);
        if (std::isalnum(ch)) {
            name += upper ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

std::string menuItem(int fd, const v4l2_queryctrl& control, std::int64_t index)
{
    v4l2_querymenu item{};
    item.id = control.id;
    item.index = static_cast<std::uint32_t>(index);
    // A driver may refuse an index inside the control's range, as menus can have gaps. The empty
    // result lets describe leave that choice out.
    if (xioctl(fd, VIDIOC_QUERYMENU, &item) != 0)
        return std::string();
    // Integer menus carry a number in place of a name, and the two share storage in the structure,
    // so the control's type decides which one to read.
    if (control.type == V4L2_CTRL_TYPE_INTEGER_MENU)
        return std::to_string(item.value);
    return reinterpret_cast<const char*>(item.name);
}

std::string describe(int fd, const v4l2_queryctrl& control, std::int32_t value)
{
    const char* label = reinterpret_cast<const char*>(control.name);
    std::string text = std::string(label) + " (V4L2 control, read-only): ";
    switch (control.type) {
    case V4L2_CTRL_TYPE_BOOLEAN:
        text += std::string(value ? "on" : "off") + ", default " +
                (control.default_value ? "on" : "off");
        break;
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU: {
        text += std::to_string(value) + " (" + menuItem(fd, control, value) + "), choices";
        // The counter is 64 bits wide so that a maximum at the top of the 32-bit range cannot
        // overflow it. A menu might read "1 (50 Hz), choices 0 Disabled, 1 50 Hz, default 1".
        for (std::int64_t i = control.minimum; i <= control.maximum; ++i) {
            const std::string item = menuItem(fd, control, i);
            if (!item.empty())
                text += " " + std::to_string(i) + " " + item + ",";
        }
        text += " default " + std::to_string(control.default_value);
        break;
    }
    default:
        text += std::to_string(value) + ", from " + std::to_string(control.minimum) + " to " +
                std::to_string(control.maximum) + " in steps of " + std::to_string(control.step) +
                ", default " + std::to_string(control.default_value);
        break;
    }
    return text + ".";
}

bool readControl(int fd, std::uint32_t id, std::int32_t& value)
{
    v4l2_control control{};
    control.id = id;
    // On failure the caller's value is left as it was.
    if (xioctl(fd, VIDIOC_G_CTRL, &control) != 0)
        return false;
    value = control.value;
    return true;
}

[[noreturn]] void fail(const std::string& origin, const std::string& what)
{
    throw GenICam::RuntimeException((origin + ": " + what).c_str());
}

}  // namespace

V4l2Device::V4l2Device(const std::string& path, const std::string& origin)
{
    const std::string device = "camera device '" + path + "'";
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // errno is saved at once, because building the message strings may change it.
        const int error = errno;
        switch (error) {
        // A device that is absent or busy raises UnavailableException, a different type from the
        // RuntimeException for a refused permission or other errors, so callers can tell them
        // apart.
        case ENOENT:
        case ENODEV:
        case ENXIO:
            throw GenICam::UnavailableException((origin + ": no such " + device).c_str());
        case EACCES:
        case EPERM:
            fail(origin,
                 "no permission to open the " + device + " (is the user in the group 'video'?)");
        case EBUSY:
            throw GenICam::UnavailableException(
                (origin + ": the " + device + " is busy: another program is using it").c_str());
        default:
            fail(origin, "cannot open the " + device + ": " + std::strerror(error));
        }
    }
    v4l2_capability capability{};
    const bool v4l2 = xioctl(fd_, VIDIOC_QUERYCAP, &capability) == 0;
    // One camera can own several nodes. The general field describes the whole device, so the
    // node's own capabilities are preferred when the driver reports them; otherwise a metadata
    // node could pass for a capture node.
    const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
                                   ? capability.device_caps
                                   : capability.capabilities;
    if (!v4l2 || !(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) {
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        fd_ = -1;
        fail(origin,
             "'" + path + "' is not a video capture device" + (v4l2 ? "" : " (not a V4L2 device)"));
    }
}

V4l2Device::~V4l2Device()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<V4l2Control> V4l2Device::controls() const
{
    std::vector<V4l2Control> list;
    v4l2_queryctrl control{};
    // With this flag the driver returns the first control whose id is above the given one, so
    // starting from the bare flag yields the lowest.
    control.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (xioctl(fd_, VIDIOC_QUERYCTRL, &control) == 0) {
        const bool listed =
            control.type == V4L2_CTRL_TYPE_INTEGER || control.type == V4L2_CTRL_TYPE_BOOLEAN ||
            control.type == V4L2_CTRL_TYPE_MENU || control.type == V4L2_CTRL_TYPE_INTEGER_MENU;
        std::int32_t value = 0;
        // Controls that are disabled or cannot be read are left out of the list, but the walk goes
        // on past them.
        if (listed && !(control.flags & V4L2_CTRL_FLAG_DISABLED) &&
            readControl(fd_, control.id, value))
            list.push_back({nodeName(reinterpret_cast<const char*>(control.name)),
                            describe(fd_, control, value)});
        // The driver has replaced the id with that of the control it found, so the flag must be
        // added again; without it the same control would be returned endlessly. The walk ends when
        // the query fails after the last control.
        control.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return list;
}

std::optional<double> V4l2Device::exposureMicroseconds() const
{
    std::int32_t value = 0;
    if (!readControl(fd_, V4L2_CID_EXPOSURE_ABSOLUTE, value))
        return std::nullopt;
    // A control value of 156 gives 15600 microseconds.
    return value * kExposureUnitMicroseconds;
}

bool V4l2Device::hasExposure() const
{
    v4l2_queryctrl control{};
    control.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    // This asks for the control's description and not its value, so a true result does not promise
    // that exposureMicroseconds succeeds.
    return xioctl(fd_, VIDIOC_QUERYCTRL, &control) == 0 &&
           !(control.flags & V4L2_CTRL_FLAG_DISABLED);
}

}  // namespace Sarn::detail
