/*
 * Listens on a loopback socket and answers one HTTP connection at a time from a single worker
 * thread. The constructor reads the whole file and builds the one accepted credential before it
 * starts that thread, so the worker uses both without a lock. The stop flag and the counters,
 * which both threads touch while the server runs, are atomic. Waits on sockets are polls with a
 * timeout, so the worker gets back to the stop flag and the destructor can join it.
 */
#include "tests/support/basic_auth_server.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string base64(const std::string& bytes)
{
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast stops a byte above 127 from being sign-extended over the rest of the group.
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        // n input bytes fill n + 1 digits and the rest is padding. One byte 'M' (77) makes the
        // group 0x4D0000: digits 19 and 16, then two pads, so "TQ==".
        for (int digit = 0; digit < 4; ++digit)
            text += i + digit <= bytes.size() ? kDigits[(group >> (18 - 6 * digit)) & 63] : '=';
    }
    return text;
}

}  // namespace

BasicAuthServer::BasicAuthServer(const std::string& file, const std::string& user,
                                 const std::string& password)
{
    std::ifstream in(file, std::ios::binary);
    body_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    expected_ = "Basic " + base64(user + ":" + password);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;  // port() stays 0: the test sees it
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

BasicAuthServer::~BasicAuthServer()
{
    // The order matters: the worker polls the listener until it has seen the flag, so the
    // descriptor is closed only after the join. No thread exists if the constructor returned
    // early.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

void BasicAuthServer::run()
{
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            answer(client);
            ::close(client);
        }
    }
}

void BasicAuthServer::answer(int client)
{
    std::string request;
    char chunk[4096];
    // The headers may arrive in pieces, so the blank line is sought in all the text so far. A
    // client that closes early or is silent for 5 seconds gets no reply and changes neither
    // counter.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0)
            return;
        const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        request.append(chunk, static_cast<std::size_t>(got));
    }
    std::string authorization;
    // The leading line break lets the name match only at the start of a header line. The search
    // uses a lower-case copy, but the value is cut from the original at the same offsets, because
    // base64 is case-sensitive.
    const std::string name = "\r\nauthorization: ";
    std::string lower = request;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find(name);
    if (at != std::string::npos)
        authorization =
            request.substr(at + name.size(), request.find("\r\n", at + 2) - at - name.size());

    std::string reply;
    if (authorization == expected_) {
        ++served_;
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    } else {
        ++refused_;
        reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n";
    }
    for (std::size_t sent = 0; sent < reply.size() && !stopping_;) {
        pollfd writable{client, POLLOUT, 0};
        if (::poll(&writable, 1, 100) < 0)
            return;
        if (!(writable.revents & POLLOUT))
            continue;
        // A send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client
        // that has gone into an error instead of a SIGPIPE that would end the test process.
        const ssize_t put = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return;
        sent += static_cast<std::size_t>(put);
    }
}
