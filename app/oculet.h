#pragma once
// The main window: the live view, the Start/Stop actions that run the acquisition loop,
// the per-frame hand-over to the codec pipeline, and the frame service on TCP port 9999.

#include <QGraphicsPixmapItem>
#include <QMainWindow>
#include <QSize>

#include <memory>
#include <vector>

#include <sarn/sarn.h>

#include "frame_fault_log.h"
#include "frame_output.h"
#include "record_mode.h"
#include "folder_lock.h"
#include "frame_service.h"

class HttpServer;
class QCloseEvent;
class Ui_Oculet;

class Oculet : public QMainWindow {
    Q_OBJECT

public:
    explicit Oculet(QWidget* parent = nullptr);
    ~Oculet() override;

    // Triggers Start as soon as the event loop runs, exactly as a click on it would.
    void startOnceRunning();
    // Headless (offscreen and started with --start), no one can answer an error box or click
    // Start again: a camera error, or grabbing that ends because no frame came, then prints
    // one line on standard error and ends the program with status 1, so that a service
    // manager can start it afresh.
    void setHeadless(bool on) { headless = on; }
    // How much of each frame's console record to print (--record); errors are printed in
    // every mode.
    void setRecordMode(RecordMode mode);

    // Hands every shown frame and the grabbing state to the browser viewer's server (not
    // owned; it must outlive the window). Null: none.
    void setHttpServer(HttpServer* server);
    // Hands every shown frame and the grabbing state to this output as well (not owned; it
    // must outlive the window).
    void addFrameOutput(FrameOutput* output);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_action_Start_triggered();
    void on_action_Stop_triggered();
    void reply();

private:
    void copyCompressedData(unsigned char* data, unsigned long length);
    void publishGrabbing(bool grabbing);
    void processFrame(const unsigned char* rgb, int width, int height, double exposure);
    void showFrame(const unsigned char* rgb, int width, int height);
    void centrePicture();

    void runAcquisition();
    void replaceCamera(Sarn::CInstantCamera* newCamera);

    Ui_Oculet* ui;
    QGraphicsPixmapItem pixmapItem;
    Sarn::CInstantCamera* camera;
    HttpServer* httpServer = nullptr;
    std::vector<FrameOutput*> frameOutputs;
    double frameRate = 0;  // of the frame being processed, as its console line gives it
    std::int64_t grabbedMicros = 0;  // when it was grabbed, microseconds since the Unix epoch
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
    RecordMode recordMode = RecordMode::Full;
    FrameFaultLog faultLog;

    // The frame service's port, drain limit, client cap and retry intervals: fixed in the
    // program (port 9999, 10 s, 256 clients, 5 s); only the tests change them.
    static FrameService::Limits serviceLimits;

    friend class OculetTestAccess;
};
