/*
 * Feeds an RTSP server with synthetic frames and checks what clients get back from it. Each
 * published picture is also kept, so that RGB decoded by a client can be scored against it by PSNR
 * without knowing which frame it came from. Frames are made in the calling thread, so the stream
 * moves only while one of the show loops runs, and the process runner uses such a loop to wait for
 * its client. The raw socket client publishes nothing itself; it walks through DESCRIBE, SETUP and
 * PLAY with blocking exchanges.
 */
#include "tests/services/rtsp/rtsp_test_support.h"

#include <QElapsedTimer>
#include <QThread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
            // Stays within 48 to 208, and the tints below add or take at most 25, so the bytes lie
            // within 23 to 233 and the casts cannot wrap.
            const double light = 128 + 80 * std::sin(u) * std::cos(v);
            row[3 * x] = uchar(light + 25 * std::sin(v / 4));
            row[3 * x + 1] = uchar(light);
            row[3 * x + 2] = uchar(light - 25 * std::cos(u / 6));
        }
    }
    recent_.push_back(picture);
    // At about 33 ms a frame, 450 pictures cover some 15 s; a client's picture older than that
    // finds no match and scores low.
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
        // The wait is also the pause between frames, and it lets QProcess take in the client's
        // output meanwhile, so a full pipe does not stall the client.
        if (process.waitForFinished(kFrameMs))
            return true;
        // waitForFinished also returns false for a process that had already ended, which would
        // otherwise keep the loop going until limitMs.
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
        // After a resize the deque holds pictures of both sizes. With none of the wanted size the
        // result stays 0.
        if (picture.width() != width || picture.height() != height)
            continue;
        // Rows of width * 3 bytes: the pictures' widths are multiples of 4.
        best = std::max(best, psnr(picture.constBits(),
                                   reinterpret_cast<const uchar*>(rgb.constData()),
                                   size_t(width) * height * 3));
    }
    return best;
}

std::vector<double> psnrOfPictures(const TestCamera& camera, const QByteArray& file, int width,
                                   int height)
{
    std::vector<double> psnr;
    const int size = width * height * 3;
    // An incomplete picture at the end is ignored: at 320x240 (230400 bytes each), 500000 bytes
    // give two values. Width and height must be positive, or the position would not advance.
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
        // Killed and waited for, so that the output read below is complete. The exit code means
        // nothing then; look at finished first.
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.error = process.readAllStandardError();
    return run;
}

double psnr(const unsigned char* a, const unsigned char* b, size_t size)
{
    double sum = 0;
    for (size_t i = 0; i < size; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(size);
    // Equal pictures would divide by zero, hence the fixed 99. If every byte is off by 5, mse is
    // 25 and the result about 34.2 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

RawClient::RawClient(quint16 port, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

QByteArray RawClient::exchange(const QByteArray& request)
{
    ::send(fd_, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        const int head = reply.indexOf("\r\n\r\n");
        if (head >= 0) {
            const QByteArray length = headerOf(reply.left(head), "Content-Length");
            // Without a Content-Length, toInt gives 0 and the blank line ends the reply. With head
            // at 100 and a length of 200, 304 bytes are needed.
            if (reply.size() >= head + 4 + length.toInt())
                return reply;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // On a close, an error or the 10 s limit, whatever has arrived is returned, possibly
        // nothing.
        if (n <= 0)
            break;
        reply.append(buffer, int(n));
    }
    return reply;
}

bool RawClient::closedByServer(int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    char buffer[65536];
    while (clock.elapsed() < limitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        // Waiting data has to be read off before the end of the stream shows; a reset connection
        // counts as closed too.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

QByteArray RawClient::playOverTcp(const QByteArray& url)
{
    const QByteArray sdp = exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    if (statusLine(sdp) != "RTSP/1.0 200 OK")
        return statusLine(sdp);
    const QByteArray setup = exchange("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    if (statusLine(setup) != "RTSP/1.0 200 OK")
        return statusLine(setup);
    // Drops parameters after the identifier: "1234;timeout=60" becomes "1234".
    const QByteArray session = headerOf(setup, "Session").split(';').front();
    return statusLine(
        exchange("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"));
}

QByteArray headerOf(const QByteArray& reply, const QByteArray& name)
{
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. The name must match
    // in case, and the first match wins.
    for (const QByteArray& line : reply.split('\n'))
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    return QByteArray();
}

QByteArray statusLine(const QByteArray& reply) { return reply.left(reply.indexOf("\r\n")); }
