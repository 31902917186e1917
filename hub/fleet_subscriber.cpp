#include "hub/fleet_subscriber.h"

#include "codec/codec.h"
#include "services/frame_run.h"
#include "services/line_printer.h"
#include "services/nats/nats_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTimer>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace {

const char* const kFramesSubjects = "oculet.frames.>";
const char* const kStatesSubjects = "oculet.state.>";
const QByteArray kFramesPrefix = "oculet.frames.";
const QByteArray kStatesPrefix = "oculet.state.";
const char* const kStream = "OCULET_FRAMES";
// A description is a camera's source text; anything far longer is not one.
const int kMaxDescription = 1024;
// The longest the stored frames wait for the rest of their batch.
const int kStoredWaitMs = 1000;

std::int64_t microsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The camera's name from a subject of the prefix; empty when it names none.
QByteArray cameraOf(const char* subject, const QByteArray& prefix)
{
    const QByteArray text(subject);
    const QByteArray name = text.startsWith(prefix) ? text.mid(prefix.size()) : QByteArray();
    return isCameraName(name) ? name : QByteArray();
}

long long headerNumber(natsMsg* msg, const char* key, bool* ok)
{
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || !value) {
        *ok = false;
        return 0;
    }
    bool parsed = false;
    const long long number = QByteArray(value).toLongLong(&parsed);
    *ok = *ok && parsed;
    return number;
}

}  // namespace

FleetSubscriber::FleetSubscriber(const NatsSettings& s, FleetSite* site,
                                 const FleetBounds& bounds)
    : NatsClient(s), site(site), bounds(bounds)
{}

FleetSubscriber::~FleetSubscriber()
{
    // No callback works from here; then what they use goes, and the base closes the
    // connection.
    stopCallbacks();
    for (natsSubscription* subscription : {frames, states, stored})
        if (subscription)
            natsSubscription_Destroy(subscription);
    if (jetStream)
        jsCtx_Destroy(jetStream);
}

bool FleetSubscriber::start(QString* error)
{
    if (!connectToCluster(error))
        return false;
    natsStatus s = natsConnection_Subscribe(&frames, connection, kFramesSubjects,
                                            &FleetSubscriber::onFrame, this);
    if (s == NATS_OK)
        s = natsConnection_Subscribe(&states, connection, kStatesSubjects,
                                     &FleetSubscriber::onState, this);
    if (s != NATS_OK) {
        *error = QStringLiteral("cannot subscribe on the NATS connection: %1")
                     .arg(QString::fromLatin1(natsStatus_GetText(s)));
        return false;
    }
    upAtStart();
    return true;
}

void FleetSubscriber::connectionUp()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A hub that knows no camera yet has its live frames wait for the stored ones,
        // kStoredWaitMs at the most, so that the cameras show at once, not the first whose
        // live frame came before the rest. One that knows them already shows each new frame
        // as it comes: after the loss of a server, the stream may take that second to answer.
        holding = heard.empty();
        linkChanged(true);
    }
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(kStoredWaitMs, this, [this] { flushStored(); }); },
        Qt::QueuedConnection);
    if (stored) {
        natsSubscription_Destroy(stored);
        stored = nullptr;
    }
    if (!jetStream && natsConnection_JetStream(&jetStream, connection, nullptr) != NATS_OK) {
        jetStream = nullptr;
        flushStored();
        return;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = kStream;
    options.Ordered = true;
    options.Config.DeliverPolicy = js_DeliverLastPerSubject;
    jsErrCode code = jsErrCode(0);
    const natsStatus s = js_Subscribe(&stored, jetStream, kFramesSubjects,
                                      &FleetSubscriber::onStored, this, nullptr, &options, &code);
    if (s != NATS_OK) {
        stored = nullptr;
        flushStored();
        // No stream yet (no board has connected) is no fault: the live frames still come.
        // Said once until a fetch works again: a cluster that lost a server may refuse for a
        // while.
        if (code != JSStreamNotFoundErr && !fetchFailed.exchange(true))
            printLine(
                QStringLiteral("cannot fetch the latest frames from JetStream stream %1: %2")
                    .arg(QString::fromLatin1(kStream), QString::fromLatin1(natsStatus_GetText(s))));
        return;
    }
    fetchFailed = false;
}

void FleetSubscriber::connectionLost()
{
    std::lock_guard<std::mutex> lock(mutex);
    linkChanged(false);
}

