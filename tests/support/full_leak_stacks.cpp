// Linked into the tests that run GStreamer in the sanitizer build. GLib and GStreamer are
// built without frame pointers, so the sanitizer's fast unwinder stops at their first frame
// and a leak report (or a suppression) could not tell their one-time memory from ours.
// Unwinding every allocation in full is slower, so only these tests pay for it.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
