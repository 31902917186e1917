#pragma once
// Reaches the window's private parts for the widget tests.

#include "app/oculet.h"
#include "ui_oculet.h"

#include <QGraphicsPixmapItem>

#include <vector>

class OculetTestAccess {
public:
    static Ui_Oculet& ui(Oculet& window) { return *window.ui; }
    static QGraphicsPixmapItem& pixmapItem(Oculet& window) { return window.pixmapItem; }
    static Sarn::CInstantCamera* camera(Oculet& window) { return window.camera.get(); }
    static FrameService& frameService(Oculet& window) { return *window.frameService; }
    // While the camera is lost: when the next attempt is due, and why it is lost.
    static std::chrono::steady_clock::time_point retryAt(Oculet& window)
    {
        return window.lost.retryAt;
    }
    static QString lostReason(Oculet& window) { return window.lost.reason; }
    static void copyCompressedData(Oculet& window, unsigned char* data, unsigned long length)
    {
        window.copyCompressedData(data, length);
    }
    static void showFrame(Oculet& window, const unsigned char* rgb, int width, int height)
    {
        window.showFrame(rgb, width, height);
    }
    static void processFrame(Oculet& window, const unsigned char* rgb, int width, int height,
                             double exposure, double fps = 30)
    {
        window.processFrame(rgb, width, height, exposure, fps);
    }
};

// Reaches the frame service's clients.
class FrameServiceTestAccess {
public:
    // The start of the frame buffer each client is being served from, oldest client first.
    static std::vector<const char*> clientBuffers(const FrameService& service)
    {
        std::vector<const char*> buffers;
        for (const auto& client : service.clients_)
            buffers.push_back(client->frame.constData());
        return buffers;
    }
};
