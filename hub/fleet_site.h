#pragma once
// What a hub (oculet-hub) serves over HTTP besides what each camera's board would: every
// camera of the fleet under /cam/NAME/, with the board's own routes below it, and the fleet
// page. A site of the HTTP server (http_site.h), which it holds.
//
//   GET|HEAD /                    the fleet page (fleet.html), with /fleet.css, /fleet.js,
//                                 /decoder.js and /decoder.wasm
//            /cameras             JSON, one object per camera, sorted by name:
//                                   [{"name": "line-4", "width": 640, "height": 480,
//                                     "fps": 29.98, "frame": 412, "grabbing": true,
//                                     "description": "pattern", "lastFrameAgoMs": 31,
//                                     "online": true}, ...]
//                                 lastFrameAgoMs: null before its first frame
//            /cam/NAME/           the board's page for that camera; below it, as the board
//                                 serves them at /: frame.kwf2 (with X-Frame-Captured, the
//                                 grab time in microseconds since the Unix epoch),
//                                 snapshot.png and snapshot.jpg (decoded from the frame when
//                                 asked for), stream.mjpg, state (with "description";
//                                 "grabbing" only while the camera is online, and, before
//                                 its board's first state, whenever it is)
//            /cam/NAME            -> 301 to /cam/NAME/, where the page's relative addresses hold
//            /metrics             the hub's counters (fleetMetricsText, http_metrics.h)
//   /cam/NAME/... of a camera the hub has not heard of, or not a camera name -> 404
//
// A camera is online while its frames come: its last one less than kOfflineAfterMs ago, or,
// while its board says it is stopped, its last state (every 5 s) less than kStateSilenceMs ago
// and the cluster not lost kOfflineAfterMs ago or more.

#include "services/fleet_bounds.h"
#include "services/frame_output.h"
#include "services/viewer/http_site.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// What a board says of its camera on oculet.state.NAME.
struct CameraState {
    bool grabbing = false;
    double fps = 0;
    int width = 0, height = 0;
    QString description;  // passwords hidden by the board
    QString camera;       // "grabbing", "stopped" or "lost"; empty from a board that does not say
    QString reason;       // why it is lost, passwords hidden by the board
};

// A hub's camera: its state and when the hub last heard of it.
struct FleetCamera {
    using Clock = std::chrono::steady_clock;
    CameraState state;
    bool stateKnown = false;
    Clock::time_point frameAt, stateAt;  // of the last frame, of the last state
    // While the cluster is away no state can come, so a board last said to be stopped goes
    // quiet kOfflineAfterMs after the loss, as one whose frames stop, not kStateSilenceMs
    // after its last state.
    bool away = false;
    Clock::time_point awaySince;

    bool online(bool hasFrame, Clock::time_point now) const;
    // What the camera's own page is told: a camera gone quiet is not grabbing, whatever its
    // last state said, and one whose frames come before its state does.
    bool grabbing(bool hasFrame, Clock::time_point now) const;
};

// A frame stream at 1 frame/s or more leaves no gap this long; a board said to be gone after it.
constexpr int kOfflineAfterMs = 3000;
// Two of the board's 5-s state messages and a second: a stopped board that has gone quiet.
constexpr int kStateSilenceMs = 11000;

// Whether name is a camera's name as a board's --name takes it (letters, digits, '-', '_').
bool isCameraName(const QByteArray& name);

class FleetSite : public HttpSite {
public:
    // frameBytes: of the cameras' latest compressed frames held together; beyond, the cameras
    // heard from longest ago are dropped to make room.
    explicit FleetSite(const HttpServer::Limits& limits = HttpServer::Limits(),
                       int jpegQuality = kDefaultJpegQuality,
                       size_t frameBytes = kFleetFrameBytes);
    // The server of the site: started by its owner, stopped before the site's cameras go.
    HttpServer& server() { return server_; }

    // GUI thread. A camera's newest frame as its board published it (no reconstruction: a
    // snapshot decodes the frame when one is asked for), and when it arrived (microseconds
    // since the Unix epoch); `stored`: fetched from the cluster's stream, so as old as its
    // grab time says, and no measure of the frames' delay. A camera not served yet is added,
    // beyond kMaxCameras in place of the camera heard from longest ago; false when the frame
    // alone is beyond the bytes held.
    bool publishCameraFrame(const QByteArray& name, const ShownFrame& frame,
                            std::int64_t arrivedMicros, bool stored = false);
    // GUI thread. A camera's state as its board published it.
    bool publishCameraState(const QByteArray& name, const CameraState& state);
    // GUI thread. The cluster is lost, or back (FleetCamera::away).
    void fleetAway(bool away);
    // The cameras served.
    size_t cameras() const;
    // Any thread. A frame the hub did not take, for /metrics.
    enum class FleetDrop { Size, Memory };
    void countDroppedFrame(FleetDrop why);

    // The cameras a hub serves at most; a newcomer beyond them takes the place of the camera
    // heard from longest ago.
    static constexpr size_t kMaxCameras = kFleetMaxCameras;

    int route(HttpServer& server, MHD_Connection* connection, HttpServer::Request* request,
              const QByteArray& path) override;
    void forEachChannel(const std::function<void(HttpServer::Channel&)>& visit) override;
    bool grabbing(const HttpServer::Channel& channel) const override;
    void addStateFields(const HttpServer::Channel& channel, QByteArray* json) const override;

private:
    using Clock = FleetCamera::Clock;
    // A camera served: its channel, and what its board said, and when.
    struct Camera {
        std::shared_ptr<HttpServer::Channel> channel;
        FleetCamera fleet;
    };
    // The camera of that name, made when `add` and the name is new (with kMaxCameras already,
    // the one quiet the longest goes into *evicted); null when the name is not a camera's.
    // Under the server's channelMutex().
    Camera* cameraNamed(const QByteArray& name, bool add, HttpServer::Evicted* evicted = nullptr);
    // Drops the camera heard from longest ago but keep. False when there is none. Under the
    // server's channelMutex().
    bool evictQuietest(const HttpServer::Channel* keep, HttpServer::Evicted* evicted);
    // What the channel's board said; a dropped camera's as nothing was heard of it.
    const FleetCamera& cameraOf(const HttpServer::Channel& channel) const;
    int serveCameras(const HttpServer::Exchange& x);
    int serveMetrics(const HttpServer::Exchange& x);

    std::map<QByteArray, Camera> cameras_;  // guarded by the server's channelMutex()
    FleetTotals totals_;                    // likewise
    const size_t frameBytes_;               // the ceiling of heldBytes_
    size_t heldBytes_ = 0;                  // of the cameras' latest frames, likewise
    HttpServer::StaticFile page_, style_, script_;
    std::vector<HttpServer::Route> routes_;  // the hub's own, fixed once made
    HttpServer server_;                      // last: gone first, while the cameras stand
};
