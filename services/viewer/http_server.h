#pragma once
// The browser viewer's HTTP server: a page that decodes the live frames itself, the latest
// compressed frame, its reconstruction as PNG, JPEG and an MJPEG stream, the camera's state
// and the program's metrics. Off unless --http. These are the board's routes (its site, one
// camera at /); a site of another program (http_site.h, the hub's) serves its own paths and
// gives each of its cameras the routes below but /metrics.
//
//   GET|HEAD /              the page (page.html), with /page.css, /page.js, /decoder.js,
//                           /decoder-worker.js (its decoding workers), /decoder.wasm and
//                           /decoder-simd.wasm (the decoder without and with WebAssembly's
//                           vector instructions); each with an ETag of its bytes
//            /frame.kwf2    the latest compressed frame, the bytes port 9999 serves;
//                           ETag "N" (frame number), X-Frame-Width/-Height its picture size,
//                           X-Frame-Captured its grab time (microseconds since the Unix epoch);
//                           If-None-Match "N" -> 304; ?after=N waits up to 10 s for a frame
//                           other than N (then 304); 503 before the first frame. A frame that
//                           came with its board's run (a hub's, frame_run.h) is tagged
//                           "RUN.N", with X-Frame-Run: RUN, and ?after=RUN.N waits for one
//                           newer: of another run, or of RUN and a number above N; at the
//                           deadline 304, never an older frame
//            /snapshot.png  the latest reconstruction, what the window shows (503 before one;
//                           503 with Retry-After when too many wait for its encoding, or
//                           when a frame to be decoded for it would take the decodings under
//                           way beyond Limits::decodeBytes);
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
//                           the next, the last picture again every kMjpegRepeatMs meanwhile;
//                           what waits for a client is bounded (kStreamSendBufferBytes in its
//                           socket, a block in the library), and one that reads nothing for
//                           Limits::streamStallMs while bytes wait for it is cut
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
//   whatever it sends, until its budget refills: HttpAdmission).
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
// proxy's, which stand for many clients: they count in all only), the time for a TLS
// handshake (Limits::handshakeMs; HTTPS is served by poll, on which a waiting handshake costs
// nothing) and to send a request, an idle timeout, the library's per-connection memory limit, at
// most one frame (shared) per response in flight, and one PNG and one JPEG encoding at a time. A
// stream holds no thread between its parts: its content reader suspends the connection until the
// next frame (the timer ends one whose client has left meanwhile), and the JPEG of a frame is made
// once, by the first stream or snapshot request that wants it, for all of them; nothing is encoded
// while nobody asks.

#include "services/frame_output.h"
#include "services/jpeg_encoder.h"
#include "services/latest_frame.h"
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
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>  // ssize_t

