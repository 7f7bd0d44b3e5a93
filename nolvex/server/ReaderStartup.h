#pragma once
// The hardware start-up of an operation server: Nolvex's settings choose
// the front-end chip, the hardware set is initialised and the reader
// library is wired to the chip it made active.
#include "CHardware.h"
#include "CReaderLib.h"
#include "NolvexSettings.h"

namespace nfc {

// Reads the settings file (a broken one refuses start-up with its line in
// the log), initialises the set and the facade. False when any step fails.
bool startReaderLibrary(CHardware& hardware, CReaderLib& library);
// The same with settings already read.
bool startReaderLibrary(CHardware& hardware, CReaderLib& library, const NolvexSettings& settings);

} // namespace nfc
