/*
 * Lets tests act as clients of a web server, through Qt's network classes, through curl or through
 * a browser run by a node script, and judges what comes back. The two request functions return the
 * same HttpReply, one filling it from Qt's reply and the other through runTool and parseHead. Both
 * wait inside a nested event loop, so a server living in the test's own thread can answer.
 * PageDriver instead keeps one process and its unread output between calls, so open comes before
 * run and waitFor.
 */
#include "tests/services/viewer/web_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>

#include <cmath>
#include <limits>

// A failed connection also finishes the reply, but without a status attribute, so status is 0. At
// the time limit the result stays empty, even if part of a body has come.
HttpReply httpRequest(const QByteArray& method, const QString& url,
                      const QList<QPair<QByteArray, QByteArray>>& headers, int limitMs)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    // A fresh connection each time: the keep-alive and idle behaviour has tests of its own.
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply* reply =
        method == "HEAD" ? manager.head(request) : manager.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    // A reply already finished would never quit the loop, which would then run until the timer.
    if (!reply->isFinished())
        loop.exec();

    HttpReply result;
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto& pair : reply->rawHeaderPairs())
            result.headers[pair.first.toLower()] = pair.second;
        result.body = reply->readAll();
    }
    // Ends a transfer that ran out of time; the reply must go before the manager that made it, a
    // local destroyed on return.
    reply->abort();
    delete reply;
    return result;
}

ToolRun runTool(const QString& program, const QStringList& arguments, int limitMs)
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    // A program that cannot start emits no finished signal, so the error has to end the loop too.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    loop.exec();
    ToolRun run;
    // Still running means the time limit ended the loop. The exit code stays -1, as it does after
    // a crash, and the output so far is still returned.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.output = process.readAllStandardOutput();
    run.error = process.readAllStandardError();
    return run;
}

// Splitting at the line feed leaves a carriage return that trimmed() drops. "HTTP/1.1 404 Not
// Found" gives 404, and an empty head gives 0. Only the first colon divides, so a value may hold
// others; of a repeated name the last value stays.
HttpReply parseHead(const QByteArray& head)
{
    HttpReply reply;
    const QList<QByteArray> lines = head.split('\n');
    reply.status = lines.first().split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers[lines[i].left(colon).trimmed().toLower()] =
                lines[i].mid(colon + 1).trimmed();
    }
    return reply;
}

HttpReply curlRequest(const QStringList& arguments, int limitMs)
{
    const ToolRun run =
        runTool(QStringLiteral("curl"),
                QStringList{QStringLiteral("-s"), QStringLiteral("-i")} + arguments, limitMs);
    HttpReply reply;
    QByteArray rest = run.output;
    // Interim and earlier responses (a 100 Continue, a proxy's) come first; the last one counts.
    for (;;) {
        const int end = rest.indexOf("\r\n\r\n");
        if (!rest.startsWith("HTTP/") || end < 0)
            return reply;
        reply = parseHead(rest.left(end));
        rest = rest.mid(end + 4);
        reply.body = rest;
        // A rest beginning with HTTP/ is read as the next response, anything else as the body:
        // after a 100 head, a 200 head and "hi", the reply is 200 with "hi".
        if (!rest.startsWith("HTTP/"))
            return reply;
    }
}

QString pictureChecksum(const unsigned char* rgb, size_t bytes)
{
    // The product wraps at 32 bits, which the hash relies on. A single zero byte gives 050c5d1f,
    // the leading zero kept by the padding; no bytes at all give 811c9dc5.
    quint32 hash = 0x811c9dc5u;
    for (size_t i = 0; i < bytes; ++i)
        hash = (hash ^ rgb[i]) * 0x01000193u;
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

PageDriver::~PageDriver()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.closeWriteChannel();  // the driver closes the browser and ends
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
}

bool PageDriver::open(const QString& url, const QStringList& options)
{
    // The driver's errors go to the test's own error output, so its standard output carries
    // nothing but the lines waitFor parses.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(OCULET_NODE),
                   QStringList{QStringLiteral(OCULET_SOURCE_DIR "/tests/services/viewer/page_driver.js"),
                               QStringLiteral(OCULET_CHROMIUM), url} +
                       options);
    // True tells only that node started; a driver that ends later shows as waitFor returning
    // false.
    return process_.waitForStarted(10000);
}

