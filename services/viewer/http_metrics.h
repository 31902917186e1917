#pragma once
// The program's counters for /metrics, in Prometheus' text exposition format (0.0.4):
//
//   # HELP oculet_frames_shown_total ...          one HELP and TYPE per family, then its
//   # TYPE oculet_frames_shown_total counter      samples: name{label="value"} number
//   oculet_frames_shown_total 1234
//   oculet_stage_seconds_bucket{stage="dct",le="0.001"} 17    histograms: cumulative
//   ...                                                        buckets, +Inf, _sum, _count
//
// FrameTotals gathers what the window's frame reports say; MetricsValues is everything the
// page shows at one moment, copied out under the server's lock and written without it.

#include "codec/frame_report.h"
#include "services/frame_output.h"

#include <QByteArray>

#include <array>
#include <cstdint>

// The frames the window has run, by how they ended, with their stage timings.
struct FrameTotals {
    // Upper bounds of the stage histograms' buckets, in seconds: a 640x480 stage takes about
    // a millisecond, a 1920x1080 one ten, a stalled frame file seconds.
    static constexpr std::array<double, 12> kBuckets = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
    static constexpr int kOutcomes = int(FrameOutcome::DecodeFailed) + 1;

    struct Histogram {
        std::array<std::uint64_t, kBuckets.size()> counts{};  // per bucket, not cumulative
        std::uint64_t count = 0;
        double sum = 0;

        // Counts seconds in the first bucket whose bound it does not pass (none above the last).
        void add(double seconds, const std::array<double, kBuckets.size()>& bounds);
    };

    std::array<std::uint64_t, kOutcomes> frames{};  // by FrameOutcome
    std::array<Histogram, STAGE_COUNT> stages;      // the stages each frame reached
    std::uint64_t compressedBytes = 0;              // of the frames compressed

    void add(const FrameReport& report);
};

// Routes of the HTTP server, as /metrics counts their requests.
enum class HttpRoute {
    Page,
    Frame,
    SnapshotPng,
    SnapshotJpeg,
    Stream,
    State,
    Metrics,
    Cameras,  // a hub's /cameras
    Time,
    Other,
    Count
};

struct MetricsValues {
    FrameTotals frames;
    double fps = 0;  // the camera's, at the latest frame
    bool grabbing = false;
    CameraStatus camera;     // its mode and reopens
    double lostSeconds = 0;  // lost in all, the loss going on now included
    std::uint64_t latestCompressedBytes = 0;
    int frameServiceClients = 0;           // port 9999, being served now
    std::uint64_t frameServiceServed = 0;  // port 9999, served since start
    std::uint64_t httpConnections = 0;     // open now
    std::uint64_t streamClients = 0;       // /stream.mjpg responses open now
    std::array<std::uint64_t, std::size_t(HttpRoute::Count)> requests{};
    std::uint64_t sentBytes = 0;  // response bodies handed to the library
    std::uint64_t jpegEncodes = 0, pngEncodes = 0;
    double uptimeSeconds = 0;
};

// The page: every family with its HELP and TYPE, even while its counts are 0.
QByteArray metricsText(const MetricsValues& values);

// What a hub counts of the frames it receives from the cluster.
struct FleetTotals {
    // Upper bounds of the latency histogram's buckets, in seconds, from a frame's grab on its
    // board to its arrival at the hub: on one network a few milliseconds, through a loaded
    // cluster or a slow link up to seconds.
    static constexpr std::array<double, 12> kLatencyBuckets = {
        0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
    std::uint64_t framesReceived = 0, statesReceived = 0;
    // Frames not taken: larger than the hub takes, or beyond the bytes it holds; cameras
    // dropped to make room for others.
    std::uint64_t framesTooLarge = 0, framesOverMemory = 0, camerasDropped = 0;
    FrameTotals::Histogram latency;
    void addLatency(double seconds);
};

// A hub's /metrics:
//   oculet_hub_cameras, oculet_hub_cameras_online               gauges
//   oculet_hub_frames_received_total, _states_received_total   counters
//   oculet_hub_frames_dropped_total{reason="size"|"memory"}    counter
//   oculet_hub_cameras_dropped_total                           counter
//   oculet_hub_frame_bytes                                     gauge, the frames held
//   oculet_hub_frame_latency_seconds                           histogram, grab to arrival
//                                                              (grab times ahead, or a day
//                                                              old and more, left out)
// and the HTTP server's families as the board has them (oculet_http_*, oculet_png_encodes_total,
// oculet_jpeg_encodes_total, oculet_uptime_seconds).
struct FleetMetricsValues {
    FleetTotals totals;
    size_t cameras = 0, online = 0;
    size_t frameBytes = 0;
    MetricsValues http;  // its HTTP server's fields only
};
QByteArray fleetMetricsText(const FleetMetricsValues& values);
