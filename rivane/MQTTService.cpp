#include "MQTTService.h"

namespace IPC::MQTT {

Service::Service(const Config& config, RFID::Manager& manager)
    : Vestra::Service("MQTTService"), m_config(config), m_manager(manager)
{
}

Service::~Service()
{
    stop();
    waitStop();
}

bool Service::waitConnected(int)
{
    return true;
}

} // namespace IPC::MQTT
