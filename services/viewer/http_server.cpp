#include "services/viewer/http_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>

#include "codec/codec.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

// Whatever waits for a shared encoding: its connection, resumed when the encoding is done.
struct HttpServer::Waiter {
    MHD_Connection* connection = nullptr;
    bool waitedForEncoding = false;  // parked while another request made the encoding
};

// What one request carries between the library's calls of it.
struct HttpServer::Request : Waiter {
    std::string address;            // its client's, as AddressBudget counts it
    Channel* channel = nullptr;     // the camera of a parked long poll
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
    std::uint64_t sent = 0;  // the frame of the part begun last; 0: none yet
    QByteArray head, picture;
    size_t offset = 0;  // bytes of the part given to the library
    bool gone = false;  // its client left while it waited for a frame
    // When the last part began; a stream that waits kMjpegRepeatMs for a new frame (a camera
    // lost or stopped) gets the last picture again (`repeat`), so that no client that cuts a
    // silent stream (Home Assistant's after 10 s) drops it.
    std::chrono::steady_clock::time_point partAt{};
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

namespace {

// Each serving thread needs room for the PNG encoder, little more.
const size_t kThreadStackBytes = 512 * 1024;

// The page and its decoding workers may run their own files and the WebAssembly module they
// load, and fetch from here; nothing else, and no other site may frame the page. A worker
// runs under the policy its own script comes with, so that script carries it too.
const char* const kPageSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; "
    "style-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// When a frame was grabbed, in microseconds since the Unix epoch (ShownFrame::grabbedMicros).
const char* const kCapturedHeader = "X-Frame-Captured";

std::int64_t epochMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* const kNoFrameYet = "No frame yet: the camera has not delivered one.\n";
const char* const kLoginNeeded = "This camera needs a user name and password.\n";
const char* const kLoginRefused = "Wrong user name or password.\n";

QByteArray readResource(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray entityTag(std::uint64_t number)
{
    return '"' + QByteArray::number(qulonglong(number)) + '"';
}

// Whether an If-None-Match value (a list of entity tags, or *) names the tag.
bool tagListed(const char* header, const QByteArray& tag)
{
    if (!header)
        return false;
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
    return std::isfinite(value) ? QByteArray::number(value, 'g', 10) : QByteArray("null");
}

QByteArray jsonText(const QString& text)
{
    // A one-element array written by Qt, its brackets taken off: every character escaped.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool isGetOrHead(const char* method)
{
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

// What the library asks of a stream's content reader at a time: a 1920x1080 JPEG in a few calls.
const size_t kStreamBlockBytes = 64 * 1024;

const std::string kStreamType =
    std::string("multipart/x-mixed-replace; boundary=") + HttpServer::kMjpegBoundary;

QByteArray encodePng(const QImage& picture)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    return picture.save(&buffer, "PNG") ? png : QByteArray();
}

// A hub's picture of a frame, which it has only compressed: decoded on the serving thread that
// makes the frame's encoding, once for every client of that encoding.
QImage decodedPicture(const QByteArray& frame, int width, int height)
{
    ByteBuffer rgb;
    if (decode_frame(reinterpret_cast<const unsigned char*>(frame.constData()),
                     static_cast<unsigned long>(frame.size()), width, height, nullptr,
                     &rgb) != FRAME_DECODED)
        return QImage();
    return QImage(rgb.get(), width, height, 3 * width, QImage::Format_RGB888).copy();
}

// Whether the client has closed its end (or the connection broke): a request it left behind
// is not worth an encoding.
bool clientGone(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return false;
    pollfd socket{info->connect_fd, POLLRDHUP, 0};
    return ::poll(&socket, 1, 0) == 1 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

// A response over bytes that stay put for the server's life (the page's files, fixed texts).
MHD_Response* HttpServer::fixedResponse(const char* bytes, size_t size)
{
    sentBytes += size;
    return MHD_create_response_from_buffer(size, const_cast<char*>(bytes), MHD_RESPMEM_PERSISTENT);
}

// A response over a shared buffer: the response holds one more reference to it until the
// library is done sending, so no client copies the bytes.
MHD_Response* HttpServer::sharedResponse(const QByteArray& bytes)
{
    QByteArray* const held = new QByteArray(bytes);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(held->size()), const_cast<char*>(held->constData()),
        [](void* cls) { delete static_cast<QByteArray*>(cls); }, held);
    if (!response)
        delete held;
    else
        sentBytes += size_t(bytes.size());
    return response;
}

// The library's callbacks, which reach into the server.
struct HttpServer::Callbacks {
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*, size_t* uploadSize,
                                void** state)
    {
        HttpServer* server = static_cast<HttpServer*>(cls);
        Request* request = static_cast<Request*>(*state);
        const bool readable = isGetOrHead(method);
        int result = MHD_YES;
        if (!request) {
            // The headers are in. Checked at once, for every method; a GET or HEAD is
            // answered on the next call, when the request is complete: a response queued
            // before makes the library close the connection after it, which would end
            // keep-alive. Other methods are refused at once, without reading a body.
            request = new Request;
            request->connection = connection;
            *state = request;
            if (!server->admit(connection, request, &result))
                return result == MHD_YES ? MHD_YES : MHD_NO;
            if (readable)
                return MHD_YES;
        }
        if (request->refusal)
            return server->sendLoginRequest(connection, request->refusal) == MHD_YES ? MHD_YES
                                                                                     : MHD_NO;
        if (!request->admitted)
            return MHD_NO;  // refused with an answer already: nothing more to say
        if (!readable) {
            static const char text[] = "Only GET and HEAD.\n";
            MHD_Response* response = server->fixedResponse(text, sizeof text - 1);
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return server->send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response,
                                "text/plain; charset=utf-8", "no-store") == MHD_YES
                       ? MHD_YES
                       : MHD_NO;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0;  // a body on a GET means nothing here
            return MHD_YES;
        }
        return server->route(connection, request, url) == MHD_YES ? MHD_YES : MHD_NO;
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** state,
                            MHD_RequestTerminationCode)
    {
        delete static_cast<Request*>(*state);
        *state = nullptr;
        HttpServer* server = static_cast<HttpServer*>(cls);
        // The connection may carry another request: its headers have their own time.
        std::lock_guard<std::mutex> lock(server->mutex);
        const auto watch = server->watches.find(connection);
        if (watch != server->watches.end()) {
            watch->second.receiving = true;
            watch->second.deadline =
                Clock::now() + std::chrono::milliseconds(server->limits.headerMs);
        }
    }

    static void onConnection(void* cls, MHD_Connection* connection, void**,
                             MHD_ConnectionNotificationCode code)
    {
        HttpServer* server = static_cast<HttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            Watch watch;
            watch.fd = info ? info->connect_fd : -1;
            watch.deadline = Clock::now() + std::chrono::milliseconds(server->limits.headerMs);
            if (!server->proxies.empty()) {
                const MHD_ConnectionInfo* from =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
                watch.address = hostKey(from ? from->client_addr : nullptr);
                watch.counted = server->proxies.count(watch.address) == 0;
            }
            std::lock_guard<std::mutex> lock(server->mutex);
            if (watch.counted) {
                // Several of the library's threads may have taken in connections of one
                // address at once, each after onAccept found room: one beyond the share is
                // shut down here, and the library closes it.
                if (server->overShare(watch.address) && watch.fd >= 0) {
                    ::shutdown(watch.fd, SHUT_RDWR);
                    watch.cut = true;
                }
                ++server->openFrom[watch.address];
            }
            server->watches[connection] = watch;
        } else {
            std::lock_guard<std::mutex> lock(server->mutex);
            const auto watch = server->watches.find(connection);
            if (watch == server->watches.end())
                return;
            if (watch->second.counted) {
                const auto open = server->openFrom.find(watch->second.address);
                if (open != server->openFrom.end() && --open->second == 0)
                    server->openFrom.erase(open);
            }
            server->watches.erase(watch);
        }
    }

