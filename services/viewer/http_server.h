#pragma once
// The browser viewer's HTTP server: a page that decodes the live frames itself, the latest
// compressed frame, its reconstruction as PNG, JPEG and an MJPEG stream, the camera's state
// and the program's metrics. Off unless --http.
//
//   GET|HEAD /              the page (page.html), with /page.css, /page.js, /decoder.js,
//                           /decoder-worker.js (its decoding workers), /decoder.wasm and
//                           /decoder-simd.wasm (the decoder without and with WebAssembly's
//                           vector instructions); each with an ETag of its bytes
//            /frame.kwf2    the latest compressed frame, the bytes port 9999 serves;
//                           ETag "N" (frame number), X-Frame-Width/-Height its picture size,
//                           X-Frame-Captured its grab time (microseconds since the Unix epoch);
//                           If-None-Match "N" -> 304; ?after=N waits up to 10 s for a frame
//                           newer than N (then 304); 503 before the first frame
//            /snapshot.png  the latest reconstruction, what the window shows (503 before one;
//                           503 with Retry-After when too many wait for its encoding);
//                           ETag "N" (frame number), If-None-Match "N" -> 304; X-Frame-Captured
//                           as /frame.kwf2's (left out when the frame is no longer known)
//            /snapshot.jpg  the same as JPEG (--jpeg-quality)
//            /stream.mjpg   multipart/x-mixed-replace, boundary kMjpegBoundary: one JPEG part
//                           per shown frame, each part
//                             --oculetframe\r\n
//                             Content-Type: image/jpeg\r\n
//                             Content-Length: BYTES\r\n
//                             X-Frame: N\r\n
//                             X-Frame-Captured: MICROSECONDS\r\n   (since the Unix epoch)
//                             \r\n
//                             JPEG\r\n
//                             --oculetframe\r\n                        (at once: the next part's)
//                           a client that reads slower than the frames gets the newest next;
//                           waits for the first frame and, while the camera is stopped or lost,
//                           the next, the last picture again every kMjpegRepeatMs meanwhile
//            /metrics       the program's counters in Prometheus' text format (http_metrics.h)
//            /state         JSON: grabbing, frame, width, height, fps, bytes, exposure, captured
//                           (the frame's grab time, microseconds since the Unix epoch; 0: none),
//                           camera ("grabbing", "stopped" or "lost") and since (when it became
//                           so); while lost also reason and retry_in (seconds to the next attempt)
//            /time          JSON {"now": MICROSECONDS}: this server's clock, since the Unix
//                           epoch, for a client to compare its own with; never cached
//   other methods -> 405, other paths -> 404
//   Before any of that: a Host that names no name of this server -> 400; more requests from
//   one address than its budget -> 429 with Retry-After (a reverse proxy of --http-proxy has
//   no such budget); with a password file, no or wrong credentials -> 401 (a wrong one
//   answered only after a delay, and after too many from one address, proxies included, 429
//   without a check).
//   Every response: X-Content-Type-Options: nosniff, Referrer-Policy: no-referrer, a
//   Cache-Control for its route, Access-Control-Allow-Origin only when asked for; the page and
//   its workers' script a Content-Security-Policy that allows their own files and the
//   WebAssembly module only.
//
// Threads: a fixed pool of the library's serving threads (Limits::threads) serves every
// connection. A request that has to wait (a long poll, a refused login's delay, a snapshot
// whose PNG another request is making) holds no thread: its connection is suspended and
// resumed by publishFrame, by the encoding's end or, at its deadline, by a timer on the
// thread that made the server (the window's). The GUI thread only publishes into one
// mutex-guarded slot: reference-counted buffers (QByteArray, QImage), so a publication costs
// a few pointer copies and every client shares the one copy of the frame.
// What a client can hold is bounded: connections in all and per address (but for a reverse
// proxy's, which stand for many clients: they count in all only), the time to send a
// request, an idle timeout, the library's per-connection memory limit, at most one
// frame (shared) per response in flight, and one PNG and one JPEG encoding at a time.
// A stream holds no thread between its parts: its content reader suspends the connection
// until the next frame (the timer ends one whose client has left meanwhile), and the JPEG of
// a frame is made once, by the first stream or snapshot request that wants it, for all of
// them; nothing is encoded while nobody asks.

#include "services/frame_output.h"
#include "services/jpeg_encoder.h"
#include "services/viewer/fleet_site.h"
#include "services/viewer/http_access.h"
#include "services/viewer/http_encoding.h"
#include "services/viewer/http_log.h"
#include "services/viewer/http_metrics.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>  // ssize_t

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

