#pragma once
// The hardware layer: the twelve operations every protocol layer reaches the
// front end through, dispatched on the implementation byte of the block's
// identifier (0x01 RC663, 0x03 SAM, 0xAB callbacks).
#include <cstdint>

#include "RlConventions.h"

constexpr uint8_t HW_IMPL_RC663 = 0x01;
constexpr uint8_t HW_IMPL_SAM = 0x03;
constexpr uint8_t HW_IMPL_CALLBACK = 0xAB;

uint16_t hwExchange(void* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                    uint16_t* rxLength);
uint16_t hwWriteRegister(void* block, uint8_t reg, uint8_t value);
uint16_t hwReadRegister(void* block, uint8_t reg, uint8_t* value);
uint16_t hwApplyProtocolSettings(void* block, uint8_t cardType);
uint16_t hwSetConfig(void* block, uint16_t option, uint16_t value);
uint16_t hwGetConfig(void* block, uint16_t option, uint16_t* value);
uint16_t hwMfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                uint16_t keyVersion, const uint8_t* uid);
uint16_t hwMfcAuthenticate(void* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid);
uint16_t hwFieldOn(void* block);
uint16_t hwFieldOff(void* block);
uint16_t hwFieldReset(void* block);
uint16_t hwWait(void* block, uint8_t unit, uint16_t duration);

// One implementation's operations; the dispatch calls them with the block.
struct HwOperations {
    uint16_t (*exchange)(void*, uint16_t, const uint8_t*, uint16_t, uint8_t**, uint16_t*);
    uint16_t (*writeRegister)(void*, uint8_t, uint8_t);
    uint16_t (*readRegister)(void*, uint8_t, uint8_t*);
    uint16_t (*applyProtocolSettings)(void*, uint8_t);
    uint16_t (*setConfig)(void*, uint16_t, uint16_t);
    uint16_t (*getConfig)(void*, uint16_t, uint16_t*);
    uint16_t (*mfcAuthenticateKeyNo)(void*, uint8_t, uint8_t, uint16_t, uint16_t, const uint8_t*);
    uint16_t (*mfcAuthenticate)(void*, uint8_t, uint8_t, const uint8_t*, const uint8_t*);
    uint16_t (*fieldOn)(void*);
    uint16_t (*fieldOff)(void*);
    uint16_t (*fieldReset)(void*);
    uint16_t (*wait)(void*, uint8_t, uint16_t);
};

// The operations of each implementation (defined beside the implementation).
extern const HwOperations g_hwCallbackOperations;
extern const HwOperations g_hwRc663Operations;
extern const HwOperations g_hwSamOperations;
