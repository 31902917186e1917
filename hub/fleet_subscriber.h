#pragma once
// The hub's side of the fleet's cluster: every board's frames (oculet.frames.NAME) and states
// (oculet.state.NAME, nats_publisher.h), handed to the hub's site of its HTTP server.
//
// At each connection, and again after each loss, the latest frame of every board is fetched
// from the JetStream stream OCULET_FRAMES (one message per subject) by an ordered consumer
// that delivers the last message of each subject, so a hub that starts, or comes back, after
// the boards shows every camera at once: the stored frames are handed over together, once
// the consumer has delivered the last (or a subject comes twice, or after a second), and, at
// a hub that has heard of no camera yet, the live frames that come meanwhile wait in the slot
// with them; a stored frame older than one the hub has is dropped.
//
// Threads: the library delivers on its own threads. They meet the hub's main thread through
// one guarded slot, the latest frame and state per camera (a newer one replaces one not yet
// taken); the first message into an empty slot asks the main thread, once, to take them all.
// A subject whose NAME is not a camera name is ignored, and at most FleetSite::kMaxCameras
// cameras wait in the slot.
//
// What the bus can make the hub hold is bounded before anything is kept: a frame larger than
// FleetBounds' size, or whose bytes cannot be a frame of the size its headers claim
// (frame_fits_size), is dropped with a rate-limited line; the frames waiting in the slot and
// the stored batch together keep within FleetBounds' bytes (beyond, dropped); both counted
// in the server's /metrics. The cameras known keep to kMaxCameras by forgetting the one heard
// from longest ago.

#include "hub/fleet_site.h"
#include "services/fleet_bounds.h"
#include "services/frame_output.h"
#include "services/nats/nats_client.h"
#include "services/rate_limited_line.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;

// What the hub takes from the bus (--max-frame-size, --max-frame-memory).
struct FleetBounds {
    int maxWidth = kFleetMaxFrameWidth, maxHeight = kFleetMaxFrameHeight;
    std::size_t frameBytes = kFleetFrameBytes;
};

class FleetSubscriber : public NatsClient {
public:
    FleetSubscriber(const NatsSettings& settings, FleetSite* site,
                    const FleetBounds& bounds = FleetBounds());
    ~FleetSubscriber() override;

    // Connects and subscribes; an unreachable cluster is retried in the background, with one
    // line. False, with a one-line reason, when the client cannot be made.
    bool start(QString* error);

private:
    static void onFrame(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onStored(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onState(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);

    // The library's connection thread (or start): the latest frames fetched again.
    void connectionUp() override;
    // The library's thread: the main thread to tell the server, which hears nothing from here.
    void connectionLost() override;
    void linkChanged(bool up);  // under mutex
    // Into the slot, or a stored one into the batch of stored frames; whether its camera was
    // in that batch already.
    bool takeFrame(__natsMsg* msg, bool stored);
    void askTake();  // under mutex: the main thread to take the slot, unless asked already
    void flushStored();
    void take();
    // Under mutex: the camera as heard from now; false when it is refused.
    bool hear(const QByteArray& name, std::int64_t grabbed, bool stored);

    struct Pending {
        ShownFrame frame;  // null compressed: no new frame
        std::int64_t arrived = 0;
        bool stored = false;  // the frame came from the stream
        CameraState state;
        bool hasState = false;
    };
    // Under mutex: a frame into a slot of the waiting ones, its bytes counted.
    void holdFrame(Pending& slot, const ShownFrame& frame);

    FleetSite* const site;
    const FleetBounds bounds;
    __natsSubscription* frames = nullptr;
    __natsSubscription* states = nullptr;
    __natsSubscription* stored = nullptr;  // the fetch of the latest frames; the library's
                                           // connection thread only
    __jsCtx* jetStream = nullptr;
    std::atomic<bool> fetchFailed{false};  // said so already

    std::mutex mutex;
    std::map<QByteArray, Pending> pending;      // the slot, guarded by mutex
    std::map<QByteArray, Pending> storedBatch;  // the stored frames, guarded by mutex
    struct Heard {
        std::int64_t newestGrab = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<QByteArray, Heard> heard;  // per camera, guarded by mutex
    std::size_t heldBytes = 0;  // of the frames in pending and storedBatch, guarded by mutex
    RateLimitedLine dropped{std::chrono::seconds(5)};  // guarded by mutex
    bool takeAsked = false;                            // guarded by mutex
    bool holding = false;  // the stored frames are being fetched: the slot waits, guarded by mutex
    enum class Link { Same, Lost, Back };
    Link link = Link::Same;  // the latest change not yet told, guarded by mutex
};
