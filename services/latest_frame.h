#pragma once
// The slot an output keeps the latest shown frame in, between the window's thread, which
// publishes into it, and the thread that sends it (a library's, or a serving thread): the
// frame (its buffers shared, so a publication costs a few pointer copies), whether the camera
// grabs and what it is doing (lost, and why), and the output's own flags. Guarded by the
// output's mutex.

#include "services/frame_output.h"

template <typename Flags>
struct LatestFrame {
    ShownFrame frame;  // number 0 and null buffers until the first
    bool grabbing = false;
    CameraStatus camera;  // its mode since publishCamera; Stopped for an output told only grabbing
    Flags flags;
};
