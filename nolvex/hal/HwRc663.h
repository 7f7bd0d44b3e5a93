#pragma once
// The RC663 implementation of the hardware layer (block 0x0201): the chip is
// programmed register by register through its device object (FIFO,
// interrupt flags, timers 0 and 1, Transceive, error mapping, field, waits,
// response-time measurement), with the per-card-type protocol settings, the
// configuration options and the chip's own commands (EEPROM loads, MIFARE
// keys and authentication, random numbers, low-power card detection).
#include <cstdint>

#include "CDeadline.h"
#include "CRC663Base.h"
#include "Hw.h"

// EEPROM address high and low, first register, register count.
struct LoadRegDescriptor {
    uint8_t addressHigh;
    uint8_t addressLow;
    uint8_t firstRegister;
    uint8_t count;
};

struct HwRc663 {
    static constexpr int TABLE_ENTRIES = 32;
    static constexpr int SHADOW_OPTIONS = 17;

    uint16_t id;
    void* bus;
    uint8_t loadRegMode;
    const LoadRegDescriptor* loadRegDescriptor;
    uint8_t* txBuffer;
    uint16_t txSize;
    uint16_t txLength;
    uint8_t* rxBuffer;
    uint16_t rxSize;
    uint16_t rxLength;
    uint16_t rxStart;
    uint16_t maxPrecached;
    uint8_t cardType;
    uint16_t shadow[SHADOW_OPTIONS];
    uint8_t timeoutUnit;
    uint32_t measuredUs;
    uint16_t fieldOffTime;
    uint16_t fieldRecoveryTime;
    uint8_t startSymbol;
    uint8_t endSymbol;
    uint8_t fifoMode;
    uint16_t additionalInfo;
    uint8_t busMode;
    uint8_t flag50;
    uint8_t layer4Frame;
    RegisterTable typeA[TABLE_ENTRIES];
    RegisterTable typeB[TABLE_ENTRIES];
    CReaderBase* device; // set by the owner before hwInitRc663
    CDeadline sanity;
    CDeadline guard;
};

uint16_t hwInitRc663(HwRc663* block, uint32_t blockSize, void* bus, const LoadRegDescriptor* descriptor,
                     uint8_t* txBuffer, uint16_t txSize, uint8_t* rxBuffer, uint16_t rxSize);

extern const HwOperations g_hwRc663Operations;

// Chip commands, called by the facade and by the layer itself.
uint16_t rc663ExecuteCommand(HwRc663* block, uint8_t command, uint16_t option, uint8_t mask0, uint8_t mask1,
                             const uint8_t* parameters, uint16_t parameterLength, uint16_t answerCapacity,
                             uint8_t* answer, uint16_t* answerLength);
uint16_t rc663LoadProtocol(HwRc663* block, uint8_t txProtocol, uint8_t rxProtocol);
uint16_t rc663LoadReg(HwRc663* block, uint16_t address, uint8_t firstRegister, uint8_t count);
uint16_t rc663LoadKey(HwRc663* block, const uint8_t* key);
uint16_t rc663LoadKeyE2(HwRc663* block, uint8_t keyIndex);
uint16_t rc663MfAuthent(HwRc663* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* uid);
uint16_t rc663ReadRandom(HwRc663* block, uint16_t count, uint8_t* out);
uint16_t rc663Lpcd(HwRc663* block, uint8_t mode, uint8_t iReference, uint8_t qReference, uint16_t powerDownTime,
                   uint16_t detectionTime);

// Internal operations shared by the layer's parts.
uint16_t rc663WriteFifo(HwRc663* block, const uint8_t* bytes, uint16_t count, uint16_t* written);
uint16_t rc663ReadFifo(HwRc663* block, uint16_t room, uint8_t* bytes, uint16_t* read);
uint16_t rc663FlushFifo(HwRc663* block);
uint16_t rc663WaitIrq(HwRc663* block, bool enable, bool stopIdle, uint8_t mask0, uint8_t mask1, uint8_t* flags0,
                      uint8_t* flags1);
uint16_t rc663SetTimeout(HwRc663* block, uint8_t unit, uint16_t value);
uint16_t rc663MeasureTiming(HwRc663* block, uint8_t code, uint32_t* microseconds);
// A free area for chip-command parameters and answers.
void rc663GetScratch(HwRc663* block, uint8_t** area, uint16_t* size);
// The frame delay of the card type and receive rate in microseconds, with
// or without the extra term; 0x027F for a card type without one.
uint16_t rc663FrameDelay(uint8_t cardType, uint16_t rxCode, uint16_t subcarrier, bool extra, uint16_t* microseconds);

// Protocol settings and options (HwRc663Config.cpp).
uint16_t rc663ApplyProtocolSettings(void* block, uint8_t cardType);
uint16_t rc663SetConfig(void* block, uint16_t option, uint16_t value);
uint16_t rc663GetConfig(void* block, uint16_t option, uint16_t* value);
uint16_t rc663SetDataRates(HwRc663* block, uint16_t txCode, uint16_t rxCode, uint16_t subcarrier);

// MIFARE Classic authentication inside the chip (HwRc663Commands.cpp).
uint16_t rc663MfcAuthenticate(void* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key,
                              const uint8_t* uid);
uint16_t rc663MfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                   uint16_t keyVersion, const uint8_t* uid);

// Register access through the block's device; 0x020B when it fails.
uint16_t rc663Write(HwRc663* block, uint8_t reg, uint8_t value);
uint16_t rc663Read(HwRc663* block, uint8_t reg, uint8_t* value);
// Read, change and write back: (value & keep) | set.
uint16_t rc663Modify(HwRc663* block, uint8_t reg, uint8_t keep, uint8_t set);