    // Only with reverse proxies (the library keeps addresses to their share otherwise).
    static MHD_Result onAccept(void* cls, const sockaddr* address, socklen_t)
    {
        HttpServer* server = static_cast<HttpServer*>(cls);
        const std::string key = hostKey(address);
        if (server->proxies.count(key))
            return MHD_YES;
        {
            std::lock_guard<std::mutex> lock(server->mutex);
            if (!server->overShare(key))
                return MHD_YES;
        }
        server->log.report("share", "HTTP server: closed a connection from " +
                                        addressText(address) + " beyond its share of " +
                                        std::to_string(server->limits.connectionsPerAddress) +
                                        " connections");
        return MHD_NO;
    }

    static ssize_t onStreamRead(void* cls, std::uint64_t, char* buffer, size_t max)
    {
        Stream* stream = static_cast<Stream*>(cls);
        return stream->server->readStream(stream, buffer, max);
    }

    static void onStreamDone(void* cls)
    {
        Stream* stream = static_cast<Stream*>(cls);
        --stream->server->streamClients;
        delete stream;
    }

    static void onLibraryLine(void* cls, const char* format, va_list arguments)
    {
        HttpServer* server = static_cast<HttpServer*>(cls);
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        {
            // While starting, the lines explain a failure in start's own error line.
            std::lock_guard<std::mutex> lock(server->startMutex);
            if (server->starting) {
                if (server->startLines.empty())
                    server->startLines = line;
                return;
            }
        }
        server->log.report(format, "HTTP server: " + line);
    }
};

HttpServer::HttpServer() : HttpServer(Limits()) {}

HttpServer::Channel::Channel(HttpServer* server)
    : png(encodePng, server->limits.snapshotWaiting)
      // Every stream waits for each frame's JPEG: as many may wait as there are connections.
      ,
      jpeg(
          [this, server](const QImage& picture) {
              QString error;
              const QByteArray bytes = jpegEncoder.encode(picture, server->jpegQuality, &error);
              if (bytes.isEmpty())
                  server->log.report("jpeg",
                                     "HTTP server: cannot make a JPEG: " + error.toStdString());
              return bytes;
          },
          server->limits.connections)
{}

HttpServer::HttpServer(const Limits& limits, int jpegQuality, Site site)
    : limits(limits), site(site), requestBudget(limits.requestsPerSecond, limits.requestBurst),
      loginBudget(limits.loginsPerMinute / 60, limits.loginBurst), jpegQuality(jpegQuality),
      log(limits.reportIntervalMs), board(this)
{
    Q_INIT_RESOURCE(web);
    const auto load = [](const char* name) {
        StaticFile file;
        file.bytes = readResource(QStringLiteral(":/web/") + QLatin1String(name));
        file.tag =
            '"' +
            QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().left(16) + '"';
        return file;
    };
    page = load("page.html");
    style = load("page.css");
    pageScript = load("page.js");
    script = load("decoder.js");
    decoder = load("decoder.wasm");
    if (site == Site::Fleet) {
        fleetPage = load("fleet.html");
        fleetStyle = load("fleet.css");
        fleetScript = load("fleet.js");
    }
    decoderSimd = load("decoder-simd.wasm");
    worker = load("decoder-worker.js");
    ticker.setInterval(limits.tickMs);
    QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
}

HttpServer::~HttpServer()
{
    ticker.stop();
    std::vector<Waiter*> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        waiting.insert(waiting.end(), delayed.begin(), delayed.end());
        delayed.clear();
        forEachChannel([&](Channel& channel) {
            waiting.insert(waiting.end(), channel.polls.begin(), channel.polls.end());
            channel.polls.clear();
            waiting.insert(waiting.end(), channel.streams.begin(), channel.streams.end());
            channel.streams.clear();
        });
    }
    for (Waiter* waiter : waiting)
        MHD_resume_connection(waiter->connection);
    std::vector<SharedEncoding*> encodings;
    {
        std::lock_guard<std::mutex> lock(mutex);
        forEachChannel([&](Channel& channel) {
            encodings.push_back(&channel.png);
            encodings.push_back(&channel.jpeg);
        });
    }
    for (SharedEncoding* encoding : encodings)
        for (void* waiter : encoding->stop())
            MHD_resume_connection(static_cast<Waiter*>(waiter)->connection);
    if (daemon)
        MHD_stop_daemon(daemon);
}

