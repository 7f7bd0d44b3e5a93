// Reader firmware update step of the card engine.
#include "RFIDManagerImpl.h"

namespace RFID {

// Package installation is not built yet: the step only leaves Updating.
void Manager::Impl::processStateUpdate()
{
    setState(State::Idle);
}

std::string Manager::Impl::getFirmwareVersionFromFile(const std::string&) const
{
    return std::string();
}

} // namespace RFID
