/*
 * Turns GStreamer errors into the texts a user reads and decides whether a failed opening is worth
 * another try. parseFailureText serves descriptions that could not be built, while busFailureText
 * serves errors posted by a pipeline. Both start from GStreamer's own message and add a Debian
 * package or a device explanation where the tables and the error code allow one.
 * mayMendWhenOpening looks at the same error domains and codes but gives a yes or no instead of a
 * text. Nothing here keeps state between calls.
 */
#include "live_errors.h"

#include <cstring>

namespace Sarn::detail {
namespace {

// Where Debian 12 keeps the elements people most often name in a camera pipeline.
struct ElementPackage {
    const char* element;
    const char* package;
};
const ElementPackage kPackages[] = {
    {"libcamerasrc", "gstreamer1.0-libcamera"},    {"v4l2src", "gstreamer1.0-plugins-good"},
    {"rtspsrc", "gstreamer1.0-plugins-good"},      {"souphttpsrc", "gstreamer1.0-plugins-good"},
    {"jpegdec", "gstreamer1.0-plugins-good"},      {"rtph264depay", "gstreamer1.0-plugins-good"},
    {"avdec_h264", "gstreamer1.0-libav"},          {"avdec_h265", "gstreamer1.0-libav"},
    {"h264parse", "gstreamer1.0-plugins-bad"},     {"videotestsrc", "gstreamer1.0-plugins-base"},
    {"videoconvert", "gstreamer1.0-plugins-base"}, {"appsink", "gstreamer1.0-plugins-base"},
    {"decodebin", "gstreamer1.0-plugins-base"},    {"uridecodebin", "gstreamer1.0-plugins-base"},
};

// The URI schemes whose handlers Debian ships in a package of their own.
const ElementPackage kSchemePackages[] = {
    {"rtsp", "gstreamer1.0-plugins-good"},
    {"rtsps", "gstreamer1.0-plugins-good"},
    {"http", "gstreamer1.0-plugins-good"},
    {"https", "gstreamer1.0-plugins-good"},
};

// An element that the table lacks gets a question about its plugin instead of a package name, so
// the text never names a package by guesswork.
std::string missingElementText(const std::string& element)
{
    const std::string package = packageOfElement(element);
    return "GStreamer has no element '" + element + "' (" +
           (package.empty() ? std::string("is the plugin that provides it installed?")
                            : "install the Debian package " + package) +
           ")";
}

std::string prefix(const LiveDescription& live) { return live.origin + ": "; }

std::string messageOf(const GError* error)
{
    return error && error->message ? error->message : "unknown GStreamer error";
}

// What a V4L2 device's error means for the user, or empty to use GStreamer's text.
std::string deviceText(const LiveDescription& live, const GError* error)
{
    // Codes are numbered afresh in each GStreamer error domain, so the domain must match before
    // the code means anything. The error is dereferenced here for a V4L2 source and must not be
    // null then.
    if (live.kind != LiveKind::V4l2 || error->domain != GST_RESOURCE_ERROR)
        return std::string();
    const std::string device = "camera device '" + live.device + "'";
    switch (error->code) {
    case GST_RESOURCE_ERROR_NOT_FOUND:
        return "no such " + device;
    case GST_RESOURCE_ERROR_BUSY:
        return "the " + device + " is busy: another program is using it";
    case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
        return "no permission to open the " + device + " (is the user in the group 'video'?)";
    default:
        return std::string();
    }
}

}  // namespace

std::string packageOfElement(const std::string& element)
{
    for (const ElementPackage& entry : kPackages)
        if (element == entry.element)
            return entry.package;
    return std::string();
}

std::string parseFailureText(const LiveDescription& live, const GError* error, gchar** missing)
{
    // A non-empty list wins over the error, since it names what to install. The list ends with a
    // null pointer, and two missing elements give one text joined by "; " after a single origin
    // prefix.
    if (missing && missing[0]) {
        std::string text = prefix(live);
        for (gchar** name = missing; *name; ++name)
            text += (name == missing ? "" : "; ") + missingElementText(*name);
        return text;
    }
    return prefix(live) + "GStreamer cannot use the description '" + live.name() +
           "': " + messageOf(error);
}

std::string busFailureText(const LiveDescription& live, const GError* error,
                           const std::string& element, bool opening)
{
    // The device explanation comes first whether the camera is opening or running, and it keeps
    // GStreamer's wording in brackets for diagnosis.
    const std::string device = deviceText(live, error);
    if (!device.empty())
        return prefix(live) + device + " (GStreamer: " + messageOf(error) + ")";

    std::string why = messageOf(error);
    if (error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN) {
        const std::string scheme = live.uri.substr(0, live.uri.find(':'));
        for (const ElementPackage& entry : kSchemePackages)
            if (scheme == entry.element)
                why += std::string(" (install the Debian package ") + entry.package + ")";
    } else if (error->domain == GST_STREAM_ERROR &&
               error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND) {
        why += " (a decoder is missing: gstreamer1.0-libav provides the common ones, such as "
               "avdec_h264)";
    }

    // A source that had already been running is reported as lost, without the origin prefix,
    // whatever its kind.
    if (!opening)
        return "The camera '" + live.name() + "' was lost: " + why + " (from " + element + ")";
    switch (live.kind) {
    case LiveKind::File:
        return prefix(live) + "'" + live.name() +
               "' is not a video file that GStreamer can play: " + why;
    case LiveKind::Uri:
        return prefix(live) + "cannot play '" + live.name() + "': " + why;
    case LiveKind::V4l2:
        return prefix(live) + "cannot open the camera device '" + live.device + "': " + why;
    case LiveKind::Gst:
        break;
    }
    return prefix(live) + "the pipeline '" + live.name() + "' failed: " + why + " (from " +
           element + ")";
}

bool mayMendWhenOpening(const LiveDescription& live, const GError* error)
{
    // This test must stay ahead of the null check: a local file that merely ended or gave no frame
    // is final too.
    if (live.kind == LiveKind::File)
        return false;
    // Resource errors count as passing even for a user's own description, because the device or
    // server behind it may come back.
    if (!error || error->domain == GST_RESOURCE_ERROR)
        return true;
    const bool missingPiece =
        (error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN) ||
        (error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND);
    // A description of the user's own that fails for another reason fails the same way again.
    return !missingPiece && live.kind != LiveKind::Gst;
}

}  // namespace Sarn::detail
