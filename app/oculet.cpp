#include "app/oculet.h"

#include "ui_oculet.h"

#include "codec/frame_pipeline.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGraphicsScene>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>

namespace {

const char* const kDeviceClass = "TavrinZeda";
const char* const kExposureNode = "ExposureTime";
const char* const kFrameRateNode = "AcquisitionFrameRate";
const char* const kFrameFile = "frame.kwf2";
const char* const kFrameFileLock = "frame.kwf2.lock";
const unsigned int kRetrieveTimeoutMs = 10000;

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1e9;
}

std::int64_t epochMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Whole seconds, rounded up: "Reopening in 1 s" until the attempt starts.
long long secondsUntil(Steady::time_point when)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Steady::now());
    return left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
}

}  // namespace

Oculet::Oculet(const FrameService::Limits& limits, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_Oculet), pixmapItem(nullptr)
{
    ui->setupUi(this);
    Sarn::SarnInitialize();

    ui->graphicsView->setScene(new QGraphicsScene(this));
    ui->graphicsView->installEventFilter(this);
    setCameraInUse(false);

    reopenTimer.setSingleShot(true);
    connect(&reopenTimer, &QTimer::timeout, this, [this] { attemptAcquisition(); });
    lostTimer.setInterval(1000);
    connect(&lostTimer, &QTimer::timeout, this, [this] { lostTick(); });

    frameService = new FrameService(limits, this);
    connect(frameService, &FrameService::clientsWaiting, this, &Oculet::reply);
    // Without the port the window and the camera work on; the status bar says why until a
    // retry gets it.
    const QString failure = frameService->listenFailure();
    ui->statusBar->showMessage(failure);
    connect(frameService, &FrameService::listeningNow, this, [this, failure] {
        if (ui->statusBar->currentMessage() == failure)
            ui->statusBar->clearMessage();
    });
}

Oculet::~Oculet()
{
    retiredCameras.clear();
    camera.reset();
    Sarn::SarnTerminate(true);
    delete ui;
}

void Oculet::setRecordMode(RecordMode mode)
{
    recordMode = mode;
    frameService->setSendLines(mode == RecordMode::Full);
}

void Oculet::startOnceRunning() { QTimer::singleShot(0, ui->action_Start, &QAction::trigger); }

void Oculet::stop()
{
    if (ui->action_Stop->isEnabled())
        ui->action_Stop->trigger();
}

void Oculet::addFrameOutput(FrameOutput* output) { frameOutputs.push_back(output); }

void Oculet::publishCamera(CameraStatus::Mode mode)
{
    CameraStatus state;
    state.mode = mode;
    if (mode != publishedMode || publishedSince == 0)
        publishedSince = epochMicros();
    publishedMode = mode;
    state.sinceMicros = publishedSince;
    state.reopens = reopens;
    state.lostSecondsBefore = lostSecondsBefore;
    if (mode == CameraStatus::Mode::Lost) {
        state.sinceMicros = lost.sinceMicros;
        state.reason = lost.reason;
        state.retryAtMicros = lost.retryAtMicros;
    }
    for (FrameOutput* output : frameOutputs)
        output->publishCamera(state);
}

void Oculet::closeEvent(QCloseEvent* event)
{
    wanted = false;
    endReopening();
    if (camera && camera->isOpen()) {
        camera->close();
        camera->destroyDevice();
    }
    event->accept();
}

void Oculet::setCameraInUse(bool inUse)
{
    ui->action_Start->setEnabled(!inUse);
    ui->action_Stop->setEnabled(inUse);
}

void Oculet::on_action_Start_triggered()
{
    setCameraInUse(true);
    // A Start begins afresh, even while an earlier one is reopening a lost camera.
    endReopening();
    wanted = true;
    attemptAcquisition();
}

