#pragma once
// The NATS publisher (--nats): the board as one camera of the fleet.
//
//   oculet.frames.NAME   every shown frame the connection can take: the compressed frame as
//                        port 9999 sends it, with the headers Oculet-Frame (its number),
//                        Oculet-Width, Oculet-Height and Oculet-Captured (the grab time,
//                        microseconds since the Unix epoch)
//   oculet.state.NAME    {"camera":C,"description":D,"fps":F,"frame":N,"grabbing":B,
//                        "height":H,"width":W} and "reason":R while lost, at connection, when
//                        the camera's state changes, when the size changes and every 5 s;
//                        C "grabbing", "stopped" or "lost"; D the camera as the SDK reads it
//                        (SARN_CAMERA, or "pattern"), its passwords hidden
//
// The cluster keeps the latest frame of every board: at each connection the publisher makes
// sure of the JetStream stream OCULET_FRAMES over oculet.frames.> with one message per
// subject, on three replicas when the cluster has three servers or more.
//
// Threads: libnats writes a large message to its socket in the thread that publishes it, so
// the window's thread never publishes a frame. It puts references to the frame into one
// mutex-guarded slot (a newer frame replaces one that waits) and, when nothing is on its way,
// sends a small "next" message to an inbox of the board's own; the library's delivery thread
// receives it and publishes the slot's frame, then "next" again. So at most one frame is on its
// way at any time, and a slow or absent cluster never reaches the frame loop.

#include "services/frame_output.h"
#include "services/latest_frame.h"
#include "services/nats/nats_client.h"
#include "services/nats/nats_settings.h"
#include "services/rate_limited_line.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;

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

    void stateDue();
    void kick();
    void sendNext();
    void connectionUp() override;
    void connectionLost() override;
    void ensureStream();
    void publishNext();
    QByteArray stateMessage();

    const QByteArray framesSubject, stateSubject, nextSubject;
    const QString description;
    __natsSubscription* nextSubscription = nullptr;
    __jsCtx* jetStream = nullptr;
    QTimer stateTimer;

    // The slot, shared by the window's thread and the library's: its frame's compressed bytes
    // wait to be sent (null when none does).
    struct Flags {
        bool stateWanted = true;
        bool busy = false;  // a "next" is on its way: the library's thread sends
    };
    std::mutex mutex;
    LatestFrame<Flags> latest;

    std::atomic<bool> connected{false};
    // The library's thread only.
    RateLimitedLine oversizeLine{std::chrono::seconds(10)};  // frames over the payload limit
};
