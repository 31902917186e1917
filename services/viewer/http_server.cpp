// The server's life: made, started (the library's daemon and its options), stopped; what the
// window publishes into it.

#include "services/viewer/http_server_internal.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Each serving thread needs room for the PNG encoder, little more.
const size_t kThreadStackBytes = 512 * 1024;

// TLS 1.2 and 1.3 only, and of their suites those that encrypt and authenticate in one
// (AEAD) with a key exchange that keeps past sessions secret: no CBC, no SHA-1 MACs, no RSA key
// transport.
const char* const kTlsPriorities =
    "SECURE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-RSA";

// An absent file and an empty one both come back as an empty array. loadFile still hashes that, so
// its tag is well formed even when there are no bytes.
QByteArray readResource(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray encodePng(const QImage& picture)
{
    // The buffer writes through its pointer into this array, so the result is complete once save
    // returns. A picture that cannot be saved, a null one included, gives an empty array, which
    // stands for failure.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    return picture.save(&buffer, "PNG") ? png : QByteArray();
}

// What a bind of address meets now, made as the library makes its listening socket (address
// reuse on; an IPv6 address alone, not IPv4 beside it): 0 when it binds, else its errno. A
// failed start says nothing sure of why: the library does not promise to leave errno as its
// bind left it, so the bind is tried again.
int bindError(const sockaddr* address)
{
    const bool v6 = address->sa_family == AF_INET6;
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Failing to get a socket at all, for instance with no descriptors left, is reported in the
    // same way as a refused bind. start sorts the two apart by the errno value.
    if (fd < 0)
        return errno;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // errno is read in the same expression as the bind, before close gets a chance to overwrite
    // it.
    const int error =
        ::bind(fd, address, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0 ? 0 : errno;
    close(fd);
    return error;
}

}  // namespace

// The library calls this through the external logger option set in daemonOptions, with the server
// as cls. One line goes one of two ways: into startLines while start is running, or to the
// rate-limited log afterwards.
void HttpServer::Callbacks::onLibraryLine(void* cls, const char* format, va_list arguments)
{
    HttpServer* server = static_cast<HttpServer*>(cls);
    char text[512];
    // A longer message is cut to 511 characters, and the text is terminated in either case.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    {
        // While starting, the lines explain a failure in start's own error line.
        std::lock_guard<std::mutex> lock(server->startMutex);
        // The first line is kept and later ones are dropped, so start quotes the earliest
        // complaint rather than its consequences.
        if (server->starting) {
            if (server->startLines.empty())
                server->startLines = line;
            return;
        }
    }
    // The format string, not the finished text, is the kind for rate limiting. Messages that
    // differ just in their arguments, such as an address or a number, therefore share one budget.
    server->log.report(format, "HTTP server: " + line);
}

HttpServer::HttpServer() : HttpServer(Limits()) {}

// The JPEG function captures this channel's address, so a channel must stay where it was built.
// makeChannel constructs it in place on the heap, and the board's is a member of the server. The
// constructor also reads server->limits, which is declared ahead of board and so is already set.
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

// Members are built in the order of their declaration, so makeBoardSite gets a server in which
// just limits is ready: it may keep the reference but not use the rest yet. boardSite stays null
// when the caller brings a site, which the server does not own. The login budget is turned into a
// rate per second: 10 per minute becomes about 0.167, one check every 6 seconds.
HttpServer::HttpServer(const Limits& limits, int jpegQuality, HttpSite* site)
    : limits(limits), boardSite(site ? nullptr : makeBoardSite(*this)),
      site(site ? site : boardSite.get()),
      admission(limits.requestsPerSecond, limits.requestBurst, limits.loginsPerMinute / 60,
                limits.loginBurst),
      jpegQuality(jpegQuality), log(limits.reportIntervalMs), board(this)
{
    // Resources linked in from a static library are not registered by themselves. This has to come
    // before the first loadFile, or the files would be found missing and load as empty.
    Q_INIT_RESOURCE(web);
    page = loadFile("page.html");
    style = loadFile("page.css");
    pageScript = loadFile("page.js");
    script = loadFile("decoder.js");
    decoder = loadFile("decoder.wasm");
    decoderSimd = loadFile("decoder-simd.wasm");
    worker = loadFile("decoder-worker.js");
    channelRoutes_ = makeChannelRoutes();
    // The board serves a camera's routes and /metrics besides. The addition goes into a copy, so
    // that channelRoutes(), which sites use for their cameras, stays without it.
    boardRoutes_ = channelRoutes_;
    boardRoutes_.push_back({"/metrics", HttpRoute::Metrics,
                            [this](const Exchange& x) { return serveMetrics(x); },
                            "text/plain; version=0.0.4; charset=utf-8", "no-store"});
    // The interval is set here, but the timer starts in start, once there is a daemon. It fires in
    // the event loop of the thread that made the server.
    ticker.setInterval(limits.tickMs);
    QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
}

