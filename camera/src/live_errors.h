#pragma once
// The texts of live-source failures: what the user reads in the program's error box. Each
// names the source (device, file, URI or description) and says what to do where there is an
// obvious remedy, such as the Debian package that provides a missing element.

#include "live_description.h"

#include <gst/gst.h>

#include <string>

namespace Sarn::detail {

// The Debian package that usually provides a GStreamer element, or empty when unknown.
std::string packageOfElement(const std::string& element);

// A description that does not parse or names missing elements. `missing` is the context's
// list of missing element names (may be null).
std::string parseFailureText(const LiveDescription& live, const GError* error, gchar** missing);

// An error GStreamer posted while the source was being opened (`opening`) or while it ran.
// `element` is the name of the element that posted it.
std::string busFailureText(const LiveDescription& live, const GError* error,
                           const std::string& element, bool opening);

// Whether a source that failed while being opened may open later as it is: a device or
// server that is away, busy or silent, as against a file that is no video or a missing plugin.
// `error` is what GStreamer posted, or null when the source ended, gave no frame in time or
// did not start.
bool mayMendWhenOpening(const LiveDescription& live, const GError* error);

}  // namespace Sarn::detail
