#pragma once
// The coupler layer: the reader-independent middle of the card library. One
// reader implementation (a "coupler") registers a table of operations; the
// layer keeps its configuration and state in the process-wide record
// cfgCoupleur, opens and closes it and its routes, answers information items
// about it and the detected card, and forwards the Innovatron session family.
// Operations return an int, negative for failure.
#include <cstdint>

// --- routes ------------------------------------------------------------------------

struct CscRouteConfig {
    char Port[128];     // "/dev/ttyUSB0" by default
    int Speed;          // 115200 by default
    int RouteHandle;    // -1 while closed
    int Reserved;
};

struct CscRoute {
    int (*fctOpen)(CscRouteConfig* config);   // the handle, or -1
    int (*fctClose)(CscRouteConfig* config);  // sets the handle to -1
    int (*fctWrite)(int handle, const uint8_t* bytes, int length);
    int (*fctRead)(int handle, uint8_t* buffer, int length);
    CscRouteConfig Config;
    int (*fctSetSpeed)(CscRouteConfig* config);
    int (*fctSetTimeout)(int milliseconds);
};

// --- detected card -----------------------------------------------------------------

constexpr int CscAnswerAreaSize = 264;

struct CscCrdDetect {
    uint8_t CardName;     // 0 ISO, 1 MIFARE, 2 GTML, 3 CT2000, 5 CD97, 12 Ultralight, 13 CD21
    uint8_t CardType;     // 1 ISO A, 2 ISO B, 3 MIFARE, 5 Innovatron, 7 Ultralight
    uint8_t CardState;    // 1 detected, 2 invalid
    uint8_t CrdAppliType;
    uint8_t CrdStructure;
    uint8_t cardType;     // card kind byte reported to the facade
    uint8_t NbContracts;
    uint8_t cardStatus;   // 0, 1 invalidated, 2 invalid
    uint16_t SessionParam[7];
    uint8_t StartIndex;
    uint8_t Answer[CscAnswerAreaSize]; // detection answer as read, later the select answer
    uint8_t Serial[8];
    uint8_t LastSerial[8];
    uint8_t AtrId[8];
    uint8_t LastAtrId[8];
    uint8_t DetectKind;   // 0 customer search, 1 driver search
    uint8_t NbStructure2;
    int Fwt;              // frame waiting time, ms
    int Fsc;              // largest frame the card takes, bytes
    int GuardTime;        // ms between a reception and the next send
};

// --- SAM slots ---------------------------------------------------------------------------

struct CscSamKey {
    uint8_t Kif, kvc, P1, par4;
};
struct CscSamCounter {
    uint32_t use, ceiling, value;
};
struct CscSamSlot {
    uint8_t Unused[4];
    uint32_t State;     // 28 failed, 29 ready, 30 the third state
    uint32_t Type;      // byte 4 of the answer to reset
    uint32_t Serial;
    uint32_t Action;
    CscSamKey keys[64];
    CscSamCounter counters[27];
    uint8_t Answer[64]; // 4 zero bytes, then the answer to reset
};
static_assert(sizeof(CscSamSlot) == 664);

// --- operations table (76 words) -----------------------------------------------------------

