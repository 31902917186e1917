// Linked into the tests that run GStreamer in the sanitizer build. GLib and GStreamer are
// built without frame pointers, so the sanitizer's fast unwinder stops at their first frame
// and a leak report (or a suppression) could not tell their one-time memory from ours. The
// exact unwinder is slower, so only these tests use it, and it keeps 12 frames of each
// allocation, which reach the loader's frames of GLib's set-up and the SDK's calls into
// GStreamer.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=12";
}
