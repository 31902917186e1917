#pragma once
// A camera for the RTSP output's tests: a moving picture handed to the output as the window
// hands its shown frames, the recent ones kept to compare what clients decode with; and the
// real clients (ffmpeg, ffprobe, gst-launch-1.0) run while it goes on.

#include "services/rtsp/rtsp_server.h"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include <deque>

class TestCamera {
public:
    TestCamera(RtspServer& server, int width, int height) : server_(server), width_(width), height_(height) {}
    void resize(int width, int height) { width_ = width, height_ = height; }
    // Makes the next picture and hands it over as a shown frame.
    void showNext();
    // Shows a frame every 1/30 s until the process has finished or limitMs has passed; true
    // when it finished by itself.
    bool showUntilFinished(QProcess& process, int limitMs = 60000);
    // Shows frames for ms.
    void showFor(int ms);
    // The best PSNR (dB) of an RGB picture against the recent shown pictures of its size.
    double bestPsnr(const QByteArray& rgb, int width, int height) const;
    std::uint64_t shown() const { return number_; }

private:
    RtspServer& server_;
    int width_, height_;
    std::uint64_t number_ = 0;
    std::deque<QImage> recent_;
};

// The PSNR of each picture in a file of packed RGB pictures (rows of width * 3 bytes).
std::vector<double> psnrOfPictures(const TestCamera& camera, const QByteArray& file, int width,
                                   int height);

// Runs a client to its end while the camera shows frames; its standard error on failure.
struct ClientRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray output, error;
};
ClientRun runClient(TestCamera& camera, const QString& program, const QStringList& arguments,
                    int limitMs = 60000);

// The PSNR (dB) of two RGB pictures of size bytes; 99 when they are the same.
double psnr(const unsigned char* a, const unsigned char* b, size_t size);

// A TCP connection kept by hand: requests written, responses read, and then, at will, no
// more reading at all.
class RawClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's)
    explicit RawClient(quint16 port, int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    // Sends a request and reads its response's head (and the body its Content-Length gives).
    QByteArray exchange(const QByteArray& request);
    // Whether the server has closed the connection: reads whatever is waiting, until the end
    // of the stream (true) or nothing more for a while (false).
    bool closedByServer(int limitMs);
    // Sets up the stream interleaved in this connection and plays it; the PLAY's status line.
    QByteArray playOverTcp(const QByteArray& url);

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The value of a response's header, or empty.
QByteArray headerOf(const QByteArray& reply, const QByteArray& name);
QByteArray statusLine(const QByteArray& reply);