void Oculet::attemptAcquisition()
{
    QString failure;
    bool failed = false;
    bool mayMend = false;
    try {
        runAcquisition();
    } catch (const GenICam::UnavailableException& error) {
        failed = mayMend = true;
        failure = QString::fromLocal8Bit(error.GetDescription());
    } catch (const GenICam::GenericException& error) {
        failed = true;
        failure = QString::fromLocal8Bit(error.GetDescription());
    }
    // Still grabbing: the loop ended because the retrieve timed out, not by Stop.
    const bool timedOut = !failed && camera && camera->isGrabbing();
    // Once lost, whatever keeps the camera from opening is a reason to try again: a file being
    // replaced, say, may not be video for a moment.
    if (reconnect && wanted && (mayMend || timedOut || (failed && lost.active))) {
        closeCamera();
        cameraLost(timedOut ? QStringLiteral("no frame within %1 s").arg(kRetrieveTimeoutMs / 1000)
                            : failure);
        return;
    }
    if (failed) {
        // The error may have left the camera open or grabbing. It is closed as Stop closes
        // it, before the box appears, so that the window shows the camera as it is and the
        // next Start begins afresh without a Stop.
        on_action_Stop_triggered();
        if (headless) {
            std::cerr << "oculet: camera error: " << failure.toLocal8Bit().constData() << std::endl;
            QCoreApplication::exit(1);
            return;
        }
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), failure, QMessageBox::Ok);
        box.exec();
    } else if (headless && timedOut) {
        std::cerr << "oculet: no frame from the camera within " << kRetrieveTimeoutMs / 1000
                  << " s; grabbing ended" << std::endl;
        on_action_Stop_triggered();
        QCoreApplication::exit(1);
    }
}

void Oculet::cameraLost(const QString& reason)
{
    const Steady::time_point now = Steady::now();
    if (!lost.active) {
        lost = Lost();
        lost.active = true;
        lost.since = now;
        lost.sinceMicros = epochMicros();
        reopenSchedule.restart();
        lostTimer.start();
        // The summary goes on while the camera is away, its frames shown 0.
        summary.beginAway(frameService->clientsServed());
    }
    lost.reason = reason;
    const std::chrono::seconds wait =
        reopenSchedule.next(std::chrono::duration_cast<std::chrono::seconds>(now - lost.since));
    if (reopenSchedule.attempts() == 1)
        std::cerr << "oculet: camera lost: " << reason.toLocal8Bit().constData()
                  << "; reopening in " << wait.count() << " s" << std::endl;
    lost.retryAt = now + wait;
    lost.retryAtMicros =
        epochMicros() + std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    reopenTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    watchDeviceNode();
    if (pixmapItem.scene())
        pixmapItem.scene()->removeItem(&pixmapItem);
    publishCamera(CameraStatus::Mode::Lost);
    lostTick();
}

void Oculet::lostTick()
{
    if (!lost.active)
        return;
    ui->statusBar->showMessage(QStringLiteral("Camera lost: %1. Reopening in %2 s")
                                   .arg(lost.reason)
                                   .arg(secondsUntil(lost.retryAt)));
    if (recordMode == RecordMode::Summary)
        summary.tick(frameService->clientsServed(), std::cout);
    const auto away = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - lost.since);
    if (away.count() >= 60 * (lost.minutesSaid + 1)) {
        ++lost.minutesSaid;
        std::cerr << "oculet: camera still lost after " << away.count() / 60 << " min ("
                  << reopenSchedule.attempts()
                  << " attempts): " << lost.reason.toLocal8Bit().constData() << std::endl;
    }
}

void Oculet::cameraBack(int width, int height, double rate)
{
    const double away =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - lost.since).count() /
        1000.0;
    std::ostringstream line;
    line << "oculet: camera back after " << std::fixed << std::setprecision(1) << away << " s ("
         << width << "x" << height << ", " << std::defaultfloat << std::setprecision(4) << rate
         << " fps)";
    std::cerr << line.str() << std::endl;
    ++reopens;
    endReopening();
    ui->statusBar->showMessage(QStringLiteral("Displaying camera live video"));
    publishCamera(CameraStatus::Mode::Grabbing);
}

void Oculet::endReopening()
{
    if (lost.active)
        lostSecondsBefore += std::chrono::duration<double>(Steady::now() - lost.since).count();
    reopenTimer.stop();
    lostTimer.stop();
    delete nodeWatcher;
    nodeWatcher = nullptr;
    lost = Lost();
}

void Oculet::watchDeviceNode()
{
    const QString node = v4l2NodeOf(QString::fromLocal8Bit(qgetenv("SARN_CAMERA")));
    if (node.isEmpty() || nodeWatcher || QFileInfo::exists(node))
        return;
    nodeWatcher = new QFileSystemWatcher(this);
    nodeWatcher->addPath(QFileInfo(node).absolutePath());
    connect(nodeWatcher, &QFileSystemWatcher::directoryChanged, this, [this, node] {
        // Once made, a node may take a moment to be opened (its permissions set); an attempt
        // that fails then just waits for the next.
        if (lost.active && QFileInfo::exists(node) && reopenTimer.isActive()) {
            nodeWatcher->deleteLater();
            nodeWatcher = nullptr;
            reopenTimer.start(0);
        }
    });
}

