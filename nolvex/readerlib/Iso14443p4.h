#pragma once
// ISO 14443-4: activation of a selected type A card (block 0x0501: RATS,
// ATS, PPS) and the half-duplex block transmission protocol for both card
// types (block 0x0601: I-, R- and S-blocks with CID and NAD, chaining both
// ways, recovery, waiting-time extension, DESELECT, presence check).
#include <cstdint>

#include "RlConventions.h"

// Modes of the block protocol's exchange (low bits of the option word).
constexpr uint16_t ISO4_DEFAULT = 0;
constexpr uint16_t ISO4_TX_CHAINING = 1;
constexpr uint16_t ISO4_RX_CHAINING = 2;
constexpr uint16_t ISO4_RX_CHAINING_BUFSIZE = 3;

// Options of the block protocol.
constexpr uint16_t ISO4_CFG_BLOCK_NUMBER = 0;
constexpr uint16_t ISO4_CFG_CID = 1;
constexpr uint16_t ISO4_CFG_NAD = 2;
constexpr uint16_t ISO4_CFG_FWI = 3;
constexpr uint16_t ISO4_CFG_FSI = 4;
constexpr uint16_t ISO4_CFG_RETRY_LIMIT = 5;

struct Iso14443p4a {
    uint16_t id;
    void* hw;
    uint8_t cidEnabled;
    uint8_t nadSupported;
    uint8_t cid;
    uint8_t ta1;
    uint8_t fwi;
    uint8_t fsci;
    uint8_t fsdi;
    uint8_t dri;
    uint8_t dsi;
};

struct Iso14443p4 {
    uint16_t id;
    void* hw;
    uint8_t state;
    uint8_t cidEnabled;
    uint8_t cid;
    uint8_t nadEnabled;
    uint8_t nad;
    uint8_t fwi;
    uint8_t fsdi;
    uint8_t fsci;
    uint8_t blockNumber;
    uint8_t retryLimit;
};

uint16_t iso14443_4a_init(Iso14443p4a* block, uint32_t blockSize, void* hw);
// ATS output: room for 255 bytes.
uint16_t iso14443_4a_rats(Iso14443p4a* block, uint8_t fsdi, uint8_t cid, uint8_t* ats);
uint16_t iso14443_4a_pps(Iso14443p4a* block, uint8_t dri, uint8_t dsi);
uint16_t iso14443_4a_activate(Iso14443p4a* block, uint8_t fsdi, uint8_t cid, uint8_t dri, uint8_t dsi, uint8_t* ats);
uint16_t iso14443_4a_get_protocol_params(Iso14443p4a* block, uint8_t* cidEnabled, uint8_t* cid, uint8_t* nadSupported,
                                         uint8_t* fwi, uint8_t* fsdi, uint8_t* fsci);

uint16_t iso14443_4_init(Iso14443p4* block, uint32_t blockSize, void* hw);
uint16_t iso14443_4_set_protocol(Iso14443p4* block, uint8_t cidEnabled, uint8_t cid, uint8_t nadEnabled, uint8_t nad,
                                 uint8_t fwi, uint8_t fsdi, uint8_t fsci);
uint16_t iso14443_4_reset_protocol(Iso14443p4* block);
uint16_t iso14443_4_exchange(Iso14443p4* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                             uint16_t* rxLength);
uint16_t iso14443_4_deselect(Iso14443p4* block);
uint16_t iso14443_4_presence_check(Iso14443p4* block);
uint16_t iso14443_4_set_config(Iso14443p4* block, uint16_t option, uint16_t value);
uint16_t iso14443_4_get_config(Iso14443p4* block, uint16_t option, uint16_t* value);