class HttpServer : public FrameOutput {
public:
    struct Limits {
        int longPollMs = 10000;               // longest wait of ?after=N
        unsigned connections = 1000;          // connections served at once, from all addresses
                                              // (at most half the process's descriptors)
        unsigned connectionsPerAddress = 16;  // a browser opens at most 6 per server
        unsigned idleSeconds = 30;            // a connection silent this long is closed
        int headerMs = 10000;                 // from connecting, or from the last answer on the
                                              // connection, until a whole request is in
        unsigned threads = 4;                 // the library's serving threads
        size_t snapshotWaiting = 32;          // requests waiting for a PNG; more get 503
        double requestsPerSecond = 200;       // per address, after a burst of requestBurst: the
        double requestBurst = 400;            // page asks once a frame plus once a second
        int loginDelayMs = 1000;      // a wrong password is answered this long after it came
        double loginsPerMinute = 10;  // password checks per address, after a burst of
        double loginBurst = 10;       // loginBurst; beyond, 429 without a check
        int tickMs = 100;             // how often deadlines are looked at
        int reportIntervalMs = 5000;  // of the rate-limited lines on standard error
    };

    // What the server serves: the board's own camera at /, or a hub's cameras, each under
    // /cam/NAME/ (fleet_site.h).
    enum class Site { Board, Fleet };

    HttpServer();  // the board's, with the default Limits and JPEG quality
    explicit HttpServer(const Limits& limits, int jpegQuality = kDefaultJpegQuality,
                        Site site = Site::Board);
    // Stops serving: waiting requests are answered at once, connections are closed, the
    // library's threads are joined.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address (IPv4 or IPv6 text) and port, with the access options (password
    // file, certificate and key, allowed origin, extra host names, reverse proxies). False,
    // with a one-line reason in *error, when an address is not one, a file of the options is
    // unusable or the port cannot be bound. With a password file on an address other than loopback and no
    // TLS, prints one warning line that the password crosses the network in the clear.
    // portTaken() then tells a port that was in use (or not this process's to bind) from
    // options that are wrong.
    bool start(const QString& address, quint16 port, QString* error,
               const HttpAccessOptions& access = HttpAccessOptions());
    // The port listened on (the one bound when start was given 0); 0 when not listening.
    quint16 port() const;
    bool portTaken() const { return portTaken_; }
    // Connections served at once: Limits::connections, or half the descriptors the process
    // may open if that is less.
    unsigned int connections() const { return connectionLimit; }
    // Whether it serves HTTPS (started with a certificate and key).
    bool isHttps() const { return https; }
    // PNG encodings of /snapshot.png made so far.
    std::uint64_t snapshotEncodings() const { return pngEncodings; }
    // JPEG encodings of /snapshot.jpg and /stream.mjpg made so far.
    std::uint64_t jpegEncodings() const { return jpegEncodes; }

    // GUI thread. A new frame: its buffers are shared, not copied; its number is the
    // window's and becomes the ETag. Answers the long polls.
    void publishFrame(const ShownFrame& frame) override;
    // GUI thread. Whether the camera is grabbing (Start .. Stop).
    void publishGrabbing(bool grabbing) override;
    // GUI thread. The camera's state: /state's camera, reason, since and retry_in, and the
    // camera families of /metrics.
    void publishCamera(const CameraStatus& state) override;
    // GUI thread. What the window made of a camera frame, shown or refused, and the frame
    // service's clients (being served now, served since start), for /metrics.
    void publishReport(const FrameReport& report, int frameServiceClients,
                       std::uint64_t frameServiceServed) override;

    // Fleet, GUI thread. A camera's newest frame as its board published it (no
    // reconstruction: a snapshot decodes the frame when one is asked for), and when it
    // arrived (microseconds since the Unix epoch); `stored`: fetched from the cluster's
    // stream, so as old as its grab time says, and no measure of the frames' delay. A camera
    // not served yet is added, up to kMaxCameras; false when it is one too many.
    bool publishCameraFrame(const QByteArray& name, const ShownFrame& frame,
                            std::int64_t arrivedMicros, bool stored = false);
    // Fleet, GUI thread. A camera's state as its board published it.
    bool publishCameraState(const QByteArray& name, const CameraState& state);
    // Fleet: the cameras served.
    size_t cameras() const;