class HttpSite;
struct MHD_Daemon;
struct MHD_Connection;
struct MHD_OptionItem;
struct MHD_Response;
struct sockaddr;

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
        int handshakeMs = 5000;               // HTTPS: from connecting until the TLS handshake
                                              // is done
        int streamStallMs = 10000;            // a stream's client that reads nothing this long,
                                              // with bytes waiting for it, is cut
        unsigned threads = 4;                 // the library's serving threads
        size_t snapshotWaiting = 32;          // requests waiting for a PNG; more get 503
        double requestsPerSecond = 200;       // per address, after a burst of requestBurst: the
        double requestBurst = 400;            // page asks once a frame plus once a second
        int loginDelayMs = 1000;      // a wrong password is answered this long after it came
        double loginsPerMinute = 10;  // password checks per address, after a burst of
        double loginBurst = 10;       // loginBurst; beyond, 429 without a check
        int tickMs = 100;             // how often deadlines are looked at
        int reportIntervalMs = 5000;  // of the rate-limited lines on standard error
        // Of the pictures decoded at once from the compressed frames of a site that keeps no
        // reconstruction (beyond, a snapshot is answered 503 with Retry-After).
        size_t decodeBytes = size_t(160) << 20;
    };

    HttpServer();  // the board's, with the default Limits and JPEG quality
    // Serves site's channels and routes (http_site.h), which outlives the server; without
    // one, the board's: its camera at /.
    explicit HttpServer(const Limits& limits, int jpegQuality = kDefaultJpegQuality,
                        HttpSite* site = nullptr);
    // Stops serving: waiting requests are answered at once, connections are closed, the
    // library's threads are joined.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address (IPv4 or IPv6 text) and port, with the access options (password
    // file, certificate and key, allowed origin, extra host names, reverse proxies). False,
    // with a one-line reason in *error, when an address is not one, a file of the options is
    // unusable or the port cannot be bound. With a password file on an address other than
    // loopback and no TLS, prints one warning line that the password crosses the network in
    // the clear. portTaken() then tells a port that was in use (or not this process's to
    // bind) from options that are wrong.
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
    // The H.264 encoder of the RTSP output, which /state names ("rtsp_encoder"). Before start:
    // the serving threads read it unguarded.
    void setRtspEncoder(const QByteArray& element) { rtspEncoder = element; }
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

    static constexpr const char* kMjpegBoundary = "oculetframe";
    // A stream with no new frame for so long gets the last picture again.
    static constexpr int kMjpegRepeatMs = 2000;
    // What a stream's socket holds for its client (the kernel counts twice this, for its
    // overhead): with the library's block, a reader at 100 KB/s is given frames under 2 s old.
    static constexpr int kStreamSendBufferBytes = 32 * 1024;

    // What a site serves with (http_site.h). ---------------------------------------------
    using Clock = std::chrono::steady_clock;
    struct Waiter;   // a request or stream that waits
    struct Request;  // what one request carries between the library's calls of it
    struct Stream;

    // A channel's latest frame (LatestFrame), and what the server keeps with it: the grab
    // times of the last frames by number (at number % size), for the encodings, which may be
    // of a frame older than the latest; the board's totals for /metrics. A site that has only
    // the compressed frame (a hub) leaves its reconstruction null: a snapshot decodes it.
    struct Counts {
        std::array<std::pair<std::uint64_t, std::int64_t>, 4> recent{};
        FrameTotals totals;
        int frameServiceClients = 0;
        std::uint64_t frameServiceServed = 0;
    };
    using Latest = LatestFrame<Counts>;
    // One camera served: the board's own (at /), or one of a site's. Its latest frame, the
    // requests waiting for a newer one and its shared encodings. A site may drop one of its
    // channels (evictChannel): the requests that use it hold it (holdChannel, and a stream of
    // it) until they are done, and find it evicted.
    struct Channel : std::enable_shared_from_this<Channel> {
        explicit Channel(HttpServer* server);
        QByteArray name;               // empty: the board's
        Latest latest;                 // guarded by channelMutex()
        std::vector<Request*> polls;   // long polls, likewise
        std::vector<Stream*> streams;  // streams waiting for a newer frame, likewise
        SharedEncoding png;
        JpegEncoder jpegEncoder;  // used by one encoding at a time: the shared encoding's
        SharedEncoding jpeg;
        bool evicted = false;  // dropped by its site, guarded by channelMutex()
    };
    // Channels dropped under channelMutex(): their waiters are resumed, and the channels let
    // go, once it is given up.
    struct Evicted {
        std::vector<Waiter*> waiters;
        std::vector<std::shared_ptr<Channel>> channels;
        void resume();
    };
    // One of the page's files, with the tag of its bytes.
    struct StaticFile {
        QByteArray bytes, tag;
    };
    // A file of the program's resources (":/web/NAME"), tagged; empty when it has none.
    static StaticFile loadFile(const char* name);

    struct Route;
    // A request being answered on one of the routes: what its handler is given. channel:
    // the camera the route is of; null for a site's own routes.
    struct Exchange {
        MHD_Connection* connection;
        Request* request;
        Channel* channel;
        const Route& route;
    };
    // A path served: its label in /metrics, its handler, the content type and Cache-Control
    // of its answer, and for one of the page's files the file and whether it carries the
    // page's Content-Security-Policy (the page, its workers' script).
    struct Route {
        const char* path;
        HttpRoute label;
        std::function<int(const Exchange&)> serve;
        const char* type;
        const char* cache;
        const StaticFile* file = nullptr;
        bool withPolicy = false;
    };
    // A camera's routes (the page, its frame, snapshots, stream, state, the clock): the paths
    // that follow the channel's own prefix; and one of them by its path (null: none).
    const std::vector<Route>& channelRoutes() const { return channelRoutes_; }
    const Route* channelRoute(const char* path) const;
    // Serves the route whose path is path, or 404; counted by its label.
    int serveRoutes(const std::vector<Route>& routes, MHD_Connection* connection, Request* request,
                    Channel* channel, const QByteArray& path);
    // One of the page's files (Route::file).
    int serveFile(const Exchange& x);
    // Answers: the headers every answer carries, and Cache-Control; with a fixed text.
    int send(MHD_Connection* connection, unsigned int status, struct MHD_Response* response,
             const char* contentType, const char* cacheControl);
    int sendText(MHD_Connection* connection, unsigned int status, const char* text,
                 int retryAfterSeconds = 0);
    // Responses whose bytes are counted as sent: fixed bytes that outlive the server's
    // responses, and a shared buffer the response holds a reference to.
    MHD_Response* fixedResponse(const char* bytes, size_t size);
    MHD_Response* sharedResponse(const QByteArray& bytes);
    // A request of no route, counted as one (a redirect, a camera unknown).
    void countRequest(const Request* request, HttpRoute route);
    // A new channel of this server, for a site to keep.
    std::shared_ptr<Channel> makeChannel(const QByteArray& name);
    // Under channelMutex(): the site's channel, which it lets go into *evicted, is no longer
    // served: its frame is forgotten and its waiters go into *evicted, to be resumed once the
    // mutex is given up.
    void evictChannel(Channel& channel, Evicted* evicted);
    // Under channelMutex(): the request holds the channel it is answered from while it lasts.
    void holdChannel(Request* request, Channel& channel);
    // Under channelMutex(), held by lock, which it gives up: the channel's latest frame, and
    // its waiters resumed.
    void publishInto(Channel& channel, const ShownFrame& frame, std::unique_lock<std::mutex>& lock);
    // What guards the channels' state, and a site's own that goes with it.
    std::mutex& channelMutex() const { return mutex; }
    // The HTTP server's own counters of /metrics, the board's and a site's.
    void httpValues(MetricsValues* values);
    // Its lines on standard error, at most one per kind and interval.
    HttpLog& lines() { return log; }
    // text as a JSON string, every character escaped, for a site's /state fields.
    static QByteArray jsonString(const QString& text);

