#pragma once
// The main window: the live view, the Start/Stop actions that run the acquisition loop,
// the per-frame hand-over to the codec pipeline, and the frame service on TCP port 9999.

#include <QGraphicsPixmapItem>
#include <QMainWindow>

#include <memory>
#include <vector>

#include <sarn/sarn.h>

class QCloseEvent;
class QTcpServer;
class Ui_Oculet;

class Oculet : public QMainWindow {
    Q_OBJECT

public:
    explicit Oculet(QWidget* parent = nullptr);
    ~Oculet() override;

    // Triggers Start as soon as the event loop runs, exactly as a click on it would.
    void startOnceRunning();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_action_Start_triggered();
    void on_action_Stop_triggered();
    void reply();

private:
    void copyCompressedData(unsigned char* data, unsigned long length);
    void processFrame(const unsigned char* rgb, int width, int height, double exposure);
    void showFrame(const unsigned char* rgb, int width, int height);

    void runAcquisition();
    void replaceCamera(Sarn::CInstantCamera* newCamera);

    Ui_Oculet* ui;
    QGraphicsPixmapItem pixmapItem;
    Sarn::CInstantCamera* camera;
    Sarn::CSarnImage rgbImage;
    Sarn::CImageFormatConverter formatConverter;
    QTcpServer* tcpServer;
    unsigned char* compressedData;
    unsigned long compressedLength;

    // Camera objects replaced by a Start that ran nested inside an older loop; that loop may
    // still hold one of their grab results, so they live until no loop runs.
    std::vector<std::unique_ptr<Sarn::CInstantCamera>> retiredCameras;
    int runningLoops = 0;

    // How long a frame-service client may take to drain its frame before it is cut off, so
    // clients that never read cannot pin frame copies in memory for good. Fixed at 10 s; only
    // the tests lower it.
    static int drainLimitMs;

    friend class OculetTestAccess;
};
