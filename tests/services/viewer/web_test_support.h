#pragma once
// What the browser viewer's tests share: a blocking HTTP client (Qt's), the headless browser
// driven by page_driver.js, and the checksum the page writes of its canvas.

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>

#include <functional>
#include <map>
#include <vector>

struct HttpReply {
    int status = 0;                            // 0: no answer (connection failed)
    std::map<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
    QByteArray header(const QByteArray& name) const
    {
        const auto found = headers.find(name.toLower());
        return found == headers.end() ? QByteArray() : found->second;
    }
};

// One request on a fresh connection; waits for the whole answer (up to limitMs).
HttpReply httpRequest(const QByteArray& method, const QString& url,
                      const QList<QPair<QByteArray, QByteArray>>& headers = {},
                      int limitMs = 20000);

// A program run to its end while this thread's event loop keeps going (an in-process
// server's timers fire meanwhile). exitCode -1: it did not start or end within limitMs.
struct ToolRun {
    int exitCode = -1;
    QByteArray output, error;
};
ToolRun runTool(const QString& program, const QStringList& arguments, int limitMs = 30000);

// The status and headers of a response's head (the lines before the empty one).
HttpReply parseHead(const QByteArray& head);

// One request by curl (-s -i plus the arguments): its last response, parsed.
HttpReply curlRequest(const QStringList& arguments, int limitMs = 30000);

// The page's checksum of a picture: 32-bit FNV-1a over its RGB8 bytes, 8 hex digits.
QString pictureChecksum(const unsigned char* rgb, size_t bytes);

// The page opened in headless chromium; each line page_driver.js prints is one observation.
class PageDriver {
public:
    ~PageDriver();
    // Opens url, with page_driver.js's options; false when node or chromium cannot be started.
    bool open(const QString& url, const QStringList& options = {});
    // Waits until an observation satisfies done (it is kept in last()), up to limitMs.
    bool waitFor(const std::function<bool(const QJsonObject&)>& done, int limitMs = 30000);
    // Runs a script (one line) in the page before the driver's next look.
    void run(const QString& script);
    const QJsonObject& last() const { return last_; }
    QString transcript() const { return transcript_; }

private:
    QProcess process_;
    QByteArray pending_;
    QJsonObject last_;
    QString transcript_;  // every observation, for failure messages
};

// The state the page shows, as page_driver.js reports it.
inline QString pageState(const QJsonObject& seen) { return seen.value("state").toString(); }

// The parts of a /stream.mjpg body (after its HTTP head, unchunked) that are there whole;
// *rest gets the bytes of an unfinished one. A part whose head is not the server's is given
// with frame 0 and no picture.
struct MjpegPart {
    unsigned long long frame = 0;  // its X-Frame
    long long captured = 0;        // its X-Frame-Captured; 0: none
    QByteArray jpeg;
};
std::vector<MjpegPart> mjpegParts(const QByteArray& body, QByteArray* rest);

// How far apart two pictures of one size are: the peak signal-to-noise ratio of their RGB8
// samples in dB (infinity when equal, 0 when their sizes differ).
double psnr(const QImage& a, const QImage& b);

// promtool check metrics over a /metrics page: its exit code 0 and an empty text, or what it
// said.
QString promtoolProblems(const QByteArray& page);
