#include "oculet.h"

#include "codec/frame_pipeline.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Every camera frame allocates and frees the same few megabytes; reusing those pages from
    // one frame to the next saves a page fault per 4 KiB touched.
    keep_freed_frame_memory();
    QApplication application(argc, argv);
    Oculet window;
    window.show();
    return application.exec();
}
