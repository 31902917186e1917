#pragma once
// A stand-in for the program's frame service on 127.0.0.1 and a port of its own: it accepts
// one client, sends it a fixed reply and closes the connection, as the program's service does;
// or, to stand for a service that hangs, keeps the connection open until the stub is destroyed.

#include <atomic>
#include <thread>
#include <vector>

class FrameServerStub {
public:
    enum class Ending { Close, StayOpen };

    FrameServerStub(std::vector<unsigned char> reply, Ending ending);
    ~FrameServerStub();
    FrameServerStub(const FrameServerStub&) = delete;
    FrameServerStub& operator=(const FrameServerStub&) = delete;

    unsigned short port() const { return port_; }
    bool served() const { return served_; }  // a client was accepted and sent the reply

private:
    void serve();

    std::vector<unsigned char> reply_;
    Ending ending_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> served_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (it was bound a moment ago and released).
unsigned short closed_port();
