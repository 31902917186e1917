/*
 * Compresses pictures to JPEG with one TurboJPEG handle and one output buffer, both kept between
 * calls. The constructor cannot report a failed start, so encode checks the handle first and gives
 * the reason then. The buffer comes from the library's own allocator because the library may
 * replace it while compressing.
 */
#include "services/jpeg_encoder.h"

#include <turbojpeg.h>

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder()
{
    tjFree(buffer_);
    if (handle_)
        tjDestroy(handle_);
}

QByteArray JpegEncoder::encode(const QImage& picture, int quality, QString* error)
{
    if (!handle_) {
        *error = QStringLiteral("cannot start the JPEG encoder: %1")
                     .arg(QString::fromLocal8Bit(tjGetErrorStr2(nullptr)));
        return QByteArray();
    }
    if (picture.isNull()) {
        *error = QStringLiteral("no picture to encode");
        return QByteArray();
    }
    const QImage rgb = picture.format() == QImage::Format_RGB888
                           ? picture
                           : picture.convertToFormat(QImage::Format_RGB888);
    // The kept buffer is sized for the worst case of the picture's size, so the library never
    // has to grow it while it writes.
    const unsigned long needed = tjBufSize(rgb.width(), rgb.height(), TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1)) {
        *error = QString::fromLocal8Bit(tjGetErrorStr2(nullptr));
        return QByteArray();
    }
    // The old bytes are not needed, so the buffer is freed and allocated anew instead of resized.
    // If that fails, a capacity of 0 makes the next call try again.
    if (capacity_ < needed) {
        tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        capacity_ = buffer_ ? needed : 0;
        if (!buffer_) {
            *error =
                QStringLiteral("no memory for a %1x%2 JPEG").arg(rgb.width()).arg(rgb.height());
            return QByteArray();
        }
    }
    // Goes in as the buffer's size and comes back as the JPEG's length.
    unsigned long size = capacity_;
    // Rows are stepped by bytesPerLine because QImage pads them to 4 bytes: 5 RGB pixels take 15
    // bytes in a row of 16.
    if (tjCompress2(handle_, rgb.constBits(), rgb.width(), rgb.bytesPerLine(), rgb.height(),
                    TJPF_RGB, &buffer_, &size, TJSAMP_420, quality, 0) != 0) {
        *error = QString::fromLocal8Bit(tjGetErrorStr2(handle_));
        return QByteArray();
    }
    if (size > capacity_)  // grown after all: the library owns the new buffer
        capacity_ = size;
    // A deep copy, as the next picture overwrites the buffer.
    return QByteArray(reinterpret_cast<const char*>(buffer_), static_cast<int>(size));
}
