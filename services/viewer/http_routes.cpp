// The routes and what serves them: a camera's channel (its page, frame, snapshots, state),
// the board's /metrics, the clock.

#include "services/viewer/http_server_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "codec/codec.h"
#include "services/frame_run.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The page and its decoding workers may run their own files and the WebAssembly module they
// load, and fetch from here; nothing else, and no other site may frame the page. A worker
// runs under the policy its own script comes with, so that script carries it too.
const char* const kPageSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; "
    "style-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Wall-clock time in microseconds, for values that leave the program or are compared with the
// camera's stamps. This clock can be set back while the program runs, so the code that subtracts
// stamps from it clamps the result at zero.
std::int64_t epochMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sent through sendText, which gives the library the pointer without copying the text, so it has
// to be a constant that outlives the response.
const char* const kNoFrameYet = "No frame yet: the camera has not delivered one.\n";

// A frame's tag is its run's and number's (frame_run.h); a snapshot's its number's.
QByteArray entityTag(std::uint64_t number, std::uint64_t run = 0)
{
    // The quotes belong to the tag: tagListed compares whole items, quotes included, so a tag
    // built without them would not match what a client sends back.
    return '"' + FrameTag::text(run, number) + '"';
}

// Whether an If-None-Match value (a list of entity tags, or *) names the tag.
bool tagListed(const char* header, const QByteArray& tag)
{
    if (!header)
        return false;
    // For example, the value "a", W/"b" gives the items "a" and W/"b" once the space is trimmed;
    // the second then loses its W/ prefix. The split is at every comma, so a tag must not contain
    // one.
    for (QByteArray item : QByteArray(header).split(',')) {
        item = item.trimmed();
        // A weak tag counts as a match: If-None-Match only asks whether the client's copy is still
        // good, and the weak comparison is the one HTTP prescribes for it.
        if (item.startsWith("W/"))
            item = item.mid(2);
        if (item == "*" || item == tag)
            return true;
    }
    return false;
}

// JSON has no way to write NaN or infinity, so those become null. Other values keep ten
// significant digits: a third is written as 0.3333333333.
QByteArray jsonNumber(double value)
{
    return std::isfinite(value) ? QByteArray::number(value, 'g', 10) : QByteArray("null");
}

// Made before the route tables below it, which take its text.
const std::string kStreamType =
    std::string("multipart/x-mixed-replace; boundary=") + HttpServer::kMjpegBoundary;

// The picture of a frame a site has only compressed (a hub's): decoded on the serving thread that
// makes the frame's encoding, once for every client of that encoding. The picture keeps the
// decoder's buffer.
QImage decodedPicture(const QByteArray& frame, int width, int height)
{
    ByteBuffer rgb;
    if (decode_frame(reinterpret_cast<const unsigned char*>(frame.constData()),
                     static_cast<unsigned long>(frame.size()), width, height, nullptr,
                     &rgb) != FRAME_DECODED)
        return QImage();
    // From here the buffer belongs to the image: Qt calls std::free on it when the last copy of
    // the QImage goes. The line length is passed because rows are packed: at width 641 a row is
    // 1923 bytes, where Qt would otherwise assume 1924, rounded up to four.
    unsigned char* const bytes = rgb.release();
    return QImage(bytes, width, height, 3 * width, QImage::Format_RGB888, &std::free, bytes);
}

// What decoding a frame for a snapshot takes at most: its picture, and as much again and a
// third for the encoder's own conversion and output.
size_t decodingBytesOf(int width, int height) { return size_t(8) * size_t(width) * size_t(height); }

}  // namespace