void PageDriver::run(const QString& script)
{
    // The line feed ends a command, so those inside the script become spaces; a // comment in it
    // would swallow everything after.
    process_.write(QString(script).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8() + '\n');
}

// Observations are taken in order and each is tested once. Those behind the match stay in pending_
// for the next call, and last() holds the latest one seen even when the wait fails.
bool PageDriver::waitFor(const std::function<bool(const QJsonObject&)>& done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int end;
        // A line without its line feed yet stays in pending_ until the remainder arrives.
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            const QJsonObject seen = QJsonDocument::fromJson(line).object();
            if (seen.isEmpty())
                continue;
            last_ = seen;
            transcript_ += QString::fromUtf8(line) + '\n';
            if (done(seen))
                return true;
        }
        const int left = limitMs - int(clock.elapsed());
        if (left <= 0 || process_.state() == QProcess::NotRunning)
            return false;
        // The Qt side of a test (an in-process server's publisher) keeps running meanwhile.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // This wait does not run the thread's event loop, so it is kept to 50 ms at a time to let
        // the in-process server go on.
        if (process_.waitForReadyRead(std::min(left, 50)))
            pending_ += process_.readAllStandardOutput();
    }
}

// The position moves only past whole parts, so an unfinished one is parsed again from its boundary
// once more bytes are there. StreamClient passes one buffer as both body and rest, so *rest must
// be written after the last read of body.
std::vector<MjpegPart> mjpegParts(const QByteArray& body, QByteArray* rest)
{
    std::vector<MjpegPart> parts;
    int at = 0;
    for (;;) {
        const int headEnd = body.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            break;
        MjpegPart part;
        int length = -1;
        const QList<QByteArray> lines = body.mid(at, headEnd - at).split('\n');
        const bool ours = !lines.isEmpty() && lines.first().trimmed() == "--oculetframe";
        for (const QByteArray& line : lines) {
            const int colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length")
                length = value.toInt();
            else if (name == "x-frame")
                part.frame = value.toULongLong();
            else if (name == "x-frame-captured")
                part.captured = value.toLongLong();
        }
        if (!ours || length < 0) {
            // A foreign head ends the parsing: the caller gets one empty part as the sign of it,
            // and an empty rest.
            parts.push_back(MjpegPart());
            at = body.size();
            break;
        }
        // With the head ending at 60 and a length of 1000, the part ends at 1066; a body of 1065
        // bytes leaves it for the next call.
        const int end = headEnd + 4 + length + 2;  // the picture and its closing line
        if (end > body.size())
            break;
        part.jpeg = body.mid(headEnd + 4, length);
        parts.push_back(part);
        at = end;
    }
    *rest = body.mid(at);
    return parts;
}

// Samples that all differ by 5 give a mean of 25 and so about 34.15 dB.
double psnr(const QImage& a, const QImage& b)
{
    // Two null pictures have equal sizes, so the null test is what keeps the mean from being 0 /
    // 0.
    if (a.size() != b.size() || a.isNull())
        return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double squares = 0;
    // Goes row by row because QImage pads its rows to 4 bytes, and the padding must not count.
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < 3 * x.width(); ++i)
            squares += double(p[i] - q[i]) * (p[i] - q[i]);
    }
    const double mean = squares / (3.0 * x.width() * x.height());
    return mean == 0 ? std::numeric_limits<double>::infinity()
                     : 10 * std::log10(255.0 * 255.0 / mean);
}

QString promtoolProblems(const QByteArray& page)
{
    QTemporaryFile file;
    // The shell opens the file by name, so the bytes must have left Qt's buffer first.
    if (!file.open() || file.write(page) != page.size() || !file.flush())
        return QStringLiteral("cannot write the page for promtool");
    // The name travels as $1 and needs no quoting; exec puts promtool in the shell's place, so a
    // kill at the time limit reaches promtool itself.
    const ToolRun run = runTool(QStringLiteral("sh"), {"-c", "exec promtool check metrics < \"$1\"",
                                                       "sh", file.fileName()});
    if (run.exitCode == 0 && run.output.trimmed().isEmpty() && run.error.trimmed().isEmpty())
        return QString();
    // The two texts go in through one arg call, so a %3 within the output is not taken for a place
    // to fill.
    return QStringLiteral("promtool (exit %1): %2%3")
        .arg(run.exitCode)
        .arg(QString::fromUtf8(run.output), QString::fromUtf8(run.error));
}
