#include "services/rtsp/rtsp_server.h"

#include "services/rate_limited_line.h"

#include <QHostAddress>
#include <QImage>

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kMount = "/live";
const double kFallbackFps = 30;  // before the camera has given its rate
const int kShutdownMs = 5000;  // how long the end waits for the clients to go
const guint kStallCheckMs = 1000;

// One media's appsrc and what it has had.
struct Feeder {
    GstAppSrc* source = nullptr;  // a reference, let go when the media is unprepared
    std::uint64_t taken = 0;      // the number of the last frame it was given
    bool wanted = false;          // it asked, and the slot had nothing newer
    int width = 0, height = 0;    // of its caps
};

// A frame on its way to one appsrc, claimed under the feed's lock and pushed outside it.
struct Hand {
    GstAppSrc* source = nullptr;  // a reference
    GstCaps* caps = nullptr;      // new caps to set first, or null
    QImage picture;
};

}  // namespace

// What a GstTask needs beside it: the lock it holds while it runs.
struct RtspTaskLock {
    RtspTaskLock() { g_rec_mutex_init(&lock); }
    ~RtspTaskLock() { g_rec_mutex_clear(&lock); }
    GRecMutex lock;
};

struct RtspServer::Feed {
    H264Encoder encoder = H264Encoder::None;
    int bitrate = 0;  // 0: by size
    double keyframeSeconds = 1;
    unsigned sessionSeconds = 20;
    unsigned connectionsPerAddress = 32;
    GMainContext* context = nullptr;  // the server's thread's

    std::mutex mutex;
    // The slot: the newest shown frame, kept after it is taken, so that a media made while
    // the camera is stopped starts from the last picture.
    QImage picture;
    std::uint64_t number = 0;
    double fps = 0;
    std::uint64_t generation = 0;  // of the picture's size: a new one gives new clients a
                                   // new media
    std::vector<std::shared_ptr<Feeder>> feeders;
    std::uint64_t made = 0;
    std::map<std::string, unsigned> connections;  // by address
    unsigned stallSeconds = 10;
    // How far each client's connection has taken what was sent: looked at on the server's
    // thread, an entry forgotten on the client's when it closes.
    struct Progress {
        std::uint64_t acked = 0;  // bytes the peer has taken, as TCP counts them
        gint64 since = 0;         // when that count last moved, or the queue was empty
    };
    std::map<GstRTSPClient*, Progress> progress;
    // The server's thread only: the clients let go and the connections refused.
    RateLimitedLine droppedLine{std::chrono::seconds(10)};
    RateLimitedLine refusedLine{std::chrono::seconds(10)};

    GstCaps* capsFor(int width, int height) const;
    // Under the lock: the frame to push to feeder, if it has not had the newest.
    bool claim(Feeder& feeder, Hand* hand);
};

namespace {

void push(Hand& hand)
{
    if (hand.caps) {
        gst_app_src_set_caps(hand.source, hand.caps);
        gst_caps_unref(hand.caps);
    }
    const QImage& picture = hand.picture;
    const gsize size = gsize(picture.sizeInBytes());
    // The buffer holds a reference to the picture's pixels, let go when the encoder is done.
    auto* kept = new QImage(picture);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uchar*>(kept->constBits()), size, 0, size, kept,
        [](gpointer image) { delete static_cast<QImage*>(image); });
    // QImage's rows may be longer than GStreamer's own for the format: say where they start.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {gint(picture.bytesPerLine())};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_RGB,
                                   guint(picture.width()), guint(picture.height()), 1, offsets,
                                   strides);
    gst_app_src_push_buffer(hand.source, buffer);  // takes the buffer
    gst_object_unref(hand.source);
}

struct FeederRef {
    std::shared_ptr<RtspServer::Feed> feed;
    std::shared_ptr<Feeder> feeder;
};

void deleteFeederRef(gpointer data, GClosure*) { delete static_cast<FeederRef*>(data); }
void deleteFeedRef(gpointer data, GClosure*)
{
    delete static_cast<std::shared_ptr<RtspServer::Feed>*>(data);
}
RtspServer::Feed& feedOf(gpointer data)
{
    return **static_cast<std::shared_ptr<RtspServer::Feed>*>(data);
}

// The streaming thread of a media's appsrc: the encoder has taken the last frame.
void onNeedData(GstAppSrc*, guint, gpointer data)
{
    auto* ref = static_cast<FeederRef*>(data);
    Hand hand;
    {
        std::lock_guard<std::mutex> lock(ref->feed->mutex);
        if (!ref->feed->claim(*ref->feeder, &hand)) {
            ref->feeder->wanted = true;
            return;
        }
    }
    push(hand);
}

