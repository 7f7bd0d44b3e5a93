#pragma once
// Ticketing rules of a validation (boarding) on the Israeli profile: the
// environment and last-event tests, the walk of the contracts in priority
// order, the list of validable contracts, the choice among them and the
// debit in memory. Everything here changes memory only; the card is read
// through the Csc_* layer. Traced under the switch "tessamir".
#include "calypso/CardAccess.h"

#include <cstdint>

// Result codes of the ticketing rules.
enum : int {
    CscOk = 0,
    CscErrExpired = 3,
    CscErrVersion = 4,
    CscErrPassback = 5,
    CscErrUnreadable = 10,
    CscErrNotWritten = 11,
    CscErrNoValue = 14,
    CscErrCountry = 16,
    CscErrPeriodExhausted = 21,
    CscErrNoInterchange = 22,
    CscErrSvNotCancellable = 51,
    CscErrNotNow = 58,
    CscErrNoMoreContracts = 59,
    CscErrBadAction = 60,
    CscErrNoValidable = 61,
    CscErrChooseContract = 62,
    CscErrChooseFare = 63,
    CscErrChoosePassengers = 64,
    CscErrStillInterchange = 66,
    CscErrNoFreeSlot = 67,
};

// Actions on a contract (bit values).
enum : int {
    CscActFirstBoarding = 1,
    CscActMultiValidation = 2,
    CscActInterchange = 4,
    CscActInterchangePassback = 8,
};

// Decoded slots of the records used by the rules.
namespace IsrSlot {
enum : int {
    EnvVersion = 0, EnvEndDate = 2, EnvCountry = 4,
    HolderIdNumber = 1,
    EvCode = 0, EvProvider = 1, EvPlace = 2, EvDevice = 3, EvLine = 4, EvInterchanges = 6,
    EvContractPointer = 7, EvVersion = 8, EvTimeStamp = 9, EvFirstStamp = 10, EvPriority1 = 11, EvLocation = 19, EvExtension = 20, EvTicket = 22,
    EvPassengers = 23, EvTicketRs = 25, EvFareCode = 26, EvDebitAmount = 27, EvRights = 28,
    CtProvider = 0, CtTariff = 1, CtStartDate = 3, CtCounterValue = 5, CtPeriodDate = 6,
    CtPeriodValue = 7, CtDuration = 11, CtVersion = 12, CtRestrictCode = 15, CtRestrictDuration = 16,
    CtPeriodJourneys = 17, CtCustomerProfile = 18, CtJourneyInterchanges = 21, CtLocationList = 22, CtLocationTypes = 25, CtSpatialTypeId = 98,
    CtType = 130,
};
}

// Given by the caller of TEST LAST EVENT.
struct CscValidationContext {
    int provider = 0;
    int line = 0;
    int passbackSeconds = 0;
    int endOfServiceHour = 0;
    int endOfServiceMinute = 0;
};

struct CscValidationState {
    int multiv = 0;
    int antipbk = 0;
};

struct CscValidItem {
    int pointer = 0;
    int priority = 0;
    int action = 0;
    int passengers = 0;
    int firstPassengers = 0;
    uint8_t key[11] = {};
    int provider = 0;
    int customerProfile = 0;
    int specialCode = 0;
    int fareCode = 0;
    int unitPrice = 0;
    bool xtripWithContinue = false;
    bool useInterchangeZone = false;
    int newCounterValue = 0;
};

constexpr int CscValidMax = 8;
struct CscValidList {
    int count = 0;
    CscValidItem items[CscValidMax];
};
extern CscValidList g_CscValid;
// Emptied at each new customer card.
void ContractsValidClear();
// The special event of the contract under test (found by GET NEXT CONTRACT).
extern int32_t g_CscSpecial[CalEventValues];

bool CscIsValidationType(int eventCode);
int CscContractType(int pointer);

// --- tests of the environment and of the last events ------------------------------------------------
int CscTestValiditeCarte();
int CscTestEnv();
// TEST ENVIRONMENT: decodes environment and holder, then CscTestEnv.
int CscTestEnvironment();
bool CscUnderPassbackTime(const int32_t* event, const CscValidationContext& context);
int CscUnderPassbackTimeFirstValid(int eventCode, uint32_t timeStamp, int passbackSeconds);
int CscTestMultivalidation(const int32_t* event, const CscValidationContext& context);
int CscTestMultivalidationUsingSpecialEventAndEvent(const CscValidationContext& context);
int CscTestLastEvent(const CscValidationContext& context, CscValidationState* state);

