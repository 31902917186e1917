#pragma once
// Helpers of the reliability tests: what the process holds (descriptors, resident memory),
// raw frame-service clients, console sinks, picture fixtures and the expected reconstruction.

#include "tests/support/sanitizer_heap.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <atomic>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// Open file descriptors of this process (entries of /proc/self/fd).
int openDescriptors();

// Threads of this process (entries of /proc/self/task).
int threadCount();

// Resident memory of this process in bytes, after giving freed heap pages back to the system.
long long residentBytes();

// The connections of a local TCP port that still hold a socket (from /proc/net/tcp: all but
// the listening socket and TIME_WAIT), and the bytes the kernel queues to send on them.
struct PortSockets {
    int count = 0;
    long long queued = 0;
};
PortSockets serverSideSockets(int port);

// What one raw client of the frame service got.
struct Fetched {
    bool connected = false;
    QByteArray bytes;
    bool endOfStream = false;  // the server closed the connection in order (no reset, no timeout)
};

// Connects to 127.0.0.1:port and reads until the server closes (or 20 s pass).
Fetched fetchFrame(int port = 9999);
// The same in two steps: a connected client socket (-1 when it could not connect), then its
// reading, which closes it.
int connectClient(int port = 9999);
Fetched readFrame(int fd);

// A connected client socket that never reads, with a small receive buffer so that the kernel
// holds little of what the server sends. -1 when it could not connect.
int connectStalledClient(int port = 9999);

// Reads what a stalled client's socket holds until end of stream or reset, without waiting
// for more: the number of bytes, and whether the connection has ended.
struct Drained {
    long long bytes = 0;
    bool ended = false;
    bool reset = false;  // ended by a reset rather than in order
};
Drained drainStalledClient(int fd);

// Discards everything written to it, counting the lines that start with a prefix.
class CountingSink : public std::streambuf {
public:
    explicit CountingSink(std::string prefix) : prefix_(std::move(prefix)) {}
    long long count() const { return count_.load(); }

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void take(char c);
    std::string prefix_;
    std::string::size_type matched_ = 0;
    bool atLineStart_ = true;
    std::atomic<long long> count_{0};
};

// An RGB8 picture with rows one after another.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// A textured picture that differs with the seed; saved as a PNG when path is given.
Picture makePicture(int width, int height, int seed);
bool savePng(const Picture& picture, const std::string& path);

// The compressed frame and the reconstruction the pipeline makes of a picture, computed with
// the pipeline itself into a scratch frame file (the console record is dropped).
struct PipelineResult {
    QByteArray compressed;
    std::vector<unsigned char> reconstruction;  // RGB8 of the even-cropped size
    int width = 0;
    int height = 0;
};
PipelineResult runPipeline(const Picture& picture, const std::string& scratchFrameFile);

// The picture the window shows for a reconstruction: scaled into the view as showFrame does,
// in the pixmap's 32-bit format so that it compares with QPixmap::toImage().
QImage viewOf(const std::vector<unsigned char>& rgb, int width, int height, QSize viewSize);
QImage asShown(const QImage& image);

// Decodes a frame file's bytes as a width x height frame (even sizes) the way the window does
// after reading it back; empty when the bytes are no whole frame.
std::vector<unsigned char> decodeFrameFile(const QByteArray& bytes, int width, int height);

// True when bytes are one whole compressed frame: it decompresses and its container's three
// stream lengths add up to exactly what follows the header. *why says what is wrong.
bool isWholeFrame(const QByteArray& bytes, std::string* why);
