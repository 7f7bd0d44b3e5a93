#pragma once
// ISO 14443-3 type B layer (block 0x0401): REQB/WUPB with time slots, slot
// markers, the ATQB check, ATTRIB with bit rates, frame size and CID, HLTB.
// It keeps the protocol parameters the block protocol needs afterwards.
#include <cstdint>

#include "RlConventions.h"

struct Iso14443b {
    uint16_t id;
    void* hw;
    uint8_t extendedAtqb;
    uint8_t pupi[4];
    uint8_t pupiValid;
    uint8_t cidSupported;
    uint8_t nadSupported;
    uint8_t cid;
    uint8_t fwi;
    uint8_t fsci;
    uint8_t fsdi;
    uint8_t txRate;
    uint8_t rxRate;
    uint8_t attribParam1;
    const uint8_t* higherLayerInf;
    uint16_t higherLayerInfLength;
    uint8_t* higherLayerAnswer;
    uint16_t higherLayerAnswerSize;
    uint16_t higherLayerAnswerLength;
};

uint16_t iso14443b_init(Iso14443b* block, uint32_t blockSize, void* hw);
uint16_t iso14443b_request(Iso14443b* block, uint8_t n, uint8_t afi, uint8_t extended, uint8_t* atqb,
                           uint8_t* atqbLength);
uint16_t iso14443b_wakeup(Iso14443b* block, uint8_t n, uint8_t afi, uint8_t extended, uint8_t* atqb,
                          uint8_t* atqbLength);
uint16_t iso14443b_slot_marker(Iso14443b* block, uint8_t slot, uint8_t* atqb, uint8_t* atqbLength);
uint16_t iso14443b_attrib(Iso14443b* block, const uint8_t* atqb, uint8_t atqbLength, uint8_t fsdi, uint8_t cid,
                          uint8_t txRate, uint8_t rxRate, uint8_t* mbli);
uint16_t iso14443b_halt(Iso14443b* block);
uint16_t iso14443b_activate(Iso14443b* block, const uint8_t* pupi, uint8_t pupiLength, uint8_t n, uint8_t afi,
                            uint8_t extended, uint8_t fsdi, uint8_t cid, uint8_t txRate, uint8_t rxRate,
                            uint8_t* atqb, uint8_t* atqbLength, uint8_t* mbli, uint8_t* moreCards);
uint16_t iso14443b_exchange(Iso14443b* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength);
uint16_t iso14443b_get_serial(Iso14443b* block, uint8_t* pupi);
uint16_t iso14443b_get_protocol_params(Iso14443b* block, uint8_t* cidSupported, uint8_t* cid, uint8_t* nadSupported,
                                       uint8_t* fwi, uint8_t* fsdi, uint8_t* fsci);
uint16_t iso14443b_set_data_rates(Iso14443b* block);
uint16_t iso14443b_set_higher_layer(Iso14443b* block, const uint8_t* inf, uint16_t infLength, uint8_t* answer,
                                    uint16_t answerSize);
uint16_t iso14443b_get_higher_layer_answer(Iso14443b* block, uint8_t** answer, uint16_t* answerLength);
uint16_t iso14443b_set_config(Iso14443b* block, uint16_t option, uint16_t value);
uint16_t iso14443b_get_config(Iso14443b* block, uint16_t option, uint16_t* value);
