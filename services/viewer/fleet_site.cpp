/*
 * Lets one HTTP server show many cameras, each with a channel of its own in the fleet map. The
 * first accepted frame or state under a name makes the channel, and later ones update it. Requests
 * under /cam/NAME/ go to that channel, while the other paths give the fleet's page, its list of
 * cameras and its metrics. Publishers and requests meet in the map and the totals, which are
 * guarded by the server's mutex.
 */
#include "services/viewer/fleet_site.h"

#include "options/board_name.h"
#include "services/viewer/http_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

bool FleetCamera::online(bool hasFrame, Clock::time_point now) const
{
    // frameAt counts only once there is a frame, hence the test of hasFrame first.
    if (hasFrame && now - frameAt < std::chrono::milliseconds(kOfflineAfterMs))
        return true;
    // A board that has stopped grabbing sends no new frames, so its states alone keep it online.
    // One that says it grabs gets no such grace: when its frames grow old it is offline, however
    // fresh its state.
    return stateKnown && !state.grabbing &&
           now - stateAt < std::chrono::milliseconds(kStateSilenceMs);
}

// Before the first state, fresh frames are proof enough of grabbing; afterwards the board's own
// word is needed too.
bool FleetCamera::grabbing(bool hasFrame, Clock::time_point now) const
{
    return online(hasFrame, now) && (!stateKnown || state.grabbing);
}

bool isCameraName(const QByteArray& name)
{
    return boardNameProblem(QString::fromLatin1(name)).isEmpty();
}

// The caller must hold the mutex. Null means an unknown name when add is false, or else a name
// that is not allowed or a full fleet. The map holds pointers to the channels, so a channel keeps
// its address while others are added.
HttpServer::Channel* HttpServer::channelNamed(const QByteArray& name, bool add)
{
    const auto found = fleet.find(name);
    if (found != fleet.end())
        return found->second.get();
    if (!add || !isCameraName(name))
        return nullptr;
    // Checked after the lookup, so that a full fleet still takes frames and states from the
    // cameras it already has.
    if (fleet.size() >= kMaxCameras) {
        log.report("cameras", "not showing camera " + name.toStdString() + ": it serves " +
                                  std::to_string(kMaxCameras) + " cameras already");
        return nullptr;
    }
    auto channel = std::make_unique<Channel>(this);
    channel->name = name;
    return fleet.emplace(name, std::move(channel)).first->second.get();
}

bool HttpServer::publishCameraFrame(const QByteArray& name, const ShownFrame& frame,
                                    std::int64_t arrivedMicros, bool stored)
{
    std::unique_lock<std::mutex> lock(mutex);
    Channel* channel = channelNamed(name, true);
    if (!channel)
        return false;
    // A board whose clock runs ahead would give a negative delay: grabbed at 1200000 and arrived
    // at 1000000 counts as 0, not -200000. A stored frame that arrives 90 s after its grab gets a
    // frameAt 90 s in the past.
    const std::int64_t delayMicros = std::max<std::int64_t>(0, arrivedMicros - frame.grabbedMicros);
    // A live frame is new when it comes, whatever the two clocks say; a stored one is as old
    // as its board says.
    channel->fleet.frameAt =
        Clock::now() - (stored ? std::chrono::microseconds(delayMicros) : Clock::duration(0));
    ++fleetTotals.framesReceived;
    // Stored frames would add their time in storage to the latency, and a frame without a grab
    // time has no delay to measure.
    if (!stored && frame.grabbedMicros > 0)
        fleetTotals.addLatency(double(delayMicros) / 1e6);
    ShownFrame shown = frame;
    // The frame rate is the board's state's, as the board's own page has it.
    shown.fps = channel->fleet.state.fps;
    // publishInto gets the lock itself, not a copy, and so can release it; nothing after this call
    // may touch the channel.
    publishInto(*channel, shown, lock);
    return true;
}

// A state may come before any frame. The camera is then listed with the size its state gives, and
// latest.number stays 0.
bool HttpServer::publishCameraState(const QByteArray& name, const CameraState& state)
{
    std::lock_guard<std::mutex> lock(mutex);
    Channel* channel = channelNamed(name, true);
    if (!channel)
        return false;
    ++fleetTotals.statesReceived;
    channel->fleet.state = state;
    channel->fleet.stateKnown = true;
    channel->fleet.stateAt = Clock::now();
    // Copied into latest as well, so that a change shows there without waiting for the next frame.
    channel->latest.grabbing = state.grabbing;
    channel->latest.fps = state.fps;
    return true;
}

size_t HttpServer::cameras() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return fleet.size();
}

