#pragma once
// The SAM implementation of the hardware layer (block 0x0203). In mode 0 the
// radio traffic goes to the radio-side hardware layer, except MIFARE Classic
// cryptography, which a MIFARE SAM (generation 1 or 2) in a SAM slot does:
// authentication, and enciphering and deciphering of every frame while that
// authentication holds. The block also carries the SAM command channel
// (APDU assembly in pieces, generation detection, host authentication,
// generation-1 secure messaging) and the SAM commands of the card layers.
#include <cstdint>

#include "Crypto.h"
#include "Hw.h"
#include "SamBus.h"

struct HwSam {
    uint16_t id;
    SamBus* bus;
    void* radio; // hardware-layer block that reaches the card
    void* keyStore;
    Crypto* enc;
    Crypto* mac;
    RandomSource* random;
    uint32_t commandCounter;
    uint8_t generation;   // 1 (AV1) or 2 (AV2)
    uint8_t hostAuthMode; // mode byte of the last host authentication
    // Session fields of the command channel.
    uint8_t samUid[7];
    uint8_t entry0Mac;         // key entry 0 asks for MACed commands (generation 1)
    uint8_t plainKeyEntryWrite; // the command being sent is a key-entry write in plain
    uint8_t keyClass;          // class of the SAM key of the last generation-1 host authentication
    uint16_t bufferedLength;   // bytes of the command being assembled
    uint8_t session[4];        // generation-2 command and answer protection and chaining
    uint8_t mode;
    uint8_t channel; // logical channel, ORed into every CLA
    uint8_t* txBuffer;
    uint16_t txSize;
    uint8_t* rxBuffer;
    uint16_t rxSize;
    uint16_t rxLength;
    uint16_t rxStart;
    uint16_t pendingLastBits; // valid bits in the last byte of the enciphered frame being sent
    uint16_t additionalInfo;  // CFG_RX_LAST_BITS as seen through this layer
    uint8_t encryptionOff;    // 0 while a MIFARE Classic authentication made by the SAM holds
    uint8_t loadRegMode;
};

uint16_t hwInitSam(HwSam* block, uint32_t blockSize, SamBus* bus, void* radio, void* keyStore, Crypto* enc,
                   Crypto* mac, RandomSource* random, uint8_t mode, uint8_t channel, uint8_t* txBuffer,
                   uint16_t txSize, uint8_t* rxBuffer, uint16_t rxSize);

// --- Command channel ------------------------------------------------------

// Options of samTransceive: a whole command, or one built in pieces.
constexpr uint16_t SAM_WHOLE = 0x0000;
constexpr uint16_t SAM_FIRST = 0x8000;  // start a command, send nothing
constexpr uint16_t SAM_APPEND = 0xC000; // append, send nothing
constexpr uint16_t SAM_LAST = 0x4000;   // append and send

// The answer points into the block's receive buffer; its length excludes
// the status word.
uint16_t samTransceive(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                       uint16_t* answerLength);
uint16_t samSetLc(HwSam* block);
uint16_t samSetP2(HwSam* block, uint8_t value);
uint16_t samDetect(HwSam* block);
uint16_t samHostAuthenticate(HwSam* block, uint8_t mode, uint16_t hostKeyNumber, uint16_t hostKeyVersion,
                             uint8_t samKeyNumber, uint8_t samKeyVersion, const uint8_t* divInput, uint8_t divLength);
uint16_t samUnlock(HwSam* block, uint8_t p1, uint16_t keyNumber, uint16_t keyVersion, uint8_t samKeyNumber,
                   uint8_t samKeyVersion, const uint8_t* extra, uint32_t value);
uint16_t samResetAuthentication(HwSam* block, uint8_t option);

// The status of a SAM status word (component 0x02).
uint16_t samMapStatusWord(uint16_t sw);

// --- SAM commands -----------------------------------------------------------
// Options with an option word also take SAM_FIRST / SAM_APPEND / SAM_LAST
// (bit 14: continue a command of an earlier call; bit 15: only buffer).

constexpr uint8_t SAM_VERSION_MAX = 32;
constexpr uint8_t SAM_KEY_ENTRY_MAX = 13;

uint16_t samReadVersion(HwSam* block, uint8_t* version, uint8_t* length); // version: SAM_VERSION_MAX bytes
uint16_t samReadKeyEntry(HwSam* block, uint8_t entry, uint8_t* data, uint8_t* length); // data: 13 bytes
uint16_t samWriteKeyEntry(HwSam* block, uint8_t option, uint8_t entry, uint8_t p2, const uint8_t* bytes,
                          uint8_t length);
uint16_t samExportKey(HwSam* block, uint8_t p1, const uint8_t* two, const uint8_t* divInput, uint8_t divLength,
                      uint8_t* out, uint16_t outSize, uint16_t* outLength);
// out: 21 bytes.
uint16_t samMfcKeyCommand(HwSam* block, uint8_t option, const uint8_t* three, const uint8_t* dataBlock,
                          const uint8_t* prefix, uint8_t byte, uint8_t* out, uint8_t* outLength);
// out: 32 bytes; 0x0271 on success.
uint16_t samDesAuthStep1(HwSam* block, uint8_t p1, uint8_t keyNumber, uint8_t keyVersion, const uint8_t* card,
                         uint8_t cardLength, const uint8_t* divInput, uint8_t divLength, uint8_t* out,
                         uint8_t* outLength);
uint16_t samDesAuthStep2(HwSam* block, const uint8_t* card, uint8_t cardLength);
// out: 9 bytes for the card; option bit 0 adds the diversification block.
uint16_t samMfcAuthStep1(HwSam* block, uint8_t option, const uint8_t* uid, uint8_t keyNumber, uint8_t keyVersion,
                         uint8_t keyType, uint8_t blockNumber, const uint8_t* token, uint8_t divBlock, uint8_t* out);
uint16_t samMfcAuthStep2(HwSam* block, const uint8_t* answer);
// out: 40 bytes (option bit 1) or 32.
uint16_t samMfpAuthStep1(HwSam* block, uint8_t option, uint8_t keyNumber, uint8_t keyVersion, const uint8_t* card,
                         const uint8_t* caps, uint8_t capsLength, uint8_t* out, uint8_t* outLength);
// piccCaps, pcdCaps: 6 bytes each, filled after a 32-byte input.
uint16_t samMfpAuthStep2(HwSam* block, const uint8_t* card, uint8_t cardLength, uint8_t* piccCaps, uint8_t* pcdCaps);
uint16_t samMfpReadProtect(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                           uint16_t* answerLength);
uint16_t samMfpWriteProtect(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                            uint16_t* answerLength);
// out: 8 bytes.
uint16_t samMfpProximityStep1(HwSam* block, const uint8_t* three, const uint8_t* fourteen, const uint8_t* data,
                              uint8_t dataLength, uint8_t* out);
uint16_t samMfpProximityStep2(HwSam* block, const uint8_t* eight);
uint16_t samGetRandom(HwSam* block, uint8_t count, uint8_t* out);
uint16_t samMfcEncipher(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t p2,
                        uint8_t** answer, uint16_t* answerLength);
uint16_t samMfcDecipher(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, const uint8_t* prefix,
                        uint8_t** answer, uint16_t* answerLength);
