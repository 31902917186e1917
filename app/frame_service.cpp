#include "app/frame_service.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>

namespace {

// Connections the kernel completes and queues before they are accepted: a thousand clients
// that connect at once wait there instead of being refused and retrying seconds later.
// (The kernel caps it at net.core.somaxconn.)
const int kListenBacklog = 4096;
// The kernel buffer of each client socket and the largest single send: a client that does not
// read pins this much kernel memory, not a frame. The kernel doubles the figure for its own
// bookkeeping. 128 KiB keeps a frame to a few event-loop passes for a client that reads.
const int kSendBuffer = 128 * 1024;
// During a burst (below) a newcomer starts with this send buffer instead, raised to kSendBuffer
// once it has shown that it reads: one that never reads then costs the window's thread its
// receive window and 16 KiB, not that and a full send buffer, and the backlog goes twice as
// fast.
const int kBurstSendBuffer = 16 * 1024;
// A client has shown that it reads once it has taken this much more than twice its send
// buffer: more than a peer that never reads takes into its receive window.
const int kReaderProof = 256 * 1024;
// While descriptors or kernel memory are exhausted, accepting is tried again this often.
const int kAcceptRetryMs = 100;
// During a burst a client at the cap that has not shown that it reads gives way once it has had
// kBurstTrialMs to do so and has taken nothing for kBurstStallMs, instead of after
// Limits::stallMs: the places then turn over up to 25 times a second, so a client coming after
// thousands that never read is served within seconds, not after their drain limit. A peer that
// never reads takes nothing after its first delayed acknowledgements; a reader within 25 ms
// round trip keeps taking bytes, and one that has shown that it reads is judged by the usual
// stall.
const int kBurstTrialMs = 40;
const int kBurstStallMs = 25;
// A burst lasts from the moment more connections wait in the backlog than this share of the
// places, while every place is taken, until none waits. Fewer than that get in within about one
// usual stall.
const int kBurstShare = 4;  // a quarter
// ... and clients are cut early only while the places do not turn over by themselves: while
// fewer than an eighth of their number were served whole in the last one or two windows of
// this length. Readers that came at once free their places fast enough, and one that their
// client is slow to read first is not taken for one that never reads. A burst is watched for a
// whole window before it is judged: at its start nobody has had the time to be served whole.
const int kTurnoverWindowMs = 100;
const int kTurnoverShare = 8;
// A flood: this many clients at once. When the last of them is gone the heap is trimmed.
const int kFloodClients = 32;

long long msSince(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 from)
        .count();
}

}  // namespace

FrameService::FrameService(const Limits& limits, QObject* parent)
    : QObject(parent), limits_(limits),
      capLine_(std::chrono::milliseconds(limits.reportIntervalMs)),
      acceptLine_(std::chrono::milliseconds(limits.reportIntervalMs))
{
    listenRetry_.setInterval(limits_.listenRetryMs);
    connect(&listenRetry_, &QTimer::timeout, this, [this] {
        if (!listenNow())
            return;
        listenRetry_.stop();
        std::cerr << "oculet: the frame service listens on port " << boundPort_ << " now"
                  << std::endl;
        emit listeningNow();
    });
    acceptRetry_.setSingleShot(true);
    connect(&acceptRetry_, &QTimer::timeout, this, [this] {
        if (listenNotifier_)
            listenNotifier_->setEnabled(true);
        emit clientsWaiting();
    });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &FrameService::dropExpired);

    if (limits_.listen && !listenNow()) {
        std::cerr << "oculet: the frame service cannot listen on port " << limits_.port << ": "
                  << std::strerror(listenError_) << "; trying again every "
                  << limits_.listenRetryMs / 1000.0 << " s" << std::endl;
        listenRetry_.start();
    }
}

QString FrameService::listenFailure() const
{
    if (isListening() || !limits_.listen)
        return QString();
    return QStringLiteral("Frame service off: cannot listen on port %1 (%2)")
        .arg(limits_.port)
        .arg(QString::fromLocal8Bit(std::strerror(listenError_)));
}

