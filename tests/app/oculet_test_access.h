#pragma once
// Reaches the window's private parts for the widget tests.

#include "oculet.h"
#include "ui_oculet.h"

#include <QGraphicsPixmapItem>

class OculetTestAccess {
public:
    static Ui_Oculet& ui(Oculet& window) { return *window.ui; }
    static QGraphicsPixmapItem& pixmapItem(Oculet& window) { return window.pixmapItem; }
    static Sarn::CInstantCamera* camera(Oculet& window) { return window.camera; }
    static FrameService& frameService(Oculet& window) { return *window.frameService; }
    static void copyCompressedData(Oculet& window, unsigned char* data, unsigned long length)
    {
        window.copyCompressedData(data, length);
    }
    // The frame service's settings for windows made from now on; returns the previous ones.
    static FrameService::Limits setServiceLimits(const FrameService::Limits& limits)
    {
        const FrameService::Limits previous = Oculet::serviceLimits;
        Oculet::serviceLimits = limits;
        return previous;
    }
    static FrameService::Limits serviceLimits() { return Oculet::serviceLimits; }
    static void showFrame(Oculet& window, const unsigned char* rgb, int width, int height)
    {
        window.showFrame(rgb, width, height);
    }
    static void processFrame(Oculet& window, const unsigned char* rgb, int width, int height,
                             double exposure)
    {
        window.processFrame(rgb, width, height, exposure);
    }
};