private:
    struct Callbacks;
    friend struct Callbacks;
    class BoardSite;

    // A connection, whether it is still sending a request (it has not been answered or
    // parked) and by when it must have sent it whole.
    struct Watch {
        int fd = -1;
        bool receiving = true;
        bool cut = false;  // shut down for being late, or beyond its address's share
        Clock::time_point connected, deadline;
        void* tls = nullptr;       // HTTPS: its TLS session
        bool handshaking = false;  // HTTPS: until the client's part of the handshake is in
        // A stream's: the bytes its kernel queue held when last looked at, and since when the
        // client has taken none of them.
        bool streaming = false;
        int queued = 0;
        Clock::time_point readAt;
        std::string address;   // hostKey of the client, when the server counts the shares
        bool counted = false;  // in openFrom: not a proxy's, and the server counts
    };
    // The library's options for a daemon bound to bind, the TLS ones only for HTTPS.
    std::vector<MHD_OptionItem> daemonOptions(const sockaddr* bind);
    bool admit(MHD_Connection* connection, Request* request, int* result);
    int route(MHD_Connection* connection, Request* request, const char* url);

    // The routes of a camera's channel, and the board's site.
    std::vector<Route> makeChannelRoutes();
    static std::unique_ptr<HttpSite> makeBoardSite(HttpServer& server);
    // The decoder modules, which a build may lack.
    int serveModule(const Exchange& x);
    int serveFrame(const Exchange& x);
    // /snapshot.png and /snapshot.jpg: the latest picture through its shared encoding.
    int servePng(const Exchange& x);
    int serveJpeg(const Exchange& x);
    int serveSnapshot(const Exchange& x, SharedEncoding& encoding,
                      std::atomic<std::uint64_t>& made);
    int serveStream(const Exchange& x);
    int serveState(const Exchange& x);
    int serveMetrics(const Exchange& x);
    int serveTime(const Exchange& x);
    // Every channel: the site's; under the mutex.
    void forEachChannel(const std::function<void(Channel&)>& visit);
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
        Busy,     // the frame is to be decoded, and decodeBytes are taken by other decodings
    };
    // The encoding of the picture of shot (frame shot.number) for a waiter, made by it when
    // no other request makes one (counted in *made), from the frame decoded then when shot
    // has no picture; resumes those who waited for it.
    EncodingStep encodingFor(SharedEncoding& encoding, std::atomic<std::uint64_t>& made,
                             Waiter* waiter, const Latest& shot, SharedEncoding::Encoded* encoded);
    // The connection's request is in: answered or parked, no longer on the clock.
    void requestIn(MHD_Connection* connection);
    int sendLoginRequest(MHD_Connection* connection, const char* text);
    // Suspends the request's connection and files it in `parked` unless the server is
    // stopping or stillWaiting() (asked under the lock) says its reason is gone; then it is
    // resumed at once.
    template <typename StillWaiting>
    void park(Request* request, std::vector<Request*>& parked, StillWaiting stillWaiting);
    void tick();
    // Under the mutex: cuts the streams whose clients have read nothing for
    // Limits::streamStallMs while bytes wait for them; how many.
    int cutStalledStreams(Clock::time_point now);
    // HTTPS: the connection's TLS handshake is done; its request has the rest of its time.
    void handshaken(MHD_Connection* connection);
    // How many connections wait in the kernel's queue to be taken in.
    size_t connectionsWaiting() const;

    const Limits limits;
    std::unique_ptr<HttpSite> boardSite;  // when no site was given
    HttpSite* const site;
    QByteArray rtspEncoder;  // fixed once serving
    MHD_Daemon* daemon = nullptr;
    bool https = false;
    bool portTaken_ = false;  // the last start failed to bind its port
    unsigned int connectionLimit = 0;
    int listenFd = -1;
    StaticFile page, style, script, pageScript, decoder, decoderSimd, worker;
    QByteArray certificate, key;  // PEM, kept for the library while it serves
    HttpAdmission admission;
    QByteArray allowOrigin;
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
    Channel board;                      // the board's camera (a site of its own serves none at /)
    std::vector<Route> channelRoutes_;  // fixed once made
    std::vector<Route> boardRoutes_;
    size_t decodingBytes = 0;  // of the snapshots' decodings under way, guarded by mutex
    bool stopping = false;          // guarded by mutex
    std::vector<Request*> delayed;  // refused logins waiting for their answer, guarded by mutex
    std::unordered_map<MHD_Connection*, Watch> watches;  // guarded by mutex
    // With reverse proxies (--http-proxy, the admission's), which the library's limit per
    // address cannot spare, the server keeps every other address to its share itself: the
    // connections open per address (hostKey), guarded by mutex; an address leaves it with its last
    // one.
    std::unordered_map<std::string, unsigned> openFrom;
    // Whether a connection from the address would be beyond its share. Under the mutex.
    bool overShare(const std::string& address) const;
};
