#pragma once
// What the HTTP server's own files share (http_server.cpp, http_connections.cpp,
// http_responses.cpp, http_routes.cpp, http_stream.cpp), and nobody else includes: what a
// request and a stream carry between the library's calls, the library's callbacks, and the
// helpers more than one of those files takes.

#include "services/viewer/http_server.h"
#include "services/viewer/http_site.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <poll.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <vector>

// Whatever waits for a shared encoding: its connection, resumed when the encoding is done.
struct HttpServer::Waiter {
    MHD_Connection* connection = nullptr;
    bool waitedForEncoding = false;  // parked while another request made the encoding
};

// What one request carries between the library's calls of it.
struct HttpServer::Request : Waiter {
    Channel* channel = nullptr;     // the camera of a parked long poll
    std::shared_ptr<Channel> held;  // a site's channel it uses, kept while it does
    Clock::time_point due;          // when a parked long poll or refused login is answered
    bool admitted = false;          // past the Host, budget and login checks
    const char* refusal = nullptr;  // a refused login's answer, sent once its delay is over
    bool polled = false;            // parked as a long poll once: answer when resumed
};

// A client of /stream.mjpg: the part it is being sent (its own head, the shared JPEG, the
// closing line with the next part's boundary) and how far. Owned by its response.
//
// Each part ends with the boundary that opens the next: a browser shows a part only once it
// sees the boundary after it, so the picture is drawn when it arrives, not a frame later.
struct HttpServer::Stream : Waiter {
    HttpServer* server = nullptr;
    Channel* channel = nullptr;
    std::shared_ptr<Channel> held;  // a site's channel, kept while the stream lasts
    std::uint64_t sent = 0;         // the frame of the part begun last; 0: none yet
    std::uint64_t sentRun = 0;      // and its run (frame_run.h)
    QByteArray head, picture;
    size_t offset = 0;  // bytes of the part given to the library
    bool gone = false;  // its client left while it waited for a frame
    // When the last part began; a stream that waits kMjpegRepeatMs for a new frame (a camera
    // lost or stopped) gets the last picture again (`repeat`), so that no client that cuts a
    // silent stream (Home Assistant's after 10 s) drops it.
    Clock::time_point partAt{};
    bool repeat = false;
    static const QByteArray& tail()
    {
        static const QByteArray text = "\r\n--" + QByteArray(kMjpegBoundary) + "\r\n";
        return text;
    }
    size_t size() const
    {
        return head.isEmpty() ? 0 : size_t(head.size() + picture.size() + tail().size());
    }
};

// The library's callbacks, which reach into the server; each is defined with the idea it
// serves.
struct HttpServer::Callbacks {
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*, size_t* uploadSize,
                                void** state);
    static void onCompleted(void* cls, MHD_Connection* connection, void** state,
                            MHD_RequestTerminationCode);
    static void onConnection(void* cls, MHD_Connection* connection, void**,
                             MHD_ConnectionNotificationCode code);
    // The TLS library's hook on Finished messages: the client's is the handshake's last.
    static int onHandshakeMessage(gnutls_session_t session, unsigned int, unsigned int,
                                  unsigned int incoming, const gnutls_datum_t*);
    // Only with reverse proxies (the library keeps addresses to their share otherwise).
    static MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t);
    static ssize_t onStreamRead(void* cls, std::uint64_t, char* buffer, size_t max);
    static void onStreamDone(void* cls);
    static void onLibraryLine(void* cls, const char* format, va_list arguments);
};

// When a frame was grabbed, in microseconds since the Unix epoch (ShownFrame::grabbedMicros).
const char* const kCapturedHeader = "X-Frame-Captured";

// Whether the client has closed its end (or the connection broke): a request it left behind
// is not worth an encoding.
inline bool clientGone(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return false;
    pollfd socket{info->connect_fd, POLLRDHUP, 0};
    return ::poll(&socket, 1, 0) == 1 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

template <typename StillWaiting>
void HttpServer::park(Request* request, std::vector<Request*>& parked, StillWaiting stillWaiting)
{
    requestIn(request->connection);
    // Suspended first, filed after: whoever takes it from the list may resume it at once.
    MHD_suspend_connection(request->connection);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopping && stillWaiting()) {
            parked.push_back(request);
            return;
        }
    }
    MHD_resume_connection(request->connection);
}
