#include "TCPService.h"

namespace IPC::TCP {

Service::Service(const Config& config, RFID::Manager& manager)
    : Vestra::Service("TCPService"), m_config(config), m_manager(manager)
{
}

Service::~Service()
{
    stop();
    waitStop();
}

} // namespace IPC::TCP