HttpServer::StaticFile HttpServer::loadFile(const char* name)
{
    StaticFile file;
    file.bytes = readResource(QStringLiteral(":/web/") + QLatin1String(name));
    // The quotes are part of the ETag syntax. Sixteen hex digits are the first 64 bits of the
    // hash, so the tag changes with the content and needs no version number.
    file.tag = '"' +
               QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex().left(16) +
               '"';
    return file;
}

std::shared_ptr<HttpServer::Channel> HttpServer::makeChannel(const QByteArray& name)
{
    // The channel must be owned by a shared_ptr for holdChannel's shared_from_this to work. Its
    // name is set before anyone else can see it, hence without the mutex.
    auto channel = std::make_shared<Channel>(this);
    channel->name = name;
    return channel;
}

// Resuming is left to Evicted::resume, because this runs under the mutex. The caller puts its own
// shared_ptr to the channel into evicted->channels; only the waiters are added here.
void HttpServer::evictChannel(Channel& channel, Evicted* evicted)
{
    channel.evicted = true;
    channel.latest = Latest();
    evicted->waiters.insert(evicted->waiters.end(), channel.polls.begin(), channel.polls.end());
    evicted->waiters.insert(evicted->waiters.end(), channel.streams.begin(), channel.streams.end());
    channel.polls.clear();
    channel.streams.clear();
}

void HttpServer::Evicted::resume()
{
    // Waiters are resumed before the channels are released. If a reference dropped here is the
    // last one, the channel is destroyed here, outside the mutex. Both lists end up empty, so a
    // second call does nothing.
    for (Waiter* waiter : waiters)
        MHD_resume_connection(waiter->connection);
    waiters.clear();
    channels.clear();
}

void HttpServer::holdChannel(Request* request, Channel& channel)
{
    // The channel must come from makeChannel. The board member has no shared_ptr owner, and
    // shared_from_this would throw for it.
    request->held = channel.shared_from_this();
}

void HttpServer::forEachChannel(const std::function<void(Channel&)>& visit)
{
    site->forEachChannel(visit);
}

