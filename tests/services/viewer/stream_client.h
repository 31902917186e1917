#pragma once
// A client of an MJPEG stream (/stream.mjpg, or a hub's /cam/NAME/stream.mjpg) on its own
// connection, reading when asked to; with a receive buffer size, one that offers the server
// only that much room until it reads.

#include "tests/services/viewer/web_test_support.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct StreamClient {
    explicit StreamClient(quint16 port, int receiveBuffer = 0,
                          const std::string& path = "/stream.mjpg")
        : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (receiveBuffer > 0)  // before connecting, so the window offered stays small
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // HTTP/1.0: the body comes without chunks, as it is.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    }
    ~StreamClient() { ::close(fd); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    // Reads for up to ms (or until `parts` parts are whole); the parts so far.
    const std::vector<MjpegPart>& read(int ms, size_t parts = SIZE_MAX)
    {
        QElapsedTimer clock;
        clock.start();
        char buffer[64 * 1024];
        while (clock.elapsed() < ms && this->parts.size() < parts) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 20) != 1)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            pending.append(buffer, int(got));
            if (head.isEmpty()) {
                const int end = pending.indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                head = pending.left(end + 4);
                pending = pending.mid(end + 4);
            }
            for (MjpegPart& part : mjpegParts(pending, &pending))
                this->parts.push_back(part);
        }
        return this->parts;
    }
    const int fd;
    QByteArray head, pending;
    std::vector<MjpegPart> parts;
};
