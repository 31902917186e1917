/*
 * Keeps a table of cameras by name, each pairing an HTTP channel with what its board last sent,
 * and serves the table over HTTP. Frames and states come in through the publish methods, which
 * find or create the entry and drop the quietest cameras when the count or the byte ceiling is
 * reached. Requests come in through route, which hands paths under /cam/ to the named camera's
 * channel and the rest to the site's own routes. The table, the held byte count and the totals are
 * guarded by the server's channel mutex. The lookup, eviction and per-channel helpers take no lock
 * themselves, so their callers must hold it.
 */
#include "hub/fleet_site.h"

#include "options/board_name.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// The longest a frame's way from its board's grab is taken to have been.
constexpr std::int64_t kLatencyMaxMicros = 24LL * 3600 * 1000 * 1000;

}  // namespace

// Two kinds of evidence count: a recent frame, or a recent state from a board that says it is not
// grabbing. A board that claims to grab but delivers no frames is therefore offline, however fresh
// its states are.
bool FleetCamera::online(bool hasFrame, Clock::time_point now) const
{
    // Without hasFrame, frameAt marks no arrival at all. A stored frame sets frameAt back by its
    // age, so an old one does not bring its camera online.
    if (hasFrame && now - frameAt < std::chrono::milliseconds(kOfflineAfterMs))
        return true;
    // An idle board sends no frames, so its state speaks for it. Once the fleet is away no new
    // state is expected, and the last one holds for kOfflineAfterMs counted from awaySince at
    // most.
    return stateKnown && !state.grabbing &&
           now - stateAt < std::chrono::milliseconds(kStateSilenceMs) &&
           (!away || now - awaySince < std::chrono::milliseconds(kOfflineAfterMs));
}

bool FleetCamera::grabbing(bool hasFrame, Clock::time_point now) const
{
    // In both cases accepted here, no state yet or a state that says grabbing, online can only
    // have succeeded through its frame test. True therefore always means a recent frame.
    return online(hasFrame, now) && (!stateKnown || state.grabbing);
}

bool isCameraName(const QByteArray& name)
{
    // Latin-1 turns each byte into one character, so no byte sequence is merged or lost before the
    // name is checked. An empty problem text means the name is acceptable.
    return boardNameProblem(QString::fromLatin1(name)).isEmpty();
}

FleetSite::FleetSite(const HttpServer::Limits& limits, int jpegQuality, size_t frameBytes)
    : frameBytes_(frameBytes), server_(limits, jpegQuality, this)
{
    // Registers the compiled-in resource by hand, since linking from a static library can leave
    // out its automatic registration. It comes before the files are loaded.
    Q_INIT_RESOURCE(fleet);
    page_ = HttpServer::loadFile("fleet.html");
    style_ = HttpServer::loadFile("fleet.css");
    script_ = HttpServer::loadFile("fleet.js");
    const auto file = [this](const HttpServer::Exchange& x) { return server_.serveFile(x); };
    // The entries keep the addresses of page_, style_ and script_, and the handlers capture this,
    // so the site must stay at one address for as long as the routes are used.
    routes_ = {
        {"/", HttpRoute::Page, file, "text/html; charset=utf-8", "no-cache", &page_, true},
        {"/fleet.css", HttpRoute::Page, file, "text/css; charset=utf-8", "no-cache", &style_},
        {"/fleet.js", HttpRoute::Page, file, "text/javascript; charset=utf-8", "no-cache",
         &script_},
        // The decoder the tiles run: the cameras' pages' own.
        *server_.channelRoute("/decoder.js"),
        *server_.channelRoute("/decoder.wasm"),
        {"/cameras", HttpRoute::Cameras,
         [this](const HttpServer::Exchange& x) { return serveCameras(x); }, "application/json",
         "no-store"},
        {"/metrics", HttpRoute::Metrics,
         [this](const HttpServer::Exchange& x) { return serveMetrics(x); },
         "text/plain; version=0.0.4; charset=utf-8", "no-store"},
    };
}

// Finds a camera, or with add creates it. Returns null for an unknown name without add and for a
// new name that isCameraName rejects. evicted must be given when add is true, since making room
// may fill it.
FleetSite::Camera* FleetSite::cameraNamed(const QByteArray& name, bool add,
                                           HttpServer::Evicted* evicted)
{
    const auto found = cameras_.find(name);
    if (found != cameras_.end())
        return &found->second;
    if (!add || !isCameraName(name))
        return nullptr;
    // The new camera has no channel yet, so there is none to spare and null is passed. Room is
    // made before the insertion, so the newcomer cannot be picked itself.
    if (cameras_.size() >= kMaxCameras && evictQuietest(nullptr, evicted))
        server_.lines().report("cameras", "dropped the camera heard from longest ago to show camera " +
                                              name.toStdString() + ": it serves " +
                                              std::to_string(kMaxCameras) + " cameras at most");
    Camera& camera = cameras_[name];
    camera.channel = server_.makeChannel(name);
    return &camera;
}