bool HttpServer::start(const QString& address, quint16 port, QString* error,
                       const HttpAccessOptions& access)
{
    QHostAddress host;
    if (!host.setAddress(address)) {
        *error = QStringLiteral("--http-address: '%1' is not an IPv4 or IPv6 address").arg(address);
        return false;
    }
    if (!access.passwordFile.isEmpty()) {
        if (!passwords.load(access.passwordFile, error))
            return false;
        needsLogin = true;
    }
    if (access.certFile.isEmpty() != access.keyFile.isEmpty()) {
        *error = QStringLiteral("--http-cert and --http-key go together: give both for HTTPS, "
                                "or neither");
        return false;
    }
    https = !access.certFile.isEmpty();
    if (https) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = QStringLiteral("--http-cert: this build of libmicrohttpd has no TLS");
            return false;
        }
        for (const auto& [path, bytes, option] :
             {std::make_tuple(access.certFile, &certificate, "--http-cert"),
              std::make_tuple(access.keyFile, &key, "--http-key")}) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("%1: cannot read %2: %3")
                             .arg(QLatin1String(option), path, file.errorString());
                return false;
            }
            *bytes = file.read(1 << 20);
            if (!bytes->contains("-----BEGIN ")) {
                *error =
                    QStringLiteral("%1: %2 is not a PEM file").arg(QLatin1String(option), path);
                return false;
            }
        }
    }
    hosts = std::make_unique<HostCheck>(access.hostNames);
    proxies.clear();
    for (const QString& value : access.proxies) {
        const QString problem = parseProxies(value, &proxies);
        if (!problem.isEmpty()) {
            *error = problem;
            return false;
        }
    }
    allowOrigin = access.allowOrigin.toUtf8();

    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* bind = nullptr;
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                         MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (https)
        flags |= MHD_USE_TLS;
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
        bind = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(host.toIPv4Address());
        bind = reinterpret_cast<const sockaddr*>(&v4);
    }

    {
        std::lock_guard<std::mutex> lock(startMutex);
        starting = true;
        startLines.clear();
    }
    errno = 0;
    // The TLS options come last: without TLS they are left out by ending the list early.
    // Connections take descriptors, which the camera, the frame file and port 9999 need too:
    // the server takes at most half of what the process may open.
    rlimit files{};
    connectionLimit = limits.connections;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        connectionLimit = unsigned(std::min<rlim_t>(connectionLimit, files.rlim_cur / 2));
    daemon = MHD_start_daemon(
        flags, port, proxies.empty() ? nullptr : &Callbacks::onAccept, this, &Callbacks::onRequest,
        this, MHD_OPTION_SOCK_ADDR, bind,
        MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::onLibraryLine, this, MHD_OPTION_THREAD_POOL_SIZE,
        limits.threads, MHD_OPTION_CONNECTION_LIMIT, connectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, proxies.empty() ? limits.connectionsPerAddress : 0u,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_THREAD_STACK_SIZE,
        kThreadStackBytes, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::onConnection, this,
        https ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, certificate.constData(),
        MHD_OPTION_HTTPS_MEM_KEY, key.constData(), MHD_OPTION_END);
    const int bindError = errno;
    std::string libraryLine;
    {
        std::lock_guard<std::mutex> lock(startMutex);
        starting = false;
        libraryLine.swap(startLines);
    }
    portTaken_ = !daemon && (bindError == EADDRINUSE || bindError == EACCES ||
                             bindError == EADDRNOTAVAIL);
    if (!daemon) {
        const QString why = https && !libraryLine.empty() ? QString::fromStdString(libraryLine)
                            : bindError ? QString::fromLocal8Bit(std::strerror(bindError))
                            : !libraryLine.empty() ? QString::fromStdString(libraryLine)
                                                   : QStringLiteral("the server did not start");
        *error = QStringLiteral("cannot serve %1 on %2 port %3: %4")
                     .arg(https ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"), address)
                     .arg(port)
                     .arg(why);
        return false;
    }
    const MHD_DaemonInfo* listening = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_LISTEN_FD);
    listenFd = listening ? listening->listen_fd : -1;
    ticker.start();
    if (needsLogin && !https && !host.isLoopback())
        std::cerr << lineProgram() << ": warning: --http-auth without --http-cert and --http-key on "
                  << address.toStdString() << ": the password crosses the network in the clear"
                  << std::endl;
    return true;
}

