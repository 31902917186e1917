/*
 * Carries a signal out of handler context into the event loop: onSignal puts one byte into a
 * socket pair, and the notifier on the other end runs readSignal, which emits stopRequested.
 */
#include "app/stop_signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int writeEnd = -1;
const int kSignals[] = {SIGTERM, SIGINT};

void onSignal(int number)
{
    // The interrupted code may be about to check errno, which write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Async-signal-safe: a write, and the default action back for the next one.
    [[maybe_unused]] const ssize_t n = ::write(writeEnd, &byte, 1);
    std::signal(number, SIG_DFL);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    // Non-blocking, so a full buffer cannot hang the handler and readSignal's loop ends once
    // drained. On failure no handler is installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0)
        return;
    // Set before sigaction, since a signal may arrive at once.
    writeEnd = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignals::readSignal);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted calls go on: a frame file being written is written whole.
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

StopSignals::~StopSignals()
{
    for (const int number : kSignals)
        std::signal(number, SIG_DFL);
    // Destroyed before its descriptor is closed.
    notifier_.reset();
    writeEnd = -1;
    for (const int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

void StopSignals::readSignal()
{
    unsigned char byte = 0;
    while (::read(fds_[0], &byte, 1) == 1)
        emit stopRequested(byte);
}