    static constexpr const char* kMjpegBoundary = "oculetframe";
    // A stream with no new frame for so long gets the last picture again.
    static constexpr int kMjpegRepeatMs = 2000;
    // Fleet: the cameras a hub serves at most; a board beyond them is not shown.
    static constexpr size_t kMaxCameras = 1024;

private:
    using Clock = std::chrono::steady_clock;
    struct Waiter;
    struct Request;
    struct Stream;
    struct Callbacks;
    friend struct Callbacks;

    struct Latest {
        QByteArray frame;  // empty until the first frame
        std::uint64_t number = 0;
        int width = 0, height = 0;
        QImage picture;             // null on a hub: made from frame when a snapshot needs it
        std::int64_t captured = 0;  // the frame's grab time, microseconds since the epoch
        double fps = 0, exposure = 0;
        // The grab times of the last frames by number (at number % size), for the encodings,
        // which may be of a frame older than the latest.
        std::array<std::pair<std::uint64_t, std::int64_t>, 4> recent{};
        bool grabbing = false;
        CameraStatus camera;
        FrameTotals totals;
        int frameServiceClients = 0;
        std::uint64_t frameServiceServed = 0;
    };
    // One camera served: the board's own (at /), or each of a hub's (at /cam/NAME/). Its
    // latest frame, the requests waiting for a newer one and its shared encodings. A channel
    // is never removed while the server stands, so a request may keep a pointer to it.
    struct Channel {
        explicit Channel(HttpServer* server);
        QByteArray name;               // empty: the board's
        Latest latest;                 // guarded by the server's mutex
        std::vector<Request*> polls;   // long polls, guarded by the server's mutex
        std::vector<Stream*> streams;  // streams waiting for a newer frame, likewise
        SharedEncoding png;
        JpegEncoder jpegEncoder;  // used by one encoding at a time: the shared encoding's
        SharedEncoding jpeg;
        FleetCamera fleet;  // a hub's camera: what its board said, and when; mutex-guarded
    };

    // A connection, whether it is still sending a request (it has not been answered or
    // parked) and by when it must have sent it whole.
    struct Watch {
        int fd = -1;
        bool receiving = true;
        bool cut = false;  // shut down for being late, or beyond its address's share
        Clock::time_point deadline;
        std::string address;   // hostKey of the client, when the server counts the shares
        bool counted = false;  // in openFrom: not a proxy's, and the server counts
    };
    // One of the page's files, with the tag of its bytes.
    struct StaticFile {
        QByteArray bytes, tag;
    };

