#pragma once
// The RTSP output's options (--rtsp, --rtsp-address, --h264-bitrate, --h264-keyframe).

#include "options/option_parser.h"
#include "services/rtsp/rtsp_settings.h"

struct RtspOptions {
    RtspSettings rtsp;
};

OptionList<RtspOptions> rtspOptionList();
