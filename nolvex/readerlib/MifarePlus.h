#pragma once
// MIFARE Plus layer (component 0x12): personalisation, AES authentication at
// security levels 1 to 3, reads and writes with the card's secure messaging,
// value blocks and the proximity check. Block 0x1201 does the cryptography
// in software with the crypto component and a key store; block 0x1202 lets
// the SAM do it (MifarePlusSam.cpp). Every operation dispatches on the
// block's implementation byte.
#include <cstdint>

#include "RlConventions.h"

constexpr uint8_t MFP_IMPL_SW = 0x01;
constexpr uint8_t MFP_IMPL_SAM = 0x02;

struct MifarePlusSw {
    uint16_t id;
    void* mifare;
    void* keyStore;
    void* cryptoEnc; // authentication key, then the session encryption key
    void* cryptoMac; // session MAC key
    void* random;
    void* cryptoDiversify; // may be null
    uint8_t kx[6];         // Crypto1 key of a level-2 authentication
    uint16_t readCounter;
    uint16_t writeCounter;
    uint8_t ti[4];
    uint8_t macBufferLength; // response-MAC bytes waiting in macBuffer
    uint8_t macBuffer[16];
    uint8_t runningMac[16];
    uint8_t newMacChain;
};

struct MifarePlusSam {
    uint16_t id;
    void* mifare;
    void* samHw;
    uint8_t reserved[6]; // handed out as the Crypto1 key: the SAM keeps the real one
};

uint16_t mfp_init_sw(MifarePlusSw* block, uint32_t blockSize, void* mifare, void* keyStore, void* cryptoEnc,
                     void* cryptoMac, void* random, void* cryptoDiversify);
uint16_t mfp_init_sam(MifarePlusSam* block, uint32_t blockSize, void* samHw, void* mifare);

// A card answer as a status (length, first byte, layer-4 flag).
uint16_t mfp_map_status(uint16_t length, uint8_t first, uint8_t layer4);
// A 16-byte value block: the value and the address byte when it is well formed.
uint16_t mfp_check_value(const uint8_t* block, uint8_t* value, uint8_t* address);
// Builds a value block.
void mfp_make_value(const uint8_t* value, uint8_t address, uint8_t* block);

uint16_t mfp_write_perso(void* block, uint8_t layer4, uint16_t address, const uint8_t* data);
uint16_t mfp_commit_perso(void* block, uint8_t layer4);
uint16_t mfp_authenticate(void* block, uint8_t layer4, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                          uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                          const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut);
uint16_t mfp_authenticate_sl2(void* block, uint8_t layer4, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                              uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                              const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut, uint8_t* kx);
uint16_t mfp_authenticate_sl3(void* block, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                              uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                              const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut);
uint16_t mfp_read(void* block, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand, uint16_t blockNumber,
                  uint8_t blocks, uint8_t* data);
uint16_t mfp_read_value(void* block, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand,
                        uint16_t blockNumber, uint8_t* value, uint8_t* address);
uint16_t mfp_write(void* block, uint8_t encrypted, uint8_t macOnResponse, uint16_t blockNumber, uint8_t blocks,
                   const uint8_t* data);
uint16_t mfp_write_value(void* block, uint8_t encrypted, uint8_t macOnResponse, uint16_t blockNumber,
                         const uint8_t* value, uint8_t address);
uint16_t mfp_increment(void* block, uint8_t macOnResponse, uint16_t blockNumber, const uint8_t* value);
uint16_t mfp_decrement(void* block, uint8_t macOnResponse, uint16_t blockNumber, const uint8_t* value);
uint16_t mfp_increment_transfer(void* block, uint8_t macOnResponse, uint16_t source, uint16_t destination,
                                const uint8_t* value);
uint16_t mfp_decrement_transfer(void* block, uint8_t macOnResponse, uint16_t source, uint16_t destination,
                                const uint8_t* value);
uint16_t mfp_transfer(void* block, uint8_t macOnResponse, uint16_t blockNumber);
uint16_t mfp_restore(void* block, uint8_t macOnResponse, uint16_t blockNumber);
uint16_t mfp_proximity_check(void* block, uint8_t generate, const uint8_t* rndC, uint8_t pps1, uint8_t rounds,
                             uint8_t* rndRC);
// The proximity-check rounds shared by both implementations: RndRC (14 bytes) out.
uint16_t mfp_pc_rounds(void* mifare, uint8_t rounds, const uint8_t* rndC, uint8_t* rndRC);

// Parts shared with the SAM implementation (MifarePlusSam.cpp).
namespace mfp {
// Sends [command ‖ header] then data, on layer 4 or MIFARE framing.
uint16_t send(void* mifare, uint8_t layer4, uint16_t option, const uint8_t* data, uint16_t length, uint8_t** answer,
              uint16_t* answerLength);
uint16_t prepareProximityCheck(void* mifare);
// The read command byte of the three flags.
uint8_t readCommand(uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand);

// The SAM implementation's bodies.
uint16_t samAuthenticate(MifarePlusSam* block, uint8_t layer4, uint8_t first, uint8_t sl2, uint16_t keyAddress,
                         uint16_t keyNumber, uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput,
                         uint8_t capLength, const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut);
uint16_t samRead(MifarePlusSam* block, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand,
                 uint16_t blockNumber, uint8_t blocks, uint8_t* data);
uint16_t samWriteCommand(MifarePlusSam* block, uint8_t command, uint16_t blockNumber, uint16_t second,
                         const uint8_t* data, uint16_t length);
uint16_t samProximityCheck(MifarePlusSam* block, uint8_t generate, const uint8_t* rndC, uint8_t pps1,
                           uint8_t rounds, uint8_t* rndRC);
} // namespace mfp