quint16 HttpServer::port() const
{
    const MHD_DaemonInfo* info =
        daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

void HttpServer::publishFrame(const ShownFrame& frame)
{
    std::unique_lock<std::mutex> lock(mutex);
    publishInto(board, frame, lock);
}

// Under the lock, which it gives up: the channel's latest frame, and its waiters resumed.
void HttpServer::publishInto(Channel& channel, const ShownFrame& frame,
                             std::unique_lock<std::mutex>& lock)
{
    std::vector<Request*> answered;
    std::vector<Stream*> waiting;
    Latest& latest = channel.latest;
    latest.frame = frame.compressed;
    latest.number = frame.number;
    latest.width = frame.width;
    latest.height = frame.height;
    latest.picture = frame.reconstruction;
    latest.fps = frame.fps;
    latest.exposure = frame.exposure;
    latest.captured = frame.grabbedMicros;
    latest.recent[frame.number % latest.recent.size()] = {frame.number, frame.grabbedMicros};
    answered.swap(channel.polls);
    waiting.swap(channel.streams);
    lock.unlock();
    for (Request* request : answered)
        MHD_resume_connection(request->connection);
    for (Stream* stream : waiting)
        MHD_resume_connection(stream->connection);
}

void HttpServer::publishGrabbing(bool grabbing)
{
    std::lock_guard<std::mutex> lock(mutex);
    board.latest.grabbing = grabbing;
}

void HttpServer::publishCamera(const CameraStatus& state)
{
    std::lock_guard<std::mutex> lock(mutex);
    board.latest.grabbing = state.grabbing();
    board.latest.camera = state;
}

void HttpServer::publishReport(const FrameReport& report, int frameServiceClients,
                               std::uint64_t frameServiceServed)
{
    std::lock_guard<std::mutex> lock(mutex);
    board.latest.totals.add(report);
    board.latest.frameServiceClients = frameServiceClients;
    board.latest.frameServiceServed = frameServiceServed;
}

template <typename Visit>
void HttpServer::forEachChannel(Visit visit)
{
    visit(board);
    for (auto& [name, channel] : fleet)
        visit(*channel);
}

void HttpServer::tick()
{
    const Clock::time_point now = Clock::now();
    std::vector<Waiter*> due;
    int cut = 0, made = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto lateOnes = [&](std::vector<Request*>& parked) {
            const auto late = std::stable_partition(parked.begin(), parked.end(),
                                                    [&](Request* r) { return r->due > now; });
            due.insert(due.end(), late, parked.end());
            parked.erase(late, parked.end());
        };
        lateOnes(delayed);
        forEachChannel([&](Channel& channel) {
            lateOnes(channel.polls);
            // A stream waits for frames without end (the camera may be stopped), and the
            // library does not watch a suspended connection: a stream whose client left is
            // ended here.
            std::vector<Stream*>& streams = channel.streams;
            const auto left = std::stable_partition(streams.begin(), streams.end(), [](Stream* s) {
                return !clientGone(s->connection);
            });
            for (auto stream = left; stream != streams.end(); ++stream) {
                (*stream)->gone = true;
                due.push_back(*stream);
            }
            streams.erase(left, streams.end());
            // One that has waited long enough for a new frame gets the last one again.
            const auto repeatAfter = std::chrono::milliseconds(kMjpegRepeatMs);
            const auto fresh = std::stable_partition(
                streams.begin(), streams.end(),
                [&](Stream* s) { return s->sent == 0 || now - s->partAt < repeatAfter; });
            for (auto stream = fresh; stream != streams.end(); ++stream) {
                (*stream)->repeat = true;
                due.push_back(*stream);
            }
            streams.erase(fresh, streams.end());
        });
        // A connection too slow with its request is shut down; the library then sees it end
        // and closes it on its own thread. The descriptor is still the connection's: the
        // library tells of the close (which takes this lock) before it closes the descriptor.
        size_t open = 0;
        std::vector<Watch*> idle;  // waiting for a request for a second or more
        const Clock::time_point idleSince =
            now + std::chrono::milliseconds(limits.headerMs) - std::chrono::seconds(1);
        for (auto& [connection, watch] : watches) {
            if (watch.receiving && !watch.cut && watch.deadline <= now && watch.fd >= 0) {
                ::shutdown(watch.fd, SHUT_RDWR);
                watch.cut = true;
                ++cut;
            }
            if (!watch.cut) {
                ++open;
                if (watch.receiving && watch.fd >= 0 && watch.deadline <= idleSince)
                    idle.push_back(&watch);
            }
        }
        // All places taken (by many addresses: one has its share only) and newcomers wait in
        // the kernel's queue: the connections idle longest make room for them.
        const size_t waiting = open >= connectionLimit && !idle.empty() ? connectionsWaiting() : 0;
        if (waiting > 0) {
            const size_t room = std::min(idle.size(), open - connectionLimit + waiting);
            std::partial_sort(idle.begin(), idle.begin() + long(room), idle.end(),
                              [](Watch* a, Watch* b) { return a->deadline < b->deadline; });
            for (size_t i = 0; i < room; ++i) {
                ::shutdown(idle[i]->fd, SHUT_RDWR);
                idle[i]->cut = true;
            }
            made = int(room);
        }
    }
    for (Waiter* waiter : due)
        MHD_resume_connection(waiter->connection);
    if (made)
        log.report("room", "HTTP server: closed an idle connection to make room: all " +
                               std::to_string(connectionLimit) + " connections were taken");
    if (cut)
        log.report("header time", "HTTP server: closed a connection that sent no complete "
                                  "request within " +
                                      QByteArray::number(limits.headerMs / 1000.0).toStdString() +
                                      " s");
}

