#pragma once
// SIGTERM (systemctl stop) and SIGINT (Ctrl-C) as a request to stop in order, on the GUI
// thread: the handler only writes the signal's number to a pipe, which a socket notifier
// reads, so that a frame being coded or written is finished before anything stops. After the
// first, each signal has its default action again: a second one ends a stop that hangs.

#include <QObject>
#include <QSocketNotifier>

#include <memory>

class StopSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers for the life of the object (one at a time in a process).
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

signals:
    void stopRequested(int signal);

private:
    void readSignal();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};