// --- special events, reading side --------------------------------------------------------------------
void CscSpEvtClearCache();
int CscSpEvtRead(int n, int32_t* out);
int CscSpEvtFind(int pointer, int32_t* out);

// --- contracts ---------------------------------------------------------------------------------------
int CscTestBestContract(int pointer);
int CscDecomposeCoupon(int pointer);
int CscTestInterchangeDate(int pointer, const CscValidationContext& context);
int CscTestCoupon(int pointer, int action, const CscValidationContext& context);
int CscTestContract(int pointer, CscValidationState* state, const CscValidationContext& context, int* action);
// GET NEXT CONTRACT: result, contract pointer and action.
int CscGetNextContract(CscValidationState* state, const CscValidationContext& context, int* pointer, int* action);
int ContractsValidAdd(int pointer, int priority, int action, int passengers, int provider, int customerProfile,
                      int specialCode, int fareCode, bool xtripWithContinue, bool useInterchangeZone);
// ADD CONTRACT VALID.
int CscAddContractValid(int pointer, int action, int fareCode, bool xtripWithContinue, bool useInterchangeZone,
                        int passengers);

// --- choice and debit in memory ----------------------------------------------------------------------
int ContractsValidChooseSV(int provider);
CscValidItem* ContractsValidFind(int pointer);
int CscMaxPassPeriod(int pointer);
int CscDecreaseSold(int pointer, int action);
int CscSetValidity(int pointer, int action);
int CscSetInvalid(int pointer);

// Choice output: count then pairs (pointer, action); for a passenger
// confirmation (pointer, action, last event's passengers, maximum) instead.
struct CscChoice {
    int values[1 + 2 * CscValidMax] = {};
    int size = 0;
};
// Best priority among listed contracts that are not stored values (16: none).
int ContractsValidBestPriority();
void CscOptimInterchange();
void CscOptimFareCode(const int* fareCodes, int count);
void CscOptimSVProfile();
void CscOptimXTripProfile();
void CscOptimSeasonpass();
int CscChooseContractToValidate(const CscValidationState& state, const CscValidationContext& context,
                                CscChoice* out);
int CscGetPriceAndFareCode(int pointer, int action);
int CscGetMaxPassenger(int pointer);
int CscChooseNbPassengers(int pointer, int action, CscChoice* out);
int CscUpdateContractDateOrCounter(int pointer, int action);
// VALIDATE and its variants after 62, 63 and 64.
int CscValidate(const CscValidationState& state, const CscValidationContext& context, const int* fareCodes,
                int fareCodeCount, CscChoice* out);
int CscValMultiContract(int pointer, int action, CscChoice* out);
int CscValMultiFareCode(int pointer, int action, int fareCode, int price, CscChoice* out);
int CscValMultiBoarding(int pointer, int action, int passengers);

// --- writing ------------------------------------------------------------------------------------------

struct CscWriteRequest {
    int pointer = 0;
    int action = 0;
    int device = 0;
    int provider = 0;
    int line = 0;
    int stop = 0;
    int transferZone = 0;
    int routesSystem = 0;
    int interchangeRights = 0; // of the fare table, a bit per allowed interchange
};

struct CscCancelRequest {
    int pointer = 0;
    int device = 0;
    int provider = 0;
    int line = 0;
    int stop = 0;
};

// Contracts changed in memory (start date given, daily pass reset).
extern bool g_CscChanged[9];
// The priority of the validated contract before its last validation.
extern int g_CscSavedPriority;

int CscSpEvtGetRecordNumber(int pointer);
int CscSpEvtWrite(int n, int32_t* area);
int CscSpEvtErase(int pointer);
int CscWriteValidation(const CscWriteRequest& request, bool sessionOpen);
int CscCancelValidation(const CscCancelRequest& request, bool closeSession);
// WRITE VALIDATION: cancels a previous validation first where it is taken
// again; the record images (cancellation, then validation) go to images when given.
struct CscImageList;
int CscWriteValidationRequest(const CscWriteRequest& request, CscImageList* images = nullptr);
// CANCEL VALIDATION, closing its session, with its record image.
int CscCancelValidationRequest(const CscCancelRequest& request, CscImageList* images = nullptr);
int CscSetPriority(int pointer, int priority, const CscValidationContext& context);