// The board's site: its camera at /, with the program's /metrics.
class HttpServer::BoardSite : public HttpSite {
public:
    explicit BoardSite(HttpServer& server) : server(server) {}
    int route(HttpServer&, MHD_Connection* connection, Request* request,
              const QByteArray& path) override
    {
        // The board has a single camera, so every path is served with the same channel; the table
        // alone decides what the path means.
        return server.serveRoutes(server.boardRoutes_, connection, request, &server.board, path);
    }
    void forEachChannel(const std::function<void(Channel&)>& visit) override
    {
        visit(server.board);
    }
    // Called by serveState with the server's mutex held and the JSON object still open, so each
    // field starts with its own comma and nothing here may take that mutex again.
    void addStateFields(const Channel& channel, QByteArray* json) const override
    {
        const CameraStatus& camera = channel.latest.camera;
        *json += QByteArray(", \"camera\": \"") + camera.modeName() +
                 "\", \"since\": " + QByteArray::number(qlonglong(camera.sinceMicros));
        if (camera.mode == CameraStatus::Mode::Lost) {
            // Whole seconds, rounded up, so that 0 is reported only once the retry is due: 1200000
            // microseconds left gives (1200000 + 999999) / 1000000 = 2. A retry time already past
            // gives 0, not a negative number.
            const std::int64_t left = camera.retryAtMicros - epochMicros();
            *json += ", \"reason\": " + jsonString(camera.reason) + ", \"retry_in\": " +
                     QByteArray::number(qlonglong(left <= 0 ? 0 : (left + 999999) / 1000000));
        }
        if (!server.rtspEncoder.isEmpty())
            *json += ", \"rtsp_encoder\": " + jsonString(QString::fromLatin1(server.rtspEncoder));
    }

private:
    // Borrowed, not owned: the site reads the server's board, routes and encoder name through it,
    // so the server must outlive the site.
    HttpServer& server;
};

std::unique_ptr<HttpSite> HttpServer::makeBoardSite(HttpServer& server)
{
    return std::make_unique<BoardSite>(server);
}

QByteArray HttpServer::jsonString(const QString& text)
{
    // A one-element array written by Qt, its brackets taken off: every character escaped.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // The string's own quotes stay, so the result goes into JSON as it is: a"b becomes the array
    // ["a\"b"] of 8 characters, of which the middle 6 are kept.
    return array.mid(1, array.size() - 2);
}

// Reached once a GET or HEAD is admitted and complete, and again for the same request each time it
// is resumed after waiting. Handlers therefore keep their progress in the Request, not in local
// variables.
int HttpServer::route(MHD_Connection* connection, Request* request, const char* url)
{
    return site->route(*this, connection, request, QByteArray(url));
}

// The rows hold pointers to this server's own files and handlers bound to this server, so the
// table is only good for the object that made it and as long as that object stays in place. The
// trailing true marks the two scripts' hosts, the page and the worker, that are sent with the
// security policy.
std::vector<HttpServer::Route> HttpServer::makeChannelRoutes()
{
    // Turns a member function into a plain callable on this server, so that a row can name its
    // handler and serveRoutes can call it without knowing the server.
    const auto by = [this](int (HttpServer::*serve)(const Exchange&)) {
        return [this, serve](const Exchange& x) { return (this->*serve)(x); };
    };
    const auto file = by(&HttpServer::serveFile);
    const auto module = by(&HttpServer::serveModule);
    return {
        {"/", HttpRoute::Page, file, "text/html; charset=utf-8", "no-cache", &page, true},
        {"/page.css", HttpRoute::Page, file, "text/css; charset=utf-8", "no-cache", &style},
        {"/page.js", HttpRoute::Page, file, "text/javascript; charset=utf-8", "no-cache",
         &pageScript},
        {"/decoder.js", HttpRoute::Page, file, "text/javascript; charset=utf-8", "no-cache",
         &script},
        {"/decoder.wasm", HttpRoute::Page, module, "application/wasm", "no-cache", &decoder},
        {"/decoder-simd.wasm", HttpRoute::Page, module, "application/wasm", "no-cache",
         &decoderSimd},
        {"/decoder-worker.js", HttpRoute::Page, file, "text/javascript; charset=utf-8", "no-cache",
         &worker, true},
        {"/frame.kwf2", HttpRoute::Frame, by(&HttpServer::serveFrame), "application/octet-stream",
         "no-cache"},
        {"/snapshot.png", HttpRoute::SnapshotPng, by(&HttpServer::servePng), "image/png",
         "no-cache"},
        {"/snapshot.jpg", HttpRoute::SnapshotJpeg, by(&HttpServer::serveJpeg), "image/jpeg",
         "no-cache"},
        {"/stream.mjpg", HttpRoute::Stream, by(&HttpServer::serveStream), kStreamType.c_str(),
         "no-store"},
        {"/state", HttpRoute::State, by(&HttpServer::serveState), "application/json", "no-store"},
        {"/time", HttpRoute::Time, by(&HttpServer::serveTime), "application/json", "no-store"},
    };
}

