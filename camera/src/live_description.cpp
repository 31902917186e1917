/*
 * Turns the text that names a live source into a LiveDescription, whose main part is a pipeline in
 * GStreamer's launch syntax ending in an RGB appsink. classify tries the prefixes first, then the
 * form of a URI, then an existing file, and parseLiveDescription adds the text and origin to the
 * result. A text that fits none gives nullopt, while a recognised but malformed one raises. For
 * devices and URIs the pipeline only names its source element; the path or URI waits in its own
 * field to be set on it.
 */
#include "live_description.h"

#include "picture_source.h"

#include <sarn/sarn.h>

#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace Sarn::detail {
namespace {

// The sink name must be the one LiveCapture::start looks up. One buffer with drop=true discards
// old frames instead of blocking the source, and without a last sample the sink holds no further
// reference to a frame.
const char* const kTail =
    " ! videoconvert ! video/x-raw,format=RGB"
    " ! appsink name=sarnsink max-buffers=1 drop=true enable-last-sample=false";

[[noreturn]] void fail(const std::string& origin, const std::string& what)
{
    throw GenICam::RuntimeException((origin + ": " + what).c_str());
}

// With a start position of 0, rfind tries only the beginning and does not search the whole text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "scheme://" with a scheme as URIs spell it: a letter, then letters, digits, '+', '-', '.'.
bool isUri(const std::string& text)
{
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(
        text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
        [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// PATH[@WxH[@FPS]] after "v4l2:" or as a bare /dev/ path.
LiveDescription parseV4l2(const std::string& text, const std::string& spec,
                          const std::string& origin)
{
    LiveDescription live;
    live.kind = LiveKind::V4l2;
    // The first '@' ends the device path, so a path cannot contain one. Without any, npos makes
    // substr take the whole text.
    const std::size_t at = spec.find('@');
    live.device = spec.substr(0, at);
    if (live.device.empty())
        fail(origin, "'" + text + "' names no device (v4l2:/dev/videoN[@WxH[@FPS]])");
    if (at != std::string::npos) {
        // In "/dev/video0@640x480@30" the marks are at 11 and 19, so 19 - 11 - 1 = 7 characters
        // give "640x480". Without a second mark the count is huge and substr stops at the end.
        const std::string size = spec.substr(at + 1, spec.find('@', at + 1) - at - 1);
        if (!parseSize(size, live.width, live.height))
            fail(origin, "'" + size + "' in '" + text +
                             "' is not a size (WxH with W and H from 1 to " +
                             std::to_string(kMaxPatternSide) + ")");
        const std::size_t rateAt = spec.find('@', at + 1);
        if (rateAt != std::string::npos)
            live.frameRate =
                parseFrameRate(spec.substr(rateAt + 1), origin + ": frame rate in '" + text + "'");
    }

    std::string caps;
    // Width 0 means that no size was given; the caps stay empty and the source negotiates freely.
    // A rate cannot come without a size.
    if (live.width) {
        std::string fields =
            ",width=" + std::to_string(live.width) + ",height=" + std::to_string(live.height);
        if (live.frameRate > 0) {
            int numerator = 0, denominator = 1;
            // Caps take the rate as a fraction: 12.5 becomes 25/2.
            gst_util_double_to_fraction(live.frameRate, &numerator, &denominator);
            fields += ",framerate=" + std::to_string(numerator) + "/" + std::to_string(denominator);
        }
        // Many USB cameras give their larger sizes only as JPEG; decodebin takes either.
        caps = " ! capsfilter caps=\"video/x-raw" + fields + ";image/jpeg" + fields + "\"";
    }
    // standInForV4l2 replaces the opening "v4l2src name=..." by its length, so it must stay at the
    // very start.
    live.pipeline = std::string("v4l2src name=") + kSourceName + caps + " ! decodebin" + kTail;
    return live;
}

LiveDescription uriSource(std::string uri, LiveKind kind)
{
    LiveDescription live;
    live.kind = kind;
    live.uri = std::move(uri);
    live.loops = kind == LiveKind::File;
    // Local files go through uridecodebin: with uridecodebin3 (GStreamer 1.22) about one start
    // in twenty of a whole, short AVI file on two loaded cores stalled inside decodebin3 (the
    // stream chosen, its first buffer never let through) and gave no frame within 10 s.
    const char* bin = kind == LiveKind::File ? "uridecodebin" : "uridecodebin3";
    live.pipeline = std::string(bin) + " name=" + kSourceName + kTail;
    return live;
}

// The file:// URI of a path, absolute.
std::string fileUri(const std::string& path, const std::string& origin)
{
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(path.c_str(), &error);
    if (!uri) {
        // Copied before the error is freed, since fail throws and nothing after it would run.
        const std::string why = error ? error->message : "no URI for it";
        g_clear_error(&error);
        fail(origin, "cannot name '" + path + "' as a URI: " + why);
    }
    std::string result(uri);
    g_free(uri);
    return result;
}

std::optional<LiveDescription> classify(const std::string& text, const std::string& origin)
{
    if (startsWith(text, "gst:")) {
        LiveDescription live;
        live.kind = LiveKind::Gst;
        const std::string description = text.substr(4);
        if (description.find_first_not_of(" \t") == std::string::npos)
            fail(origin, "'" + text + "' has no source description after 'gst:'");
        // The tail begins with " ! ", so the user's description must end in something that can be
        // linked on to the converter.
        live.pipeline = description + kTail;
        return live;
    }
    if (startsWith(text, "v4l2:"))
        return parseV4l2(text, text.substr(5), origin);
    if (startsWith(text, "/dev/"))
        return parseV4l2(text, text, origin);
    if (isUri(text))
        return uriSource(text, startsWith(text, "file://") ? LiveKind::File : LiveKind::Uri);
    // With an error code an unreadable path counts as no regular file instead of throwing. Picture
    // files and missing paths fall through to nullopt.
    std::error_code error;
    if (std::filesystem::is_regular_file(text, error) && !isPictureFile(text))
        return uriSource(fileUri(text, origin), LiveKind::File);
    return std::nullopt;
}

}  // namespace

std::string LiveDescription::name() const
{
    switch (kind) {
    case LiveKind::V4l2:
        return device;
    case LiveKind::File:
        return text;
    case LiveKind::Uri:
        return uri;
    case LiveKind::Gst:
        break;
    }
    // Drops the four characters of "gst:", which classify has made sure of for this kind.
    return text.substr(4);
}

void standInForV4l2(LiveDescription& live, const std::string& source)
{
    const std::string v4l2 = std::string("v4l2src name=") + kSourceName;
    // Only the source element is exchanged; the caps, decoder and sink after it remain. The
    // pipeline must therefore be one built by parseV4l2 and not yet replaced.
    live.pipeline.replace(0, v4l2.size(), source);
    live.standIn = true;
}

std::optional<LiveDescription> parseLiveDescription(const std::string& text,
                                                    const std::string& origin)
{
    std::optional<LiveDescription> live = classify(text, origin);
    if (live) {
        // name() reads text for files and gst: sources, so a description is complete only after
        // this step.
        live->text = text;
        live->origin = origin;
    }
    return live;
}

}  // namespace Sarn::detail