FrameService::~FrameService()
{
    while (!clients_.empty())
        finish(clients_.begin(), false);
    delete listenNotifier_;
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void FrameService::publish(const QByteArray& frame) { latest_ = frame; }

bool FrameService::listenNow()
{
    // Every IPv4 address unless told one (command_line.cpp has checked that it is one).
    sockaddr_storage address{};
    socklen_t addressLength = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    const QByteArray host = limits_.address.toLatin1();
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!host.isEmpty() && ::inet_pton(AF_INET, host.constData(), &v4->sin_addr) != 1) {
        v6->sin6_family = AF_INET6;
        addressLength = sizeof(sockaddr_in6);
        if (::inet_pton(AF_INET6, host.constData(), &v6->sin6_addr) != 1) {
            listenError_ = EINVAL;
            return false;
        }
    }
    if (address.ss_family == AF_INET)
        v4->sin_port = htons(limits_.port);
    else
        v6->sin6_port = htons(limits_.port);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        listenError_ = errno;
        return false;
    }
    // As servers usually do: a restart may bind while old connections linger in TIME_WAIT.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        listenError_ = errno;
        ::close(fd);
        return false;
    }

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    listenFd_ = fd;
    boundPort_ = ntohs(bound.ss_family == AF_INET6
                           ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    listenNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listenNotifier_, &QSocketNotifier::activated, this, &FrameService::clientsWaiting);
    return true;
}

void FrameService::pauseAccepting(int retryMs)
{
    if (listenNotifier_)
        listenNotifier_->setEnabled(false);
    if (!acceptRetry_.isActive())
        acceptRetry_.start(retryMs);
}

void FrameService::acceptClients()
{
    if (!isListening())
        return;
    for (int accepted = 0;; ++accepted) {
        if (accepted == limits_.maxClients) {
            // A turn for the frame loop before the next batch.
            pauseAccepting(0);
            return;
        }
        if (clientCount() >= limits_.maxClients) {
            // Every place is taken: a stalled client may give way to one that waits; while
            // every place holds a client still taking its frame, the others wait in the
            // backlog until one is done or stalled long enough.
            const int waiting = connectionsWaiting();
            if (waiting > std::max(1, limits_.maxClients / kBurstShare) && !burst_)
                startBurst();
            else if (waiting == 0)
                burst_ = false;
            const int retryMs = waiting > 0 ? makeRoom() : kAcceptRetryMs;
            if (retryMs > 0) {
                pauseAccepting(retryMs);
                return;
            }
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd, burst_);
            continue;
        }
        const int error = errno;
        switch (error) {
        case EINTR:
        case ECONNABORTED:  // the client left before it was accepted
        case EPROTO:
            continue;
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            burst_ = false;  // the backlog is empty
            return;
        default:
            // Out of descriptors (EMFILE, ENFILE) or kernel memory: the waiting clients stay
            // in the backlog, frames go on, and accepting resumes once there is room again.
            acceptLine_.report(std::string("the frame service cannot accept a client: ") +
                               std::strerror(error) + "; trying again every " +
                               std::to_string(kAcceptRetryMs) + " ms");
            pauseAccepting(kAcceptRetryMs);
            return;
        }
    }
}

int FrameService::connectionsWaiting() const
{
    // For a listening socket the kernel reports its backlog's length here.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(listenFd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
        return static_cast<int>(info.tcpi_unacked);
    pollfd listening{listenFd_, POLLIN, 0};
    return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) ? 1 : 0;
}

// At the cap, the client that has gone longest without taking a byte gives way, if it has been
// stalled for a while (less long during a burst): a client that reads is served however many
// others stall. Progress is only seen when a socket's turn comes in the event loop, so each
// candidate is offered its next bytes first: one that takes them is not stalled (and may even
// be done).
int FrameService::makeRoom()
{
    rollTurnoverWindow();
    const bool stuck =
        servedLastWindow_ + servedThisWindow_ < std::max(1, limits_.maxClients / kTurnoverShare);
    for (;;) {
        // Of the clients that may give way, the one longest without a byte.
        ClientList::iterator victim = clients_.end();
        long long wait = kAcceptRetryMs;
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            const long long left = msUntilItMayGiveWay(**it, burst_ && stuck);
            if (left > 0) {
                wait = std::min(wait, left);
                continue;
            }
            if (victim == clients_.end() || (*it)->progressed < (*victim)->progressed)
                victim = it;
        }
        if (victim == clients_.end())
            return static_cast<int>(std::max(1LL, wait));
        const int before = clientCount();
        const Clock::time_point progressed = (*victim)->progressed;
        if (pump(**victim) && (*victim)->progressed == progressed) {
            finish(victim, true);
            capLine_.report("the frame service serves " + std::to_string(limits_.maxClients) +
                            " clients at once; aborted the one that waited longest for a new one");
            return 0;
        }
        if (clientCount() < before)
            return 0;
    }
}

long long FrameService::msUntilItMayGiveWay(const Client& c, bool early) const
{
    const long long stall = limits_.stallMs - msSince(c.progressed);
    if (!early || c.reads)
        return stall;
    const long long burstStall =
        std::max(kBurstTrialMs - msSince(c.came), kBurstStallMs - msSince(c.progressed));
    return std::min(stall, burstStall);
}

