#pragma once
// A network camera the tests can stop and start again: rtsp_camera.py (an RTSP server of
// GStreamer's serving a test pattern as RTP/JPEG) as a child process on loopback.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class RtspCamera {
public:
    ~RtspCamera() { stop(); }

    // Serves rtsp://127.0.0.1:PORT/cam at this size; port 0 on the first start takes a free
    // one, which later starts keep. False when the server did not say its port in time.
    bool start(const QString& size = QStringLiteral("320x240"))
    {
        stop();
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(OCULET_SOURCE_DIR "/tests/support/rtsp_camera.py"),
                         QStringLiteral("--port"), QString::number(port_), QStringLiteral("--size"),
                         size});
        if (!process_->waitForStarted(10000))
            return false;
        while (!process_->canReadLine())
            if (!process_->waitForReadyRead(20000))
                return false;
        port_ = process_->readLine().trimmed().toUShort();
        return port_ != 0;
    }
    void stop()
    {
        if (!process_)
            return;
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(10000);
        }
        process_.reset();
    }
    QString url() const { return QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(port_); }

private:
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
};