// The acquisition loop. Runs until a retrieve yields nothing: after Stop, after the window
// was closed, or after the retrieve timeout. SDK errors propagate to the Start slot.
void Oculet::runAcquisition()
{
    // The error box of the SDK's errors says it; nothing is opened.
    if (!folderLock.acquire(kFrameFileLock))
        throw GenICam::RuntimeException("another Oculet writes frames in this folder");
    // Let go of the folder when the last loop ends, or when this one fails before it runs.
    struct FolderGuard {
        Oculet* window;
        ~FolderGuard()
        {
            // A camera being reopened keeps the folder: no other instance takes it meanwhile.
            if (window->runningLoops == 0 && !(window->reconnect && window->wanted))
                window->folderLock.release();
        }
    } folderGuard{this};

    Sarn::CDeviceInfo info;
    info.SetDeviceClass(kDeviceClass);
    Sarn::ISarnDevice* device = Sarn::CTlFactory::GetInstance().createDevice(info);
    replaceCamera(std::make_unique<Sarn::CInstantCamera>(device, Sarn::CleanupDestroyDevice));

    // This run keeps to its own camera object even if a nested Start replaces `camera`.
    Sarn::CInstantCamera* const ownCamera = camera.get();
    ++runningLoops;
    struct LoopGuard {
        Oculet* window;
        ~LoopGuard()
        {
            if (--window->runningLoops == 0)
                window->retiredCameras.clear();
        }
    } guard{this};

    ownCamera->open();

    QGraphicsScene* scene = ui->graphicsView->scene();
    if (scene->items().isEmpty())
        scene->addItem(&pixmapItem);

    GenApi::node_vector nodes;
    ownCamera->nodeMap().listNodes(nodes);
    for (GenApi::INode* node : nodes)
        std::cout << "node name: " << node->name() << " -> " << node->description() << std::endl;

    ownCamera->beginGrabbing(Sarn::StrategyNewestImageOnly, Sarn::LoopRunByCaller);
    Clock::time_point mark = Clock::now();
    // A reopened camera says it is back with its first frame.
    const bool reopened = lost.active;
    if (!reopened) {
        ui->statusBar->showMessage(QStringLiteral("Displaying camera live video"));
        publishCamera(CameraStatus::Mode::Grabbing);
        summary.begin(frameService->clientsServed());
    }
    double rate = 0;
    if (reopened) {
        GenApi::CFloatPtr rateNode(ownCamera->nodeMap().findNode(kFrameRateNode));
        if (rateNode.isValid())
            rate = rateNode->readValue(false, false);
    }

    Sarn::CGrabResultPtr result;
    // The first frame's interval runs from the camera's opening: no rate for the outputs.
    bool firstOfStart = true;
    while (ownCamera->fetchResult(kRetrieveTimeoutMs, result, Sarn::TimeoutReturnFalse)) {
        bool shown = false;
        if (result->GrabSucceeded()) {
            grabbedMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                Clock::now().time_since_epoch())
                                .count();
            const double seconds = secondsBetween(mark, Clock::now());
            mark = Clock::now();
            const int width = static_cast<int>(result->GetWidth());
            const int height = static_cast<int>(result->GetHeight());
            GenApi::CFloatPtr exposureNode(ownCamera->nodeMap().findNode(kExposureNode));
            const double exposure = exposureNode->readValue(false, false);
            const double fps = 1.0 / seconds;
            if (recordMode == RecordMode::Full || recordMode == RecordMode::Frames)
                std::cout << "width: " << width << ", height: " << height
                          << ", seconds: " << seconds << ", fps: " << fps << std::endl;
            formatConverter.setOutputPixelFormat(Sarn::PixelType_RGB8);
            formatConverter.Convert(rgbImage, result);
            // Read through the const buffer: an image that shares the camera's pixels is
            // not copied.
            const Sarn::CSarnImage& rgb = rgbImage;
            shown = processFrame(static_cast<const unsigned char*>(rgb.GetBuffer()), width, height,
                                 exposure,
                                 firstOfStart ? std::numeric_limits<double>::quiet_NaN() : fps);
            firstOfStart = false;
            if (lost.active)
                cameraBack(width, height, rate > 0 ? rate : fps);
        }
        summary.frame(shown);
        if (recordMode == RecordMode::Summary)
            summary.tick(frameService->clientsServed(), std::cout);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// The camera object of an earlier Start is disposed of at once unless a loop still runs
// (a Start nested in an older loop's event processing); then it waits for the last loop.
void Oculet::replaceCamera(std::unique_ptr<Sarn::CInstantCamera> newCamera)
{
    if (camera && runningLoops != 0)
        retiredCameras.push_back(std::move(camera));
    camera = std::move(newCamera);
}

void Oculet::closeCamera()
{
    if (camera) {
        camera->endGrabbing();
        camera->close();
        camera->destroyDevice();
    }
}

void Oculet::on_action_Stop_triggered()
{
    setCameraInUse(false);
    wanted = false;
    endReopening();
    closeCamera();
    if (runningLoops == 0)
        folderLock.release();
    if (pixmapItem.scene())
        pixmapItem.scene()->removeItem(&pixmapItem);
    ui->statusBar->showMessage(QStringLiteral("Camera closed"));
    publishCamera(CameraStatus::Mode::Stopped);
}

bool Oculet::processFrame(const unsigned char* rgb, int width, int height, double exposure,
                          double fps)
{
    FramePipelineHooks hooks;
    hooks.publish = [this](unsigned char* frame, unsigned long length) {
        copyCompressedData(frame, length);
    };
    FrameReport report =
        run_frame_pipeline(rgb, width, height, exposure, kFrameFile, hooks, codecPool);
    // The frame service's "TCP sending" lines come from later event processing, so the record
    // printed here still precedes them.
    if (recordMode == RecordMode::Full)
        print_frame_record(std::cout, report);
    faultLog.frame(report.outcome, report.fault, std::cerr);
    for (FrameOutput* output : frameOutputs)
        output->publishReport(report, frameService->clientCount(), frameService->clientsServed());
    if (report.outcome == FrameOutcome::Shown) {
        if (!headless)
            showFrame(report.reconstruction.get(), report.width, report.height);
        ++framesShown;
        // The outputs get the frame once it is decoded for the window, so that a viewer's
        // frame, snapshot and the window's picture always belong together. They share the
        // frame service's copy of the frame and the reconstruction itself (the picture frees
        // it): no copy of either.
        if (!frameOutputs.empty()) {
            unsigned char* const pixels = report.reconstruction.release();
            const QImage picture(
                pixels, report.width, report.height, 3 * report.width, QImage::Format_RGB888,
                [](void* p) { std::free(p); }, pixels);
            const ShownFrame shown{framesShown,  frameService->latestFrame(),
                                   report.width, report.height,
                                   picture,      fps,
                                   exposure,     grabbedMicros};
            for (FrameOutput* output : frameOutputs)
                output->publishFrame(shown);
        }
    }
    return report.outcome == FrameOutcome::Shown;
}

void Oculet::showFrame(const unsigned char* rgb, int width, int height)
{
    const QImage image(rgb, width, height, 3 * width, QImage::Format_RGB888);
    const QImage scaled =
        image.scaled(ui->graphicsView->size(), Qt::KeepAspectRatio, Qt::FastTransformation);
    pixmapItem.setPixmap(QPixmap::fromImage(scaled));
    shownFrameSize = QSize(width, height);
    centrePicture();
}

// The scene's rectangle follows the picture: it would otherwise only ever grow, and a smaller
// picture after a larger one would sit off-centre. The picture is scaled to the view's size,
// a little larger than the viewport inside the view's frame, so the view also centres on it.
void Oculet::centrePicture()
{
    ui->graphicsView->scene()->setSceneRect(pixmapItem.boundingRect());
    ui->graphicsView->centerOn(&pixmapItem);
}

// A resized view refits the picture it shows at once rather than at the next frame, which
// may be a while away (a slow camera, or a Start that waits for its first frame).
bool Oculet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->graphicsView && event->type() == QEvent::Resize &&
        !pixmapItem.pixmap().isNull()) {
        // Sized from the frame's own size, as the next frame will be, not from the picture's
        // rounded one.
        const QSize fitted = shownFrameSize.scaled(ui->graphicsView->size(), Qt::KeepAspectRatio);
        pixmapItem.setPixmap(
            pixmapItem.pixmap().scaled(fitted, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        centrePicture();
    }
    return QMainWindow::eventFilter(watched, event);
}

void Oculet::copyCompressedData(unsigned char* data, unsigned long length)
{
    // One copy per frame, shared by every client of the service.
    try {
        frameService->publish(
            QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(length)));
    } catch (const std::bad_alloc&) {
        frameService->publish(QByteArray());
        std::cerr << "oculet: no memory for the frame service's copy of the frame; clients get "
                     "0 bytes until the next frame"
                  << std::endl;
    }
}

void Oculet::reply() { frameService->acceptClients(); }