void onUnprepared(GstRTSPMedia*, gpointer data)
{
    auto* ref = static_cast<FeederRef*>(data);
    GstAppSrc* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(ref->feed->mutex);
        auto& feeders = ref->feed->feeders;
        const auto found = std::find(feeders.begin(), feeders.end(), ref->feeder);
        if (found == feeders.end())
            return;
        feeders.erase(found);
        source = ref->feeder->source;
        ref->feeder->source = nullptr;
    }
    gst_object_unref(source);
}

// A media has been made for the first client of a stream: its appsrc gets the slot's size,
// its encoder the rate.
void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    const std::shared_ptr<RtspServer::Feed>& feed =
        *static_cast<std::shared_ptr<RtspServer::Feed>*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "frames");
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(bin), "encoder");
    gst_object_unref(bin);
    if (!source || !encoder) {
        if (source)
            gst_object_unref(source);
        if (encoder)
            gst_object_unref(encoder);
        return;
    }
    auto feeder = std::make_shared<Feeder>();
    feeder->source = GST_APP_SRC(source);
    int bitrate, keyframeFrames;
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        const double fps = feed->fps > 0 ? feed->fps : kFallbackFps;
        feeder->width = feed->picture.width();
        feeder->height = feed->picture.height();
        GstCaps* caps = feed->capsFor(feeder->width, feeder->height);
        gst_app_src_set_caps(feeder->source, caps);
        gst_caps_unref(caps);
        bitrate = feed->bitrate > 0 ? feed->bitrate
                                    : defaultH264Bitrate(feeder->width, feeder->height, fps);
        keyframeFrames = std::max(1, int(std::lround(feed->keyframeSeconds * fps)));
        feed->feeders.push_back(feeder);
        ++feed->made;
    }
    for (const auto& [name, value] : h264RateProperties(feed->encoder, bitrate, keyframeFrames))
        gst_util_set_object_arg(G_OBJECT(encoder), name.constData(), value.constData());
    gst_object_unref(encoder);
    g_signal_connect_data(source, "need-data", G_CALLBACK(onNeedData),
                          new FeederRef{feed, feeder}, deleteFeederRef, GConnectFlags(0));
    g_signal_connect_data(media, "unprepared", G_CALLBACK(onUnprepared),
                          new FeederRef{feed, feeder}, deleteFeederRef, GConnectFlags(0));
}

// The server's thread: a DESCRIBE before the camera has shown a frame has no size to
// describe.
GstRTSPStatusCode onPreDescribe(GstRTSPClient*, GstRTSPContext*, gpointer data)
{
    RtspServer::Feed& feed = feedOf(data);
    std::lock_guard<std::mutex> lock(feed.mutex);
    return feed.number == 0 ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_OK;
}

// A client that starts playing gets a key frame, with the parameter sets, at once: it has
// nothing to decode until one comes.
void onPlayRequest(GstRTSPClient*, GstRTSPContext* ctx, gpointer)
{
    if (!ctx->media)
        return;
    GstElement* bin = gst_rtsp_media_get_element(ctx->media);
    GstElement* payloader = gst_bin_get_by_name(GST_BIN(bin), "pay0");
    gst_object_unref(bin);
    if (!payloader)
        return;
    GstPad* pad = gst_element_get_static_pad(payloader, "sink");
    if (pad) {
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                           TRUE, 0));
        gst_object_unref(pad);
    }
    gst_object_unref(payloader);
}

void onNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer data)
{
    gst_rtsp_session_set_timeout(session, guint(feedOf(data).sessionSeconds));
}

struct ClientRef {
    std::shared_ptr<RtspServer::Feed> feed;
    std::string key;
};

void onClientClosed(GstRTSPClient* client, gpointer data)
{
    auto* ref = static_cast<ClientRef*>(data);
    std::lock_guard<std::mutex> lock(ref->feed->mutex);
    ref->feed->progress.erase(client);
    auto found = ref->feed->connections.find(ref->key);
    if (found != ref->feed->connections.end() && --found->second == 0)
        ref->feed->connections.erase(found);
}

