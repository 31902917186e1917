#include "oculet.h"

#include "ui_oculet.h"

#include "codec/frame_pipeline.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGraphicsScene>
#include <QHostAddress>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const kDeviceClass = "TavrinZeda";
const char* const kExposureNode = "ExposureTime";
const char* const kFrameFile = "frame.kwf2";
const unsigned int kRetrieveTimeoutMs = 10000;
const quint16 kFramePort = 9999;

using Clock = std::chrono::system_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1e9;
}

} // namespace

int Oculet::drainLimitMs = 10000;

Oculet::Oculet(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui_Oculet)
    , pixmapItem(nullptr)
{
    ui->setupUi(this);
    Sarn::SarnInitialize();
    camera = nullptr;

    ui->graphicsView->setScene(new QGraphicsScene(this));
    ui->action_Start->setEnabled(true);
    ui->action_Stop->setEnabled(false);

    tcpServer = new QTcpServer(this);
    tcpServer->listen(QHostAddress(QStringLiteral("0.0.0.0")), kFramePort);
    connect(tcpServer, &QTcpServer::newConnection, this, &Oculet::reply);
    compressedData = nullptr;
    compressedLength = 0;
}

Oculet::~Oculet()
{
    retiredCameras.clear();
    delete camera;
    Sarn::SarnTerminate(true);
    delete ui;
    std::free(compressedData);
}

void Oculet::startOnceRunning()
{
    QTimer::singleShot(0, ui->action_Start, &QAction::trigger);
}

void Oculet::closeEvent(QCloseEvent* event)
{
    if (camera && camera->isOpen()) {
        camera->close();
        camera->destroyDevice();
    }
    event->accept();
}

void Oculet::on_action_Start_triggered()
{
    ui->action_Stop->setEnabled(true);
    ui->action_Start->setEnabled(false);

    QString failure;
    bool failed = false;
    try {
        runAcquisition();
    } catch (const GenICam::GenericException& error) {
        failed = true;
        failure = QString::fromLocal8Bit(error.GetDescription());
    }
    if (failed) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), failure, QMessageBox::Ok);
        box.exec();
    }
}

// The acquisition loop. Runs until a retrieve yields nothing: after Stop, after the window
// was closed, or after the retrieve timeout. SDK errors propagate to the Start slot.
void Oculet::runAcquisition()
{
    Sarn::CDeviceInfo info;
    info.SetDeviceClass(kDeviceClass);
    Sarn::ISarnDevice* device = Sarn::CTlFactory::GetInstance().createDevice(info);
    replaceCamera(new Sarn::CInstantCamera(device, Sarn::CleanupDestroyDevice));

    // This run keeps to its own camera object even if a nested Start replaces `camera`.
    Sarn::CInstantCamera* const ownCamera = camera;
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
    ui->statusBar->showMessage(QStringLiteral("Displaying camera live video"));

    Sarn::CGrabResultPtr result;
    while (ownCamera->fetchResult(kRetrieveTimeoutMs, result, Sarn::TimeoutReturnFalse)) {
        if (result->GrabSucceeded()) {
            const double seconds = secondsBetween(mark, Clock::now());
            mark = Clock::now();
            const int width = static_cast<int>(result->GetWidth());
            const int height = static_cast<int>(result->GetHeight());
            GenApi::CFloatPtr exposureNode(ownCamera->nodeMap().findNode(kExposureNode));
            const double exposure = exposureNode->readValue(false, false);
            std::cout << "width: " << width << ", height: " << height << ", seconds: " << seconds
                      << ", fps: " << 1.0 / seconds << std::endl;
            formatConverter.setOutputPixelFormat(Sarn::PixelType_RGB8);
            formatConverter.Convert(rgbImage, result);
            processFrame(static_cast<const unsigned char*>(rgbImage.GetBuffer()), width, height,
                         exposure);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// The camera object of an earlier Start is disposed of at once unless a loop still runs
// (a Start nested in an older loop's event processing); then it waits for the last loop.
void Oculet::replaceCamera(Sarn::CInstantCamera* newCamera)
{
    if (camera) {
        if (runningLoops == 0)
            delete camera;
        else
            retiredCameras.emplace_back(camera);
    }
    camera = newCamera;
}

void Oculet::on_action_Stop_triggered()
{
    ui->action_Stop->setEnabled(false);
    ui->action_Start->setEnabled(true);

    if (camera) {
        camera->endGrabbing();
        camera->close();
        camera->destroyDevice();
    }
    if (pixmapItem.scene())
        pixmapItem.scene()->removeItem(&pixmapItem);
    ui->statusBar->showMessage(QStringLiteral("Camera closed"));
}

void Oculet::processFrame(const unsigned char* rgb, int width, int height, double exposure)
{
    FramePipelineHooks hooks;
    hooks.publish = [this](unsigned char* frame, unsigned long length) {
        copyCompressedData(frame, length);
    };
    const FrameReport report = run_frame_pipeline(rgb, width, height, exposure, kFrameFile, hooks);
    // The frame service's "TCP sending" lines come from later event processing, so the record
    // printed here still precedes them.
    print_frame_record(std::cout, report);
    print_frame_fault(std::cerr, report);
    if (report.outcome == FrameOutcome::Shown)
        showFrame(report.reconstruction.get(), report.width, report.height);
}

void Oculet::showFrame(const unsigned char* rgb, int width, int height)
{
    const QImage image(rgb, width, height, 3 * width, QImage::Format_RGB888);
    const QImage scaled = image.scaled(ui->graphicsView->size(), Qt::KeepAspectRatio,
                                       Qt::FastTransformation);
    pixmapItem.setPixmap(QPixmap::fromImage(scaled));
}

void Oculet::copyCompressedData(unsigned char* data, unsigned long length)
{
    std::free(compressedData);
    compressedLength = 0;
    compressedData = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    if (!compressedData) {
        std::cerr << "oculet: no memory for the frame service's copy of the frame; clients get "
                     "0 bytes until the next frame"
                  << std::endl;
        return;
    }
    compressedLength = length;
    std::memcpy(compressedData, data, length);
}

void Oculet::reply()
{
    QTcpSocket* socket = tcpServer->nextPendingConnection();
    if (!socket)
        return;
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    std::cout << "TCP sending " << compressedLength << " bytes" << std::endl;
    socket->write(reinterpret_cast<const char*>(compressedData),
                  static_cast<qint64>(compressedLength));
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        QTimer::singleShot(drainLimitMs, socket, [socket] { socket->abort(); });
}