// Drops the camera heard from longest ago, sparing keep, by a scan of the whole table. Returns
// false when no other camera is left.
bool FleetSite::evictQuietest(const HttpServer::Channel* keep, HttpServer::Evicted* evicted)
{
    auto quietest = cameras_.end();
    Clock::time_point quietSince = Clock::time_point::max();
    for (auto it = cameras_.begin(); it != cameras_.end(); ++it) {
        const FleetCamera& camera = it->second.fleet;
        // Either kind of message counts as a sign of life: a frame 10 s ago and a state 2 s ago
        // make the camera heard from 2 s ago.
        const Clock::time_point heard = std::max(camera.frameAt, camera.stateAt);
        if (it->second.channel.get() != keep && heard < quietSince) {
            quietest = it;
            quietSince = heard;
        }
    }
    if (quietest == cameras_.end())
        return false;
    HttpServer::Channel& channel = *quietest->second.channel;
    // The size has to be read from the channel's latest frame before the channel is handed over,
    // or the held total would drift from what the table holds.
    heldBytes_ -= size_t(channel.latest.frame.compressed.size());
    server_.evictChannel(channel, evicted);
    // Ownership moves to evicted before the entry is erased, so the channel outlives its place in
    // the table and the caller can finish with it after unlocking.
    evicted->channels.push_back(std::move(quietest->second.channel));
    cameras_.erase(quietest);
    ++totals_.camerasDropped;
    return true;
}

// A request may still hold the channel of a dropped camera whose name has since been taken up
// again. Comparing the channel's address keeps the new camera's state from showing up on the old
// channel, which gets an empty record instead.
const FleetCamera& FleetSite::cameraOf(const HttpServer::Channel& channel) const
{
    static const FleetCamera kUnheard;
    const auto found = cameras_.find(channel.name);
    return found != cameras_.end() && found->second.channel.get() == &channel ? found->second.fleet
                                                                               : kUnheard;
}

void FleetSite::countDroppedFrame(FleetDrop why)
{
    std::lock_guard<std::mutex> lock(server_.channelMutex());
    ++(why == FleetDrop::Size ? totals_.framesTooLarge : totals_.framesOverMemory);
}

bool FleetSite::publishCameraFrame(const QByteArray& name, const ShownFrame& frame,
                                   std::int64_t arrivedMicros, bool stored)
{
    HttpServer::Evicted evicted;
    std::unique_lock<std::mutex> lock(server_.channelMutex());
    Camera* camera = cameraNamed(name, true, &evicted);
    // Nothing needs resuming here: cameraNamed checks a new name before it evicts anyone, so a
    // refusal leaves evicted empty.
    if (!camera)
        return false;
    HttpServer::Channel* const channel = camera->channel.get();
    const size_t bytes = size_t(frame.compressed.size());
    // The new frame replaces this one, so its bytes are taken off in the sums below. The total
    // includes them, so the subtraction cannot wrap.
    const size_t before = size_t(channel->latest.frame.compressed.size());
    // Within the ceiling, the cameras heard from longest ago go first.
    bool dropped = false;
    // With a ceiling of 100, 90 held, 10 of them this camera's, a frame of 30 would make 110.
    // Dropping a camera that holds 20 brings it to 90, which fits. The first test keeps a frame
    // that could never fit from emptying the table.
    while (bytes <= frameBytes_ && heldBytes_ - before + bytes > frameBytes_ &&
           evictQuietest(channel, &evicted))
        dropped = true;
    // With just this camera left the total equals before, so what ends here is a frame larger than
    // the whole ceiling. The camera keeps its previous frame, but cameraNamed may have dropped
    // another one, hence the resume.
    if (heldBytes_ - before + bytes > frameBytes_) {
        ++totals_.framesOverMemory;
        lock.unlock();
        evicted.resume();
        return false;
    }
    if (dropped)
        server_.lines().report("memory", "dropped the cameras heard from longest ago to keep camera " +
                                             name.toStdString() + "'s frame within " +
                                             std::to_string(frameBytes_) + " bytes of frames");
    // Changed under the same lock as the frame itself, because evictQuietest later subtracts the
    // size of whatever frame the channel then holds.
    heldBytes_ = heldBytes_ - before + bytes;
    // For a stored frame, a delay of 90,000,000 puts frameAt 90 s back. A negative delay is raised
    // to zero there, so frameAt never lands in the future.
    const std::int64_t delayMicros = arrivedMicros - frame.grabbedMicros;
    // A live frame is new when it comes, whatever the two clocks say; a stored one is as old
    // as its board says.
    camera->fleet.frameAt =
        Clock::now() - (stored ? std::chrono::microseconds(std::max<std::int64_t>(0, delayMicros))
                               : Clock::duration(0));
    ++totals_.framesReceived;
    // A grab time ahead of this clock, or beyond a day, says more of the board's clock than
    // of the frame's way here.
    if (!stored && frame.grabbedMicros > 0 && delayMicros >= 0 && delayMicros <= kLatencyMaxMicros)
        totals_.addLatency(double(delayMicros) / 1e6);
    ShownFrame shown = frame;
    // The frame rate is the board's state's, as the board's own page has it.
    shown.fps = camera->fleet.state.fps;
    server_.publishInto(*channel, shown, lock);
    evicted.resume();
    return true;
}