    bool admit(MHD_Connection* connection, Request* request, int* result);
    int route(MHD_Connection* connection, Request* request, const char* url);
    // A camera's routes (the page, its frame, snapshots, stream, state): path is what
    // follows the channel's own prefix.
    int routeChannel(MHD_Connection* connection, Request* request, Channel& channel,
                     const QByteArray& path);
    // The hub's own routes (fleet_site.cpp): the fleet page, /cameras, /cam/NAME/...
    int routeFleet(MHD_Connection* connection, Request* request, const QByteArray& path);
    int serveCameras(MHD_Connection* connection);
    int serveFleetMetrics(MHD_Connection* connection);
    // The hub's camera of that name, made when `add` and the name is new; null when the name
    // is not a camera's, or there are kMaxCameras already. Under the server's mutex.
    Channel* channelNamed(const QByteArray& name, bool add);
    // withPolicy: the page's Content-Security-Policy (the page, its workers' script).
    int serveFile(MHD_Connection* connection, const StaticFile& file, const char* type,
                  bool withPolicy = false);
    int serveFrame(MHD_Connection* connection, Request* request, Channel& channel);
    // /snapshot.png and /snapshot.jpg: the latest picture through its shared encoding.
    int serveSnapshot(MHD_Connection* connection, Request* request, Channel& channel,
                      SharedEncoding& encoding, const char* type);
    int serveStream(MHD_Connection* connection, Channel& channel);
    int serveState(MHD_Connection* connection, Channel& channel);
    int serveMetrics(MHD_Connection* connection);
    // The HTTP server's own counters of /metrics, the board's and the hub's.
    void httpValues(MetricsValues* values);
    void countRequest(const Request* request, HttpRoute route);
    void publishInto(Channel& channel, const ShownFrame& frame, std::unique_lock<std::mutex>& lock);
    // Every channel, under the mutex.
    template <typename Visit>
    void forEachChannel(Visit visit);
    int serveTime(MHD_Connection* connection);
    // The X-Frame-Captured value of a recent frame of the channel, or empty when it is no
    // longer known. Takes the server's mutex.
    QByteArray capturedOf(const Channel& channel, std::uint64_t number);
    // The stream's next bytes into buffer (at most max), or 0 when its connection was
    // suspended to wait, or one of the library's ends of the content.
    ssize_t readStream(Stream* stream, char* buffer, size_t max);
    enum class EncodingStep {
        Got,      // *encoded is there
        Waiting,  // another request makes it: the waiter's connection is suspended until then
        Full,     // too many wait for it already
        Gone,     // the waiter's client has gone: nothing was made
    };
    // The encoding of the picture of shot (frame shot.number) for a waiter, made by it when
    // no other request makes one (counted in *made), from the frame decoded then when shot
    // has no picture; resumes those who waited for it.
    EncodingStep encodingFor(SharedEncoding& encoding, std::atomic<std::uint64_t>& made,
                             Waiter* waiter, const Latest& shot, SharedEncoding::Encoded* encoded);
    // Responses whose bytes are counted as sent: fixed bytes that outlive the server's
    // responses, and a shared buffer the response holds a reference to.
    MHD_Response* fixedResponse(const char* bytes, size_t size);
    MHD_Response* sharedResponse(const QByteArray& bytes);
    // The connection's request is in: answered or parked, no longer on the clock.
    void requestIn(MHD_Connection* connection);
    int send(MHD_Connection* connection, unsigned int status, struct MHD_Response* response,
             const char* contentType, const char* cacheControl);
    int sendText(MHD_Connection* connection, unsigned int status, const char* text,
                 int retryAfterSeconds = 0);
    int sendLoginRequest(MHD_Connection* connection, const char* text);
    // Suspends the request's connection and files it in `parked` unless the server is
    // stopping or stillWaiting() (asked under the lock) says its reason is gone; then it is
    // resumed at once.
    template <typename StillWaiting>
    void park(Request* request, std::vector<Request*>& parked, StillWaiting stillWaiting);
    void tick();
    // How many connections wait in the kernel's queue to be taken in.
    size_t connectionsWaiting() const;

    const Limits limits;
    const Site site;
    MHD_Daemon* daemon = nullptr;
    bool https = false;
    bool portTaken_ = false;  // the last start failed to bind its port
    unsigned int connectionLimit = 0;
    int listenFd = -1;
    StaticFile page, style, script, pageScript, decoder, decoderSimd, worker;
    StaticFile fleetPage, fleetStyle, fleetScript;  // the hub's page
    QByteArray certificate, key;                    // PEM, kept for the library while it serves
    PasswordFile passwords;
    bool needsLogin = false;
    QByteArray allowOrigin;
    std::unique_ptr<HostCheck> hosts;
    AddressBudget requestBudget;
    AddressBudget loginBudget;
    const int jpegQuality;
    const Clock::time_point started = Clock::now();
    std::atomic<std::uint64_t> pngEncodings{0};
    std::atomic<std::uint64_t> jpegEncodes{0};
    std::atomic<std::uint64_t> sentBytes{0};
    std::atomic<std::uint64_t> streamClients{0};
    std::array<std::atomic<std::uint64_t>, std::size_t(HttpRoute::Count)> requests{};
    HttpLog log;
    QTimer ticker;  // on the thread that made the server

    std::mutex startMutex;
    bool starting = false;  // the library's lines are kept for start's error
    std::string startLines;

    mutable std::mutex mutex;
    Channel board;  // the board's camera; a hub serves none at /
    std::map<QByteArray, std::unique_ptr<Channel>> fleet;  // a hub's cameras, guarded by mutex
    FleetTotals fleetTotals;                               // guarded by mutex
    bool stopping = false;                                 // guarded by mutex
    std::vector<Request*> delayed;  // refused logins waiting for their answer, guarded by mutex
    std::unordered_map<MHD_Connection*, Watch> watches;  // guarded by mutex
    // With reverse proxies (--http-proxy), which the library's limit per address cannot
    // spare, the server keeps every other address to its share itself: the connections open
    // per address (hostKey), guarded by mutex; an address leaves it with its last one.
    std::set<std::string> proxies;  // fixed once started
    std::unordered_map<std::string, unsigned> openFrom;
    // Whether a connection from the address would be beyond its share. Under the mutex.
    bool overShare(const std::string& address) const;
};