struct CscCoupleurOps {
    int (*SupportedKinds)(int handle);                                           // 0
    CscRoute* RouteCard;                                                         // 1
    CscRoute* RouteSam;                                                          // 2
    int (*Open)(int kinds);                                                      // 3
    void* Word4;                                                                 // 4
    int (*Close)();                                                              // 5
    int (*Detect)(CscCrdDetect* card, int kind);                                 // 6
    int (*RFField)(int on);                                                      // 7
    intptr_t Word8;                                                              // 8
    int (*SetTypeSearch)(int kinds);                                             // 9
    int (*Receive)(uint8_t* buffer, int maxLength);                              // 10
    int (*Wrap)(uint8_t* frame, int length);                                     // 11
    intptr_t SendHeader, RecvHeader, SendPrefix, RecvPrefix, Trailer;            // 12..16
    int (*Unwrap)(uint8_t* frame, int length);                                   // 17
    int (*SpecialRead)(int code, int value, uint8_t* buffer);                    // 18
    int (*SpecialWrite)(int code, int value, const uint8_t* data, int length);   // 19
    // Innovatron session family (20..30).
    int (*InnoOpenSession)(int index, int param, void* config);
    int (*InnoCloseSession)();
    int (*InnoInvalidate)(int first, int param, int second);
    int (*InnoRead)(int file, int record, int length, uint8_t* out);
    int (*InnoReadBinary)(int file, unsigned offset, unsigned length, uint8_t* out);
    int (*InnoUpdate)(int file, int record, int length, const uint8_t* data);
    int (*InnoWrite)(int file, int record, int length, const uint8_t* data);
    int (*InnoAppend)(int file, int length, const uint8_t* data);
    int (*InnoDecrease)(int file, int counter, int value, uint8_t* out);
    int (*InnoSelect)(uint8_t* area, int file, int mode, uint8_t* out, const uint8_t* name, int length);
    int (*SamSelectDiversifier)(const uint8_t* diversifier, int length);
    int (*EndCardInno)();                                                        // 31
    int (*EndCardIsoB)();                                                        // 32
    intptr_t Capabilities;                                                       // 33
    int (*SamReset)(uint8_t* out);                                               // 34
    int (*SamSelectSlot)(int slot);                                              // 35
    int (*SamTransceive)(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length,
                         const uint8_t* data, uint8_t* sw, uint8_t* out, int outSize); // 36
    int (*BeginSession)();                                                       // 37
    int (*EndSession)();                                                         // 38
    int (*SamInfoGet)(int slot, int item, void* out, int* length);               // 39
    int (*SamInfoSet)(int slot, int item, const void* in, int length);           // 40
    int (*AfterOpen)(int phase, int result);                                     // 41
    void* Hook42;                                                                // 42
    void* Hook43;                                                                // 43
    int (*CardSend)(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data); // 44
    int (*CardReceive)(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength); // 45
    intptr_t Unused46[25];                                                       // 46..70
    intptr_t DigestActive;                                                       // 71
    void* Processing;                                                            // 72 host-side frame processing
    intptr_t PrologueSize, SecondSize, CrcMode;                                  // 73..75
};
static_assert(sizeof(CscCoupleurOps) == 76 * sizeof(void*));

// --- the process-wide record -------------------------------------------------------------

enum : uint32_t {
    CscStateRegistered = 1u << 0,
    CscStateOpen = 1u << 1,
    CscStateSearchStopped = 1u << 2,
    CscStateSamsOpened = 1u << 4,
    CscStateFlag5 = 1u << 5,
};

struct CscCfgCoupleur {
    uint32_t state;
    uint32_t SamFailed, SamReady, SamThird; // bit n-1 for slot n
    CscCrdDetect CrdDetect;
    CscSamSlot Sam[8];
    uint8_t SamUnlockKeys[7][16];
    int nbKeysInSamSetOfKeys;
    CscCoupleurOps Ops;
    int CurrentSam;       // -1 none
    int NbSamSlots;
    int NbSamExpected;
    int NbSamReady;
    int LastError;
    int LostDetections;
    int IsoDetectDelay;   // ms after an ISO detection
    uint8_t AppliKind;    // 1 customer, 2 driver, 5 serial is the ATR id
};

extern CscCfgCoupleur cfgCoupleur;

// Operations other parts of the card library lend the layer: the card
// exchange that CscCoupleurOpen puts in words 44 and 45, and the host's own
// Calypso commands that a reader unable to run them itself takes in place of
// its session words. Empty until those parts set them.
struct CscLibraryOps {
    int (*CardSend)(uint8_t, uint8_t, uint8_t, uint8_t, int, const uint8_t*);
    int (*CardReceive)(uint8_t*, int*, uint8_t*, int*);
    int (*InnoOpenSession)(int, int, void*);
    int (*InnoCloseSession)();
    int (*InnoRead)(int, int, int, uint8_t*);
    int (*InnoUpdate)(int, int, int, const uint8_t*);
    int (*InnoWrite)(int, int, int, const uint8_t*);
    int (*InnoAppend)(int, int, const uint8_t*);
    int (*InnoDecrease)(int, int, int, uint8_t*);
    int (*InnoInvalidate)(int, int, int);
    int (*InnoReadBinary)(int, unsigned, unsigned, uint8_t*);
    int (*InnoSelect)(uint8_t*, int, int, uint8_t*, const uint8_t*, int);
    int (*SamSelectDiversifier)(const uint8_t*, int);
};
extern CscLibraryOps g_CscLibraryOps;

// --- registration, open, close -------------------------------------------------------------

int CscCoupleurRegister(const CscCoupleurOps* ops);
const CscCoupleurOps* CscCoupleurGetOps();
void CscCoupleurSetOps(const CscCoupleurOps* ops);
int CscCoupleurOpen(int kindsMask);
int CscCoupleurClose();

// --- information items -----------------------------------------------------------------------

