/*
 * Brings up the reader in a fixed order: settings, chip choice, hardware, then library. Each step
 * needs the one before, and the first failure returns false.
 */
#include "ReaderStartup.h"

#include "Log.h"

namespace nfc {

bool startReaderLibrary(CHardware& hardware, CReaderLib& library)
{
    std::string error;
    const auto settings = NolvexSettings::load(NolvexSettings::path(), &error);
    if (!settings) {
        logError("%s", error.c_str());
        return false;
    }
    return startReaderLibrary(hardware, library, *settings);
}

bool startReaderLibrary(CHardware& hardware, CReaderLib& library, const NolvexSettings& settings)
{
    hardware.setChipKind(settings.chipKind == CHardware::CHIP_AS3911B ? CHardware::CHIP_AS3911B
                                                                      : CHardware::CHIP_RC663);
    if (!hardware.init())
        return false;
    logInfo("Hardware is OK");
    library.set_sam_gen1_host_key(settings.samGen1HostKey);
    // The kind is read back from the hardware, so the library is wired to the chip the set reports
    // after init().
    if (hardware.chipKind() == CHardware::CHIP_AS3911B)
        return library.init_for_as3911(hardware.as3911Protocol(), &hardware);
    return library.init_for_rc663(hardware.rc663(), &hardware);
}

} // namespace nfc
