/*
 * Serves the browser page, the latest frame, its PNG and a JSON state over HTTP with
 * libmicrohttpd. After start() the library calls onRequest() on the connection's thread, and the
 * request goes through answerHttpRequest() to route() and on to a serve method. The serve methods
 * share one slot with the publish methods: they copy what they need under the mutex and release it
 * before creating the response. publishFrame() wakes the requests that wait for a newer frame.
 */
#include "http_server.h"

#include <QBuffer>
#include <QFile>
#include <QHostAddress>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>

std::chrono::milliseconds HttpServer::longPollLimit{10000};
unsigned int HttpServer::connectionLimit = 1000;
unsigned int HttpServer::idleTimeoutSeconds = 30;

namespace {

// Each connection runs on a thread of the library's; its stack needs room for the PNG
// encoder, little more.
const size_t kThreadStackBytes = 512 * 1024;

// A resource that cannot be opened comes back empty, not as an error; route() uses that to tell
// that the decoder is absent.
QByteArray readResource(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A response over bytes that stay put for the server's life (the page's files).
MHD_Response* fixedResponse(const QByteArray& bytes)
{
    // The library uses these bytes in place and neither copies nor frees them. That suits page,
    // script and decoder, which are set in the constructor and destroyed only after the destructor
    // has stopped the daemon.
    return MHD_create_response_from_buffer(size_t(bytes.size()),
                                           const_cast<char*>(bytes.constData()),
                                           MHD_RESPMEM_PERSISTENT);
}

// A response over a shared buffer: the response holds one more reference to it until the
// library is done sending, so no client copies the bytes.
MHD_Response* sharedResponse(const QByteArray& bytes)
{
    // On the heap because the response can outlast the caller's QByteArray. A publication that
    // replaces latest.frame meanwhile only drops one reference; this one keeps the buffer alive.
    QByteArray* const held = new QByteArray(bytes);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(held->size()), const_cast<char*>(held->constData()),
        [](void* cls) { delete static_cast<QByteArray*>(cls); }, held);
    if (!response)
        delete held;
    return response;
}

// Takes over the caller's reference to response, which must not be used afterwards: queuing adds
// the library's own. A null response gives MHD_NO, which makes the library close the connection,
// so callers may pass on a failed creation unchecked.
int send(MHD_Connection* connection, unsigned int status, MHD_Response* response,
         const char* contentType)
{
    if (!response)
        return MHD_NO;
    if (contentType)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    const int result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// The text is not copied, so it must outlive the response: pass literals or constants.
int sendText(MHD_Connection* connection, unsigned int status, const char* text)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return send(connection, status, response, "text/plain; charset=utf-8");
}

QByteArray entityTag(std::uint64_t number)
{
    // The quotes are part of the tag, as HTTP wants them and as tagListed() compares them.
    return '"' + QByteArray::number(qulonglong(number)) + '"';
}

// Whether an If-None-Match value (a list of entity tags, or *) names the tag.
bool tagListed(const char* header, const QByteArray& tag)
{
    // With the tag "8", the header W/"7", "8" splits in two: the first item loses its W/ and
    // differs, the second matches.
    for (QByteArray item : QByteArray(header).split(',')) {
        item = item.trimmed();
        if (item.startsWith("W/"))
            item = item.mid(2);
        if (item == "*" || item == tag)
            return true;
    }
    return false;
}

QByteArray jsonNumber(double value)
{
    // JSON has no NaN or infinity; written as such they would make the whole object unparsable.
    return std::isfinite(value) ? QByteArray::number(value, 'g', 10) : QByteArray("null");
}

const char* const kNoFrameYet = "No frame yet: the camera has not delivered one.\n";

} // namespace

