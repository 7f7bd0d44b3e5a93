#pragma once
// Rivane's MQTT interface service. This version connects nowhere: it only
// has the interface main uses (run on a thread of its own, stop, waitStop,
// and waitConnected, which returns at once).
#include "MQTTConfig.h"
#include "RFIDManager.h"
#include "Service.h"

namespace IPC::MQTT {

class Service : public Vestra::Service {
public:
    Service(const Config& config, RFID::Manager& manager);
    ~Service() override;

    // Waits up to timeoutMs (-1: no limit) for the first broker connection.
    bool waitConnected(int timeoutMs);

private:
    Config m_config;
    RFID::Manager& m_manager;
};

} // namespace IPC::MQTT
