/*
 * Times the program's JPEG encoder on each frame in turn and prints one line per frame. One
 * encoder serves the whole table, and a frame that fails to encode gets a failure line without
 * stopping the rest.
 */
#include "bench/jpeg_encode_timing.h"

#include "services/jpeg_encoder.h"

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>

void print_jpeg_encode_table(const std::vector<BenchFrame>& frames, int count)
{
    std::printf("JPEG encode (TurboJPEG, quality %d, 4:2:0, one thread): median ms of %d "
                "encodes\n",
                kDefaultJpegQuality, count);
    JpegEncoder encoder;
    for (const BenchFrame& frame : frames) {
        // Wraps the frame's bytes without copying them. The stride is passed because QImage would
        // otherwise assume rows padded to 4 bytes.
        const QImage picture(frame.rgb.data(), frame.width, frame.height, 3 * frame.width,
                             QImage::Format_RGB888);
        QString error;
        QByteArray jpeg = encoder.encode(picture, kDefaultJpegQuality, &error);  // warm-up
        std::vector<double> seconds;
        // An empty result ends the loop at once, be it from the warm-up or a timed encode.
        for (int i = 0; i < count && !jpeg.isEmpty(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            jpeg = encoder.encode(picture, kDefaultJpegQuality, &error);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (jpeg.isEmpty()) {
            std::printf("%-8s %dx%d: failed (%s)\n", frame.source.c_str(), frame.width,
                        frame.height, error.toLocal8Bit().constData());
            continue;
        }
        // For an even count this takes the upper middle value: of 10 samples, the sixth smallest.
        std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
        std::printf("%-8s %dx%d: %.3f ms, %d bytes\n", frame.source.c_str(), frame.width,
                    frame.height, seconds[seconds.size() / 2] * 1e3, jpeg.size());
    }
    std::printf("\n");
}
