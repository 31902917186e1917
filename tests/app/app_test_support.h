#pragma once
// Helpers for driving the window during its acquisition loop from a test.

#include "tests/support/pipeline_run.h"
#include <QApplication>

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

// Calls step every few milliseconds on the GUI thread (so also inside the acquisition loop's
// event processing) until it returns true or the limit passes.
class Poller {
public:
    explicit Poller(std::function<bool()> step, int limitMs = 20000);
    bool finished() const { return finished_; }
    bool timedOut() const { return timedOut_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    bool finished_ = false;
    bool timedOut_ = false;
};

// Spins the event loop until done() or the limit passes; returns done().
bool waitUntil(const std::function<bool()>& done, int limitMs = 20000);

// Closes the next modal dialog (the SDK error box) as soon as it appears and keeps its text.
class ModalBoxCloser {
public:
    ModalBoxCloser();
    bool seen() const { return seen_; }
    QString title() const { return title_; }
    QString text() const { return text_; }
    int buttonCount() const { return buttons_; }
    bool hadParent() const { return hadParent_; }
    bool hadDefaultButton() const { return hadDefault_; }
    QString iconKind() const { return icon_; }

private:
    QTimer timer_;
    bool seen_ = false;
    QString title_, text_, icon_;
    int buttons_ = 0;
    bool hadParent_ = false;
    bool hadDefault_ = false;
};

// Connects to 127.0.0.1:port in a thread of its own and reads to end of stream.
class BlockingClient {
public:
    struct Options {
        int port = 9999;
        std::string sendFirst;     // bytes sent right after connecting
        bool closeAtOnce = false;  // disconnect without reading
    };
    static QByteArray fetch(const Options& options, bool* connected = nullptr);
};

// Counts the occurrences of a text in captured output.
int countOf(const std::string& text, const std::string& what);

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text);

// A loopback port no one listens on at the moment (0 when none could be found), for a server
// that a test starts.
quint16 freePort();

// Reads a whole file; empty when missing.
QByteArray readFile(const std::string& path);

// Saves picture (RGB888) as a PNG at path, for the emulated camera to show, and returns that
// picture through the codec as the program codes it (the frame and its reconstruction); an
// empty run with outcome FileFailed when the picture cannot be saved.
PipelineRun saveStillPicture(const QImage& picture, const std::string& path);
