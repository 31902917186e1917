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
