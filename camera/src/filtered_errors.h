#pragma once
// Errors that GStreamer's autoplugging bins keep from the pipeline's bus.
//
// parsebin and decodebin (inside uridecodebin3, uridecodebin and the V4L2 pipeline's
// decodebin) hold back the errors an element posts while they bring it to PAUSED, so that they
// can try the next candidate element if this one fails. When the element reaches PAUSED all
// the same, they throw those errors away (GStreamer 1.22). A demuxer that runs in pull mode
// starts reading in its own thread during that state change: on a loaded machine its error (a
// video file cut inside its headers: "Could not demultiplex stream.") can come before the
// state change has returned, and is lost; the demuxer has stopped, no frame and no end of
// stream ever comes.
//
// A tracer hook sees every message as it is posted, before any bin decides on it. An error
// that a parsebin or decodebin keeps from the pipeline is handed to the pipeline's watcher,
// which judges it once the element's state is known: an element that reached PAUSED and is
// still in the bin posted a real error; one that failed and was removed was a candidate the
// bin has replaced.

#include <gst/gst.h>

namespace Sarn::detail {

// Called on the thread that posted the error; `element` is the one that posted it.
using FilteredErrorWatcher = void (*)(void* owner, GstElement* element, const GError* error);

// Installs the tracer hooks, once for the process (after gst_init).
void installFilteredErrorHooks();

// From now on, errors held back inside `pipeline` go to `watcher(owner, ...)`, until unwatch.
// Unwatch only after the pipeline is in the NULL state: no thread of it posts any more.
void watchFilteredErrors(GstElement* pipeline, FilteredErrorWatcher watcher, void* owner);
void unwatchFilteredErrors(GstElement* pipeline);

// Whether an element that posted a held-back error kept its place: it reached PAUSED (or
// PLAYING) and is still inside a bin.
bool keptAfterError(GstElement* element);

}  // namespace Sarn::detail