// Looks for an exact match and returns a pointer into the table itself, or null for an unknown
// path. The pointer is valid only while the table is unchanged.
const HttpServer::Route* HttpServer::channelRoute(const char* path) const
{
    for (const Route& route : channelRoutes_)
        if (std::strcmp(route.path, path) == 0)
            return &route;
    return nullptr;
}

// The first row whose path equals the request's wins; there are no prefixes or patterns. The
// channel is passed on untouched, so one table can serve whichever camera the site has picked.
int HttpServer::serveRoutes(const std::vector<Route>& routes, MHD_Connection* connection,
                            Request* request, Channel* channel, const QByteArray& path)
{
    for (const Route& route : routes)
        if (path == route.path) {
            // Counted before the handler runs: serveFrame sets polled when it parks a request, and
            // countRequest skips requests with that flag, so counting afterwards would miss every
            // long poll that waits.
            countRequest(request, route.label);
            return route.serve(Exchange{connection, request, channel, route});
        }
    countRequest(request, HttpRoute::Other);
    return sendText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

void HttpServer::countRequest(const Request* request, HttpRoute route)
{
    // A request resumed after waiting was counted when it came.
    if (!request->polled && !request->waitedForEncoding)
        ++requests[std::size_t(route)];
}

int HttpServer::serveFile(const Exchange& x)
{
    const StaticFile& file = *x.route.file;
    // Revalidated on every load (no-cache), so a new program's page is never mixed with an
    // old one's script; the tag makes that a 304.
    const bool unchanged = tagListed(
        MHD_lookup_connection_value(x.connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
        file.tag);
    // A 304 has no body. Otherwise the response points straight at the file's bytes without
    // copying them, so a StaticFile must not change while the server is running.
    MHD_Response* response = unchanged
                                 ? fixedResponse(nullptr, 0)
                                 : fixedResponse(file.bytes.constData(), size_t(file.bytes.size()));
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, file.tag.constData());
    if (x.route.withPolicy)
        MHD_add_response_header(response, "Content-Security-Policy", kPageSecurityPolicy);
    // A null type makes send leave out Content-Type, which would describe a body that a 304 does
    // not have.
    return send(x.connection, unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                unchanged ? nullptr : x.route.type, x.route.cache);
}

int HttpServer::serveModule(const Exchange& x)
{
    // A module left out of the build has no bytes. It is caught here because serveFile would send
    // it as a successful, empty answer.
    if (x.route.file->bytes.isEmpty())
        return sendText(x.connection, MHD_HTTP_NOT_FOUND,
                        "This program was built without the page's decoder (building it "
                        "needs emscripten).\n");
    return serveFile(x);
}

// Without after= the newest frame is sent at once. With it, the request is a long poll: it is
// parked until a newer frame, a dropped channel, the server's stop or its deadline, and this
// method then runs again from the top and decides afresh.
int HttpServer::serveFrame(const Exchange& x)
{
    MHD_Connection* const connection = x.connection;
    Request* const request = x.request;
    Channel& channel = *x.channel;
    // A reference to shared state, not a copy: it may be read only while the mutex is held, which
    // is why everything the response needs is copied out before the last unlock.
    const Latest& latest = channel.latest;
    const char* after = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "after");
    FrameTag known;
    if (after && !FrameTag::parse(QByteArray(after), &known))
        return sendText(connection, MHD_HTTP_BAD_REQUEST,
                        "after= takes the tag of the last frame the client has (its ETag).\n");
    // A dropped channel's waiters are answered: no frame would come for them.
    const auto nothingNew = [&] {
        // Number 0 means there is no frame yet, which counts as nothing new, so a client with
        // after= waits for the first one. The lambda reads shared state and captures this call's
        // locals by reference: call it with the mutex held, and do not keep it after this call.
        return !channel.evicted &&
               (latest.frame.number == 0 || !known.passedBy(latest.frame.run, latest.frame.number));
    };

    std::unique_lock<std::mutex> lock(mutex);
    // Woken by a frame that is still not newer (a hub that has not yet had the frame the
    // client got from another), it waits on until its deadline.
    if (after && nothingNew() && !stopping && (!request->polled || Clock::now() < request->due)) {
        lock.unlock();
        // The deadline is set only the first time. A request woken early and parked again keeps
        // it, so however many wake-ups there are, the wait is not prolonged: with a limit of 10
        // seconds, one woken after 4 has 6 left.
        if (!request->polled) {
            request->polled = true;
            request->due = Clock::now() + std::chrono::milliseconds(limits.longPollMs);
        }
        // A frame can arrive between the unlock and the parking, so park is given the condition
        // itself and not the answer computed above. No response is queued yet; MHD_YES only keeps
        // the request open.
        park(request, channel.polls, nothingNew);
        return MHD_YES;
    }
    if (latest.frame.number == 0) {
        lock.unlock();
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    }
    // Copying a QByteArray shares its buffer, so this is cheap under the lock, and the bytes stay
    // valid when the channel moves on to its next frame during the sending.
    const QByteArray frame = latest.frame.compressed;
    const QByteArray tag = entityTag(latest.frame.number, latest.frame.run);
    const QByteArray run = latest.frame.run ? frameRunText(latest.frame.run) : QByteArray();
    const QByteArray width = QByteArray::number(latest.frame.width);
    const QByteArray height = QByteArray::number(latest.frame.height);
    const QByteArray captured = QByteArray::number(qlonglong(latest.frame.grabbedMicros));
    // Nothing newer by the deadline: never an older frame than the client has.
    const bool unchanged = after && nothingNew();
    lock.unlock();

    const bool notModified =
        unchanged || tagListed(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_IF_NONE_MATCH),
                               tag);
    MHD_Response* response = notModified ? fixedResponse(nullptr, 0) : sharedResponse(frame);
    if (!response)
        return MHD_NO;
    // Sent with a 304 too. This is the value a client passes back as after= or in If-None-Match.
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.constData());
    if (!run.isEmpty())
        MHD_add_response_header(response, "X-Frame-Run", run.constData());
    MHD_add_response_header(response, "X-Frame-Width", width.constData());
    MHD_add_response_header(response, "X-Frame-Height", height.constData());
    MHD_add_response_header(response, kCapturedHeader, captured.constData());
    return send(connection, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                notModified ? nullptr : x.route.type, x.route.cache);
}

