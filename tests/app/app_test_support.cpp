#include "tests/app/app_test_support.h"

#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

Poller::Poller(std::function<bool()> step, int limitMs)
{
    clock_.start();
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this, step, limitMs] {
        if (finished_)
            return;
        if (step()) {
            finished_ = true;
            timer_.stop();
        } else if (clock_.elapsed() > limitMs) {
            timedOut_ = true;
            finished_ = true;
            timer_.stop();
        }
    });
    timer_.start();
}

bool waitUntil(const std::function<bool()>& done, int limitMs)
{
    // done is asked once a turn and its answer is the result: a condition that held once may
    // not hold when asked again (a server's answer, a count that moved on).
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (done())
            return true;
        if (clock.elapsed() >= limitMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

ModalBoxCloser::ModalBoxCloser()
{
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen_ = true;
            title_ = box->windowTitle();
            text_ = box->text();
            buttons_ = box->buttons().size();
            hadParent_ = box->parentWidget() != nullptr;
            hadDefault_ = box->defaultButton() != nullptr;
            icon_ = box->icon() == QMessageBox::Critical ? "critical" : "other";
        }
        modal->close();
        timer_.stop();
    });
    timer_.start();
}

QByteArray BlockingClient::fetch(const Options& options, bool* connected)
{
    QByteArray received;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connected)
        *connected = false;
    if (fd < 0)
        return received;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return received;
    }
    if (connected)
        *connected = true;
    if (!options.sendFirst.empty())
        (void)!::send(fd, options.sendFirst.data(), options.sendFirst.size(), MSG_NOSIGNAL);
    if (!options.closeAtOnce) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<int>(n));
        }
    }
    ::close(fd);
    return received;
}

int countOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

QByteArray readFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

PipelineRun saveStillPicture(const QImage& picture, const std::string& path)
{
    if (!picture.save(QString::fromStdString(path))) {
        PipelineRun failed;
        failed.outcome = FrameOutcome::FileFailed;
        return failed;
    }
    std::vector<unsigned char> rgb;
    for (int y = 0; y < picture.height(); ++y)
        rgb.insert(rgb.end(), picture.constScanLine(y),
                   picture.constScanLine(y) + 3 * picture.width());
    ScopedWorkDir scratch;
    return run_pipeline_captured(rgb.data(), picture.width(), picture.height(),
                                 scratch.file("frame.kwf2").c_str());
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
