// The IO-board service's settings table against a config/set payload.
#include "FuzzSettings.h"

#include "mqtt/ConfigMqttAdaptor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz::checkSettings(ulvo::Config::MqttAdaptor::schema(), data, size);
}
