/*
 * Adds up frame outcomes, stage times and latencies, and writes them out as Prometheus text.
 * Counting and writing are separate: the add functions change the totals as events come in, while
 * the two page functions only read a values struct and append to one byte array. Both pages are
 * built from the same helpers, which write a family's header first and its samples right after it.
 * Nothing here takes a lock, so callers that share totals between threads must guard them.
 */
#include "services/viewer/http_metrics.h"

#include <cmath>
#include <initializer_list>

namespace {

// Indexed by the value of FrameOutcome, so the order must follow that enum; the names become label
// values on the page.
const char* const kOutcomeNames[FrameTotals::kOutcomes] = {"shown", "too_small", "out_of_memory",
                                                           "file_failed", "decode_failed"};
// Indexed by stage number, in the same order as FrameTotals::stages and the seconds of a frame
// report.
const char* const kStageNames[STAGE_COUNT] = {"dct",           "huffman", "file_io",
                                              "decompression", "idct",    "rgb"};
// In the order of HttpRoute: a route added there needs its name at the same place here, or the
// later routes are counted under wrong labels.
const char* const kRouteNames[std::size_t(HttpRoute::Count)] = {
    "page",  "frame",   "snapshot_png", "snapshot_jpg", "stream",
    "state", "metrics", "cameras",      "time",         "other"};

// Spells the special values as the text format does, where Qt would write nan and inf. Other
// values get up to 12 significant digits, so a bound such as 0.00025 comes out as 0.00025.
QByteArray number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    return QByteArray::number(value, 'g', 12);
}

// Whole counters go through this overload and keep all their digits, which the 12 of the double
// overload would not.
QByteArray number(std::uint64_t value) { return QByteArray::number(qulonglong(value)); }

void family(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// Writes one line, such as name{stage="dct"} 5. The type of value picks the number() overload; a
// plain int fits both equally well and would not compile, so callers cast to std::uint64_t. Labels
// arrive without braces and are written unescaped, so they must hold no raw quotes, backslashes or
// line breaks in their values.
template <typename Value>
void sample(QByteArray& out, const char* name, Value value, const QByteArray& labels = {})
{
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + number(value) + '\n';
}

}  // namespace

// The outcome is used directly as an index and must be below kOutcomes. Stages are added up to,
// but not including, the value of reached: with reached at 2, stages 0 and 1 get a time and the
// later ones stay untouched.
void FrameTotals::add(const FrameReport& report)
{
    ++frames[std::size_t(report.outcome)];
    compressedBytes += report.compressedLength;
    // A stage was timed when the frame got past it (FrameReached counts the stages in order).
    for (int stage = 0; stage < STAGE_COUNT && stage < int(report.reached); ++stage)
        stages[std::size_t(stage)].add(report.seconds[stage], kBuckets);
}

void FrameTotals::Histogram::add(double seconds, const std::array<double, kBuckets.size()>& bounds)
{
    std::size_t bucket = 0;
    // The comparison is strict because a bucket's bound is inclusive: with kBuckets, 0.001 stops
    // at index 3, whose bound is 0.001, while 0.0011 goes on to index 4.
    while (bucket < bounds.size() && seconds > bounds[bucket])
        ++bucket;
    // A time above the last bound, such as 2 seconds against 1, has no bucket of its own; it shows
    // only in count and sum.
    if (bucket < bounds.size())
        ++counts[bucket];
    ++count;
    sum += seconds;
}