void FrameService::startBurst()
{
    burst_ = true;
    turnoverWindow_ = Clock::now();
    servedThisWindow_ = 0;
    servedLastWindow_ = std::max(1, limits_.maxClients / kTurnoverShare);
}

void FrameService::rollTurnoverWindow()
{
    const long long elapsed = msSince(turnoverWindow_);
    if (elapsed < kTurnoverWindowMs)
        return;
    servedLastWindow_ = elapsed < 2 * kTurnoverWindowMs ? servedThisWindow_ : 0;
    servedThisWindow_ = 0;
    turnoverWindow_ = Clock::now();
}

void FrameService::serve(int fd, bool burst)
{
    const int& sendBuffer = burst ? kBurstSendBuffer : kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ++clientsServed_;
    if (sendLines_)
        std::cout << "TCP sending " << latest_.size() << " bytes" << std::endl;

    auto client = std::make_unique<Client>();
    Client& c = *client;
    c.fd = fd;
    c.frame = latest_;
    c.came = c.progressed = Clock::now();
    c.sendBuffer = sendBuffer;
    clients_.push_back(std::move(client));
    c.self = std::prev(clients_.end());
    peakSinceIdle_ = std::max(peakSinceIdle_, clientCount());
    if (clients_.size() == 1)
        armDeadline();

    if (!pump(c))
        return;
    // Children of the service, so that one still waiting for its deferred deletion goes with it.
    c.writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write, this);
    connect(c.writable.get(), &QSocketNotifier::activated, this, [this, &c] { pump(c); });
    // What a client sends is read and dropped: left unread, it would turn the close into a
    // reset that can cost the client the end of its frame.
    c.readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read, this);
    connect(c.readable.get(), &QSocketNotifier::activated, this, [this, &c] { discardInput(c); });
}

bool FrameService::pump(Client& c)
{
    while (c.offset < c.frame.size()) {
        const int chunk = std::min(kSendBuffer, c.frame.size() - c.offset);
        const ssize_t sent = ::send(c.fd, c.frame.constData() + c.offset,
                                    static_cast<size_t>(chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            c.offset += static_cast<int>(sent);
            c.progressed = Clock::now();
            if (!c.reads && c.offset >= 2 * c.sendBuffer + kReaderProof) {
                c.reads = true;
                if (c.sendBuffer != kSendBuffer)
                    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            }
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        finish(c.self, true);  // reset or gone
        return false;
    }
    // The last byte is in the kernel, which delivers it and then the end of the stream.
    rollTurnoverWindow();
    ++servedThisWindow_;
    finish(c.self, false);
    return false;
}

void FrameService::discardInput(Client& c)
{
    char sink[4096];
    for (;;) {
        const ssize_t got = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            // The client will send no more but may still read: keep sending.
            c.readable->setEnabled(false);
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            finish(c.self, true);
        return;
    }
}

void FrameService::finish(ClientList::iterator at, bool abort)
{
    Client& c = **at;
    // This may run inside one of the notifiers' own signals: they are disabled now and
    // deleted from the event loop.
    for (std::unique_ptr<QSocketNotifier>* notifier : {&c.writable, &c.readable})
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier).release()->deleteLater();
        }
    if (abort) {
        // Linger 0: the close resets the connection and the kernel drops what it still queues
        // for the client at once, instead of keeping it for an orphaned socket.
        const linger now{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        char sink[4096];
        while (::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(c.fd);
    clients_.erase(at);

    if (clients_.empty()) {
        deadline_.stop();
#if defined(__GLIBC__)
        // A flood leaves the heap full of freed per-client blocks, which the allocator keeps;
        // giving them back here brings the resident size back down. Only after a flood: the
        // frame pipeline relies on the allocator keeping its freed frame buffers between frames.
        if (peakSinceIdle_ >= kFloodClients)
            malloc_trim(0);
#endif
        peakSinceIdle_ = 0;
    }
    if (acceptRetry_.isActive() && clientCount() < limits_.maxClients && listenNotifier_ &&
        !listenNotifier_->isEnabled()) {
        // A place is free: take the next waiting client now rather than at the retry.
        acceptRetry_.stop();
        listenNotifier_->setEnabled(true);
    }
}

void FrameService::armDeadline()
{
    if (clients_.empty())
        return;
    const long long left = limits_.drainLimitMs - msSince(clients_.front()->came);
    deadline_.start(static_cast<int>(std::max(0LL, left)));
}

void FrameService::dropExpired()
{
    while (!clients_.empty() && msSince(clients_.front()->came) >= limits_.drainLimitMs)
        finish(clients_.begin(), true);
    armDeadline();
}
