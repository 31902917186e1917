#pragma once
// The NATS publisher (--nats): the board as one camera of the fleet.
//
//   oculet.frames.NAME   every shown frame the connection can take: the compressed frame as
//                        port 9999 sends it, with the headers Oculet-Frame (its number),
//                        Oculet-Run (this process's run, frame_run.h: the numbers begin
//                        again when the board restarts), Oculet-Width, Oculet-Height and
//                        Oculet-Captured (the grab time, microseconds since the Unix epoch)
//   oculet.state.NAME    {"camera":C,"description":D,"fps":F,"frame":N,"grabbing":B,
//                        "height":H,"width":W} and "reason":R while lost, at connection, when
//                        the camera's state changes, when the size changes and every 5 s;
//                        C "grabbing", "stopped" or "lost"; D the camera as the SDK reads it
//                        (SARN_CAMERA, or "pattern"), its passwords hidden
//
// The cluster keeps the latest frame of every board: at each connection the publisher makes
// sure of the JetStream stream OCULET_FRAMES over oculet.frames.> with one message per
// subject, on three replicas when the cluster has three servers or more, and no more than a
// hub holds (fleet_bounds.h): kFleetMaxCameras messages (so subjects), kFleetFrameBytes in
// all, none larger than the cluster's payload limit; the oldest go first. A stream made
// before with larger limits, or none, is used as it is, with one warning line.
//
// Threads: libnats writes a large message to its socket in the thread that publishes it, under
// the connection's lock, so the window's thread never calls the library. It puts references to
// the frame into one mutex-guarded slot (a newer frame replaces one that waits) and wakes the
// library's delivery thread of an inbox of the board's own, which waits there for the slot and
// publishes what it finds. When the library could not write a frame at once, the delivery
// thread sends a small "next" message to that inbox and waits for it to come back, the server
// having had what went before; so at most one frame waits in the library, and a slow or absent
// cluster never reaches the frame loop. The stream is made on a second inbox ("stream"), whose
// delivery thread may wait the seconds a cluster that has just lost a server takes to answer,
// while the frames go on; a request that fails is made again a second later, on the same
// connection, until the stream is there.

#include "services/frame_output.h"
#include "services/nats/nats_client.h"
#include "services/latest_frame.h"
#include "services/nats/nats_settings.h"
#include "services/rate_limited_line.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;
struct jsStreamConfig;

class NatsPublisher : public NatsClient, public FrameOutput {
public:
    // description: the camera's, passwords hidden already.
    NatsPublisher(const NatsSettings& settings, const QString& name, const QString& description);
    ~NatsPublisher() override;
    NatsPublisher(const NatsPublisher&) = delete;
    NatsPublisher& operator=(const NatsPublisher&) = delete;

    // Sets the connection up and starts it; an unreachable cluster is retried in the
    // background, with one line. False, with a one-line reason, when the client cannot be made.
    bool start(QString* error);

    void publishFrame(const ShownFrame& frame) override;
    void publishGrabbing(bool grabbing) override;
    void publishCamera(const CameraStatus& state) override;

private:
    static void onNext(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);
    static void onStream(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);

    void stateDue();
    void sendNext(unsigned tag);
    void connectionUp() override;
    void connectionLost() override;
    void sendStreamRequest(unsigned tag);
    // True once the stream is there (made now, or before).
    bool ensureStream();
    // The delivery thread: the slot's frames and states as they come, until the round ends.
    void publishNext(unsigned tag);
    void sendFrame(const QByteArray& frame, int width, int height, std::int64_t captured,
                   std::uint64_t number);
    // The stream's limits beyond a fleet's: one line, once.
    void checkStream(const jsStreamConfig& wanted);
    QByteArray stateMessage();

    const QByteArray framesSubject, stateSubject, nextSubject, streamSubject;
    const QByteArray runText;  // Oculet-Run: drawn once, the process's one publisher
    const QString description;
    __natsSubscription* nextSubscription = nullptr;
    __natsSubscription* streamSubscription = nullptr;
    __jsCtx* jetStream = nullptr;
    QTimer stateTimer;

    // The slot, shared by the window's thread and the library's: its frame's compressed bytes
    // wait to be sent (null when none does).
    struct Flags {
        bool stateWanted = true;
        bool busy = false;  // a round is on: a "next" on its way, or the delivery thread in it
    };
    std::mutex mutex;
    std::condition_variable ready;  // the slot has something, or the round is over
    std::condition_variable streamRetry;  // closing, or the connection lost
    LatestFrame<Flags> latest;
    bool connected = false;  // guarded by mutex
    bool closing = false;    // guarded by mutex
    std::atomic<bool> warnedOfStream{false};  // the stream's limits said once
    std::atomic<bool> saidNoStream{false};    // that there is none, said until there is
    // The library's thread only.
    RateLimitedLine oversizeLine{std::chrono::seconds(10)};  // frames over the payload limit
};