bool HttpServer::overShare(const std::string& address) const
{
    const auto open = openFrom.find(address);
    return open != openFrom.end() && open->second >= limits.connectionsPerAddress;
}

size_t HttpServer::connectionsWaiting() const
{
    // For a listening socket Linux gives the length of its queue of accepted connections.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (listenFd < 0 || getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_unacked;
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

void HttpServer::requestIn(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto watch = watches.find(connection);
    if (watch != watches.end())
        watch->second.receiving = false;
}

bool HttpServer::admit(MHD_Connection* connection, Request* request, int* result)
{
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!hosts->allows(host)) {
        log.report("host", "HTTP server: refused a request for a host name that is not this "
                           "server's (add names with --http-host)");
        *result = sendText(connection, MHD_HTTP_BAD_REQUEST,
                           "This server does not answer to that host name; its owner may add "
                           "it with --http-host.\n");
        return false;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* client = info ? info->client_addr : nullptr;
    request->address = addressKey(client);
    // A reverse proxy asks for all the viewers behind it; its wrong logins still count below.
    const bool proxy = !proxies.empty() && proxies.count(hostKey(client));
    if (!proxy && !requestBudget.spend(request->address)) {
        log.report("rate", "HTTP server: answered 429 to an address asking more than " +
                               std::to_string(int(limits.requestsPerSecond)) + " times a second");
        *result = sendText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                           "Too many requests from this address; try again shortly.\n",
                           requestBudget.retryAfterSeconds(request->address));
        return false;
    }
    if (needsLogin) {
        QByteArray user, password;
        const char* authorization =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (!parseBasicAuthorization(authorization, &user, &password)) {
            *result = sendLoginRequest(connection, kLoginNeeded);
            return false;
        }
        if (!passwords.known(user, password)) {
            if (!loginBudget.spend(request->address)) {
                log.report("login budget", "HTTP server: answered 429 to logins from " +
                                               addressText(client) + ": too many wrong ones");
                *result = sendText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                                   "Too many wrong passwords from this address; try again later.\n",
                                   loginBudget.retryAfterSeconds(request->address));
                return false;
            }
            const Clock::time_point came = Clock::now();
            if (!passwords.check(user, password)) {
                log.report("login", "HTTP server: refused a wrong user name or password from " +
                                        addressText(client));
                request->refusal = kLoginRefused;
                request->due = came + std::chrono::milliseconds(limits.loginDelayMs);
                park(request, delayed, [] { return true; });
                *result = MHD_YES;
                return false;
            }
        }
    }
    request->admitted = true;
    return true;
}

int HttpServer::send(MHD_Connection* connection, unsigned int status, MHD_Response* response,
                     const char* contentType, const char* cacheControl)
{
    if (!response)
        return MHD_NO;
    requestIn(connection);
    if (contentType)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (!allowOrigin.isEmpty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN,
                                allowOrigin.constData());
        // What a page of that origin needs to follow the frames.
        MHD_add_response_header(
            response, "Access-Control-Expose-Headers",
            "ETag, X-Frame-Width, X-Frame-Height, X-Frame-Captured, Retry-After");
    }
    const int result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

int HttpServer::sendText(MHD_Connection* connection, unsigned int status, const char* text,
                         int retryAfterSeconds)
{
    MHD_Response* response = fixedResponse(text, std::strlen(text));
    if (response && retryAfterSeconds > 0)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string(retryAfterSeconds).c_str());
    return send(connection, status, response, "text/plain; charset=utf-8", "no-store");
}

int HttpServer::sendLoginRequest(MHD_Connection* connection, const char* text)
{
    MHD_Response* response = fixedResponse(text, std::strlen(text));
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"Oculet\", charset=\"UTF-8\"");
    return send(connection, MHD_HTTP_UNAUTHORIZED, response, "text/plain; charset=utf-8",
                "no-store");
}

int HttpServer::route(MHD_Connection* connection, Request* request, const char* url)
{
    const QByteArray path(url);
    if (site == Site::Fleet)
        return routeFleet(connection, request, path);
    return routeChannel(connection, request, board, path);
}

