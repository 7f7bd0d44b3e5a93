#pragma once
// The callback table that puts the AS3911B protocol object under the
// hardware layer (implementation 0xAB): each callback forwards to the
// object, given as the context, and completes its bare result codes as
// hardware-layer statuses.
#include <cstdint>

#include "HwCallbacks.h"

class CAs3911Protocol;

namespace as3911 {

uint16_t exchange(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx, uint16_t* rxLength,
                  void* protocol);
uint16_t applyProtocolSettings(uint8_t cardType, void* protocol);
// The chip has no MIFARE Classic cipher: both answer 0x0224.
uint16_t mfcAuthenticateKeyNo(uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber, uint16_t keyVersion,
                              const uint8_t* uid, void* protocol);
uint16_t mfcAuthenticate(uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid,
                         void* protocol);
uint16_t setConfig(uint16_t option, uint16_t value, void* protocol);
uint16_t getConfig(uint16_t option, uint16_t* value, void* protocol);
uint16_t fieldOn(void* protocol);
uint16_t fieldOff(void* protocol);
uint16_t fieldReset(void* protocol);
uint16_t wait(uint8_t unit, uint16_t duration, void* protocol);

// A bare code (high byte 0) becomes a hardware-layer status; 0 and codes
// that already name a component pass unchanged.
constexpr uint16_t toHwStatus(uint16_t result) { return (result & 0xFF00) == 0 && result ? uint16_t(result | 0x0200) : result; }

// Fills the block with the twelve callbacks (register access left empty).
uint16_t bind(HwCallbacks* block, CAs3911Protocol* protocol);

} // namespace as3911
