#include "HwCallbacks.h"

namespace {

constexpr uint16_t INTERFACE = rlStatus(RL_COMP_HW, RL_INTERFACE);

HwCallbacks& self(void* block) { return *static_cast<HwCallbacks*>(block); }

uint16_t exchange(void* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                  uint16_t* rxLength)
{
    HwCallbacks& b = self(block);
    if (!b.exchange)
        return INTERFACE;
    // The callback always gets valid out pointers.
    uint8_t* localRx = nullptr;
    uint16_t localLength = 0;
    return b.exchange(option, tx, txLength, rx ? rx : &localRx, rxLength ? rxLength : &localLength, b.context);
}

uint16_t writeRegister(void* block, uint8_t reg, uint8_t value)
{
    HwCallbacks& b = self(block);
    return b.writeRegister ? b.writeRegister(reg, value, b.context) : INTERFACE;
}

uint16_t readRegister(void* block, uint8_t reg, uint8_t* value)
{
    HwCallbacks& b = self(block);
    return b.readRegister ? b.readRegister(reg, value, b.context) : INTERFACE;
}

uint16_t protocolSettings(void* block, uint8_t cardType)
{
    HwCallbacks& b = self(block);
    return b.protocolSettings ? b.protocolSettings(cardType, b.context) : 0;
}

uint16_t mfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                              uint16_t keyVersion, const uint8_t* uid)
{
    HwCallbacks& b = self(block);
    return b.mfcAuthenticateKeyNo ? b.mfcAuthenticateKeyNo(blockNumber, keyType, keyNumber, keyVersion, uid, b.context)
                                  : 0;
}

uint16_t mfcAuthenticate(void* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid)
{
    HwCallbacks& b = self(block);
    return b.mfcAuthenticate ? b.mfcAuthenticate(blockNumber, keyType, key, uid, b.context) : 0;
}

uint16_t setConfig(void* block, uint16_t option, uint16_t value)
{
    HwCallbacks& b = self(block);
    return b.setConfig ? b.setConfig(option, value, b.context) : 0;
}

uint16_t getConfig(void* block, uint16_t option, uint16_t* value)
{
    HwCallbacks& b = self(block);
    return b.getConfig ? b.getConfig(option, value, b.context) : 0;
}

uint16_t fieldOn(void* block)
{
    HwCallbacks& b = self(block);
    return b.fieldOn ? b.fieldOn(b.context) : 0;
}

uint16_t fieldOff(void* block)
{
    HwCallbacks& b = self(block);
    return b.fieldOff ? b.fieldOff(b.context) : 0;
}

uint16_t fieldReset(void* block)
{
    HwCallbacks& b = self(block);
    return b.fieldReset ? b.fieldReset(b.context) : 0;
}

uint16_t wait(void* block, uint8_t unit, uint16_t duration)
{
    HwCallbacks& b = self(block);
    return b.wait ? b.wait(unit, duration, b.context) : INTERFACE;
}

} // namespace

const HwOperations g_hwCallbackOperations = {.exchange = exchange,
                                             .writeRegister = writeRegister,
                                             .readRegister = readRegister,
                                             .applyProtocolSettings = protocolSettings,
                                             .setConfig = setConfig,
                                             .getConfig = getConfig,
                                             .mfcAuthenticateKeyNo = mfcAuthenticateKeyNo,
                                             .mfcAuthenticate = mfcAuthenticate,
                                             .fieldOn = fieldOn,
                                             .fieldOff = fieldOff,
                                             .fieldReset = fieldReset,
                                             .wait = wait};

uint16_t hwInitCallbacks(HwCallbacks* block, uint32_t blockSize, HwCallbacks::Exchange exchange,
                         HwCallbacks::WriteRegister writeRegister, HwCallbacks::ReadRegister readRegister,
                         HwCallbacks::ProtocolSettings protocolSettings,
                         HwCallbacks::MfcAuthenticateKeyNo mfcAuthenticateKeyNo,
                         HwCallbacks::MfcAuthenticate mfcAuthenticate, HwCallbacks::SetConfig setConfig,
                         HwCallbacks::GetConfig getConfig, HwCallbacks::Field fieldOn, HwCallbacks::Field fieldOff,
                         HwCallbacks::Field fieldReset, HwCallbacks::Wait wait, void* context)
{
    if (!block || blockSize != sizeof(HwCallbacks))
        return rlStatus(RL_COMP_HW, RL_INVALID_BLOCK);
    *block = HwCallbacks{rlBlockId(RL_COMP_HW, HW_IMPL_CALLBACK),
                         exchange,
                         writeRegister,
                         readRegister,
                         protocolSettings,
                         mfcAuthenticateKeyNo,
                         mfcAuthenticate,
                         setConfig,
                         getConfig,
                         fieldOn,
                         fieldOff,
                         fieldReset,
                         wait,
                         context};
    return 0;
}