// Lets all requests for one frame share a single encoding: the first is told to make it, those
// that come meanwhile are suspended, later ones get it ready-made. *encoded is filled only when
// the answer is Got. It takes the mutex itself, so the caller must not hold it.
HttpServer::EncodingStep HttpServer::encodingFor(SharedEncoding& encoding,
                                                 std::atomic<std::uint64_t>& made, Waiter* waiter,
                                                 const Latest& shot,
                                                 SharedEncoding::Encoded* encoded)
{
    if (waiter->waitedForEncoding) {
        waiter->waitedForEncoding = false;
        *encoded = encoding.latest();  // made for it while it waited, whatever frame came since
        return EncodingStep::Got;
    }
    switch (encoding.ask(shot.frame.number, encoded)) {
    case SharedEncoding::Step::Ready:
        return EncodingStep::Got;
    // This thread is now the maker and has to finish with make or abandon. Both hand over the
    // requests that were waiting, and unless those are resumed below they would stay suspended.
    case SharedEncoding::Step::Encode: {
        std::vector<void*> waiters;
        const bool gone = clientGone(waiter->connection);
        // Frames are decoded only here: all of them together within decodeBytes, so that the
        // largest frames never take every serving thread, nor the memory, at once.
        const size_t decoding = !gone && shot.frame.reconstruction.isNull()
                                    ? decodingBytesOf(shot.frame.width, shot.frame.height)
                                    : 0;
        bool busy = false;
        if (decoding > 0) {
            // The check and the reservation share one lock, or two threads could both take the
            // last of the budget. A 4000 x 3000 frame counts as 8 * 12000000 = 96000000 bytes, so
            // a budget of 200000000 would admit two at a time and turn the third away as busy.
            std::lock_guard<std::mutex> lock(mutex);
            busy = decodingBytes + decoding > limits.decodeBytes;
            if (!busy)
                decodingBytes += decoding;
        }
        if (gone || busy) {
            // Giving up must also release the encoding, so that a later request can become its
            // maker. The waiters' flags are cleared before they are resumed, since a flag left set
            // would make them take latest() although nothing was made for them.
            encoding.abandon(&waiters);
            // They waited for this one: they ask again, and one of them makes it.
            for (void* other : waiters)
                static_cast<Waiter*>(other)->waitedForEncoding = false;
        } else {
            *encoded = encoding.make(
                shot.frame.reconstruction.isNull()
                    ? decodedPicture(shot.frame.compressed, shot.frame.width, shot.frame.height)
                    : shot.frame.reconstruction,
                shot.frame.number, &waiters);
            ++made;
            if (decoding > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                // Gives back exactly what was reserved. The amount was fixed before the encoding,
                // so it cannot differ from what was added.
                decodingBytes -= decoding;
            }
        }
        // Last, after the result is stored or the flags are cleared: a resumed request can run on
        // another thread at once and reads both.
        for (void* other : waiters)
            MHD_resume_connection(static_cast<Waiter*>(other)->connection);
        return gone ? EncodingStep::Gone : busy ? EncodingStep::Busy : EncodingStep::Got;
    }
    case SharedEncoding::Step::Wait:
        requestIn(waiter->connection);
        // The order matters here. The flag is set and the connection suspended before wait makes
        // the request known to the maker, which may resume it from another thread immediately; a
        // resume that came before the suspension would be lost.
        waiter->waitedForEncoding = true;
        MHD_suspend_connection(waiter->connection);
        // When wait returns false, this thread undoes the suspension itself. The flag is still
        // set, so the next call goes straight to latest().
        if (!encoding.wait(waiter))
            MHD_resume_connection(waiter->connection);
        return EncodingStep::Waiting;
    case SharedEncoding::Step::Full:
        break;
    }
    return EncodingStep::Full;
}

