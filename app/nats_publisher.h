#pragma once
// The NATS publisher (--nats): the board as one camera of the fleet.
//
//   oculet.frames.NAME   every shown frame the connection can take: the compressed frame as
//                        port 9999 sends it, with the headers Oculet-Frame (its number),
//                        Oculet-Width, Oculet-Height and Oculet-Captured (the grab time,
//                        microseconds since the Unix epoch)
//   oculet.state.NAME    {"grabbing":B,"width":W,"height":H,"fps":F,"frame":N}, at Start and
//                        Stop and every 5 s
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

#include "frame_output.h"
#include "nats_settings.h"
#include "rate_limited_line.h"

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

class NatsPublisher : public QObject, public FrameOutput {
public:
    NatsPublisher(const NatsSettings& settings, const QString& name);
    ~NatsPublisher() override;
    NatsPublisher(const NatsPublisher&) = delete;
    NatsPublisher& operator=(const NatsPublisher&) = delete;

    // Sets the connection up and starts it; an unreachable cluster is retried in the
    // background, with one line. False, with a one-line reason, when the client cannot be made.
    bool start(QString* error);

    void publishFrame(const ShownFrame& frame) override;
    void publishGrabbing(bool grabbing) override;

private:
    static void onConnected(__natsConnection*, void* self);
    static void onDisconnected(__natsConnection*, void* self);
    static void onReconnected(__natsConnection*, void* self);
    static void onNext(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* self);

    void stateDue();
    void kick();
    void sendNext();
    void reached(bool again);
    void ensureStream();
    void publishNext();
    QByteArray stateMessage();

    const NatsSettings settings;
    const QByteArray framesSubject, stateSubject, nextSubject;
    __natsConnection* connection = nullptr;
    __natsSubscription* nextSubscription = nullptr;
    __jsCtx* jetStream = nullptr;
    QTimer stateTimer;

    // The slot, shared by the window's thread and the library's.
    struct Latest {
        QByteArray frame;  // the frame waiting to be sent; null when none
        int width = 0, height = 0;
        std::int64_t captured = 0;
        std::uint64_t number = 0;  // frames shown since the start
        double fps = 0;
        bool grabbing = false;
        bool stateWanted = true;
        bool busy = false;  // a "next" is on its way: the library's thread sends
    };
    std::mutex mutex;
    Latest latest;

    class CallbackScope;
    std::atomic<bool> stopping{false};
    std::atomic<int> inCallback{0};
    std::atomic<bool> connected{false};
    std::atomic<unsigned> generation{0};  // of the connection, counted at each loss
    std::atomic<bool> reportedDown{false};
    // The library's thread only.
    RateLimitedLine oversizeLine{std::chrono::seconds(10)};  // frames over the payload limit
};
