#include "services/nats/nats_publisher.h"

#include "services/fleet_bounds.h"
#include "services/frame_run.h"
#include "services/line_printer.h"
#include "services/nats/nats_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <nats/nats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const char* const kStream = "OCULET_FRAMES";
const char* const kStreamSubjects = "oculet.frames.>";
// A stream on three servers survives the loss of one; the fleet's clusters have three.
const int kReplicas = 3;
const int kStateEveryMs = 5000;
// The longest the delivery thread waits for a frame before it sends itself the next round.
const int kIdleRoundMs = 1000;
// Between a request for the stream that failed and the next: a cluster that is forming, or
// has just lost a server, refuses or times out until its servers have chosen their leader.
const int kStreamRetryMs = 1000;

QString statusText(natsStatus s) { return QString::fromLatin1(natsStatus_GetText(s)); }

QByteArray newInbox(const char* fallback)
{
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    const QByteArray subject(inbox ? inbox : fallback);
    natsInbox_Destroy(inbox);
    return subject;
}

// Whether a stream's limit (0 or less: none) keeps more than wanted.
bool keepsMore(std::int64_t limit, std::int64_t wanted) { return limit <= 0 || limit > wanted; }

}  // namespace

NatsPublisher::NatsPublisher(const NatsSettings& s, const QString& name, const QString& description)
    : NatsClient(s), framesSubject(QStringLiteral("oculet.frames.%1").arg(name).toUtf8()),
      stateSubject(QStringLiteral("oculet.state.%1").arg(name).toUtf8()),
      nextSubject(newInbox("_INBOX.oculet.next")), streamSubject(newInbox("_INBOX.oculet.stream")),
      runText(frameRunText(newFrameRun())), description(description)
{}

NatsPublisher::~NatsPublisher()
{
    stateTimer.stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    ready.notify_all();
    streamRetry.notify_all();
    // No callback works from here; then what they use goes, and the base closes the
    // connection.
    stopCallbacks();
    for (natsSubscription* subscription : {nextSubscription, streamSubscription})
        if (subscription)
            natsSubscription_Destroy(subscription);
    if (jetStream)
        jsCtx_Destroy(jetStream);
}

bool NatsPublisher::start(QString* error)
{
    if (!connectToCluster(error))
        return false;
    natsStatus s = natsConnection_Subscribe(&nextSubscription, connection, nextSubject.constData(),
                                            &NatsPublisher::onNext, this);
    if (s == NATS_OK)
        s = natsConnection_Subscribe(&streamSubscription, connection, streamSubject.constData(),
                                     &NatsPublisher::onStream, this);
    if (s != NATS_OK) {
        *error = QStringLiteral("cannot subscribe on the NATS connection: %1").arg(statusText(s));
        return false;
    }
    connect(&stateTimer, &QTimer::timeout, this, &NatsPublisher::stateDue);
    stateTimer.start(kStateEveryMs);
    upAtStart();
    return true;
}

void NatsPublisher::publishFrame(const ShownFrame& frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A new size is a change of state, as Start and Stop are.
        latest.flags.stateWanted = latest.flags.stateWanted || frame.width != latest.frame.width ||
                                   frame.height != latest.frame.height;
        latest.frame = frame;
        latest.frame.reconstruction = QImage();  // the cluster is sent the compressed frame only
    }
    ready.notify_one();
}

void NatsPublisher::publishGrabbing(bool grabbing)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.grabbing = grabbing;
        latest.flags.stateWanted = true;
    }
    ready.notify_one();
}

void NatsPublisher::publishCamera(const CameraStatus& state)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.grabbing = state.grabbing();
        latest.camera = state;
        latest.flags.stateWanted = true;
    }
    ready.notify_one();
}

void NatsPublisher::stateDue()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.flags.stateWanted = true;
    }
    ready.notify_one();
}

// The library's threads: the "next" that brings the delivery thread to publishNext. It carries
// the connection's generation, so that one left over from before a reconnection starts no
// second round beside the new one.
void NatsPublisher::sendNext(unsigned tag)
{
    const QByteArray text = QByteArray::number(tag);
    if (natsConnection_Publish(connection, nextSubject.constData(), text.constData(),
                               text.size()) != NATS_OK) {
        std::lock_guard<std::mutex> lock(mutex);
        latest.flags.busy = false;
    }
}

void NatsPublisher::connectionLost()
{
    // What was on its way went with the connection; a delivery thread that waits lets go.
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = false;
        latest.flags.busy = false;
    }
    ready.notify_all();
    streamRetry.notify_all();
}

