#pragma once
// JPEG pictures of the reconstruction for clients that only read JPEG (MQTT snapshots, and
// the HTTP routes that serve JPEG), through libjpeg-turbo's TurboJPEG API: 4:2:0 chroma, the
// library's default (accurate) DCT.

#include <QByteArray>
#include <QImage>
#include <QString>

// The quality of every JPEG the program makes (--jpeg-quality): 1 to 100, 85 by default.
constexpr int kDefaultJpegQuality = 85;
constexpr bool isJpegQuality(int quality) { return quality >= 1 && quality <= 100; }

// One compressor, used by one thread at a time (a TurboJPEG handle is not shared); it keeps
// its handle and output buffer from picture to picture.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The picture (any format; RGB888 is read in place, others are converted first) as a
    // JPEG of the given quality. Empty, with the library's reason in *error, on failure.
    QByteArray encode(const QImage& picture, int quality, QString* error);

private:
    void* handle_;                     // tjhandle
    unsigned char* buffer_ = nullptr;  // from tjAlloc, sized for the largest picture so far
    unsigned long capacity_ = 0;
};
