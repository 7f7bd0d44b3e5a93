/*
 * Base defaults for optional channel features: a transport that overrides neither reports both as
 * unsupported.
 */
#include "CTransport.h"

namespace nfc {

CTransport::~CTransport() = default;

bool CTransport::setSpeed(ESpeed)
{
    return false;
}

bool CTransport::setMifareDevice(const std::string&)
{
    return false;
}

} // namespace nfc