int CscCoupleurGetInfo(int item, void* out);
void CscCoupleurSetInfo(int item, intptr_t value);

// --- routes ---------------------------------------------------------------------------------------

int CscCoupleurOpenRouteCard();
int CscCoupleurOpenRouteSam();
int CscCoupleurCloseRouteCard();
int CscCoupleurCloseRouteSam();
int CscCoupleurReadRouteCard(uint8_t* buffer, int length);
int CscCoupleurWriteRouteCard(const uint8_t* bytes, int length);
int CscCoupleurReadRouteSam(uint8_t* buffer, int length);
int CscCoupleurWriteRouteSam(const uint8_t* bytes, int length);
int CscCoupleurSetRouteTimeout(int milliseconds);
int CscCoupleurGetRouteCardConfig(CscRouteConfig* out);
int CscCoupleurSetRouteCardConfig(const CscRouteConfig* config);
int CscCoupleurGetRouteSamConfig(CscRouteConfig* out);
int CscCoupleurSetRouteSamConfig(const CscRouteConfig* config);
int CscCoupleurGetRouteCardHandle();
int CscCoupleurGetRouteSamHandle();
int CscCoupleurSetLinkSpeed(int speed);
int CscCoupleurGetLinkSpeed();

// --- forwarders ---------------------------------------------------------------------------------

int CscCoupleurSpecialRead(int code, int value, uint8_t* buffer);
int CscCoupleurSpecialWrite(int code, int value, const uint8_t* data, int length);
int CscCoupleurCardSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data);
int CscCoupleurCardReceive(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength);
int CscCoupleurSamSelectDiversifier(const uint8_t* diversifier, int length);
int CscCoupleurSetTypeSearch(int kinds);
int CscCoupleurSetRFField(int on);
// The card library's set-up of host-side frame processing (none: null, 0, 0,
// 0) and of the session digest flag.
void CscCoupleurSetCardProcessing(void* processing, int prologue, int second, int crcMode, int digest);

int CscCoupleurInnoOpenSession(int index);
int CscCoupleurInnoCloseSession();
int CscCoupleurInnoAbortSession();
int CscCoupleurInnoInvalidate(int first, int paramIndex, int second);
int CscCoupleurInnoSelectAppli(uint8_t* area, int mode, uint8_t* out, const uint8_t* name, int length);
int CscCoupleurInnoSelect(int file, int mode, uint8_t* out);
int CscCoupleurInnoUpdate(int file, int record, int length, const uint8_t* data);
int CscCoupleurInnoWrite(int file, int record, int length, const uint8_t* data);
int CscCoupleurInnoAppend(int file, int length, const uint8_t* data);
int CscCoupleurInnoDecrease(int file, int counter, int value, uint8_t* out);
int CscCoupleurInnoRead(int file, int record, int length, uint8_t* out);
int CscCoupleurInnoReadBinary(int file, unsigned offset, unsigned length, uint8_t* out);

int CscCoupleurGetAppliKind();
void CscCoupleurSetAppliKind(int kind);
int CscCoupleurGetLastError();
void CscCoupleurSetLastError(int error);
void CscCoupleurSetIsoDetectDelay(int milliseconds);

// --- small services ----------------------------------------------------------------------------

uint32_t CscTimeMs();
void CscSleepMs(int milliseconds);
// "%02X:" seven times and "%02X", in one shared buffer.
const char* CscIdToText(const uint8_t* id);
bool CscIdIsZero(const uint8_t* id);
int CscIdCompare(const uint8_t* a, const uint8_t* b);
void CscIdClear(uint8_t* id);
void CscIdCopy(uint8_t* to, const uint8_t* from);
// Right-aligned, zero-filled; a longer identifier keeps its first 8 bytes.
void CscIdCopyRight(uint8_t* to, const uint8_t* from, int length);
// The bytes in reverse order, right-aligned (at most 8).
void CscIdFromReversed(uint8_t* to, const uint8_t* from, int length);

// --- detection and application selection ------------------------------------------------------

enum : int {
    CscDetectLost = -6093,
    CscDetectReaderFailed = -6094,
    CscDetectBadInnovatron = -6095,
    CscDetectAgain = -6096,
    CscDetectStopped = -6097,
    CscDetectNotOpen = -6098,
    CscDetectOtherError = -6099,
};
// 1 a card of type A, B or Innovatron ready; 0 none; -1 a card not handled;
// the negative results above otherwise.
int CscCoupleurCardIsPresent(int kind);
int CscCoupleurEndCard();
int CscCoupleurSelectApplication(const uint8_t* name, int length);