GstRTSPFilterResult thisClient(GstRTSPServer*, GstRTSPClient* client, gpointer which)
{
    return client == which ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

struct Removal {
    GstRTSPServer* server;  // a reference
    GstRTSPClient* client;  // compared only
};

// The server's thread: the library lets go of the client as it does at the end.
gboolean removeClient(gpointer data)
{
    auto* removal = static_cast<Removal*>(data);
    gst_rtsp_server_client_filter(removal->server, thisClient, removal->client);
    return G_SOURCE_REMOVE;
}

void deleteRemoval(gpointer data)
{
    auto* removal = static_cast<Removal*>(data);
    g_object_unref(removal->server);
    delete removal;
}

// Whether the client's connection has taken nothing of what waits for it for stallSeconds.
GstRTSPFilterResult stalledClient(GstRTSPServer*, GstRTSPClient* client, gpointer data)
{
    RtspServer::Feed& feed = *static_cast<RtspServer::Feed*>(data);
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    GSocket* socket = connection ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
    if (!socket)
        return GST_RTSP_FILTER_KEEP;
    const int fd = g_socket_get_fd(socket);
    int waiting = 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (ioctl(fd, SIOCOUTQ, &waiting) != 0 ||
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return GST_RTSP_FILTER_KEEP;
    const gint64 now = g_get_monotonic_time();
    std::lock_guard<std::mutex> lock(feed.mutex);
    auto [entry, added] = feed.progress.try_emplace(client);
    RtspServer::Feed::Progress& progress = entry->second;
    if (added || waiting == 0 || info.tcpi_bytes_acked != progress.acked) {
        progress.acked = info.tcpi_bytes_acked;
        progress.since = now;
        return GST_RTSP_FILTER_KEEP;
    }
    if (now - progress.since < gint64(feed.stallSeconds) * G_USEC_PER_SEC)
        return GST_RTSP_FILTER_KEEP;
    feed.droppedLine.report("let go of an RTSP client at " + clientKey(client, addressText) +
                            ": its connection took nothing for " +
                            std::to_string(feed.stallSeconds) + " s");
    return GST_RTSP_FILTER_REMOVE;
}

gboolean onStallCheck(gpointer data)
{
    auto* self = static_cast<std::pair<GstRTSPServer*, RtspServer::Feed*>*>(data);
    gst_rtsp_server_client_filter(self->first, stalledClient, self->second);
    return G_SOURCE_CONTINUE;
}

// The server's thread, for each new connection.
void onClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer data)
{
    const std::shared_ptr<RtspServer::Feed>& feed =
        *static_cast<std::shared_ptr<RtspServer::Feed>*>(data);
    const std::string key = clientKey(client, hostKey);
    bool over;
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        unsigned& count = feed->connections[key];
        over = count >= feed->connectionsPerAddress;
        if (!over)
            ++count;
    }
    if (over) {
        feed->refusedLine.report("refused an RTSP connection from " +
                                 clientKey(client, addressText) + ": it has " +
                                 std::to_string(feed->connectionsPerAddress) + " already");
        // Let go of once the library has taken the client in.
        GSource* later = g_idle_source_new();
        g_source_set_callback(later, removeClient,
                              new Removal{GST_RTSP_SERVER(g_object_ref(server)), client},
                              deleteRemoval);
        g_source_attach(later, feed->context);
        g_source_unref(later);
        return;
    }
    // Closed at once when its session ends, rather than kept for the client to reuse.
    g_object_set(client, "post-session-timeout", 0, nullptr);
    g_signal_connect_data(client, "closed", G_CALLBACK(onClientClosed), new ClientRef{feed, key},
                          [](gpointer ref, GClosure*) { delete static_cast<ClientRef*>(ref); },
                          GConnectFlags(0));
    g_signal_connect_data(client, "pre-describe-request", G_CALLBACK(onPreDescribe),
                          new std::shared_ptr<RtspServer::Feed>(feed), deleteFeedRef,
                          GConnectFlags(0));
    g_signal_connect(client, "play-request", G_CALLBACK(onPlayRequest), nullptr);
    g_signal_connect_data(client, "new-session", G_CALLBACK(onNewSession),
                          new std::shared_ptr<RtspServer::Feed>(feed), deleteFeedRef,
                          GConnectFlags(0));
}

