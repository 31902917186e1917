/*
 * Serves one fixed reply to one client from a background thread. The constructor binds and listens
 * before it starts the thread, so the port is known and connections can queue as soon as the
 * object exists. While waiting for a client the thread polls in short steps and checks stop_
 * between them; the destructor sets stop_, joins and only then closes the listener.
 */
#include "tests/tools/frame_server_stub.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket bound to 127.0.0.1 and a free port, and that port.
int boundLoopbackSocket(unsigned short* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Waits up to 50 ms for fd to become readable.
bool readable(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 50) > 0;
}

}  // namespace

FrameServerStub::FrameServerStub(std::vector<unsigned char> reply, Ending ending)
    : reply_(std::move(reply)), ending_(ending)
{
    listener_ = boundLoopbackSocket(&port_);
    if (listen(listener_, 4) != 0) {
        close(listener_);
        throw std::runtime_error("listen failed");
    }
    thread_ = std::thread([this] { serve(); });
}

FrameServerStub::~FrameServerStub()
{
    stop_ = true;
    thread_.join();
    close(listener_);
}

void FrameServerStub::serve()
{
    while (!stop_ && !readable(listener_)) {
    }
    if (stop_)
        return;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0)
        return;
    size_t sent = 0;
    while (sent < reply_.size()) {
        // With MSG_NOSIGNAL a client that hangs up early gives an error here, not a SIGPIPE that
        // would end the test process.
        const ssize_t n = send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // Set before the close, so a client that has read to the end of the connection finds served()
    // already true.
    served_ = sent == reply_.size();
    if (ending_ == Ending::StayOpen)
        while (!stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(client);
}

unsigned short closed_port()
{
    unsigned short port = 0;
    close(boundLoopbackSocket(&port));
    return port;
}