// A friend of HttpServer, so that the library's plain callback can reach the private route(). HEAD
// takes the same path as GET; the library leaves out the body.
int answerHttpRequest(HttpServer* server, MHD_Connection* connection, const char* url,
                      const char* method)
{
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        MHD_Response* response = MHD_create_response_from_buffer(
            std::strlen("Only GET and HEAD.\n"), const_cast<char*>("Only GET and HEAD.\n"),
            MHD_RESPMEM_PERSISTENT);
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response, "text/plain; charset=utf-8");
    }
    return server->route(connection, QByteArray(url));
}

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t* uploadSize, void** state)
{
    // The library calls once when the headers are in and again when the request is complete.
    // A GET or HEAD is answered on the second call: a response queued before the request is
    // complete makes the library close the connection after it, which would end keep-alive.
    // Other methods are refused at once, without reading a body they might send.
    static int requestSeen;
    const bool readable = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                          std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // The library keeps *state between the calls for one request, null at first. Only the address
    // of requestSeen serves as the mark, never its value, so all connections can share it.
    if (readable && *state == nullptr) {
        *state = &requestSeen;
        return MHD_YES;
    }
    if (readable && *uploadSize != 0) {
        *uploadSize = 0;  // a body on a GET means nothing here
        return MHD_YES;
    }
    return answerHttpRequest(static_cast<HttpServer*>(cls), connection, url, method) == MHD_YES
               ? MHD_YES
               : MHD_NO;
}

} // namespace

HttpServer::HttpServer()
{
    Q_INIT_RESOURCE(web);
    page = readResource(QStringLiteral(":/web/page.html"));
    script = readResource(QStringLiteral(":/web/decoder.js"));
    decoder = readResource(QStringLiteral(":/web/decoder.wasm"));
}

HttpServer::~HttpServer()
{
    {
        // Set under the mutex so that a long poll cannot miss it between testing its condition and
        // falling asleep.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // Must come before the daemon is stopped: stopping joins the connection threads, and one
    // asleep in a long poll would hold that up until pollLimit ran out.
    newFrame.notify_all();
    if (daemon)
        MHD_stop_daemon(daemon);
}

bool HttpServer::start(const QString& address, quint16 port, QString* error)
{
    QHostAddress host;
    if (!host.setAddress(address)) {
        *error = QStringLiteral("--http-address: '%1' is not an IPv4 or IPv6 address").arg(address);
        return false;
    }
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* bind = nullptr;
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                         MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        // These bytes are in network order already, unlike the IPv4 number below, which needs
        // htonl().
        std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
        bind = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(host.toIPv4Address());
        bind = reinterpret_cast<const sockaddr*>(&v4);
    }

    // Cleared so that a value left by an earlier call is not reported as the reason; if it is
    // still 0 after a failure, the general text is used.
    errno = 0;
    // The address and port come from bind. The options are variadic, so nothing converts their
    // values: the limit and the timeout must be unsigned int, the stack size size_t.
    daemon = MHD_start_daemon(
        flags, port, nullptr, nullptr, &onRequest, this,
        MHD_OPTION_SOCK_ADDR, bind,
        MHD_OPTION_CONNECTION_LIMIT, maxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, kThreadStackBytes,
        MHD_OPTION_END);
    if (!daemon) {
        *error = QStringLiteral("cannot serve HTTP on %1 port %2: %3")
                     .arg(address)
                     .arg(port)
                     .arg(QString::fromLocal8Bit(errno ? std::strerror(errno) : "the server did not start"));
        return false;
    }
    return true;
}

quint16 HttpServer::port() const
{
    const MHD_DaemonInfo* info = daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)
                                        : nullptr;
    return info ? info->port : 0;
}

void HttpServer::publishFrame(const QByteArray& compressed, int width, int height,
                              const QImage& reconstruction, double fps, double exposure)
{
    {
        // One lock for all fields, so that no reader pairs one frame's bytes with another's number
        // or size. The cached PNG stays, but its pngNumber now differs from number, which marks it
        // as old.
        std::lock_guard<std::mutex> lock(mutex);
        latest.frame = compressed;
        ++latest.number;
        latest.width = width;
        latest.height = height;
        latest.picture = reconstruction;
        latest.fps = fps;
        latest.exposure = exposure;
    }
    newFrame.notify_all();
}

void HttpServer::publishGrabbing(bool grabbing)
{
    // Nobody is woken: long polls wait for frames, not for this flag.
    std::lock_guard<std::mutex> lock(mutex);
    latest.grabbing = grabbing;
}

