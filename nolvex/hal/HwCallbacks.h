#pragma once
// The callback implementation of the hardware layer (block 0x02AB): each
// operation is forwarded to a function of the owner with one context.
#include <cstdint>

#include "Hw.h"

struct HwCallbacks {
    using Exchange = uint16_t (*)(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                                  uint16_t* rxLength, void* context);
    using WriteRegister = uint16_t (*)(uint8_t reg, uint8_t value, void* context);
    using ReadRegister = uint16_t (*)(uint8_t reg, uint8_t* value, void* context);
    using ProtocolSettings = uint16_t (*)(uint8_t cardType, void* context);
    using MfcAuthenticateKeyNo = uint16_t (*)(uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                              uint16_t keyVersion, const uint8_t* uid, void* context);
    using MfcAuthenticate = uint16_t (*)(uint8_t blockNumber, uint8_t keyType, const uint8_t* key,
                                         const uint8_t* uid, void* context);
    using SetConfig = uint16_t (*)(uint16_t option, uint16_t value, void* context);
    using GetConfig = uint16_t (*)(uint16_t option, uint16_t* value, void* context);
    using Field = uint16_t (*)(void* context);
    using Wait = uint16_t (*)(uint8_t unit, uint16_t duration, void* context);

    uint16_t id;
    Exchange exchange;
    WriteRegister writeRegister;
    ReadRegister readRegister;
    ProtocolSettings protocolSettings;
    MfcAuthenticateKeyNo mfcAuthenticateKeyNo;
    MfcAuthenticate mfcAuthenticate;
    SetConfig setConfig;
    GetConfig getConfig;
    Field fieldOn;
    Field fieldOff;
    Field fieldReset;
    Wait wait;
    void* context;
};

uint16_t hwInitCallbacks(HwCallbacks* block, uint32_t blockSize, HwCallbacks::Exchange exchange,
                         HwCallbacks::WriteRegister writeRegister, HwCallbacks::ReadRegister readRegister,
                         HwCallbacks::ProtocolSettings protocolSettings,
                         HwCallbacks::MfcAuthenticateKeyNo mfcAuthenticateKeyNo,
                         HwCallbacks::MfcAuthenticate mfcAuthenticate, HwCallbacks::SetConfig setConfig,
                         HwCallbacks::GetConfig getConfig, HwCallbacks::Field fieldOn, HwCallbacks::Field fieldOff,
                         HwCallbacks::Field fieldReset, HwCallbacks::Wait wait, void* context);
