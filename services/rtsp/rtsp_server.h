#pragma once
// The RTSP output (--rtsp PORT): what the window shows, as H.264 over RTP, at
//
//   rtsp://ADDRESS:PORT/live    (rtsps:// with --http-cert and --http-key)
//
// over UDP or interleaved in the RTSP connection, through GStreamer's RTSP server library.
// Every client watches one media: one pipeline, one encoder, made when the first client asks
// and stopped when the last one leaves, so that nothing is encoded for no one:
//
//   appsrc "frames" (RGB, the camera's size) ! videoconvert ! I420 ! encoder ! h264parse
//     ! rtph264pay (parameter sets before every key frame, so that a client may join at any)
//
// Threads: the window's thread puts references to each shown frame into one mutex-guarded
// slot (a newer frame replaces one not yet taken) and returns. The appsrc asks for the next
// frame from its streaming thread when the encoder has taken the last one; when the slot
// holds none newer, the window's thread hands over the next frame it shows. So the encoder
// gets the newest frame whenever it is free, and a slow encoder or client never reaches the
// frame loop. The server's sockets run on a main loop in a GStreamer task (a thread of its
// task pool), the clients on the threads of the RTSP library's pool.
//
// A camera that changes size: old clients see the new size in the same stream (new caps
// before the first frame of that size; the encoder starts again with a key frame and new
// parameter sets); new clients get a media of their own, whose description has the new size.
//
// A client that stops reading loses what it cannot take (the library drops data at a full
// backlog, for that client only); once its connection has taken nothing of what waits in it
// for Limits::stallSeconds (TCP's count of bytes acknowledged stands still), the client is
// let go. One that has sent neither a request nor an RTCP report for Limits::sessionSeconds
// (a UDP client gone without a word) loses its session, and its connection is closed.

#include "services/frame_output.h"
#include "services/viewer/http_access.h"
#include "services/rtsp/h264_encoder.h"
#include "services/rtsp/rtsp_auth.h"
#include "services/rtsp/rtsp_settings.h"

#include <QString>

#include <cstdint>
#include <memory>

struct _GstRTSPServer;
struct _GstRTSPMediaFactory;
struct _GstTask;
struct _GMainContext;
struct _GMainLoop;
struct _GSource;

class RtspServer : public FrameOutput {
public:
    struct Limits {
        unsigned sessionSeconds = 20;  // a client silent this long (no request, no RTCP) is dropped
        unsigned stallSeconds = 10;    // and one whose connection takes nothing this long
        // A recorder, Home Assistant and a few players on one host: twice the viewer's.
        unsigned connectionsPerAddress = 32;
        unsigned clientThreads = 4;           // the library's threads for the clients
        RtspLoginLimits logins;
    };

    // encoder: installedH264Encoder() for the board's; not None.
    RtspServer(const RtspSettings& settings, H264Encoder encoder, const Limits& limits);
    explicit RtspServer(const RtspSettings& settings, H264Encoder encoder = installedH264Encoder())
        : RtspServer(settings, encoder, Limits())
    {}
    // Closes every client and stops the server's thread.
    ~RtspServer() override;
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Listens on the settings' address and port (0: any free one) with the viewer's access
    // options (password file, certificate and key; the others are the browser's). False, with
    // a one-line reason in *error, when a file is unusable or the port cannot be bound.
    bool start(const HttpAccessOptions& access, QString* error);
    quint16 port() const { return port_; }
    bool isTls() const { return tls; }
    // rtsp://ADDRESS:PORT/live (rtsps://), the address in brackets when IPv6.
    QString url() const;
    H264Encoder encoder() const;

    // Encoders made since the start, and running now (one for all clients, but for a moment
    // after a change of size).
    std::uint64_t encodersMade() const;
    int encodersRunning() const;

    void publishFrame(const ShownFrame& frame) override;
    void publishGrabbing(bool) override {}

    struct Feed;  // the slot and the encoders it feeds (rtsp_server.cpp)

private:
    const RtspSettings settings;
    const Limits limits;
    std::shared_ptr<Feed> feed;
    _GstRTSPServer* server = nullptr;
    _GstRTSPMediaFactory* factory = nullptr;
    // The server's main loop, on a thread of GStreamer's task pool.
    _GMainContext* context = nullptr;
    _GMainLoop* loop = nullptr;
    _GstTask* task = nullptr;
    std::unique_ptr<struct RtspTaskLock> taskLock;
    _GSource* listening = nullptr;
    _GSource* sessionWatch = nullptr;
    _GSource* stallWatch = nullptr;
    quint16 port_ = 0;
    bool tls = false;
};
