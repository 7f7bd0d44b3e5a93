#pragma once
// Rivane's TCP card protocol service. This version serves nothing: it only
// has the interface main uses (run on a thread of its own, stop, waitStop).
#include "RFIDManager.h"
#include "Service.h"
#include "TCPConfig.h"

namespace IPC::TCP {

class Service : public Vestra::Service {
public:
    Service(const Config& config, RFID::Manager& manager);
    ~Service() override;

private:
    const Config& m_config;
    RFID::Manager& m_manager;
};

} // namespace IPC::TCP
