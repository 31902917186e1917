#pragma once
// A file served over HTTP on 127.0.0.1 (a free port) only to a client that sends the right
// user and password with HTTP Basic authentication; any other request is answered 401 with a
// challenge, as an IP camera answers. It runs in a thread of its own, so that a child process
// (the program) or GStreamer's own threads can fetch from it while the test waits.

#include <atomic>
#include <string>
#include <thread>

class BasicAuthServer {
public:
    // Serves the bytes of `file` to "user:password".
    BasicAuthServer(const std::string& file, const std::string& user, const std::string& password);
    ~BasicAuthServer();
    BasicAuthServer(const BasicAuthServer&) = delete;
    BasicAuthServer& operator=(const BasicAuthServer&) = delete;

    int port() const { return port_; }
    // Requests answered with the file, and refused.
    int served() const { return served_; }
    int refused() const { return refused_; }

private:
    void run();
    void answer(int client);

    std::string body_;
    std::string expected_;  // the Authorization header's value that opens the file
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> served_{0};
    std::atomic<int> refused_{0};
    std::thread thread_;
};
