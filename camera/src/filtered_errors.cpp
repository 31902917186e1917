#include "filtered_errors.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace Sarn::detail {
namespace {

// A message being posted on this thread. Posts nest: a bin forwards its child's message to
// its own parent from inside the child's post.
struct Posting {
    GstElement* element;  // the element posting it: the origin, or a bin passing it on
    GstMessage* message;  // compared only while the post runs, when it is alive
    GstElement* highest;  // origin errors: the last element that posted this message on
    GError* error;        // origin errors: a copy of the error, made while the message is alive
};

thread_local std::vector<Posting> postings;

// The bins that hold back their candidates' errors while autoplugging.
bool filtersErrors(GstObject* bin)
{
    const char* type = G_OBJECT_TYPE_NAME(bin);
    return std::strcmp(type, "GstParseBin") == 0 || std::strcmp(type, "GstDecodeBin") == 0;
}

GQuark watcherQuark()
{
    static const GQuark quark = g_quark_from_static_string("sarn-filtered-error-watcher");
    return quark;
}

struct Watch {
    FilteredErrorWatcher watcher;
    void* owner;
};

// The outermost element above `object` (a reference), or null when it has no parent.
GstObject* topOf(GstObject* object)
{
    GstObject* top = gst_object_get_parent(object);
    while (top) {
        GstObject* parent = gst_object_get_parent(top);
        if (!parent)
            break;
        gst_object_unref(top);
        top = parent;
    }
    return top;
}

void heldBack(GstElement* element, GstObject* bin, const GError* error)
{
    GstObject* pipeline = topOf(bin);
    if (!pipeline) {
        return;
    }
    if (const auto* watch =
            static_cast<const Watch*>(g_object_get_qdata(G_OBJECT(pipeline), watcherQuark())))
        watch->watcher(watch->owner, element, error);
    gst_object_unref(pipeline);
}

void onPostPre(GObject*, GstClockTime, GstElement* element, GstMessage* message)
{
    Posting posting{element, message, nullptr, nullptr};
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(element)) {
            posting.highest = element;
            gst_message_parse_error(message, &posting.error, nullptr);
        } else {
            for (Posting& outer : postings)
                if (outer.message == message && outer.error)
                    outer.highest = element;
        }
    }
    postings.push_back(posting);
}

void onPostPost(GObject*, GstClockTime, GstElement*, gboolean)
{
    if (postings.empty())
        return;  // the hooks were installed while this post was under way
    const Posting done = postings.back();
    postings.pop_back();
    if (!done.error)
        return;
    // The message went as far as `highest`; a parent above it received it and kept it.
    if (GstObject* keeper = gst_object_get_parent(GST_OBJECT_CAST(done.highest))) {
        if (filtersErrors(keeper))
            heldBack(done.element, keeper, done.error);
        gst_object_unref(keeper);
    }
    g_error_free(done.error);
}

// GStreamer hands hooks to a tracer object; this one has no state of its own.
struct SarnFilterTracer {
    GstTracer parent;
};
struct SarnFilterTracerClass {
    GstTracerClass parentClass;
};

G_DEFINE_TYPE(SarnFilterTracer, sarn_filter_tracer, GST_TYPE_TRACER)

void sarn_filter_tracer_class_init(SarnFilterTracerClass*) {}
void sarn_filter_tracer_init(SarnFilterTracer*) {}

}  // namespace

void installFilteredErrorHooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process, as the hooks do.
        auto* tracer =
            static_cast<GstTracer*>(g_object_new(sarn_filter_tracer_get_type(), nullptr));
        gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(&onPostPre));
        gst_tracing_register_hook(tracer, "element-post-message-post", G_CALLBACK(&onPostPost));
    });
}

void watchFilteredErrors(GstElement* pipeline, FilteredErrorWatcher watcher, void* owner)
{
    g_object_set_qdata_full(G_OBJECT(pipeline), watcherQuark(), new Watch{watcher, owner},
                            [](gpointer watch) { delete static_cast<Watch*>(watch); });
}

void unwatchFilteredErrors(GstElement* pipeline)
{
    g_object_set_qdata(G_OBJECT(pipeline), watcherQuark(), nullptr);
}

bool keptAfterError(GstElement* element)
{
    GstState current = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &current, nullptr, 0);
    GstObject* parent = gst_object_get_parent(GST_OBJECT_CAST(element));
    if (parent)
        gst_object_unref(parent);
    return parent && current >= GST_STATE_PAUSED;
}

}  // namespace Sarn::detail