// Creates the camera if needed, so a board that has sent no frame yet is listed too. Returns false
// only for a name that is refused.
bool FleetSite::publishCameraState(const QByteArray& name, const CameraState& state)
{
    HttpServer::Evicted evicted;
    {
        std::lock_guard<std::mutex> lock(server_.channelMutex());
        Camera* camera = cameraNamed(name, true, &evicted);
        if (!camera)
            return false;
        ++totals_.statesReceived;
        camera->fleet.state = state;
        camera->fleet.stateKnown = true;
        camera->fleet.stateAt = Clock::now();
        // The channel's copy is brought into line at once, without waiting for a next frame that
        // an idle board may not send.
        camera->channel->latest.grabbing = state.grabbing;
        camera->channel->latest.frame.fps = state.fps;
    }
    // The inner block has released the mutex by now, so the dropped channels' requests are resumed
    // outside it.
    evicted.resume();
    return true;
}

void FleetSite::fleetAway(bool away)
{
    std::lock_guard<std::mutex> lock(server_.channelMutex());
    const Clock::time_point now = Clock::now();
    for (auto& [name, camera] : cameras_) {
        FleetCamera& fleet = camera.fleet;
        // Only the change to away starts the clock. Repeated calls with true leave awaySince
        // alone, so they cannot prolong the time online grants.
        if (away && !fleet.away)
            fleet.awaySince = now;
        fleet.away = away;
    }
}

size_t FleetSite::cameras() const
{
    // Takes the mutex itself, so calling this with the mutex already held would deadlock.
    std::lock_guard<std::mutex> lock(server_.channelMutex());
    return cameras_.size();
}

// The visitor must not add or drop cameras, as that would change the table under the loop.
void FleetSite::forEachChannel(const std::function<void(HttpServer::Channel&)>& visit)
{
    for (auto& [name, camera] : cameras_)
        visit(*camera.channel);
}

bool FleetSite::grabbing(const HttpServer::Channel& channel) const
{
    return cameraOf(channel).grabbing(channel.latest.frame.number != 0, Clock::now());
}

// Each piece starts with a comma, so json must already hold an open object with at least one
// field.
void FleetSite::addStateFields(const HttpServer::Channel& channel, QByteArray* json) const
{
    const CameraState& said = cameraOf(channel).state;
    *json += ", \"description\": " + HttpServer::jsonString(said.description);
    if (!said.camera.isEmpty())
        *json += ", \"camera\": " + HttpServer::jsonString(said.camera);
    if (said.camera == QLatin1String("lost"))
        *json += ", \"reason\": " + HttpServer::jsonString(said.reason);
}

