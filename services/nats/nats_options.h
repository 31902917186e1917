#pragma once
// The NATS options (--nats and --nats-*): the board's publisher and the hub's subscriber take
// the same.

#include "options/option_parser.h"
#include "services/nats/nats_settings.h"

struct NatsOptions {
    NatsSettings nats;  // --nats URLS, --nats-creds, --nats-password-file
};

OptionList<NatsOptions> natsOptionList();
