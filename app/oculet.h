#pragma once
// The main window: the live view, the Start/Stop actions that run the acquisition loop,
// the per-frame hand-over to the codec pipeline, and the frame service on TCP port 9999.

#include <QGraphicsPixmapItem>
#include <QMainWindow>
#include <QSize>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <sarn/sarn.h>

#include "app/camera_reopening.h"
#include "app/folder_lock.h"
#include "app/frame_fault_log.h"
#include "app/frame_service.h"
#include "app/frame_summary.h"
#include "app/record_mode.h"
#include "services/frame_output.h"

class WorkerPool;
class QCloseEvent;
class QFileSystemWatcher;
class Ui_Oculet;

class Oculet : public QMainWindow {
    Q_OBJECT

public:
    // limits: the frame service's port, drain limit, client cap and retry intervals (the
    // program's are the defaults: port 9999, 10 s, 256 clients, 5 s; tests pass their own).
    explicit Oculet(const FrameService::Limits& limits = {}, QWidget* parent = nullptr);
    ~Oculet() override;

    // Triggers Start as soon as the event loop runs, exactly as a click on it would.
    void startOnceRunning();
    // Stops grabbing as Stop does, when grabbing: the acquisition loop ends after the frame
    // in hand (the program's orderly end on SIGTERM and SIGINT).
    void stop();
    // Headless (offscreen and started with --start), no one can answer an error box or click
    // Start again: without reconnecting (setReconnect), a camera error, or grabbing that ends
    // because no frame came, then prints one line on standard error and ends the program with
    // status 1, so that a service manager can start it afresh. Nor does anyone see the
    // picture: the window draws none,
    // which spares every frame a scaled copy (1.7 ms at 1920x1080) that its clients would
    // wait for; the frame outputs still get each one.
    void setHeadless(bool on) { headless = on; }
    // Reconnecting (--reconnect; headless by default): a camera lost while grabbing, or one
    // that cannot be opened for a reason that may mend (SDK's UnavailableException, no frame
    // within the retrieve timeout), neither ends the program nor shows the error box. The
    // camera is closed as Stop closes it and opened again after ReopenSchedule's waits, until
    // it delivers or Stop is clicked; one line on standard error says it was lost and another
    // when it is back, the status bar counts down to the next attempt and every output is told
    // (publishCamera). An error no retry can mend at Start ends it as without.
    void setReconnect(bool on) { reconnect = on; }
    // How much of each frame's console record to print (--record); errors are printed in
    // every mode.
    void setRecordMode(RecordMode mode);

    // The worker pool the frame pipeline splits each frame over (not owned; it must outlive
    // the window). Null, the default: every frame is coded on the window's thread.
    void setCodecPool(WorkerPool* pool) { codecPool = pool; }

    // Hands every shown frame and the grabbing state to this output as well: the browser
    // viewer's server, the publishers (not owned; each must outlive the window).
    void addFrameOutput(FrameOutput* output);

    // The port the frame service listens on; 0 while it cannot (it tries again).
    quint16 framePort() const { return frameService->port(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_action_Start_triggered();
    void on_action_Stop_triggered();
    void reply();

private:
    void copyCompressedData(unsigned char* data, unsigned long length);
    void publishCamera(CameraStatus::Mode mode);
    // Runs the acquisition loop, for a Start or a reopening, and deals with how it ended.
    void attemptAcquisition();
    // Ends grabbing and closes the camera, as Stop does.
    void closeCamera();
    // The camera was lost, or an attempt to reopen it failed, for this reason.
    void cameraLost(const QString& reason);
    // Frames come again: the line, the outputs told; rate: the camera's (0: unknown).
    void cameraBack(int width, int height, double rate);
    // Once a second while lost: the countdown, the summary line, the line a minute.
    void lostTick();
    // No more reopening: the camera is back, or Stop, or the window closes.
    void endReopening();
    // While lost, a V4L2 camera's node that is gone is watched for; its return means an
    // attempt at once.
    void watchDeviceNode();
    // True when the frame was shown.
    // fps: the frame's rate, as its console line gives it.
    bool processFrame(const unsigned char* rgb, int width, int height, double exposure, double fps);
    void showFrame(const unsigned char* rgb, int width, int height);
    void centrePicture();

    void runAcquisition();
    void replaceCamera(std::unique_ptr<Sarn::CInstantCamera> newCamera);
    // The one place that maps whether a camera is in use to the actions' enabled flags.
    void setCameraInUse(bool inUse);

    Ui_Oculet* ui;
    QGraphicsPixmapItem pixmapItem;
    std::unique_ptr<Sarn::CInstantCamera> camera;
    WorkerPool* codecPool = nullptr;
    std::vector<FrameOutput*> frameOutputs;
    std::int64_t grabbedMicros = 0;  // when it was grabbed, microseconds since the Unix epoch
    std::uint64_t framesShown = 0;   // the one frame number every output gets
    Sarn::CSarnImage rgbImage;
    Sarn::CImageFormatConverter formatConverter;
    FrameService* frameService;
    // Held while frames are grabbed: no second instance writes frames in this folder meanwhile.
    FolderLock folderLock;

    // Camera objects replaced by a Start that ran nested inside an older loop; that loop may
    // still hold one of their grab results, so they live until no loop runs.
    std::vector<std::unique_ptr<Sarn::CInstantCamera>> retiredCameras;
    int runningLoops = 0;

    // The size of the frame the picture on show was scaled from, for refitting it on resize.
    QSize shownFrameSize;
    bool headless = false;
    bool reconnect = false;
    // From Start to Stop (or close): the user wants the camera, lost or not.
    bool wanted = false;
    // While lost, since when and why, and when the next attempt is due.
    struct Lost {
        bool active = false;
        QString reason;
        std::chrono::steady_clock::time_point since{};
        std::int64_t sinceMicros = 0;
        std::chrono::steady_clock::time_point retryAt{};
        std::int64_t retryAtMicros = 0;
        int minutesSaid = 0;  // "still lost" lines printed
    } lost;
    ReopenSchedule reopenSchedule;
    QTimer reopenTimer;
    QTimer lostTimer;
    QFileSystemWatcher* nodeWatcher = nullptr;
    std::uint64_t reopens = 0;
    double lostSecondsBefore = 0;
    CameraStatus::Mode publishedMode = CameraStatus::Mode::Stopped;
    std::int64_t publishedSince = 0;
    RecordMode recordMode = RecordMode::Full;
    FrameFaultLog faultLog;
    FrameSummary summary;

    friend class OculetTestAccess;
};
