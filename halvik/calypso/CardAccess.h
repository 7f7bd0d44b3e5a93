#pragma once
// Card access by standard: the card data standard of the detected card (only
// 4, the Israeli Calypso profile, exists), the Csc_* operations that the
// ticketing rules call, logical files and records mapped to the card's
// files, a cache of the records read for the current card, and the card's
// secure sessions. The data model of the profile (ISR_*) sits behind it.
#include "calypso/Codec.h"

#include <cstdint>

constexpr int CscStandardIsrael = 4;
constexpr int CscSessionWriteLimit = 7;

// Logical files.
enum : int {
    CscFileEnv = 100,
    CscFileHolder = 200,
    CscFileEvent = 300,
    CscFileContract = 500,
    CscFileContractList = 600,
    CscFileSpecialEvent = 700,
    CscFileCounter1 = 800, // counter n: 700 + 100 n
};

// Added to the count of zero bits of a contract record to make its
// authenticator; a constant of the card profile.
constexpr int IsrAuthenticatorAddend = 0x2F;

// --- decoded card data (process-wide, cleared for each new card) ---------------------------------
struct IsrBestEntry {
    int32_t id;
    int32_t type;
    int32_t priority;
    int32_t pointer;
};

struct IsrCardData {
    int32_t env[CalEnvValues];
    int32_t holder[CalHolderValues];
    int32_t lastEvent[CalEventValues];
    int32_t events[9][CalEventValues];   // by event record number
    int32_t specialEvents[5][CalEventValues];
    int32_t contracts[9][CalContractValues]; // by contract pointer 1..8
    int bestCount;
    IsrBestEntry best[8];
    int order[9];    // list indexes in order of use, closed by -1
    int cursor;
    int current;     // current contract pointer
    uint32_t eventMask;
};
extern IsrCardData g_IsrCard;

// --- card initialisation and the session -------------------------------------------------------------
int CscInitCard();
int Csc_GetStandard();
// Session state (for inspection): open, level, writes made.
bool CscSessionOpen();
int CscSessionLevel();
int CscSessionWrites();

// --- Csc_* operations -----------------------------------------------------------------------------------
int Csc_DecomposeEnv();
int Csc_RecomposeEnv();
int Csc_DecomposeHolder();
int Csc_RecomposeHolder();
// Direction 3 decodes contract n, 4 encodes it.
int Csc_ParsContractM(int n, int direction);
int Csc_ParsCounter(int n, int direction);
// Event record n into area (special: the special events file).
int Csc_DecomposeEvent(int n, int32_t* area, bool special = false);
int Csc_RecomposeEvent(int n, int32_t* area, bool special = false);
int Csc_UpdateEvent(int n, int32_t* area, bool special = false);
int Csc_DecomposeBestContract(int kind);
int Csc_RecomposeBestContract();
void Csc_BestContractSetMustRecompose(bool on);
bool Csc_BestContractMustRecompose();
int Csc_GetBestContract(int skipErasable, int kind, int32_t* id);
int Csc_GetPriorityMax();
int Csc_GetPriorityMin();
int Csc_GetPriorityErasable();
int Csc_GetPriorityHabilit();
int Csc_EventRecordNum();
int Csc_EventRecordNumWrite();
int Csc_CardGetSizeEnreg();
int Csc_GetMaxSpecialEventRecord();
int Csc_OpenSession(int level);
int Csc_CloseSession();
int Csc_AbortSession();
int Csc_GetBuf(int file, int record, uint8_t* buffer);
int Csc_Invalidate(int mode, bool closeSession);
// Best contract list helpers.
int Csc_GetContractPriority(int n);
int Csc_SetContractPriority(int n, int priority);

// --- generic access ------------------------------------------------------------------------------------
int N1545GetFile(int file, int record, uint8_t* buffer);
int N1545SetFile(int file, int record, const uint8_t* buffer, int start, int end);
int N1545SetFileWithoutAppend(int file, int record, const uint8_t* buffer, int start, int end);
int N1545SetFileLogique(int file, int record, const uint8_t* buffer, int start, int end);
int N1545ReadRecord(int file, int record, uint8_t* buffer);
int N1545Decrease(int file, int counter, int amount);
int N1545GetBuf(int file, int record, uint8_t* buffer);
int N1545OpenSession(int level);
int N1545CloseSession();
int N1545AbortSession();
int N1545Invalidate(int mode);
// Official (start, end) bits of a logical file; start -1 when it has none.
int N1545FileOfficialPos(int file, int* start, int* end);

// --- the Israeli profile's data model ----------------------------------------------------------------
int ISR_ContractComputeAuthenticate(const uint8_t* record);
int ISR_EnvDecompose();
int ISR_EnvRecompose();
int ISR_HolderDecompose();
int ISR_HolderRecompose();
int ISR_ContractParse(int n, int direction);
int ISR_CounterParse(int n, int direction);
int ISR_EventDecompose(int n, int32_t* area, bool special);
int ISR_EventRecompose(int n, int32_t* area, bool special);
int ISR_BestContractDecompose();
int ISR_BestContractRecompose();
int ISR_BestContractGet(int skipErasable);
int ISR_BestContractGetNext(int skipErasable, int kind, int32_t* id);
