// Package reception over the Z2151 line. Until packages can be received
// and installed here, a transfer request is answered as one that brought
// no package.
#include "Orsine.h"

void Orsine::handleCommandUpdateFirmware(Message&)
{
    log(Log::Info, "Received command : UpdateFirmware");
    sendError(Protocol::NoPackage);
}