int FleetSite::route(HttpServer& server, MHD_Connection* connection, HttpServer::Request* request,
                     const QByteArray& path)
{
    static const QByteArray kCameraPrefix = "/cam/";
    if (!path.startsWith(kCameraPrefix))
        return server.serveRoutes(routes_, connection, request, nullptr, path);
    // For /cam/porch/x the rest is porch/x and the slash is at 5, which gives the name porch and,
    // further down, the path /x for the channel's routes.
    const QByteArray rest = path.mid(kCameraPrefix.size());
    const int slash = rest.indexOf('/');
    const QByteArray name = slash < 0 ? rest : rest.left(slash);
    HttpServer::Channel* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(server.channelMutex());
        // Looked up without add, so a request for an unknown name cannot create a camera or push
        // another one out.
        Camera* camera = cameraNamed(name, false);
        channel = camera ? camera->channel.get() : nullptr;
        // Held under the same lock as the lookup; otherwise a publishing thread could evict the
        // channel between the two.
        if (channel)
            server.holdChannel(request, *channel);
    }
    if (!channel) {
        server.countRequest(request, HttpRoute::Other);
        return server.sendText(connection, MHD_HTTP_NOT_FOUND, "No camera of that name.\n");
    }
    if (slash < 0) {
        // The page asks for its files and frames relative to its own address.
        server.countRequest(request, HttpRoute::Other);
        MHD_Response* response = server.fixedResponse(nullptr, 0);
        // A browser resolves this relative to /cam/, so a request for /cam/porch leads to
        // /cam/porch/.
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, (name + '/').constData());
        return server.send(connection, MHD_HTTP_MOVED_PERMANENTLY, response, nullptr, "no-cache");
    }
    return server.serveRoutes(server.channelRoutes(), connection, request, channel,
                              rest.mid(slash));
}

int FleetSite::serveCameras(const HttpServer::Exchange& x)
{
    // What each camera's entry says, taken under the lock (its texts shared, not copied); the
    // JSON is made after it, so that a thousand cameras' list holds up neither the frames
    // coming in nor the viewers waiting for them.
    struct Facts {
        QByteArray name;
        int width, height;
        double fps;
        std::uint64_t frame;
        bool grabbing, online, hasFrame;
        // Has a meaning only with hasFrame; without it the list gives null instead.
        std::int64_t frameAgoMs;
        CameraState said;
    };
    std::vector<Facts> all;
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(server_.channelMutex());
        all.reserve(cameras_.size());
        for (const auto& [name, held] : cameras_) {
            const HttpServer::Latest& latest = held.channel->latest;
            const FleetCamera& camera = held.fleet;
            const bool hasFrame = latest.frame.number != 0;
            const bool online = camera.online(hasFrame, now);
            all.push_back(Facts{
                name, hasFrame ? latest.frame.width : camera.state.width,
                hasFrame ? latest.frame.height : camera.state.height, camera.state.fps,
                latest.frame.number,
                // Until its board's first state (within 5 s), a camera whose frames come grabs.
                camera.stateKnown ? camera.state.grabbing : online, online, hasFrame,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - camera.frameAt).count(),
                camera.state});
        }
    }
    QJsonArray list;
    for (const Facts& camera : all) {
        QJsonObject facts;
        facts.insert(QStringLiteral("name"), QString::fromLatin1(camera.name));
        facts.insert(QStringLiteral("width"), camera.width);
        facts.insert(QStringLiteral("height"), camera.height);
        // JSON has no way to write infinity or NaN, so such a rate is sent as null.
        facts.insert(QStringLiteral("fps"),
                     std::isfinite(camera.fps) ? QJsonValue(camera.fps) : QJsonValue());
        facts.insert(QStringLiteral("frame"), double(camera.frame));
        facts.insert(QStringLiteral("grabbing"), camera.grabbing);
        facts.insert(QStringLiteral("description"), camera.said.description);
        if (!camera.said.camera.isEmpty())
            facts.insert(QStringLiteral("camera"), camera.said.camera);
        if (camera.said.camera == QLatin1String("lost"))
            facts.insert(QStringLiteral("reason"), camera.said.reason);
        facts.insert(QStringLiteral("lastFrameAgoMs"),
                     camera.hasFrame ? QJsonValue(double(camera.frameAgoMs)) : QJsonValue());
        facts.insert(QStringLiteral("online"), camera.online);
        list.append(facts);
    }
    const QByteArray json = QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n';
    return server_.send(x.connection, MHD_HTTP_OK, server_.sharedResponse(json), x.route.type,
                        x.route.cache);
}

// Copies the figures under the lock and builds the text after it, so a scrape holds up the
// publishing threads only for the walk over the cameras.
int FleetSite::serveMetrics(const HttpServer::Exchange& x)
{
    FleetMetricsValues values;
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(server_.channelMutex());
        values.totals = totals_;
        values.cameras = cameras_.size();
        values.frameBytes = heldBytes_;
        for (const auto& [name, camera] : cameras_)
            values.online += camera.fleet.online(camera.channel->latest.frame.number != 0, now);
    }
    server_.httpValues(&values.http);
    return server_.send(x.connection, MHD_HTTP_OK, server_.sharedResponse(fleetMetricsText(values)),
                        x.route.type, x.route.cache);
}
