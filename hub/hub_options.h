#pragma once
// The hub's command line (oculet-hub): the viewer's options and the NATS options, as those
// libraries export them; --nats and --http are needed. Its lines begin with "oculet-hub:".

#include "options/option_parser.h"
#include "services/nats/nats_options.h"
#include "services/viewer/http_options.h"

#include <QStringList>

struct HubOptions : HttpOptions, NatsOptions {};

using HubCommandLineResult = ParsedCommandLine<HubOptions>;

HubCommandLineResult parseHubCommandLine(const QStringList& arguments);
