#pragma once
// The host end of the Dedad reader's serial protocol. Every request is a
// three-byte header (command, parameter, data length) and its data; answers
// carry the result code in the parameter byte. The reader core owns the
// serial route, reads answers within a time budget, and registers itself with
// the coupler layer as one table of operations.
#include "coupler/Coupler.h"

#include <cstdint>

// Process-wide state of the reader core.
struct DedadCoreState {
    int ReadBudgetMs;        // 0: reads do not wait
    uint64_t LastWriteEndUs; // monotonic µs the last write left the line: whole ms could cut the gap short by one
    int SamSlot;             // 1-based, as set by the coupler
    uint8_t Major, Minor;    // 0.0 until the version was read
    int Build;
    bool SearchPending;
    uint32_t SearchSent;     // monotonic ms
    int Unanswered;          // unanswered card searches
    int hProx;               // card route handle of the last open
};
extern DedadCoreState g_DedadCore;

// The route shared by the coupler's card and SAM routes.
extern CscRoute g_DedadRoute;

constexpr int DedadHeader = 3;
constexpr int DedadGapMs = 5;     // between the end of a write and the next
// How long the reader's verdict on a firmware command may take (20 s).
extern int g_DedadResultWaitMs;

// Forgets the version, the search and the budget; closes nothing.
void DedadCoreReset();
// Builds the operations table and registers it with the coupler layer.
int DedadCoreRegister();
void DedadCoreFillOps(CscCoupleurOps* ops);

// --- route ------------------------------------------------------------------------------
int rs_open(CscRouteConfig* config);
int rs_close(CscRouteConfig* config);
int rs_write(int handle, const uint8_t* bytes, int length);
int rs_read(int handle, uint8_t* buffer, int length);
int rs_set_timeout(int milliseconds);
int linux_set_speed(int handle, int speed);
int linux_get_speed(int handle);

// Reads one answer (header and data) within budgetMs; the answer length, or
// -1. An answer longer than maxLength is read, dropped and gives -1.
int dedadReceive(uint8_t* buffer, int budgetMs, int maxLength);

// --- reader commands -----------------------------------------------------------------------
int DedadGetVersion(uint8_t* buffer);
int DedadSetRegisters();
int DedadCoreSetSpeed(CscRouteConfig* config);
int DedadCoreOpen(int kinds);
int DedadCoreSetTypeSearch(int kinds);
int DedadCoreCardDetect(CscCrdDetect* card, int kind);
int atsParse(CscCrdDetect* card, const uint8_t* answer, int length);
// Frame waiting time in ms of an FWI (16 and above count as 4).
int DedadCoreFwt(int fwi);
int DedadCoreReceive(uint8_t* buffer, int maxLength);
int DedadCoreWrap(uint8_t* frame, int length);
int DedadCoreSelectSam(int slot);
int DedadCoreSamOpen();
int DedadCoreSamReset(uint8_t* out);
int DedadCoreSamIsoTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length,
                              const uint8_t* data, uint8_t* sw, uint8_t* out, int outSize);
int DedadCoreAntenna(int on);
int DedadCoreLed(int bits);
int DedadCoreEndCard();
int DedadCoreGetResult();
int DedadCoreSpecialRead(int code, int value, uint8_t* buffer);
int DedadCoreSpecialWrite(int code, int value, const uint8_t* data, int length);

// Reader-side Calypso operations (command 13).
int DedadCalypsoOpenSession(int index, int fileId, void* config);
int DedadCalypsoCloseSession();
int DedadCalypsoWrite(int file, int record, int length, const uint8_t* data);
int DedadCalypsoAppend(int file, int length, const uint8_t* data);
int DedadCalypsoUpdate(int file, int record, int length, const uint8_t* data);
int DedadCalypsoDecrease(int file, int counter, int value, uint8_t* out);
int DedadCalypsoRead(int file, int record, int length, uint8_t* out);