int HttpServer::routeChannel(MHD_Connection* connection, Request* request, Channel& channel,
                             const QByteArray& path)
{
    static const std::pair<const char*, HttpRoute> kRoutes[] = {
        {"/", HttpRoute::Page},
        {"/page.css", HttpRoute::Page},
        {"/page.js", HttpRoute::Page},
        {"/decoder.js", HttpRoute::Page},
        {"/decoder.wasm", HttpRoute::Page},
        {"/decoder-simd.wasm", HttpRoute::Page},
        {"/decoder-worker.js", HttpRoute::Page},
        {"/frame.kwf2", HttpRoute::Frame},
        {"/snapshot.png", HttpRoute::SnapshotPng},
        {"/snapshot.jpg", HttpRoute::SnapshotJpeg},
        {"/stream.mjpg", HttpRoute::Stream},
        {"/state", HttpRoute::State},
        {"/metrics", HttpRoute::Metrics},
        {"/time", HttpRoute::Time},
    };
    HttpRoute counted = HttpRoute::Other;
    for (const auto& [name, kind] : kRoutes)
        if (path == name)
            counted = kind;
    // The hub's /metrics is its own; a camera's is the board's to serve.
    if (&channel != &board && counted == HttpRoute::Metrics)
        counted = HttpRoute::Other;
    countRequest(request, counted);
    if (path == "/")
        return serveFile(connection, page, "text/html; charset=utf-8", true);
    if (path == "/page.css")
        return serveFile(connection, style, "text/css; charset=utf-8");
    if (path == "/page.js")
        return serveFile(connection, pageScript, "text/javascript; charset=utf-8");
    if (path == "/decoder.js")
        return serveFile(connection, script, "text/javascript; charset=utf-8");
    if (path == "/decoder-worker.js")
        return serveFile(connection, worker, "text/javascript; charset=utf-8", true);
    if (path == "/decoder.wasm" || path == "/decoder-simd.wasm") {
        const StaticFile& module = path == "/decoder.wasm" ? decoder : decoderSimd;
        if (module.bytes.isEmpty())
            return sendText(connection, MHD_HTTP_NOT_FOUND,
                            "This program was built without the page's decoder (building it "
                            "needs emscripten).\n");
        return serveFile(connection, module, "application/wasm");
    }
    if (path == "/frame.kwf2")
        return serveFrame(connection, request, channel);
    if (path == "/snapshot.png")
        return serveSnapshot(connection, request, channel, channel.png, "image/png");
    if (path == "/snapshot.jpg")
        return serveSnapshot(connection, request, channel, channel.jpeg, "image/jpeg");
    if (path == "/stream.mjpg")
        return serveStream(connection, channel);
    if (path == "/state")
        return serveState(connection, channel);
    if (path == "/metrics" && &channel == &board)
        return serveMetrics(connection);
    if (path == "/time")
        return serveTime(connection);
    return sendText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

void HttpServer::countRequest(const Request* request, HttpRoute route)
{
    // A request resumed after waiting was counted when it came.
    if (!request->polled && !request->waitedForEncoding)
        ++requests[std::size_t(route)];
}

int HttpServer::serveFile(MHD_Connection* connection, const StaticFile& file, const char* type,
                          bool withPolicy)
{
    // Revalidated on every load (no-cache), so a new program's page is never mixed with an
    // old one's script; the tag makes that a 304.
    const bool unchanged = tagListed(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
        file.tag);
    MHD_Response* response = unchanged
                                 ? fixedResponse(nullptr, 0)
                                 : fixedResponse(file.bytes.constData(), size_t(file.bytes.size()));
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, file.tag.constData());
    if (withPolicy)
        MHD_add_response_header(response, "Content-Security-Policy", kPageSecurityPolicy);
    return send(connection, unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                unchanged ? nullptr : type, "no-cache");
}

int HttpServer::serveFrame(MHD_Connection* connection, Request* request, Channel& channel)
{
    const Latest& latest = channel.latest;
    const char* after = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after");
    std::uint64_t known = 0;
    if (after) {
        bool ok = false;
        known = QByteArray(after).toULongLong(&ok);
        if (!ok)
            return sendText(connection, MHD_HTTP_BAD_REQUEST,
                            "after= takes the number of the last frame the client has.\n");
    }
    // A client of an earlier run of the program may know a number beyond ours; any frame but
    // the one it names is news to it.
    const auto nothingNew = [&] { return latest.number == 0 || latest.number == known; };

    std::unique_lock<std::mutex> lock(mutex);
    if (after && !request->polled && nothingNew() && !stopping) {
        lock.unlock();
        request->polled = true;
        request->due = Clock::now() + std::chrono::milliseconds(limits.longPollMs);
        park(request, channel.polls, nothingNew);
        return MHD_YES;
    }
    if (latest.number == 0) {
        lock.unlock();
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    }
    const QByteArray frame = latest.frame;
    const QByteArray tag = entityTag(latest.number);
    const QByteArray width = QByteArray::number(latest.width);
    const QByteArray height = QByteArray::number(latest.height);
    const QByteArray captured = QByteArray::number(qlonglong(latest.captured));
    const bool unchanged = after && latest.number == known;
    lock.unlock();

    const bool notModified =
        unchanged || tagListed(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_IF_NONE_MATCH),
                               tag);
    MHD_Response* response = notModified ? fixedResponse(nullptr, 0) : sharedResponse(frame);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.constData());
    MHD_add_response_header(response, "X-Frame-Width", width.constData());
    MHD_add_response_header(response, "X-Frame-Height", height.constData());
    MHD_add_response_header(response, kCapturedHeader, captured.constData());
    return send(connection, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                notModified ? nullptr : "application/octet-stream", "no-cache");
}