// The encoding belongs to the channel but the counter to the server: two cameras make their
// pictures independently and add to the same metric.
int HttpServer::servePng(const Exchange& x)
{
    return serveSnapshot(x, x.channel->png, pngEncodings);
}

int HttpServer::serveJpeg(const Exchange& x)
{
    return serveSnapshot(x, x.channel->jpeg, jpegEncodes);
}

int HttpServer::serveSnapshot(const Exchange& x, SharedEncoding& encoding,
                              std::atomic<std::uint64_t>& made)
{
    MHD_Connection* const connection = x.connection;
    Request* const request = x.request;
    Channel& channel = *x.channel;
    std::unique_lock<std::mutex> lock(mutex);
    // A copy, so that the mutex is free during the decoding and encoding, which take long. It also
    // has to be released because encodingFor and capturedOf lock it themselves.
    const Latest shot = channel.latest;
    lock.unlock();
    const std::uint64_t number = shot.frame.number;
    if (number == 0)
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    // A client that has the newest picture is told so before anything is encoded for it.
    if (!request->waitedForEncoding &&
        tagListed(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
            entityTag(number))) {
        MHD_Response* response = fixedResponse(nullptr, 0);
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, entityTag(number).constData());
        return send(connection, MHD_HTTP_NOT_MODIFIED, response, nullptr, x.route.cache);
    }

    SharedEncoding::Encoded encoded;
    switch (encodingFor(encoding, made, request, shot, &encoded)) {
    case EncodingStep::Got:
        break;
    // The connection is suspended or about to be called again, with no response queued; the
    // request returns here through route.
    case EncodingStep::Waiting:
        return MHD_YES;
    // Nobody is left to read an answer, so MHD_NO has the library close the connection.
    case EncodingStep::Gone:
        return MHD_NO;
    case EncodingStep::Busy:
        log.report("decoding", "HTTP server: answered 503 to snapshot requests: other cameras' "
                               "frames are being decoded");
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "Other cameras' pictures are being made; try again shortly.\n", 1);
    case EncodingStep::Full:
        log.report("snapshot queue", "HTTP server: answered 503 to snapshot requests: " +
                                         std::to_string(limits.snapshotWaiting) + " wait already");
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "Too many requests wait for the snapshot; try again shortly.\n", 1);
    }
    if (encoded.number == 0)
        return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kNoFrameYet);
    if (encoded.bytes.isEmpty())
        return sendText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                        "The picture could not be encoded.\n");
    MHD_Response* response = sharedResponse(encoded.bytes);
    if (response) {
        // The tag comes from the picture and not from shot: a request that waited may get the
        // encoding of another frame than the one that was newest when it resumed. The capture time
        // below is looked up by the same number, and its header is left out if that is no longer
        // known.
        MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG,
                                entityTag(encoded.number).constData());
        const QByteArray captured = capturedOf(channel, encoded.number);
        if (!captured.isEmpty())
            MHD_add_response_header(response, kCapturedHeader, captured.constData());
    }
    return send(connection, MHD_HTTP_OK, response, x.route.type, x.route.cache);
}