namespace {

// A family with one unlabelled sample. The value is already text, so that integers and doubles can
// stand in one list.
struct Single {
    const char *name, *type, *help;
    QByteArray value;
};

void singles(QByteArray& out, std::initializer_list<Single> list)
{
    for (const Single& one : list) {
        family(out, one.name, one.type, one.help);
        out += QByteArray(one.name) + ' ' + one.value + '\n';
    }
}

// Turns the separate bucket counts into the running totals the format asks for. With counts 2, 3,
// 0 and so on, and a count of 6, the le lines read 2, 5, 5 and so on, and +Inf reads 6. The caller
// writes the family header once, then calls this for each label.
template <std::size_t Buckets>
void histogram(QByteArray& out, const char* name, const FrameTotals::Histogram& h,
               const std::array<double, Buckets>& bounds, const QByteArray& label)
{
    // Histogram has room for exactly kBuckets.size() counts, so other bounds must be as many.
    static_assert(Buckets == FrameTotals::kBuckets.size(), "one bucket count for every histogram");
    // The comma is added only when there is a label to separate from le.
    const QByteArray prefix = label.isEmpty() ? label : label + ',';
    const QByteArray bucket = QByteArray(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < Buckets; ++b) {
        cumulative += h.counts[b];
        sample(out, bucket.constData(), cumulative, prefix + "le=\"" + number(bounds[b]) + '"');
    }
    // Takes h.count rather than the running total, which lacks the times above the last bound.
    sample(out, bucket.constData(), h.count, prefix + "le=\"+Inf\"");
    sample(out, (QByteArray(name) + "_sum").constData(), h.sum, label);
    sample(out, (QByteArray(name) + "_count").constData(), h.count, label);
}

// The HTTP server's own families, the board's and the hub's alike.
void httpFamilies(QByteArray& out, const MetricsValues& v)
{
    singles(out, {
                     {"oculet_http_connections", "gauge", "HTTP connections open now.",
                      number(v.httpConnections)},
                     {"oculet_http_stream_clients", "gauge", "Clients of /stream.mjpg now.",
                      number(v.streamClients)},
                     {"oculet_http_sent_bytes_total", "counter",
                      "Bytes of HTTP response bodies given out to be sent (headers not counted).",
                      number(v.sentBytes)},
                     {"oculet_jpeg_encodes_total", "counter",
                      "JPEG pictures made for HTTP clients.", number(v.jpegEncodes)},
                     {"oculet_png_encodes_total", "counter", "PNG pictures made for HTTP clients.",
                      number(v.pngEncodes)},
                     {"oculet_uptime_seconds", "gauge",
                      "Seconds since the program started serving.", number(v.uptimeSeconds)},
                 });
    family(out, "oculet_http_requests_total", "counter",
           "HTTP requests past the access checks, by route.");
    // Routes with no requests yet are written too, with 0.
    for (std::size_t route = 0; route < v.requests.size(); ++route)
        sample(out, "oculet_http_requests_total", v.requests[route],
               QByteArray("route=\"") + kRouteNames[route] + '"');
}

}  // namespace

// Reuses the stage histogram's type with other bounds. The counts don't record which bounds they
// were made with, so fleetMetricsText() must write them with kLatencyBuckets as well.
void FleetTotals::addLatency(double seconds) { latency.add(seconds, kLatencyBuckets); }