void NatsPublisher::onNext(natsConnection*, natsSubscription*, natsMsg* msg, void* self)
{
    auto* publisher = static_cast<NatsPublisher*>(self);
    const CallbackScope scope(publisher);
    const unsigned tag =
        QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)).toUInt();
    natsMsg_Destroy(msg);
    if (tag == publisher->generation.load() && scope.live())
        publisher->publishNext(tag);
}

// The library's threads from here on (connectionUp also from start, before they run).

void NatsPublisher::connectionUp()
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.flags.stateWanted = true;
        connected = true;
        start = !latest.flags.busy;
        latest.flags.busy = true;
    }
    if (start)
        sendNext(generation.load());
    // Not here: at the start this is the window's thread, and a cluster that has just lost a
    // server, or not yet chosen its leader, may take seconds to answer for its streams.
    sendStreamRequest(generation.load());
}

// Tagged with the connection's generation, as "next" is: one left over from before a
// reconnection starts no second series of requests beside the new one's.
void NatsPublisher::sendStreamRequest(unsigned tag)
{
    const QByteArray text = QByteArray::number(tag);
    natsConnection_Publish(connection, streamSubject.constData(), text.constData(), text.size());
}

void NatsPublisher::onStream(natsConnection*, natsSubscription*, natsMsg* msg, void* self)
{
    auto* publisher = static_cast<NatsPublisher*>(self);
    const CallbackScope scope(publisher);
    const unsigned tag = QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)).toUInt();
    natsMsg_Destroy(msg);
    if (tag != publisher->generation.load() || !scope.live() || publisher->ensureStream())
        return;
    // Until the stream is made, or the connection goes (the next one asks anew): a fleet whose
    // boards all asked while the cluster could not answer would keep no latest frame at all.
    bool again = false;
    {
        std::unique_lock<std::mutex> lock(publisher->mutex);
        again =
            !publisher->streamRetry.wait_for(lock, std::chrono::milliseconds(kStreamRetryMs), [&] {
                return publisher->closing || !publisher->connected ||
                       publisher->generation.load() != tag;
            });
    }
    if (again)
        publisher->sendStreamRequest(tag);
}

bool NatsPublisher::ensureStream()
{
    if (!jetStream && natsConnection_JetStream(&jetStream, connection, nullptr) != NATS_OK) {
        jetStream = nullptr;
        return false;
    }
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i)
            free(servers[i]);
        free(servers);
    }
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {kStreamSubjects};
    config.Name = kStream;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.MaxMsgsPerSubject = 1;
    // No more than a hub holds: as many boards as it shows, its bytes of frames, and no frame
    // the cluster would not carry.
    config.MaxMsgs = std::int64_t(kFleetMaxCameras);
    config.MaxBytes = std::int64_t(kFleetFrameBytes);
    config.MaxMsgSize = std::int32_t(
        std::min<std::int64_t>(natsConnection_GetMaxPayload(connection), kFleetFrameBytes));
    config.Discard = js_DiscardOld;
    // In memory: it holds one frame per board, replaced many times a second.
    config.Storage = js_MemoryStorage;
    config.Replicas = count >= kReplicas ? kReplicas : 1;
    jsStreamInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus s = js_AddStream(&info, jetStream, &config, nullptr, &code);
    if (info)
        jsStreamInfo_Destroy(info);
    if (s == NATS_OK || code == JSStreamNameExistErr) {
        if (saidNoStream.exchange(false))
            printLine(QStringLiteral("the NATS cluster keeps the latest frame: JetStream stream "
                                     "%1 is there")
                          .arg(QString::fromLatin1(kStream)));
        checkStream(config);
        return true;
    }
    if (!saidNoStream.exchange(true))
        printLine(QStringLiteral("the NATS cluster keeps no latest frame: no JetStream stream "
                                 "%1 (%2); asking again until it is made")
                      .arg(QString::fromLatin1(kStream), statusText(s)));
    return false;
}