void FleetSubscriber::linkChanged(bool up)
{
    link = up ? Link::Back : Link::Lost;
    askTake();
}

void FleetSubscriber::onFrame(natsConnection*, natsSubscription*, natsMsg* msg, void* self)
{
    auto* subscriber = static_cast<FleetSubscriber*>(self);
    const CallbackScope scope(subscriber);
    if (scope.live())
        subscriber->takeFrame(msg, false);
    natsMsg_Destroy(msg);
}

void FleetSubscriber::onStored(natsConnection*, natsSubscription* subscription, natsMsg* msg,
                               void* self)
{
    auto* subscriber = static_cast<FleetSubscriber*>(self);
    const CallbackScope scope(subscriber);
    if (!scope.live()) {
        natsMsg_Destroy(msg);
        return;
    }
    // A camera twice: the consumer has gone round every subject and now brings new frames.
    bool done = subscriber->takeFrame(msg, true);
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        done = done || meta->NumPending == 0;
        jsMsgMetaData_Destroy(meta);
    }
    natsMsg_Destroy(msg);
    if (done) {
        // Caught up: the live subscription brings what follows.
        natsSubscription_Unsubscribe(subscription);
        subscriber->flushStored();
    }
}

bool FleetSubscriber::takeFrame(natsMsg* msg, bool fromStream)
{
    const QByteArray name = cameraOf(natsMsg_GetSubject(msg), kFramesPrefix);
    if (name.isEmpty())
        return false;
    bool ok = true;
    ShownFrame frame;
    frame.number = std::uint64_t(headerNumber(msg, "Oculet-Frame", &ok));
    frame.width = int(headerNumber(msg, "Oculet-Width", &ok));
    frame.height = int(headerNumber(msg, "Oculet-Height", &ok));
    frame.grabbedMicros = headerNumber(msg, "Oculet-Captured", &ok);
    // A board from before runs sends none: its frames are all of run 0.
    const char* run = nullptr;
    if (natsMsgHeader_Get(msg, "Oculet-Run", &run) == NATS_OK && run)
        ok = ok && parseFrameRun(QByteArray(run), &frame.run);
    if (!ok || frame.number == 0 || frame.width <= 0 || frame.height <= 0)
        return false;  // not a board's frame
    const auto* bytes = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
    const int length = natsMsg_GetDataLength(msg);
    const bool tooLarge = frame.width > bounds.maxWidth || frame.height > bounds.maxHeight;
    if (tooLarge || !frame_fits_size(bytes, (unsigned long)length, frame.width, frame.height)) {
        site->countDroppedFrame(FleetSite::FleetDrop::Size);
        const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
        std::lock_guard<std::mutex> lock(mutex);
        dropped.report(
            "dropped a frame of camera " + name.toStdString() + ": " +
            (tooLarge ? size + " is larger than " + std::to_string(bounds.maxWidth) + "x" +
                            std::to_string(bounds.maxHeight) + " (--max-frame-size)"
                      : "its " + std::to_string(length) + " bytes cannot be a " + size + " frame"));
        return false;
    }
    const std::int64_t arrived = microsNow();
    std::lock_guard<std::mutex> lock(mutex);
    if (!hear(name, frame.grabbedMicros, fromStream))
        return false;
    if (heldBytes + size_t(length) > bounds.frameBytes) {
        site->countDroppedFrame(FleetSite::FleetDrop::Memory);
        dropped.report("dropped a frame of camera " + name.toStdString() +
                       ": the frames waiting to "
                       "be shown hold " +
                       std::to_string(bounds.frameBytes >> 20) +
                       " MiB already (--max-frame-memory)");
        return false;
    }
    frame.compressed = QByteArray(reinterpret_cast<const char*>(bytes), length);
    if (fromStream) {
        if (storedBatch.empty())
            // However the consumer ends, what it brought is shown within kStoredWaitMs.
            QMetaObject::invokeMethod(
                this,
                [this] { QTimer::singleShot(kStoredWaitMs, this, [this] { flushStored(); }); },
                Qt::QueuedConnection);
        const bool again = storedBatch.count(name) != 0;
        Pending& slot = storedBatch[name];
        holdFrame(slot, frame);
        slot.arrived = arrived;
        slot.stored = true;
        return again;
    }
    Pending& slot = pending[name];
    holdFrame(slot, frame);
    slot.arrived = arrived;
    slot.stored = false;
    askTake();
    return false;
}