gboolean onSessionsDue(GstRTSPSessionPool* pool, gpointer)
{
    gst_rtsp_session_pool_cleanup(pool);
    return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult everyClient(GstRTSPServer*, GstRTSPClient*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

GstCaps* RtspServer::Feed::capsFor(int width, int height) const
{
    int numerator = 0, denominator = 1;
    gst_util_double_to_fraction(fps > 0 ? fps : kFallbackFps, &numerator, &denominator);
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate",
                               GST_TYPE_FRACTION, numerator, denominator, nullptr);
}

bool RtspServer::Feed::claim(Feeder& feeder, Hand* hand)
{
    if (!feeder.source || number <= feeder.taken)
        return false;
    feeder.taken = number;
    feeder.wanted = false;
    hand->source = GST_APP_SRC(gst_object_ref(feeder.source));
    hand->picture = picture;
    if (picture.width() != feeder.width || picture.height() != feeder.height) {
        feeder.width = picture.width();
        feeder.height = picture.height();
        hand->caps = capsFor(feeder.width, feeder.height);
    }
    return true;
}

// The media factory of the stream, whose key for sharing a media carries the size's
// generation: a client that comes after a change of size gets a media of the new size.
struct OculetRtspFactory {
    GstRTSPMediaFactory parent;
    std::shared_ptr<RtspServer::Feed>* feed;
};
struct OculetRtspFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(OculetRtspFactory, oculet_rtsp_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static gchar* factoryKey(GstRTSPMediaFactory* factory, const GstRTSPUrl* url)
{
    RtspServer::Feed& feed = **reinterpret_cast<OculetRtspFactory*>(factory)->feed;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        generation = feed.generation;
    }
    return g_strdup_printf("%s#%" G_GUINT64_FORMAT, url->abspath, generation);
}

static void factoryFinalize(GObject* object)
{
    delete reinterpret_cast<OculetRtspFactory*>(object)->feed;
    G_OBJECT_CLASS(oculet_rtsp_factory_parent_class)->finalize(object);
}

static void oculet_rtsp_factory_class_init(OculetRtspFactoryClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = factoryFinalize;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = factoryKey;
}

static void oculet_rtsp_factory_init(OculetRtspFactory* factory) { factory->feed = nullptr; }

RtspServer::RtspServer(const RtspSettings& settings, H264Encoder encoder, const Limits& limits)
    : settings(settings), limits(limits), feed(std::make_shared<Feed>())
{
    feed->encoder = encoder;
    feed->bitrate = settings.bitrate;
    feed->keyframeSeconds = settings.keyframeSeconds;
    feed->sessionSeconds = limits.sessionSeconds;
    feed->connectionsPerAddress = limits.connectionsPerAddress;
    feed->stallSeconds = limits.stallSeconds;
}

RtspServer::~RtspServer()
{
    if (!server)
        return;
    if (listening)
        g_source_destroy(listening);
    // Every client let go by the library, on its own threads: then each media is unprepared
    // and its encoder stops. They are waited for (a while at most), so that nothing of this
    // server runs on once it is gone.
    gst_rtsp_server_client_filter(server, everyClient, nullptr);
    for (int waited = 0; waited < kShutdownMs; waited += 10) {
        {
            std::lock_guard<std::mutex> lock(feed->mutex);
            if (feed->connections.empty() && feed->feeders.empty())
                break;
        }
        g_usleep(10000);
    }
    if (sessionWatch)
        g_source_destroy(sessionWatch);
    if (stallWatch)
        g_source_destroy(stallWatch);
    // Quit from inside the loop, so that a loop not yet running is not waited for forever.
    gst_task_stop(task);
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    g_source_unref(quit);
    gst_task_join(task);
    gst_object_unref(task);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    if (listening)
        g_source_unref(listening);
    if (sessionWatch)
        g_source_unref(sessionWatch);
    if (stallWatch)
        g_source_unref(stallWatch);
    g_object_unref(factory);
    g_object_unref(server);
}

H264Encoder RtspServer::encoder() const { return feed->encoder; }

QString RtspServer::url() const
{
    const QString host = QHostAddress(settings.address).protocol() ==
                                 QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(settings.address)
                             : settings.address;
    return QStringLiteral("%1://%2:%3%4")
        .arg(tls ? QStringLiteral("rtsps") : QStringLiteral("rtsp"), host)
        .arg(port_)
        .arg(QLatin1String(kMount));
}

bool RtspServer::start(const HttpAccessOptions& access, QString* error)
{
    if (feed->encoder == H264Encoder::None) {
        *error = QStringLiteral("no H.264 encoder for RTSP: install gstreamer1.0-plugins-ugly "
                                "(x264enc)");
        return false;
    }
    std::shared_ptr<PasswordFile> passwords;
    if (!access.passwordFile.isEmpty()) {
        passwords = std::make_shared<PasswordFile>();
        QString problem;
        if (!passwords->load(access.passwordFile, &problem)) {
            *error = problem;
            return false;
        }
    }
    GTlsCertificate* certificate = nullptr;
    if (!access.certFile.isEmpty()) {
        GError* failure = nullptr;
        certificate = g_tls_certificate_new_from_files(access.certFile.toLocal8Bit().constData(),
                                                       access.keyFile.toLocal8Bit().constData(),
                                                       &failure);
        if (!certificate) {
            *error = QStringLiteral("cannot use --http-cert and --http-key for RTSP: %1")
                         .arg(QString::fromUtf8(failure->message));
            g_error_free(failure);
            return false;
        }
    }

    gst_init(nullptr, nullptr);
    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, settings.address.toLatin1().constData());
    gst_rtsp_server_set_service(server, QByteArray::number(settings.port).constData());
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(pool, gint(std::max(1u, limits.clientThreads)));
    g_object_unref(pool);
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    feed->context = context;
    taskLock = std::make_unique<RtspTaskLock>();
    task = gst_task_new(
        [](gpointer data) {
            auto* loop = static_cast<GMainLoop*>(data);
            GMainContext* context = g_main_loop_get_context(loop);
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        },
        loop, nullptr);
    gst_task_set_lock(task, &taskLock->lock);
    gst_task_start(task);

    GstRTSPAuth* auth = makeRtspAuth(passwords, limits.logins, certificate);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
    tls = certificate != nullptr;
    if (certificate)
        g_object_unref(certificate);

    auto* own = static_cast<OculetRtspFactory*>(g_object_new(oculet_rtsp_factory_get_type(), nullptr));
    own->feed = new std::shared_ptr<Feed>(feed);
    factory = &own->parent;
    const QByteArray launch =
        "( appsrc name=frames is-live=true format=time do-timestamp=true ! videoconvert "
        "n-threads=2 ! video/x-raw,format=I420,colorimetry=bt709 ! " +
        h264EncoderLaunch(feed->encoder) +
        " ! h264parse ! video/x-h264,alignment=au ! rtph264pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency )";
    gst_rtsp_media_factory_set_launch(factory, launch.constData());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(
        factory, GstRTSPLowerTrans(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    gst_rtsp_media_factory_add_role(factory, kRtspViewerRole,
                                    GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE,
                                    nullptr);
    g_signal_connect_data(factory, "media-configure", G_CALLBACK(onMediaConfigure),
                          new std::shared_ptr<Feed>(feed), deleteFeedRef, GConnectFlags(0));
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, kMount, GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
    g_object_unref(mounts);
    g_signal_connect_data(server, "client-connected", G_CALLBACK(onClientConnected),
                          new std::shared_ptr<Feed>(feed), deleteFeedRef, GConnectFlags(0));

    GError* failure = nullptr;
    listening = gst_rtsp_server_create_source(server, nullptr, &failure);
    if (!listening) {
        *error = QStringLiteral("cannot serve RTSP on %1 port %2: %3")
                     .arg(settings.address)
                     .arg(settings.port)
                     .arg(QString::fromUtf8(failure ? failure->message : "unknown error"));
        if (failure)
            g_error_free(failure);
        return false;
    }
    port_ = quint16(gst_rtsp_server_get_bound_port(server));
    g_source_attach(listening, context);

    GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(server);
    sessionWatch = gst_rtsp_session_pool_create_watch(sessions);
    // The watch calls back with the pool, as its own kind of function.
    g_source_set_callback(sessionWatch,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onSessionsDue)),
                          nullptr, nullptr);
    g_source_attach(sessionWatch, context);
    g_object_unref(sessions);

    stallWatch = g_timeout_source_new(kStallCheckMs);
    g_source_set_callback(stallWatch, onStallCheck,
                          new std::pair<GstRTSPServer*, Feed*>(server, feed.get()),
                          [](gpointer data) {
                              delete static_cast<std::pair<GstRTSPServer*, Feed*>*>(data);
                          });
    g_source_attach(stallWatch, context);
    return true;
}

void RtspServer::publishFrame(const ShownFrame& frame)
{
    if (frame.reconstruction.isNull())
        return;
    const QImage picture = frame.reconstruction.format() == QImage::Format_RGB888
                               ? frame.reconstruction
                               : frame.reconstruction.convertToFormat(QImage::Format_RGB888);
    std::vector<Hand> hands;
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        if (picture.size() != feed->picture.size())
            ++feed->generation;
        feed->picture = picture;
        feed->number = frame.number;
        feed->fps = frame.fps;
        for (const auto& feeder : feed->feeders) {
            Hand hand;
            if (feeder->wanted && feed->claim(*feeder, &hand))
                hands.push_back(std::move(hand));
        }
    }
    for (Hand& hand : hands)
        push(hand);
}

std::uint64_t RtspServer::encodersMade() const
{
    std::lock_guard<std::mutex> lock(feed->mutex);
    return feed->made;
}

int RtspServer::encodersRunning() const
{
    std::lock_guard<std::mutex> lock(feed->mutex);
    return int(feed->feeders.size());
}
