#include "tests/services/rtsp/rtsp_test_support.h"

#include <QElapsedTimer>
#include <QThread>

#include <cmath>

namespace {

const int kFrameMs = 33;
// ffmpeg reads seconds of the stream before it decodes the first picture.
const size_t kKept = 450;

}  // namespace

void TestCamera::showNext()
{
    ++number_;
    // Smooth stripes that move two pixels a frame, their colour changing slowly as a
    // camera's picture does: easy to encode, and a picture matched to the wrong frame is far
    // off.
    QImage picture(width_, height_, QImage::Format_RGB888);
    const double shift = 2.0 * double(number_);
    for (int y = 0; y < height_; ++y) {
        uchar* row = picture.scanLine(y);
        for (int x = 0; x < width_; ++x) {
            const double u = (x + shift) / 9.0, v = y / 13.0;
            const double light = 128 + 80 * std::sin(u) * std::cos(v);
            row[3 * x] = uchar(light + 25 * std::sin(v / 4));
            row[3 * x + 1] = uchar(light);
            row[3 * x + 2] = uchar(light - 25 * std::cos(u / 6));
        }
    }
    recent_.push_back(picture);
    if (recent_.size() > kKept)
        recent_.pop_front();
    ShownFrame frame;
    frame.number = number_;
    frame.width = width_;
    frame.height = height_;
    frame.reconstruction = picture;
    frame.fps = 30;
    server_.publishFrame(frame);
}

bool TestCamera::showUntilFinished(QProcess& process, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        showNext();
        if (process.waitForFinished(kFrameMs))
            return true;
        if (process.state() == QProcess::NotRunning)
            return true;
    }
    return false;
}

void TestCamera::showFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        showNext();
        QThread::msleep(kFrameMs);
    }
}

double TestCamera::bestPsnr(const QByteArray& rgb, int width, int height) const
{
    double best = 0;
    for (const QImage& picture : recent_) {
        if (picture.width() != width || picture.height() != height)
            continue;
        double sum = 0;
        for (int y = 0; y < height; ++y) {
            const uchar* shown = picture.constScanLine(y);
            const uchar* decoded = reinterpret_cast<const uchar*>(rgb.constData()) + size_t(y) * width * 3;
            for (int i = 0; i < width * 3; ++i) {
                const double d = double(shown[i]) - double(decoded[i]);
                sum += d * d;
            }
        }
        const double mse = sum / (double(width) * height * 3);
        best = std::max(best, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    }
    return best;
}

std::vector<double> psnrOfPictures(const TestCamera& camera, const QByteArray& file, int width,
                                   int height)
{
    std::vector<double> psnr;
    const int size = width * height * 3;
    for (int at = 0; at + size <= file.size(); at += size)
        psnr.push_back(camera.bestPsnr(file.mid(at, size), width, height));
    return psnr;
}

ClientRun runClient(TestCamera& camera, const QString& program, const QStringList& arguments,
                    int limitMs)
{
    QProcess process;
    process.start(program, arguments);
    ClientRun run;
    if (!process.waitForStarted(10000)) {
        run.error = "cannot start " + program.toUtf8();
        return run;
    }
    run.finished = camera.showUntilFinished(process, limitMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.error = process.readAllStandardError();
    return run;
}