HttpServer::EncodingStep HttpServer::encodingFor(SharedEncoding& encoding,
                                                 std::atomic<std::uint64_t>& made, Waiter* waiter,
                                                 const Latest& shot,
                                                 SharedEncoding::Encoded* encoded)
{
    if (waiter->waitedForEncoding) {
        waiter->waitedForEncoding = false;
        *encoded = encoding.latest();  // made for it while it waited, whatever frame came since
        return EncodingStep::Got;
    }
    switch (encoding.ask(shot.number, encoded)) {
    case SharedEncoding::Step::Ready:
        return EncodingStep::Got;
    case SharedEncoding::Step::Encode: {
        std::vector<void*> waiters;
        const bool gone = clientGone(waiter->connection);
        if (gone) {
            encoding.abandon(&waiters);
            // They waited for this one: they ask again, and one of them makes it.
            for (void* other : waiters)
                static_cast<Waiter*>(other)->waitedForEncoding = false;
        } else {
            *encoded = encoding.make(shot.picture.isNull()
                                         ? decodedPicture(shot.frame, shot.width, shot.height)
                                         : shot.picture,
                                     shot.number, &waiters);
            ++made;
        }
        for (void* other : waiters)
            MHD_resume_connection(static_cast<Waiter*>(other)->connection);
        return gone ? EncodingStep::Gone : EncodingStep::Got;
    }
    case SharedEncoding::Step::Wait:
        requestIn(waiter->connection);
        waiter->waitedForEncoding = true;
        MHD_suspend_connection(waiter->connection);
        if (!encoding.wait(waiter))
            MHD_resume_connection(waiter->connection);
        return EncodingStep::Waiting;
    case SharedEncoding::Step::Full:
        break;
    }
    return EncodingStep::Full;
}

int HttpServer::serveSnapshot(MHD_Connection* connection, Request* request, Channel& channel,
                              SharedEncoding& encoding, const char* type)
{
    std::unique_lock<std::mutex> lock(mutex);
    const Latest shot = channel.latest;
    lock.unlock();
    const std::uint64_t number = shot.number;
    if (number == 0)
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    // A client that has the newest picture is told so before anything is encoded for it.
    if (!request->waitedForEncoding &&
        tagListed(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
            entityTag(number))) {
        MHD_Response* response = fixedResponse(nullptr, 0);
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, entityTag(number).constData());
        return send(connection, MHD_HTTP_NOT_MODIFIED, response, nullptr, "no-cache");
    }

    SharedEncoding::Encoded encoded;
    switch (encodingFor(encoding, &encoding == &channel.png ? pngEncodings : jpegEncodes, request,
                        shot, &encoded)) {
    case EncodingStep::Got:
        break;
    case EncodingStep::Waiting:
        return MHD_YES;
    case EncodingStep::Gone:
        return MHD_NO;
    case EncodingStep::Full:
        log.report("snapshot queue", "HTTP server: answered 503 to snapshot requests: " +
                                         std::to_string(limits.snapshotWaiting) + " wait already");
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "Too many requests wait for the snapshot; try again shortly.\n", 1);
    }
    if (encoded.number == 0)
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    if (encoded.bytes.isEmpty())
        return sendText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                        "The picture could not be encoded.\n");
    MHD_Response* response = sharedResponse(encoded.bytes);
    if (response) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG,
                                entityTag(encoded.number).constData());
        const QByteArray captured = capturedOf(channel, encoded.number);
        if (!captured.isEmpty())
            MHD_add_response_header(response, kCapturedHeader, captured.constData());
    }
    return send(connection, MHD_HTTP_OK, response, type, "no-cache");
}

int HttpServer::serveStream(MHD_Connection* connection, Channel& channel)
{
    Stream* stream = new Stream;
    stream->server = this;
    stream->channel = &channel;
    stream->connection = connection;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes,
                                                               &Callbacks::onStreamRead, stream,
                                                               &Callbacks::onStreamDone);
    if (!response) {
        delete stream;
        return MHD_NO;
    }
    ++streamClients;
    return send(connection, MHD_HTTP_OK, response, kStreamType.c_str(), "no-store");
}