QByteArray metricsText(const MetricsValues& v)
{
    QByteArray out;
    singles(out,
            {
                {"oculet_frames_shown_total", "counter", "Frames decoded and shown by the window.",
                 number(v.frames.frames[std::size_t(FrameOutcome::Shown)])},
                {"oculet_camera_frames_per_second", "gauge",
                 "The camera's frame rate at the latest frame.", number(v.fps)},
                {"oculet_camera_grabbing", "gauge", "1 while the camera is grabbing, else 0.",
                 v.grabbing ? "1" : "0"},
                {"oculet_compressed_bytes_total", "counter", "Bytes of the compressed frames.",
                 number(v.frames.compressedBytes)},
                {"oculet_frame_compressed_bytes", "gauge", "Bytes of the latest compressed frame.",
                 number(v.latestCompressedBytes)},
                {"oculet_frame_service_clients", "gauge",
                 "Clients of the frame service (port 9999) being served now.",
                 number(std::uint64_t(v.frameServiceClients))},
                {"oculet_frame_service_clients_served_total", "counter",
                 "Clients the frame service (port 9999) has served.", number(v.frameServiceServed)},
            });
    family(out, "oculet_camera_state", "gauge",
           "1 for the state the camera is in (grabbing, stopped, lost), 0 for the others.");
    // Writes a sample for each of the three modes, so a lost camera reads 0, 0, 1 and a change of
    // state leaves no old sample standing at 1.
    for (const CameraStatus::Mode mode :
         {CameraStatus::Mode::Grabbing, CameraStatus::Mode::Stopped, CameraStatus::Mode::Lost}) {
        // A throwaway status, filled in only to get the name of this mode from modeName().
        CameraStatus named;
        named.mode = mode;
        sample(out, "oculet_camera_state", std::uint64_t(v.camera.mode == mode ? 1 : 0),
               QByteArray("state=\"") + named.modeName() + '"');
    }
    singles(out, {
                     {"oculet_camera_reopens_total", "counter",
                      "Times a lost camera was opened again and delivered frames.",
                      number(v.camera.reopens)},
                     {"oculet_camera_lost_seconds_total", "counter",
                      "Seconds the camera was lost, being reopened.", number(v.lostSeconds)},
                 });
    httpFamilies(out, v);
    family(out, "oculet_frames_refused_total", "counter",
           "Frames the window did not show, by why.");
    // Starts at 1 because index 0 is the shown frames, which have their own family above.
    for (int kind = 1; kind < FrameTotals::kOutcomes; ++kind)
        sample(out, "oculet_frames_refused_total", v.frames.frames[std::size_t(kind)],
               QByteArray("kind=\"") + kOutcomeNames[kind] + '"');
    family(out, "oculet_stage_seconds", "histogram", "Seconds of each stage of a frame.");
    for (int stage = 0; stage < STAGE_COUNT; ++stage)
        histogram(out, "oculet_stage_seconds", v.frames.stages[std::size_t(stage)],
                  FrameTotals::kBuckets, QByteArray("stage=\"") + kStageNames[stage] + '"');
    return out;
}

QByteArray fleetMetricsText(const FleetMetricsValues& v)
{
    QByteArray out;
    singles(out, {
                     {"oculet_hub_cameras", "gauge", "Cameras the hub serves.",
                      number(std::uint64_t(v.cameras))},
                     {"oculet_hub_cameras_online", "gauge", "Cameras the hub finds online now.",
                      number(std::uint64_t(v.online))},
                     {"oculet_hub_frames_received_total", "counter",
                      "Frames the hub received from the cluster.", number(v.totals.framesReceived)},
                     {"oculet_hub_states_received_total", "counter",
                      "Camera states the hub received from the cluster.",
                      number(v.totals.statesReceived)},
                     {"oculet_hub_cameras_dropped_total", "counter",
                      "Cameras dropped to make room for others, the one heard from longest "
                      "ago first.",
                      number(v.totals.camerasDropped)},
                     {"oculet_hub_frame_bytes", "gauge",
                      "Bytes of the cameras' latest compressed frames the hub holds.",
                      number(std::uint64_t(v.frameBytes))},
                 });
    family(out, "oculet_hub_frames_dropped_total", "counter",
           "Frames the hub did not take: larger than it takes, or beyond the bytes it holds.");
    // Both reasons are samples of the one family, so its header is written just once, before them.
    sample(out, "oculet_hub_frames_dropped_total", v.totals.framesTooLarge, "reason=\"size\"");
    sample(out, "oculet_hub_frames_dropped_total", v.totals.framesOverMemory, "reason=\"memory\"");
    httpFamilies(out, v.http);
    family(out, "oculet_hub_frame_latency_seconds", "histogram",
           "Seconds from a frame's grab on its board to its arrival at the hub.");
    // One histogram for all cameras together, hence the empty label: its bucket lines carry only
    // le.
    histogram(out, "oculet_hub_frame_latency_seconds", v.totals.latency,
              FleetTotals::kLatencyBuckets, QByteArray());
    return out;
}
