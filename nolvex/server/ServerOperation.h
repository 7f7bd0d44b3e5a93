#pragma once
// What the handlers of the operation server share: the operation state,
// the handler signature and the conversion of facade results.
#include <cstdint>
#include <string>

#include "CDeadline.h"
#include "CHardware.h"
#include "CProtocolExt.h"
#include "CReaderLib.h"

namespace nfc {

struct OperationState {
    explicit OperationState(CProtocolExt& mainPacket, const std::string& devicePath)
        : packet(&mainPacket), hardware(devicePath)
    {
    }

    CProtocolExt* packet;
    CDeadline deadline;
    CHardware hardware;
    CReaderLib readerLib;
    bool ready = false;
};

// A handler answers with its status and adds its result items to the
// cleared main packet; NO_ANSWER sends nothing, IN_PROGRESS runs it again.
using Handler = Status (*)(OperationState&);

// Facade result to status: success, chip failure and an unsupported
// operation have their own status, everything else the default.
inline Status toStatus(int result, Status fallback = INVALID_PARAMETER)
{
    switch (result) {
    case RES_OK:
        return OK;
    case RES_CHIP:
        return HARDWARE_ERROR;
    case RES_NOT_SUPPORTED:
        return NOT_SUPPORTED_BY_CHIP;
    default:
        return fallback;
    }
}

namespace handlers {
// Reader control.
Status beep(OperationState&);
Status highlightLeds(OperationState&);
Status powerOnField(OperationState&);
Status powerOffField(OperationState&);
Status resetField(OperationState&);
Status checkHardware(OperationState&);
Status storeCrypto1Key(OperationState&);
Status lowPowerCardDetection(OperationState&);
Status reboot(OperationState&);
// Card detection and the card stack.
Status waitCard(OperationState&);
Status waitRemoval(OperationState&);
Status activateLayer4(OperationState&);
Status waitCards(OperationState&);
Status activateCard(OperationState&);
Status deactivateLastCard(OperationState&);
// ISO 14443 layers.
Status exchangeTPDU(OperationState&);
Status wupa(OperationState&);
Status wupb(OperationState&);
Status rats(OperationState&);
Status attrib(OperationState&);
Status transparentExchange(OperationState&);
// SAM slots.
Status isSamPresent(OperationState&);
Status samSendBytes(OperationState&);
Status hostAuthOnClearKey(OperationState&);
Status closeSam(OperationState&);
// Antenna register tables.
Status setTypeARegisters(OperationState&);
Status setTypeBRegisters(OperationState&);
// MIFARE Classic, Ultralight and ST tags.
Status classicAuthSam(OperationState&);
Status classicAuthClearKey(OperationState&);
Status classicAuthEeprom(OperationState&);
Status classicWriteValue(OperationState&);
Status classicReadValue(OperationState&);
Status classicIncrement(OperationState&);
Status classicDecrement(OperationState&);
Status classicRestore(OperationState&);
Status classicTransfer(OperationState&);
Status ultralightWrite(OperationState&);
Status ultralightRead(OperationState&);
Status ultralightAuthSam(OperationState&);
Status ultralightAuthKey(OperationState&);
Status sriReadBlocks(OperationState&);
Status sriWriteBlocks(OperationState&);
// MIFARE Plus.
Status plusWritePerso(OperationState&);
Status plusCommitPerso(OperationState&);
Status plusAuthSam(OperationState&);
Status plusAuthKey(OperationState&);
Status plusWriteValue(OperationState&);
Status plusReadValue(OperationState&);
Status plusIncrement(OperationState&);
Status plusDecrement(OperationState&);
Status plusRestore(OperationState&);
Status plusTransfer(OperationState&);
Status plusReadData(OperationState&);
Status plusWriteData(OperationState&);
Status plusProximityCheck(OperationState&);
} // namespace handlers

} // namespace nfc
