#pragma once
// The hub's command line (oculet-hub): the viewer's options and the NATS options, as those
// libraries export them, and the hub's own bounds of what it takes from the bus; --nats and
// --http are needed. Its lines begin with "oculet-hub:".

#include "options/option_parser.h"
#include "services/fleet_bounds.h"
#include "services/nats/nats_options.h"
#include "services/viewer/http_options.h"

#include <QStringList>

struct HubOptions : HttpOptions, NatsOptions {
    // What the hub takes from the bus: the largest picture (--max-frame-size WxH) and the
    // bytes of frames held for all cameras (--max-frame-memory MIB).
    int maxFrameWidth = kFleetMaxFrameWidth, maxFrameHeight = kFleetMaxFrameHeight;
    std::size_t frameMemory = kFleetFrameBytes;
};

using HubCommandLineResult = ParsedCommandLine<HubOptions>;

HubCommandLineResult parseHubCommandLine(const QStringList& arguments);
