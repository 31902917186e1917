#pragma once
// The browser viewer's HTTP server: a page that decodes the live frames itself, the latest
// compressed frame, its reconstruction as PNG and the camera's state. Off unless --http.
//
//   GET|HEAD /              the page (page.html), with /decoder.js and /decoder.wasm
//            /frame.kwf2    the latest compressed frame, the bytes port 9999 serves;
//                           ETag "N" (frame number), X-Frame-Width/-Height its picture size;
//                           If-None-Match "N" -> 304; ?after=N waits up to 10 s for a frame
//                           newer than N (then 304); 503 before the first frame
//            /snapshot.png  the latest reconstruction, what the window shows (503 before one)
//            /state         JSON: grabbing, frame, width, height, fps, bytes, exposure
//   other methods -> 405, other paths -> 404
//
// Threads: the library serves each connection on a thread of its own. The GUI thread only
// publishes into one mutex-guarded slot: reference-counted buffers (QByteArray, QImage), so a
// publication costs a few pointer copies and every client shares the one copy of the frame.
// Long polls wait on a condition variable in their connection's thread. What a client can
// hold is bounded: a connection limit, an idle timeout, the library's per-connection memory
// limit, and at most one frame (shared) per response in flight.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct MHD_Daemon;
struct MHD_Connection;

class HttpServer {
public:
    HttpServer();
    // Stops serving: long polls end at once, connections are closed, the library's threads
    // are joined.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address (IPv4 or IPv6 text) and port. False, with a one-line reason in
    // *error, when the address is not one or the port cannot be bound.
    bool start(const QString& address, quint16 port, QString* error);
    // The port listened on (the one bound when start was given 0); 0 when not listening.
    quint16 port() const;

    // GUI thread. A new frame: the compressed bytes (shared, not copied), the picture size
    // they decode to and the reconstruction (shared). It becomes frame number previous + 1
    // and wakes the long polls.
    void publishFrame(const QByteArray& compressed, int width, int height,
                      const QImage& reconstruction, double fps, double exposure);
    // GUI thread. Whether the camera is grabbing (Start .. Stop).
    void publishGrabbing(bool grabbing);

    // Longest wait of ?after=N (10 s), most connections served at once (1000; each has a
    // thread, mostly asleep) and how long one may stay idle (30 s), for the servers made
    // after they are set. Fixed; only the tests lower them.
    static std::chrono::milliseconds longPollLimit;
    static unsigned int connectionLimit;
    static unsigned int idleTimeoutSeconds;

private:
    struct Latest {
        QByteArray frame;        // empty until the first frame
        std::uint64_t number = 0;
        int width = 0, height = 0;
        QImage picture;
        double fps = 0, exposure = 0;
        bool grabbing = false;
        QByteArray png;          // picture as PNG, made on the first request for it
        std::uint64_t pngNumber = 0;
    };

    friend int answerHttpRequest(HttpServer* server, MHD_Connection* connection,
                                 const char* url, const char* method);
    int route(MHD_Connection* connection, const QByteArray& path);
    int serveFrame(MHD_Connection* connection);
    int serveSnapshot(MHD_Connection* connection);
    int serveState(MHD_Connection* connection);

    const std::chrono::milliseconds pollLimit = longPollLimit;
    const unsigned int maxConnections = connectionLimit;
    const unsigned int idleSeconds = idleTimeoutSeconds;
    MHD_Daemon* daemon = nullptr;
    QByteArray page, script, decoder;  // the page's files, from the program's resources

    std::mutex mutex;
    std::condition_variable newFrame;
    std::mutex encoding;    // held while a PNG is made: clients asking at once share one
    Latest latest;          // guarded by mutex
    bool stopping = false;  // guarded by mutex
};
