#pragma once
// Selling a contract onto a customer card and cancelling a sale: the tidying
// of the card's contracts and the count of free slots (READ_CONTRACTS), the
// new contract with its counter and a sale event written in one secure
// session (WRITE_SALE), and a sold contract made erasable (CANCEL SALE).
// Result codes are those of the validation rules; traced under "tessamir".
#include "calypso/RecordImage.h"
#include "calypso/Rules.h"

#include <cstdint>

struct CscReadContractsRequest {
    int provider = 0;
    int endOfServiceHour = 0;
    int endOfServiceMinute = 0;
};

struct CscReadContractsOutput {
    int freeSlots = 0;
    int storedValuePresent = 0;
};

// Contract types (families) that can be sold.
enum : int {
    CscSaleMultiRide = 1,
    CscSaleSeasonPass = 2,
    CscSaleFreeCertificate = 4,
    CscSaleParkAndRide = 5,
    CscSaleStoredValue = 6,
    CscSaleTokens = 7,
};

// Reload types, date methods and duration units of a sale.
enum : int { CscReloadImplicit = 1, CscReloadAutoload = 2, CscReloadDate = 3, CscReloadValue = 4 };
enum : int { CscDateSliding = 1, CscDateCalendar = 2, CscDateGiven = 3 };
enum : int { CscUnitDays = 1, CscUnitWeeks = 2, CscUnitMonths = 3, CscUnitYears = 4, CscUnitHours = 5 };

struct CscSaleRequest {
    int device = 0;
    int provider = 0;
    int line = 0;
    int place = 0;
    int cancel = 0;
    int contractType = 0;
    int reloadType = 0;
    int dateMethod = 0;
    int dateType = 0;
    int startDate = 0; // day number, 0: now
    int count = 0;     // duration units, end date (given dates) or amount (value load)
    int customerProfile = 0;
    int saleNumber = 0;
    int interchangeMinutes = 0;
    int predefinedContract = 0; // ticket type (bits 13..11) and special code (10..0)
    int zones = 0;
    int routeSystem1 = 0;
    int zonesRouteSystem1 = 0;
    int routeSystem2 = 0;
    int zonesRouteSystem2 = 0;
    int fareCodeExtension = 0;
    int fareCodeRestreint1 = 0;
    int routeSystemRestreint1 = 0;
    int fareCodeRestreint2 = 0;
    int routeSystemRestreint2 = 0;
};

struct CscCancelSaleRequest {
    int pointer = 0;
    int device = 0;
    int provider = 0;
    int line = 0;
    int place = 0;
    int cancel = 0; // 1: the contract's validation is cancelled first
};

// The longest duration that the duration byte holds, in years (63 months).
constexpr int CscSaleMaxYears = 5;

// READ_CONTRACTS: 0, 10 (list unreadable), 67 (no free slot) or a negative read result.
int VenteCsc_ReadContracts(const CscReadContractsRequest& request, CscReadContractsOutput* out);
// Free slots (list entries of priority 14); the flag tells that a stored
// value that is not invalid is present.
int VenteCsc_NbDispo(int* storedValuePresent);
// The contract pointer of the first free slot, or 0.
int VenteCsc_GetSectDispo();
void VenteCsc_ManagePriority(int pointer, const CscValidationContext& context);

// End of validity of a decoded contract, in local seconds of the card's
// calendar: 1 with *end set, 0 when it has no end, -1 when none can be
// computed. With the end of service, a date moves to the next day's end of
// service.
int CscGetValidityEndDate(int pointer, bool withEndOfService, const CscValidationContext& context, int64_t* end);

// The duration byte of a unit and count (0 for an unknown unit).
int ValidityDurationSet(int dateType, int count);
// Day number of the end of a calendar duration counted from start, or -1.
int ValidityDurationSetEndDate(int start, int dateType, int count);

// WRITE_SALE: 0, -1 (preparation refused) or 11 (not written). The image of
// type 32 goes to images when given.
int CscWriteSale(const CscSaleRequest& request, CscImageList* images);
// CANCEL SALE: 0, 51 (a stored value), 11, or the validation cancellation's result.
int CscCancelSale(const CscCancelSaleRequest& request, CscImageList* images);
// The SAM's reload counter (first key of KIF 27h), or -1.
int readSamReloadCounter();
// Invalid (13) and erasable (14) through the priority change of the rules.
int CscSetErasable(int pointer, const CscValidationContext& context);
