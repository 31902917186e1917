#pragma once
// The MQTT publisher's options (--mqtt and --mqtt-*).

#include "options/option_parser.h"
#include "services/mqtt/mqtt_settings.h"

struct MqttOptions {
    MqttSettings mqtt;  // --mqtt URL, --mqtt-password-file, --mqtt-interval
};

OptionList<MqttOptions> mqttOptionList();