// Answers given here count the request themselves; the paths handed to routeChannel are not
// counted here, so a new branch must do one or the other.
int HttpServer::routeFleet(MHD_Connection* connection, Request* request, const QByteArray& path)
{
    static const QByteArray kCameraPrefix = "/cam/";
    if (path.startsWith(kCameraPrefix)) {
        // "/cam/front/x" leaves "front/x": slash is 5, the name is "front", and the channel is
        // asked for "/x", as if it were a server of its own.
        const QByteArray rest = path.mid(kCameraPrefix.size());
        const int slash = rest.indexOf('/');
        const QByteArray name = slash < 0 ? rest : rest.left(slash);
        Channel* channel = nullptr;
        {
            // A request only looks up and never adds, or mistyped addresses would use up the
            // places for cameras. The pointer is used after the lock ends, so a channel must not
            // be removed while requests may still hold it.
            std::lock_guard<std::mutex> lock(mutex);
            channel = channelNamed(name, false);
        }
        if (!channel) {
            countRequest(request, HttpRoute::Other);
            return sendText(connection, MHD_HTTP_NOT_FOUND, "No camera of that name.\n");
        }
        if (slash < 0) {
            // The page asks for its files and frames relative to its own address.
            countRequest(request, HttpRoute::Other);
            // The relative Location "front/", resolved against "/cam/front", leads to
            // "/cam/front/", where the page's relative addresses stay within the camera.
            MHD_Response* response = fixedResponse(nullptr, 0);
            if (response)
                MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION,
                                        (name + '/').constData());
            return send(connection, MHD_HTTP_MOVED_PERMANENTLY, response, nullptr, "no-cache");
        }
        return routeChannel(connection, request, *channel, rest.mid(slash));
    }
    // The decoder's files belong to no single camera, so the server's own channel serves them.
    if (path == "/decoder.js" || path == "/decoder.wasm")
        return routeChannel(connection, request, board, path);
    // Pointers to members let one static table serve every HttpServer, each with its own files.
    static const struct {
        const char* path;
        const StaticFile HttpServer::*file;
        const char* type;
    } kFiles[] = {
        {"/", &HttpServer::fleetPage, "text/html; charset=utf-8"},
        {"/fleet.css", &HttpServer::fleetStyle, "text/css; charset=utf-8"},
        {"/fleet.js", &HttpServer::fleetScript, "text/javascript; charset=utf-8"},
    };
    for (const auto& file : kFiles)
        if (path == file.path) {
            countRequest(request, HttpRoute::Page);
            return serveFile(connection, this->*file.file, file.type, path == "/");
        }
    if (path == "/cameras") {
        countRequest(request, HttpRoute::Cameras);
        return serveCameras(connection);
    }
    if (path == "/metrics") {
        countRequest(request, HttpRoute::Metrics);
        return serveFleetMetrics(connection);
    }
    countRequest(request, HttpRoute::Other);
    return sendText(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

int HttpServer::serveCameras(MHD_Connection* connection)
{
    QJsonArray list;
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [name, channel] : fleet) {
            const Latest& latest = channel->latest;
            const FleetCamera& camera = channel->fleet;
            // Frame number 0 stands for no frame yet; the size then comes from the board's state.
            const bool hasFrame = latest.number != 0;
            QJsonObject facts;
            facts.insert(QStringLiteral("name"), QString::fromLatin1(name));
            facts.insert(QStringLiteral("width"), hasFrame ? latest.width : camera.state.width);
            facts.insert(QStringLiteral("height"), hasFrame ? latest.height : camera.state.height);
            // JSON has no NaN or infinity, so a rate that is not finite goes out as null.
            facts.insert(QStringLiteral("fps"), std::isfinite(camera.state.fps)
                                                    ? QJsonValue(camera.state.fps)
                                                    : QJsonValue());
            facts.insert(QStringLiteral("frame"), double(latest.number));
            // Until its board's first state (within 5 s), a camera whose frames come grabs.
            const bool online = camera.online(hasFrame, now);
            // Unlike FleetCamera::grabbing(), this repeats the board's last word even when it is
            // offline: a board that fell silent while grabbing has "grabbing" true and "online"
            // false.
            facts.insert(QStringLiteral("grabbing"),
                         camera.stateKnown ? camera.state.grabbing : online);
            facts.insert(QStringLiteral("description"), camera.state.description);
            if (!camera.state.camera.isEmpty())
                facts.insert(QStringLiteral("camera"), camera.state.camera);
            // A reason goes out only with a lost camera, so one left in any other state is not
            // shown.
            if (camera.state.camera == QLatin1String("lost"))
                facts.insert(QStringLiteral("reason"), camera.state.reason);
            facts.insert(
                QStringLiteral("lastFrameAgoMs"),
                hasFrame ? QJsonValue(double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 now - camera.frameAt)
                                                 .count()))
                         : QJsonValue());
            facts.insert(QStringLiteral("online"), online);
            list.append(facts);
        }
    }
    // The text is made after the lock has ended, so that publishers do not wait for it.
    const QByteArray json = QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n';
    return send(connection, MHD_HTTP_OK, sharedResponse(json), "application/json", "no-store");
}

int HttpServer::serveFleetMetrics(MHD_Connection* connection)
{
    FleetMetricsValues values;
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the same lock as the count of cameras, so that the totals and the counts
        // belong to one moment.
        values.totals = fleetTotals;
        values.cameras = fleet.size();
        for (const auto& [name, channel] : fleet)
            values.online += channel->fleet.online(channel->latest.number != 0, now);
    }
    httpValues(&values.http);
    return send(connection, MHD_HTTP_OK, sharedResponse(fleetMetricsText(values)),
                "text/plain; version=0.0.4; charset=utf-8", "no-store");
}
