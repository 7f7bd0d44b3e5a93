#pragma once
// SAM slot management of the coupler layer: activates the SAMs when the reader
// is opened, learns which keys (KIF, KVC) each SAM holds and which counter
// each key uses, reads counter ceilings and values, selects the SAM that
// holds a wanted key, and serialises every SAM reset, slot selection and SAM
// exchange. SAM commands are Calypso SAM commands with class 94.
#include "coupler/Coupler.h"

#include <cstdint>
#include <vector>

enum : uint32_t {
    CscSamStateFailed = 28,
    CscSamStateReady = 29,
    CscSamStateThird = 30,
};

// Key description as read from the SAM (13 bytes): KIF, KVC, algorithm, P1,
// P2, transfer authorisation, counter number, six further bytes (bit 7 of
// byte 7: the SAM is locked).
constexpr int CscKeyDescriptionSize = 13;

struct CscSamKeyInfo {
    uint8_t kvc;
    uint8_t counter;
    uint32_t ceiling;
    uint32_t value;
};

// SAM information items (table words 39 and 40); per-slot items use slot.
int CscCoupleurGetSamInfo(int slot, int item, void* out, int* length);
int CscCoupleurSetSamInfo(int slot, int item, const void* in, int length);

int CscCoupleurSelectSamSlot(int slot);
int CscCoupleurSamReset(int first, int second, uint8_t* out);
int CscCoupleurSamTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length, const uint8_t* data,
                             uint8_t* sw, uint8_t* out, int outSize);
// The activation installed at registration, with (slot, 1, 1); -1 without one.
int CscCoupleurActivateSam(int slot);
int CscCoupleurActivateSamLocal(int slot, int, int);
// 1 when every expected SAM is ready, else 0; -1 when the SAM route cannot
// be opened; 0 at once for action 3.
int CscCoupleurOpenSam(int action);
int CscCoupleurCloseSam();
int CscCoupleurGiveSamSecurity();
int CscCoupleurReadKeyParameters(int type, int number, uint8_t* description);
int SetSamKey(int index, const uint8_t* description);
int CscCoupleurInitSamKifKvc(int slot);
// The list must be empty on entry; 0 with one entry per key of the KIF, -1 when none.
int CscCoupleurSamGetKeyInfoBySlot(int kif, int slot, int* count, std::vector<CscSamKeyInfo>* list);
int CscCoupleurSamGetKeyInfo(int kif, int* count, std::vector<CscSamKeyInfo>* list);
int CscCoupleurSamGetCounter(int kif, uint32_t* value, uint32_t* ceiling, int* counter);
// Counter 1 to 26: the ceiling record (29 bytes) and its number 1, 2 or 3, or -1.
int CscCoupleurReadCounterCeiling(int counter, uint8_t* record);
// Offset of a counter's ceiling in its record.
int CscCoupleurCeilingOffset(int counter);
int CscCoupleurUpdateCounter(int kif, int kvc);
int CscCoupleurRefreshKifCounters(int kif);
int CscCoupleurRefreshCounters();
int CscCoupleurClearCounterFlags(int slot);
int CscCoupleurWriteCounterCeiling(int record, const uint8_t* data);
int CscCoupleurVerifyParameterCertif(int bufferSize, int certificateSize);
int CscCoupleurReadParameterRecord(uint8_t* record);
int CscCoupleurSelectSamByKifKvc(int kif, int kvc);
int CscCoupleurSelectSamKif30(int kvc);
int CscCoupleurSelectSamKif2A(int kvc);
int CscCoupleurSelectSamKif2B(int kvc);
int CscCoupleurGetSlotSamByKifKvc(int kif, int kvc);