bool FleetSubscriber::hear(const QByteArray& name, std::int64_t grabbed, bool stored)
{
    const auto now = std::chrono::steady_clock::now();
    auto known = heard.find(name);
    // A stored frame older than one already here is the past.
    if (stored && known != heard.end() && known->second.newestGrab >= grabbed)
        return false;
    if (known == heard.end()) {
        // A newcomer beyond the cap takes the place of the camera heard from longest ago, as
        // the server's does.
        if (heard.size() >= FleetSite::kMaxCameras)
            heard.erase(std::min_element(heard.begin(), heard.end(), [](auto& a, auto& b) {
                return a.second.at < b.second.at;
            }));
        known = heard.emplace(name, Heard()).first;
    }
    known->second.newestGrab = std::max(grabbed, known->second.newestGrab);
    known->second.at = now;
    return true;
}

void FleetSubscriber::holdFrame(Pending& slot, const ShownFrame& frame)
{
    heldBytes = heldBytes - size_t(slot.frame.compressed.size()) + size_t(frame.compressed.size());
    slot.frame = frame;
}

void FleetSubscriber::askTake()
{
    if (takeAsked || holding)
        return;
    takeAsked = true;
    QMetaObject::invokeMethod(
        this, [this] { take(); }, Qt::QueuedConnection);
}

// Any thread: the stored frames into the slot, all at once, where no newer one waits.
void FleetSubscriber::flushStored()
{
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    for (auto& [name, stored] : storedBatch) {
        Pending& slot = pending[name];
        if (slot.frame.compressed.isNull() ||
            slot.frame.grabbedMicros < stored.frame.grabbedMicros) {
            holdFrame(slot, stored.frame);
            slot.arrived = stored.arrived;
            slot.stored = true;
        }
        holdFrame(stored, ShownFrame());
    }
    storedBatch.clear();
    askTake();
}

void FleetSubscriber::onState(natsConnection*, natsSubscription*, natsMsg* msg, void* self)
{
    auto* subscriber = static_cast<FleetSubscriber*>(self);
    const CallbackScope scope(subscriber);
    const QByteArray name = cameraOf(natsMsg_GetSubject(msg), kStatesPrefix);
    const QJsonObject facts =
        QJsonDocument::fromJson(QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)))
            .object();
    natsMsg_Destroy(msg);
    if (!scope.live() || name.isEmpty() || facts.isEmpty())
        return;
    CameraState state;
    state.grabbing = facts.value(QStringLiteral("grabbing")).toBool();
    // None for the first frame of a Start.
    state.fps =
        facts.value(QStringLiteral("fps")).toDouble(std::numeric_limits<double>::quiet_NaN());
    state.width = facts.value(QStringLiteral("width")).toInt();
    state.height = facts.value(QStringLiteral("height")).toInt();
    state.description = facts.value(QStringLiteral("description")).toString().left(kMaxDescription);
    const QString camera = facts.value(QStringLiteral("camera")).toString();
    if (camera == QLatin1String("grabbing") || camera == QLatin1String("stopped") ||
        camera == QLatin1String("lost"))
        state.camera = camera;
    // A reason is one of the SDK's lines; the same bound as a description keeps it one.
    if (state.camera == QLatin1String("lost"))
        state.reason = facts.value(QStringLiteral("reason")).toString().left(kMaxDescription);
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    auto& waiting = subscriber->pending;
    if (waiting.find(name) == waiting.end() && waiting.size() >= FleetSite::kMaxCameras)
        return;
    Pending& slot = waiting[name];
    slot.state = state;
    slot.hasState = true;
    subscriber->askTake();
}

// The main thread: everything in the slot to the HTTP server.
void FleetSubscriber::take()
{
    std::map<QByteArray, Pending> taken;
    Link changed = Link::Same;
    {
        std::lock_guard<std::mutex> lock(mutex);
        takeAsked = false;
        // Asked before the stored frames were fetched: flushStored asks again.
        if (holding)
            return;
        taken.swap(pending);
        std::swap(changed, link);
        for (auto& [name, slot] : taken)
            heldBytes -= size_t(slot.frame.compressed.size());
    }
    for (const auto& [name, slot] : taken) {
        // The state first: the frame's rate is the state's.
        if (slot.hasState)
            site->publishCameraState(name, slot.state);
        if (!slot.frame.compressed.isNull())
            site->publishCameraFrame(name, slot.frame, slot.arrived, slot.stored);
    }
    // After what came before the change.
    if (changed != Link::Same)
        site->fleetAway(changed == Link::Lost);
}