void NatsPublisher::checkStream(const jsStreamConfig& wanted)
{
    if (warnedOfStream)
        return;
    jsStreamInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    if (js_GetStreamInfo(&info, jetStream, kStream, nullptr, &code) != NATS_OK || !info)
        return;
    const jsStreamConfig& kept = *info->Config;
    QStringList more;
    const auto said = [&](std::int64_t limit, std::int64_t wanted, const char* as,
                          const char* none) {
        if (keepsMore(limit, wanted))
            more << (limit <= 0 ? QString::fromLatin1(none) : QString::fromLatin1(as).arg(limit));
    };
    said(kept.MaxMsgsPerSubject, wanted.MaxMsgsPerSubject, "%1 messages a subject",
         "every message of a subject");
    said(kept.MaxMsgs, wanted.MaxMsgs, "%1 messages", "messages without limit");
    said(kept.MaxBytes, wanted.MaxBytes, "%1 bytes", "bytes without limit");
    said(kept.MaxMsgSize, wanted.MaxMsgSize, "messages of %1 bytes", "messages of any size");
    jsStreamInfo_Destroy(info);
    if (more.isEmpty() || warnedOfStream.exchange(true))
        return;
    printLine(QStringLiteral("JetStream stream %1 keeps more than a fleet needs (%2; a hub holds "
                             "1 message a subject, %3 messages, %4 bytes): it was made "
                             "before, and is used as it is")
                  .arg(QString::fromLatin1(kStream), more.join(QStringLiteral(", ")))
                  .arg(wanted.MaxMsgs)
                  .arg(wanted.MaxBytes));
}

QByteArray NatsPublisher::stateMessage()
{
    QJsonObject state;
    state.insert(QStringLiteral("grabbing"), latest.grabbing);
    state.insert(QStringLiteral("camera"), QLatin1String(latest.camera.modeName()));
    if (latest.camera.mode == CameraStatus::Mode::Lost)
        state.insert(QStringLiteral("reason"), latest.camera.reason);
    state.insert(QStringLiteral("description"), description);
    state.insert(QStringLiteral("width"), latest.frame.width);
    state.insert(QStringLiteral("height"), latest.frame.height);
    if (std::isfinite(latest.frame.fps))  // none for the first frame of a Start
        state.insert(QStringLiteral("fps"), std::round(latest.frame.fps * 100) / 100);
    state.insert(QStringLiteral("frame"), double(latest.frame.number));
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

void NatsPublisher::publishNext(unsigned tag)
{
    for (;;) {
        QByteArray frame, state;
        int width, height;
        std::int64_t captured;
        std::uint64_t number;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto gone = [&] { return closing || !connected || generation.load() != tag; };
            const bool woken = ready.wait_for(lock, std::chrono::milliseconds(kIdleRoundMs), [&] {
                return gone() || !latest.frame.compressed.isNull() || latest.flags.stateWanted;
            });
            // The round is over; connectionUp starts the next one.
            if (gone())
                return;
            if (!woken)
                break;
            frame = latest.frame.compressed;
            latest.frame.compressed = QByteArray();
            width = latest.frame.width;
            height = latest.frame.height;
            captured = latest.frame.grabbedMicros;
            number = latest.frame.number;
            if (latest.flags.stateWanted)
                state = stateMessage();
            latest.flags.stateWanted = false;
        }
        if (!state.isNull())
            natsConnection_Publish(connection, stateSubject.constData(), state.constData(),
                                   state.size());
        if (!frame.isNull())
            sendFrame(frame, width, height, captured, number);
        // What the library could not write yet: the next frame once the server has had it.
        if (natsConnection_Buffered(connection) > 0)
            break;
    }
    sendNext(tag);
}

void NatsPublisher::sendFrame(const QByteArray& frame, int width, int height,
                              std::int64_t captured, std::uint64_t number)
{
    const int64_t limit = natsConnection_GetMaxPayload(connection);
    // The body and its headers must fit; the headers take well under a kilobyte.
    if (frame.size() + 1024 > limit) {
        oversizeLine.report(QStringLiteral("a %1-byte frame is larger than the NATS cluster's "
                                           "payload limit (%2 bytes): skipped (raise "
                                           "max_payload on the servers)")
                                .arg(frame.size())
                                .arg(limit)
                                .toStdString());
        return;
    }
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, framesSubject.constData(), nullptr, frame.constData(),
                       frame.size()) != NATS_OK)
        return;
    natsMsgHeader_Set(msg, "Oculet-Frame", QByteArray::number(qulonglong(number)).constData());
    natsMsgHeader_Set(msg, "Oculet-Run", runText.constData());
    natsMsgHeader_Set(msg, "Oculet-Width", QByteArray::number(width).constData());
    natsMsgHeader_Set(msg, "Oculet-Height", QByteArray::number(height).constData());
    natsMsgHeader_Set(msg, "Oculet-Captured", QByteArray::number(qlonglong(captured)).constData());
    natsConnection_PublishMsg(connection, msg);
    natsMsg_Destroy(msg);
}
