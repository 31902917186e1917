// Connection supervision: the connections the server holds, their shares per address and
// their deadlines (the TLS handshake's, the request's, a stream's stall), kept by the timer.

#include "services/viewer/http_server_internal.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// The servers' TLS sessions, for the hook that tells one of them its handshake is done: the
// TLS library gives the hook the session alone (and the HTTP library keeps the session's own
// pointer for itself).
struct TlsSessions {
    std::mutex mutex;
    std::unordered_map<void*, std::pair<HttpServer*, MHD_Connection*>> owners;
};

TlsSessions& tlsSessions()
{
    static TlsSessions sessions;
    return sessions;
}

}  // namespace

void HttpServer::Callbacks::onCompleted(void* cls, MHD_Connection* connection, void** state,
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
        watch->second.deadline = Clock::now() + std::chrono::milliseconds(server->limits.headerMs);
    }
}

void HttpServer::Callbacks::onConnection(void* cls, MHD_Connection* connection, void**,
                                         MHD_ConnectionNotificationCode code)
{
    HttpServer* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Watch watch;
        watch.fd = info ? info->connect_fd : -1;
        watch.connected = Clock::now();
        watch.deadline = watch.connected + std::chrono::milliseconds(server->limits.headerMs);
        const MHD_ConnectionInfo* tls =
            server->https ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION)
                          : nullptr;
        if (tls && tls->tls_session) {
            watch.tls = tls->tls_session;
            watch.handshaking = true;
            watch.deadline =
                watch.connected + std::chrono::milliseconds(server->limits.handshakeMs);
            {
                std::lock_guard<std::mutex> lock(tlsSessions().mutex);
                tlsSessions().owners[watch.tls] = {server, connection};
            }
            // The handshake runs on this thread, after this call.
            gnutls_handshake_set_hook_function(static_cast<gnutls_session_t>(watch.tls),
                                               GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST,
                                               &Callbacks::onHandshakeMessage);
        }
        if (!server->admission.proxies().empty()) {
            const MHD_ConnectionInfo* from =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            watch.address = hostKey(from ? from->client_addr : nullptr);
            watch.counted = server->admission.proxies().count(watch.address) == 0;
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
        void* tls = nullptr;
        {
            std::lock_guard<std::mutex> lock(server->mutex);
            const auto watch = server->watches.find(connection);
            tls = watch == server->watches.end() ? nullptr : watch->second.tls;
        }
        if (tls) {  // the sessions' lock is never taken under the server's
            std::lock_guard<std::mutex> sessions(tlsSessions().mutex);
            tlsSessions().owners.erase(tls);
        }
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

// The TLS library's hook on Finished messages: the client's is the handshake's last.
int HttpServer::Callbacks::onHandshakeMessage(gnutls_session_t session, unsigned int, unsigned int,
                                              unsigned int incoming, const gnutls_datum_t*)
{
    if (!incoming)
        return 0;
    std::pair<HttpServer*, MHD_Connection*> owner{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(tlsSessions().mutex);
        const auto found = tlsSessions().owners.find(session);
        if (found != tlsSessions().owners.end())
            owner = found->second;
    }
    if (owner.first)
        owner.first->handshaken(owner.second);
    return 0;
}

// Only with reverse proxies (the library keeps addresses to their share otherwise).
MHD_Result HttpServer::Callbacks::onAccept(void* cls, const sockaddr* address, socklen_t)
{
    HttpServer* server = static_cast<HttpServer*>(cls);
    const std::string key = hostKey(address);
    if (server->admission.proxies().count(key))
        return MHD_YES;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        if (!server->overShare(key))
            return MHD_YES;
    }
    server->log.report("share", "HTTP server: closed a connection from " + addressText(address) +
                                    " beyond its share of " +
                                    std::to_string(server->limits.connectionsPerAddress) +
                                    " connections");
    return MHD_NO;
}

void HttpServer::tick()
{
    const Clock::time_point now = Clock::now();
    std::vector<Waiter*> due;
    int cut = 0, made = 0, stalled = 0, stalledStreams = 0;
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
        stalledStreams = cutStalledStreams(now);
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
                ++(watch.handshaking ? stalled : cut);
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
    if (stalledStreams)
        log.report("stream stall",
                   "HTTP server: closed a stream whose client read nothing for " +
                       QByteArray::number(limits.streamStallMs / 1000.0).toStdString() + " s");
    if (stalled)
        log.report("handshake time",
                   "HTTP server: closed a connection whose TLS handshake did "
                   "not finish within " +
                       QByteArray::number(limits.handshakeMs / 1000.0).toStdString() + " s");
    if (cut)
        log.report("header time", "HTTP server: closed a connection that sent no complete "
                                  "request within " +
                                      QByteArray::number(limits.headerMs / 1000.0).toStdString() +
                                      " s");
}

int HttpServer::cutStalledStreams(Clock::time_point now)
{
    int stalled = 0;
    for (auto& [connection, watch] : watches) {
        if (!watch.streaming || watch.cut)
            continue;
        // The bytes in the socket's queue that its client has not taken: while it reads, or
        // while nothing waits for it (the camera stopped), it is not stalled.
        int queued = 0;
        if (::ioctl(watch.fd, SIOCOUTQ, &queued) != 0 || queued == 0 || queued != watch.queued) {
            watch.queued = queued;
            watch.readAt = now;
        } else if (now - watch.readAt >= std::chrono::milliseconds(limits.streamStallMs)) {
            // A parked stream is seen gone by the tick (its socket shut), any other by the
            // library's next write.
            ::shutdown(watch.fd, SHUT_RDWR);
            watch.cut = true;
            ++stalled;
        }
    }
    return stalled;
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

void HttpServer::handshaken(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto watch = watches.find(connection);
    if (watch != watches.end() && watch->second.handshaking) {
        watch->second.handshaking = false;
        watch->second.deadline =
            watch->second.connected + std::chrono::milliseconds(limits.headerMs);
    }
}

void HttpServer::requestIn(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto watch = watches.find(connection);
    if (watch != watches.end())
        watch->second.receiving = false;
}
