#pragma once
// The MQTT publisher (--mqtt): the board as a camera of a home-automation broker.
//
//   oculet/NAME/snapshot      JPEG of the latest shown frame, retained, at most once per
//                             interval (--mqtt-interval)
//   oculet/NAME/state         {"grabbing":B,"camera":"grabbing"|"stopped"|"lost",
//                             "width":W,"height":H,"fps":F} and "reason":R while lost,
//                             retained: at connection, when the camera's state changes, and
//                             with each snapshot
//                             (availability stays "online" while the camera is lost: the
//                             service is up)
//   oculet/NAME/availability  "online", retained; "offline", retained, as the client's last
//                             will (the broker sends it when the board vanishes) and on a
//                             clean stop
//   homeassistant/camera/oculet_NAME/config
//                             Home Assistant's discovery message, retained: the snapshot and
//                             availability topics, the state as attributes, a unique id and
//                             the device; its name null, so that it takes the device's;
//                             origin, and the page as the device's configuration_url when
//                             the board serves one
//   homeassistant/binary_sensor/oculet_NAME_camera/config
//                             a connectivity sensor from the state: on while the camera
//                             delivers frames
//   homeassistant/sensor/oculet_NAME_fps/config
//                             the frame rate from the state; both in the camera's device
//
// Threads: libmosquitto runs the connection on a thread of its own (mosquitto_loop_start),
// which reconnects by itself, through the packet guard on the window's thread
// (mqtt_packet_guard.h), which ends a connection whose broker sends more than the board
// needs. The window's thread only puts references to the frame into one
// mutex-guarded slot and, once per interval, queues the small state message; the library's
// thread takes the picture from the slot when that message has gone out and encodes and sends
// the JPEG itself, so the broker's speed, or its absence, never reaches the frame loop. At
// most one snapshot waits to be sent; while it waits, newer frames only replace the slot's.
// The window's thread also makes each first connection once the broker's port answers, and
// starts the library's thread again should it end by itself (see connectWhenReachable).

#include "services/frame_output.h"
#include "services/latest_frame.h"
#include "services/jpeg_encoder.h"
#include "services/mqtt/mqtt_packet_guard.h"
#include "services/mqtt/mqtt_settings.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;

class MqttPublisher : public QObject, public FrameOutput {
public:
    MqttPublisher(const MqttSettings& settings, const QString& name, int jpegQuality);
    // A clean stop: "offline" to the availability topic, then the connection is closed and
    // the library's thread joined.
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets the client up and starts connecting in the background. False, with a one-line
    // reason, only when the client itself cannot be made (an unreachable broker is not an
    // error: it is retried, with one line).
    bool start(QString* error);

    void publishFrame(const ShownFrame& frame) override;
    void publishGrabbing(bool grabbing) override;
    void publishCamera(const CameraStatus& state) override;
    // The board's page (http://HOST:PORT/), named in the discovery messages; before start.
    void setPageUrl(const QString& url) { pageUrl = url; }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    bool startLoop(QString* error);
    void connectWhenReachable(int delayMs);
    void restartIfEnded();
    void connected(int rc);
    void disconnected(int rc);
    void published(int mid);
    void libraryError(const char* text);
    void publishState();
    bool publishRetained(const QByteArray& topic, const QByteArray& payload, int qos,
                         int* mid = nullptr);
    QByteArray discoveryMessage() const;
    QJsonObject deviceObject() const;
    // The sensors' messages, by their discovery topics.
    std::vector<std::pair<QByteArray, QByteArray>> sensorDiscovery() const;

    const MqttSettings settings;
    const QString name;
    const int quality;
    const QByteArray snapshotTopic, stateTopic, availabilityTopic, discoveryTopic;
    QString pageUrl;
    mosquitto* client = nullptr;
    std::unique_ptr<MqttPacketGuard> guard;  // the window's thread; the library's way to the broker

    // The window's thread only.
    std::chrono::steady_clock::time_point lastSnapshot;
    QTimer threadWatch;
    // Set when the library's thread ends by itself; the window's thread then starts another.
    std::atomic<bool> libraryThreadEnded{false};
    std::atomic<bool> connectedSinceRestart{false};  // set by the library's thread
    int restartDelayMs = 0;                          // before the next thread is started
    const std::thread::id windowThread = std::this_thread::get_id();

    // The slot, shared by the window's thread and the library's: its frame's picture is the
    // snapshot's.
    struct Flags {
        bool snapshotWanted = false;  // the window's thread asks, the library's thread takes
        bool connected = false;
    };
    QString lastLibraryError;  // guarded by the mutex too: said once until it changes
    std::mutex mutex;
    LatestFrame<Flags> latest;

    // One line when the broker is lost (or not there at start), one when it is back.
    std::atomic<bool> reportedDown{false};

    // The library's thread only.
    JpegEncoder encoder;
    int snapshotMid = 0;  // the snapshot on its way to the broker; 0 when none
    bool everConnected = false;
    int reportedRefusal = 0;  // the broker's refusal already reported
    bool reportedEncodeFailure = false;
};
