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
    static QTcpServer* tcpServer(Oculet& window) { return window.tcpServer; }
    static const unsigned char* compressedData(Oculet& window) { return window.compressedData; }
    static unsigned long compressedLength(Oculet& window) { return window.compressedLength; }
    static void copyCompressedData(Oculet& window, unsigned char* data, unsigned long length)
    {
        window.copyCompressedData(data, length);
    }
    // The frame service's drain limit (10 s in the program); returns the previous one.
    static int setDrainLimitMs(int milliseconds)
    {
        const int previous = Oculet::drainLimitMs;
        Oculet::drainLimitMs = milliseconds;
        return previous;
    }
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