int HttpServer::serveState(const Exchange& x)
{
    Channel& channel = *x.channel;
    // Held while the whole text is built, so that the fields describe one and the same frame; the
    // site's calls below read shared state under it as well.
    std::unique_lock<std::mutex> lock(mutex);
    const Latest& latest = channel.latest;
    QByteArray json =
        "{\"grabbing\": " + QByteArray(site->grabbing(channel) ? "true" : "false") +
        ", \"frame\": " + QByteArray::number(qulonglong(latest.frame.number)) +
        ", \"width\": " + QByteArray::number(latest.frame.width) +
        ", \"height\": " + QByteArray::number(latest.frame.height) +
        // None for the first frame of a Start (see ShownFrame::fps).
        (std::isfinite(latest.frame.fps) ? ", \"fps\": " + jsonNumber(latest.frame.fps) : "") +
        ", \"bytes\": " + QByteArray::number(latest.frame.compressed.size()) +
        ", \"exposure\": " + jsonNumber(latest.frame.exposure) +
        ", \"captured\": " + QByteArray::number(qlonglong(latest.frame.grabbedMicros));
    // Has to come before the closing brace, as the site appends its fields to the open object.
    site->addStateFields(channel, &json);
    json += "}\n";
    lock.unlock();
    return send(x.connection, MHD_HTTP_OK, sharedResponse(json), x.route.type, x.route.cache);
}

int HttpServer::serveTime(const Exchange& x)
{
    // The text is a local, but sharedResponse keeps a reference to its buffer until the library
    // has sent it.
    const QByteArray json = "{\"now\": " + QByteArray::number(qlonglong(epochMicros())) + "}\n";
    return send(x.connection, MHD_HTTP_OK, sharedResponse(json), x.route.type, x.route.cache);
}

QByteArray HttpServer::capturedOf(const Channel& channel, std::uint64_t number)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto& recent = channel.latest.flags.recent;
    // The recent frames form a ring indexed by number. With 64 slots, frames 66 and 130 would both
    // fall in slot 2, so the stored number is compared before the time is trusted. Number 0 is
    // ruled out separately, as it stands for no frame and could match an unused slot.
    const auto& [known, micros] = recent[number % recent.size()];
    return number != 0 && known == number ? QByteArray::number(qlonglong(micros)) : QByteArray();
}

int HttpServer::serveMetrics(const Exchange& x)
{
    MetricsValues values;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Latest& latest = board.latest;
        values.frames = latest.flags.totals;
        values.fps = latest.frame.fps;
        values.grabbing = latest.grabbing;
        values.camera = latest.camera;
        values.lostSeconds = latest.camera.lostSecondsBefore;
        // An outage still going on is not in lostSecondsBefore, so its length so far is added: 12
        // seconds before and 2500000 microseconds now make 14.5. The clamp keeps a clock set back
        // from lowering the total.
        if (latest.camera.mode == CameraStatus::Mode::Lost && latest.camera.sinceMicros != 0)
            values.lostSeconds +=
                std::max<std::int64_t>(0, epochMicros() - latest.camera.sinceMicros) / 1e6;
        values.latestCompressedBytes = std::uint64_t(latest.frame.compressed.size());
        values.frameServiceClients = latest.flags.frameServiceClients;
        values.frameServiceServed = latest.flags.frameServiceServed;
    }
    // Called after the block above has released the mutex, because httpValues locks it again.
    httpValues(&values);
    return send(x.connection, MHD_HTTP_OK, sharedResponse(metricsText(values)), x.route.type,
                x.route.cache);
}

void HttpServer::httpValues(MetricsValues* values)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        values->httpConnections = watches.size();
    }
    // These are read one by one without the lock, so under load the figures may come from slightly
    // different moments.
    values->streamClients = streamClients;
    // Both arrays are indexed by the HttpRoute value, as in countRequest, so their order has to
    // stay the same.
    for (size_t route = 0; route < values->requests.size(); ++route)
        values->requests[route] = requests[route];
    values->sentBytes = sentBytes;
    values->jpegEncodes = jpegEncodes;
    values->pngEncodes = pngEncodings;
    values->uptimeSeconds = std::chrono::duration<double>(Clock::now() - started).count();
}