ssize_t HttpServer::readStream(Stream* stream, char* buffer, size_t max)
{
    if (stream->offset == stream->size()) {
        // The part is out: the next is the newest frame, once there is one it has not had.
        // A client that left is ended as a finished stream: there is nobody to tell of it.
        if (stream->gone)
            return MHD_CONTENT_READER_END_OF_STREAM;
        Channel& channel = *stream->channel;
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        const auto nothingNew = [&] {
            return channel.latest.number == stream->sent && !stream->repeat;
        };
        if (!stream->waitedForEncoding && nothingNew()) {
            lock.unlock();
            // Suspended first, filed after: publishFrame may resume it at once.
            MHD_suspend_connection(stream->connection);
            lock.lock();
            if (!stopping && nothingNew()) {
                channel.streams.push_back(stream);
                return 0;
            }
            lock.unlock();
            MHD_resume_connection(stream->connection);
            return 0;
        }
        const Latest shot = channel.latest;
        lock.unlock();
        SharedEncoding::Encoded encoded;
        switch (encodingFor(channel.jpeg, jpegEncodes, stream, shot, &encoded)) {
        case EncodingStep::Got:
            break;
        case EncodingStep::Waiting:
            return 0;
        case EncodingStep::Full:  // more waiting than connections: cannot be
            return MHD_CONTENT_READER_END_WITH_ERROR;
        case EncodingStep::Gone:
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (encoded.bytes.isEmpty() && encoded.number != 0)
            return MHD_CONTENT_READER_END_WITH_ERROR;  // the encoder failed, and said why
        if (encoded.number < stream->sent || (encoded.number == stream->sent && !stream->repeat))
            return 0;  // an older frame's, made for another: asked again on the next call
        const bool first = stream->sent == 0;
        stream->sent = encoded.number;
        stream->repeat = false;
        stream->partAt = Clock::now();
        stream->picture = encoded.bytes;
        const QByteArray captured = capturedOf(*stream->channel, encoded.number);
        stream->head =
            (first ? "--" + QByteArray(kMjpegBoundary) + "\r\n" : QByteArray()) +
            "Content-Type: image/jpeg\r\nContent-Length: " +
            QByteArray::number(encoded.bytes.size()) +
            "\r\nX-Frame: " + QByteArray::number(qulonglong(encoded.number)) + "\r\n" +
            (captured.isEmpty() ? QByteArray() : kCapturedHeader + (": " + captured + "\r\n")) +
            "\r\n";
        stream->offset = 0;
    }
    size_t given = 0;
    const size_t head = size_t(stream->head.size());
    const size_t picture = size_t(stream->picture.size());
    while (given < max && stream->offset < stream->size()) {
        const char* from;
        size_t left;
        if (stream->offset < head) {
            from = stream->head.constData() + stream->offset;
            left = head - stream->offset;
        } else if (stream->offset < head + picture) {
            from = stream->picture.constData() + (stream->offset - head);
            left = head + picture - stream->offset;
        } else {
            from = Stream::tail().constData() + (stream->offset - head - picture);
            left = stream->size() - stream->offset;
        }
        const size_t n = std::min(left, max - given);
        std::memcpy(buffer + given, from, n);
        given += n;
        stream->offset += n;
    }
    sentBytes += given;
    return ssize_t(given);
}

int HttpServer::serveState(MHD_Connection* connection, Channel& channel)
{
    std::unique_lock<std::mutex> lock(mutex);
    const Latest& latest = channel.latest;
    const bool grabbing = site == Site::Fleet
                              ? channel.fleet.grabbing(latest.number != 0, Clock::now())
                              : latest.grabbing;
    QByteArray json = "{\"grabbing\": " + QByteArray(grabbing ? "true" : "false") +
                      ", \"frame\": " + QByteArray::number(qulonglong(latest.number)) +
                      ", \"width\": " + QByteArray::number(latest.width) +
                      ", \"height\": " + QByteArray::number(latest.height) +
                      // None for the first frame of a Start (see ShownFrame::fps).
                      (std::isfinite(latest.fps) ? ", \"fps\": " + jsonNumber(latest.fps) : "") +
                      ", \"bytes\": " + QByteArray::number(latest.frame.size()) +
                      ", \"exposure\": " + jsonNumber(latest.exposure) +
                      ", \"captured\": " + QByteArray::number(qlonglong(latest.captured));
    if (site == Site::Fleet) {
        const CameraState& said = channel.fleet.state;
        json += ", \"description\": " + jsonText(said.description);
        if (!said.camera.isEmpty())
            json += ", \"camera\": " + jsonText(said.camera);
        if (said.camera == QLatin1String("lost"))
            json += ", \"reason\": " + jsonText(said.reason);
    } else {
        const CameraStatus& camera = latest.camera;
        json += QByteArray(", \"camera\": \"") + camera.modeName() +
                "\", \"since\": " + QByteArray::number(qlonglong(camera.sinceMicros));
        if (camera.mode == CameraStatus::Mode::Lost) {
            const std::int64_t left = camera.retryAtMicros - epochMicros();
            json += ", \"reason\": " + jsonText(camera.reason) + ", \"retry_in\": " +
                    QByteArray::number(qlonglong(left <= 0 ? 0 : (left + 999999) / 1000000));
        }
    }
    json += "}\n";
    lock.unlock();
    return send(connection, MHD_HTTP_OK, sharedResponse(json), "application/json", "no-store");
}

int HttpServer::serveTime(MHD_Connection* connection)
{
    const QByteArray json = "{\"now\": " + QByteArray::number(qlonglong(epochMicros())) + "}\n";
    return send(connection, MHD_HTTP_OK, sharedResponse(json), "application/json", "no-store");
}

QByteArray HttpServer::capturedOf(const Channel& channel, std::uint64_t number)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto& recent = channel.latest.recent;
    const auto& [known, micros] = recent[number % recent.size()];
    return number != 0 && known == number ? QByteArray::number(qlonglong(micros)) : QByteArray();
}

int HttpServer::serveMetrics(MHD_Connection* connection)
{
    MetricsValues values;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Latest& latest = board.latest;
        values.frames = latest.totals;
        values.fps = latest.fps;
        values.grabbing = latest.grabbing;
        values.camera = latest.camera;
        values.lostSeconds = latest.camera.lostSecondsBefore;
        if (latest.camera.mode == CameraStatus::Mode::Lost && latest.camera.sinceMicros != 0)
            values.lostSeconds +=
                std::max<std::int64_t>(0, epochMicros() - latest.camera.sinceMicros) / 1e6;
        values.latestCompressedBytes = std::uint64_t(latest.frame.size());
        values.frameServiceClients = latest.frameServiceClients;
        values.frameServiceServed = latest.frameServiceServed;
    }
    httpValues(&values);
    return send(connection, MHD_HTTP_OK, sharedResponse(metricsText(values)),
                "text/plain; version=0.0.4; charset=utf-8", "no-store");
}

void HttpServer::httpValues(MetricsValues* values)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        values->httpConnections = watches.size();
    }
    values->streamClients = streamClients;
    for (size_t route = 0; route < values->requests.size(); ++route)
        values->requests[route] = requests[route];
    values->sentBytes = sentBytes;
    values->jpegEncodes = jpegEncodes;
    values->pngEncodes = pngEncodings;
    values->uptimeSeconds = std::chrono::duration<double>(Clock::now() - started).count();
}