// The order matters: stop the timer, forbid new waits, resume whatever is suspended, and stop the
// daemon last. The library requires that no connection is still suspended when it is stopped, and
// stopping joins its threads, after which the members can be destroyed.
HttpServer::~HttpServer()
{
    ticker.stop();
    std::vector<Waiter*> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set in the same locked section that empties the lists, so a request cannot be parked
        // between the two and be left suspended.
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
    // The encodings are gathered under the mutex but stopped outside it. Each stop hands back
    // those who waited for that encoding, as untyped pointers to Waiter.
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

// Options are checked before anything is opened, so a wrong one returns early with its reason in
// *error and no daemon. After that come the address, the daemon's start and, if it failed, the
// search for a reason.
bool HttpServer::start(const QString& address, quint16 port, QString* error,
                       const HttpAccessOptions& access)
{
    QHostAddress host;
    if (!host.setAddress(address)) {
        *error = QStringLiteral("--http-address: '%1' is not an IPv4 or IPv6 address").arg(address);
        return false;
    }
    if (!admission.configure(access, error))
        return false;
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
        // Both files go through the same checks, and the option's name travels along for the error
        // text. At most 1 MiB of each is read. The check for a PEM header catches a binary
        // certificate, but not a certificate and key given the wrong way round; such mistakes are
        // left to the library to refuse.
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
    allowOrigin = access.allowOrigin.toUtf8();

    // Both addresses live until start returns, because bind points into one of them and is used
    // again by bindError after a failed start.
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* bind = nullptr;
    // Plain HTTP is served by epoll. This library's epoll loop spins on a TLS handshake that
    // waits for its client's next bytes (the socket stays marked readable while the TLS
    // library reads it itself): a stalled handshake would hold a serving thread at full
    // speed. Polling is driven by the socket's readiness alone, so HTTPS is served by poll.
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         MHD_USE_ERROR_LOG | (https ? MHD_USE_POLL | MHD_USE_TLS : MHD_USE_EPOLL);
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
    // Connections take descriptors, which the camera, the frame file and port 9999 need too:
    // the server takes at most half of what the process may open.
    rlimit files{};
    connectionLimit = limits.connections;
    // With a descriptor limit of 1024 and the default 1000 connections, 512 are served; with 4096,
    // the half is 2048 and the 1000 stand. An unlimited or unreadable limit leaves the configured
    // number.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        connectionLimit = unsigned(std::min<rlim_t>(connectionLimit, files.rlim_cur / 2));
    const std::vector<MHD_OptionItem> options = daemonOptions(bind);
    // The accept callback is installed only when there are reverse proxies. Without them a null
    // callback admits every address, and the library's own limit per address does the counting.
    daemon = MHD_start_daemon(
        flags, port, admission.proxies().empty() ? nullptr : &Callbacks::onAccept, this,
        &Callbacks::onRequest, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    std::string libraryLine;
    {
        // Cleared whether or not the daemon started, so that later lines reach the log instead of
        // being held back.
        std::lock_guard<std::mutex> lock(startMutex);
        starting = false;
        libraryLine.swap(startLines);
    }
    const int portError = daemon ? 0 : bindError(bind);
    // These three mean the address or port could not be had. A portError of 0 after a failed start
    // means the bind works now, so the cause lies elsewhere and portTaken_ stays false.
    portTaken_ = portError == EADDRINUSE || portError == EACCES || portError == EADDRNOTAVAIL;
    if (!daemon) {
        // For HTTPS the library's line comes first, since it can tell of a bad certificate or key.
        // For plain HTTP a refused bind is the clearer reason. HTTPS on a port in use thus quotes
        // the library, if it said anything, while portTaken_ is still true.
        const QString why = https && !libraryLine.empty() ? QString::fromStdString(libraryLine)
                            : portTaken_ ? QString::fromLocal8Bit(std::strerror(portError))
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
    if (admission.needsLogin() && !https && !host.isLoopback())
        printLine(QStringLiteral("warning: --http-auth without --http-cert and --http-key on %1: "
                                 "the password crosses the network in the clear")
                      .arg(address));
    return true;
}

std::vector<MHD_OptionItem> HttpServer::daemonOptions(const sockaddr* bind)
{
    // A callback and its argument: the callback's address goes as a number.
    const auto callback = [this](MHD_OPTION option, auto function) {
        return MHD_OptionItem{option, reinterpret_cast<intptr_t>(function), this};
    };
    // Numbers travel in the second field and pointers in the third. A limit per address of 0 turns
    // the library's count off: behind a proxy many clients share one address, so the server counts
    // the others itself.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(bind)},
        callback(MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::onLibraryLine),
        {MHD_OPTION_THREAD_POOL_SIZE, intptr_t(limits.threads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(connectionLimit), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
         intptr_t(admission.proxies().empty() ? limits.connectionsPerAddress : 0u), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(limits.idleSeconds), nullptr},
        {MHD_OPTION_THREAD_STACK_SIZE, intptr_t(kThreadStackBytes), nullptr},
        callback(MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::onCompleted),
        callback(MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::onConnection),
    };
    if (https) {
        // The library takes these as C strings, which works because QByteArray ends its data with
        // a null byte. The arrays must not be changed while the daemon runs.
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certificate.constData())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.constData())});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    // The array carries no length; the library stops reading at this entry.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    return options;
}

quint16 HttpServer::port() const
{
    const MHD_DaemonInfo* info =
        daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

void HttpServer::publishFrame(const ShownFrame& frame)
{
    // A unique_lock rather than a lock_guard, because publishInto unlocks it before resuming the
    // waiters.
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
    latest.frame = frame;
    // Four slots, indexed by the number modulo 4: frame 10 goes into slot 2 and replaces frame 6.
    // The number is stored with the time, so that a slot can be checked against the frame it is
    // asked for.
    latest.flags.recent[frame.number % latest.flags.recent.size()] = {frame.number,
                                                                      frame.grabbedMicros};
    // Swapping leaves the channel's lists empty while still under the lock, so each waiter is
    // resumed once, and one that parks again meanwhile waits for the next frame.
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
    // Both fields change under one lock, so a reader never sees a grabbing flag that disagrees
    // with the camera state published with it.
    board.latest.grabbing = state.grabbing();
    board.latest.camera = state;
}

void HttpServer::publishReport(const FrameReport& report, int frameServiceClients,
                               std::uint64_t frameServiceServed)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The report is added to the running totals, while the two frame service numbers replace the
    // old ones: the caller passes current values, not increments.
    board.latest.flags.totals.add(report);
    board.latest.flags.frameServiceClients = frameServiceClients;
    board.latest.flags.frameServiceServed = frameServiceServed;
}
