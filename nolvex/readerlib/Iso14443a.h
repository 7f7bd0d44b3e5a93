#pragma once
// ISO 14443-3 type A layer (block 0x0301): REQA/WUPA, bit anticollision and
// SELECT over three cascade levels, HLTA, UID assembly.
#include <cstdint>

#include "RlConventions.h"

struct Iso14443a {
    uint16_t id;
    void* hw;               // hardware layer block
    uint8_t uid[10];        // cascade tags removed
    uint8_t uidLength;
    uint8_t uidComplete;
    uint8_t announcedSize;  // 4, 7 or 10 from the last valid ATQA
    uint8_t requestMode;    // 1 after init; 0 lets an activation go on through collisions
};

uint16_t iso14443a_init(Iso14443a* block, uint32_t blockSize, void* hw);
uint16_t iso14443a_request(Iso14443a* block, uint8_t* atqa);
uint16_t iso14443a_wakeup(Iso14443a* block, uint8_t* atqa);
uint16_t iso14443a_halt(Iso14443a* block);
uint16_t iso14443a_anticollision(Iso14443a* block, uint8_t sel, const uint8_t* knownUid, uint8_t knownBits,
                                 uint8_t* uidOut, uint8_t* knownBitsOut);
uint16_t iso14443a_select(Iso14443a* block, uint8_t sel, const uint8_t* uid, uint8_t* sak);
uint16_t iso14443a_activate(Iso14443a* block, const uint8_t* uid, uint8_t uidLength, uint8_t* uidOut,
                            uint8_t* uidLengthOut, uint8_t* sak, uint8_t* moreCards);
uint16_t iso14443a_exchange(Iso14443a* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength);
uint16_t iso14443a_get_serial(Iso14443a* block, uint8_t* uid, uint8_t* uidLength);