int HttpServer::route(MHD_Connection* connection, const QByteArray& path)
{
    if (path == "/")
        return send(connection, MHD_HTTP_OK, fixedResponse(page), "text/html; charset=utf-8");
    if (path == "/decoder.js")
        return send(connection, MHD_HTTP_OK, fixedResponse(script),
                    "text/javascript; charset=utf-8");
    if (path == "/decoder.wasm") {
        if (decoder.isEmpty())
            return sendText(connection, MHD_HTTP_NOT_FOUND,
                            "This program was built without the page's decoder (building it "
                            "needs emscripten).\n");
        return send(connection, MHD_HTTP_OK, fixedResponse(decoder), "application/wasm");
    }
    // The library splits off the query, so /frame.kwf2?after=5 matches here too.
    if (path == "/frame.kwf2")
        return serveFrame(connection);
    if (path == "/snapshot.png")
        return serveSnapshot(connection);
    if (path == "/state")
        return serveState(connection);
    return sendText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

int HttpServer::serveFrame(MHD_Connection* connection)
{
    const char* after = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after");
    std::uint64_t known = 0;
    if (after) {
        bool ok = false;
        known = QByteArray(after).toULongLong(&ok);
        if (!ok)
            return sendText(connection, MHD_HTTP_BAD_REQUEST,
                            "after= takes the number of the last frame the client has.\n");
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (after) {
        // A client of an earlier run of the program may know a number beyond ours; any frame
        // but the one it names is news to it.
        const auto news = [&] { return stopping || (latest.number != 0 && latest.number != known); };
        // Gives up the mutex while asleep. With frame 5 the latest, after=5 sleeps until 6 is
        // published, and after=3 returns at once. Number 0 means no frame yet, so after=0 waits
        // for the first one.
        newFrame.wait_for(lock, pollLimit, news);
    }
    if (latest.number == 0) {
        lock.unlock();
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    }
    const QByteArray frame = latest.frame;
    const QByteArray tag = entityTag(latest.number);
    const QByteArray width = QByteArray::number(latest.width);
    const QByteArray height = QByteArray::number(latest.height);
    // True when the wait brought no news, because it timed out or the server is stopping; the
    // answer is then 304.
    const bool unchanged = after && latest.number == known;
    lock.unlock();

    const char* match = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_IF_NONE_MATCH);
    const bool notModified = unchanged || (match && tagListed(match, tag));
    MHD_Response* response = notModified ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                         : sharedResponse(frame);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.constData());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, "X-Frame-Width", width.constData());
    MHD_add_response_header(response, "X-Frame-Height", height.constData());
    return send(connection, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                notModified ? nullptr : "application/octet-stream");
}

int HttpServer::serveSnapshot(MHD_Connection* connection)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (latest.picture.isNull()) {
        lock.unlock();
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    }
    const std::uint64_t number = latest.number;
    const QImage picture = latest.picture;
    lock.unlock();

    // Encoded here, on the connection's thread, once a frame: the requests that come while it
    // is made wait for it and share it.
    QByteArray png;
    {
        // The order is encoding first, then mutex. Waiting here with mutex held would block
        // publishFrame() for a whole encoding, and would deadlock with the thread that holds
        // encoding and wants mutex.
        std::lock_guard<std::mutex> one(encoding);
        lock.lock();
        // A request that waited its turn usually finds the PNG here. If the cache holds another
        // frame's, it encodes the picture it took above, so that bytes and tag agree.
        if (latest.pngNumber == number)
            png = latest.png;
        lock.unlock();
        if (png.isEmpty()) {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (!picture.save(&buffer, "PNG"))
                return sendText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                "The picture could not be encoded.\n");
            lock.lock();
            // If frame 8 was published while 7 was being encoded, this client still gets 7, but
            // the PNG is not cached.
            if (latest.number == number) {
                latest.png = png;
                latest.pngNumber = number;
            }
            lock.unlock();
        }
    }
    MHD_Response* response = sharedResponse(png);
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, entityTag(number).constData());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    return send(connection, MHD_HTTP_OK, response, "image/png");
}

int HttpServer::serveState(MHD_Connection* connection)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Built entirely under the lock, so the values belong to one moment. Before the first frame,
    // frame, width, height and bytes are 0.
    const QByteArray json = "{\"grabbing\": " + QByteArray(latest.grabbing ? "true" : "false") +
                            ", \"frame\": " + QByteArray::number(qulonglong(latest.number)) +
                            ", \"width\": " + QByteArray::number(latest.width) +
                            ", \"height\": " + QByteArray::number(latest.height) +
                            ", \"fps\": " + jsonNumber(latest.fps) +
                            ", \"bytes\": " + QByteArray::number(latest.frame.size()) +
                            ", \"exposure\": " + jsonNumber(latest.exposure) + "}\n";
    lock.unlock();
    MHD_Response* response = sharedResponse(json);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return send(connection, MHD_HTTP_OK, response, "application/json");
}
