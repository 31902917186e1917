#pragma once
// What the command line says about the RTSP output:
//
//   --rtsp PORT            serve rtsp://ADDRESS:PORT/live (H.264); absent: no RTSP
//   --rtsp-address ADDR    where it listens (127.0.0.1: this machine only)
//   --h264-bitrate KBPS    the stream's rate in kbit/s, 100 to 100000; absent: by the
//                          picture's size and rate (defaultH264Bitrate)
//   --h264-keyframe S      seconds between key frames, 0.1 to 60 (1): how long a new viewer
//                          may wait for its first picture

#include <QString>

struct RtspSettings {
    quint16 port = 0;
    QString address = QStringLiteral("127.0.0.1");
    int bitrate = 0;  // bits per second; 0: by size
    double keyframeSeconds = 1.0;

    bool enabled() const { return port != 0; }
};

// Each reads one option's value into *settings; the result is what is wrong, or empty.
QString parseRtspPort(const QString& text, RtspSettings* settings);
QString parseRtspAddress(const QString& text, RtspSettings* settings);
QString parseH264Bitrate(const QString& text, RtspSettings* settings);
QString parseH264Keyframe(const QString& text, RtspSettings* settings);
