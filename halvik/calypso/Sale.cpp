/*
 * Sells a contract onto a transport card and cancels a sale, working on the shared g_IsrCard image
 * and writing to the card inside sessions. VenteCsc_ReadContracts comes first: it decodes the
 * contract list, retires expired or empty contracts through VenteCsc_ManagePriority and reports
 * the free slots. CscWriteSale then runs prepareContract, which takes an erasable slot, builds the
 * contract in memory, ranks it and writes contract, counter, list and event in one session.
 * CscCancelSale gives the contract the erasable priority and writes the list with an event. A slot
 * counts as free when its priority is 14, whatever its record still holds.
 */
#include "calypso/Sale.h"

#include "calypso/ContractAccess.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"
#include "coupler/SamSlots.h"

#include <cstring>
#include <vector>

#define DFT(...) CscTrace("tessamir", "DFT", __func__, 0, 1, __VA_ARGS__)
// Takes the traced name as an argument, for helpers whose own name differs from the one to trace
// and for lambdas, where __func__ would not give the enclosing function.
#define DFTN(name, ...) CscTrace("tessamir", "DFT", name, 0, 1, __VA_ARGS__)

using namespace IsrSlot;

namespace {

// Slots of the decoded contract used by the sale beside those of the rules.
enum : int {
    CtValidity = 2, CtEndDate = 4, CtSaleDate = 8, CtSaleDevice = 9, CtSaleNumber = 20, CtRestrictTime = 14,
    CtZonesRs = 42, CtZones = 43, CtFareRs = 50, CtFareCode = 51, CtRestrictionRs = 116, CtRestrictionCode = 117,
    CtRestrictionFare = 118, CtLoadedAmount = 128,
};
// Validity bitmap bits.
enum : int {
    // VbEndDate and VbDuration select how CscGetValidityEndDate finds the end of a contract; when
    // both are set the end date wins.
    VbTimeCode = 1, VbRestrictDuration = 4, VbEndDate = 8, VbDuration = 16, VbProfile = 64,
};

// Start date of a contract whose validity has not begun (0x3FFF, all 14 bits set). It compares
// greater than any real day number in that range, so it must be tested for before a start date is
// used in arithmetic.
constexpr int NotStarted = 16383;
// An invalid contract still occupies its slot: the free-slot searches look for 14 exactly.
constexpr int PriorityInvalid = 13;
constexpr int PriorityErasable = 14;

// Contract types whose remaining value is in CtCounterValue. For the other types an empty counter
// must not be read as an exhausted contract.
bool hasCounterValue(int type)
{
    return type == 1 || type == 3 || type == 7 || type == 6;
}

int dayOf(const KDate& d)
{
    return CalDateToDayNumber(&d);
}

KDate dateOf(int day)
{
    KDate d{};
    CalDayNumberToDate(day, &d);
    return d;
}

// Decodes a contract and its counter into a cleared array: 0, or <0.
int decodeContract(int pointer)
{
    // Clearing first keeps slots of an earlier decode from surviving where the new record does not
    // fill them. It also means that decoding a slot discards any contract being built there in
    // memory.
    std::memset(contract(pointer), 0, sizeof g_IsrCard.contracts[pointer]);
    if (Csc_ParsContractM(pointer, 3) < 0)
        return -1;
    if (counterKind(pointer) >= 1 && Csc_ParsCounter(pointer, 3) < 0)
        return -1;
    return 0;
}

// Walks the contracts of the list (priority order) and tidies those of the
// provider (or of the others).
void checkContracts(int provider, bool others, const CscValidationContext& context)
{
    DFT("VenteCsc_CheckContractsValidity()");
    DFT("Check our operator contracts to erase them if expired and empty");
    // The pointers are copied before the tidying starts, because tidying changes priorities and
    // the walk must not depend on a list that may change under it.
    std::vector<int> pointers;
    for (int i = 0; i < 9 && g_IsrCard.order[i] >= 0; ++i)
        pointers.push_back(g_IsrCard.best[g_IsrCard.order[i]].pointer);
    for (int p : pointers) {
        DFTN("CscLectureBestContrat", "CscLectureBestContrat NumContract=%d", p);
        DFT("Decompose sect %i", p);
        // Contracts already erasable are skipped, and so are unreadable ones: without decoded data
        // their expiry cannot be judged, so their priority stays as it is.
        if (Csc_GetContractPriority(p) >= PriorityErasable || decodeContract(p) < 0)
            continue;
        // Keeps the provider's contracts when others is false and everyone else's when it is true.
        // With others false the right side is true, so a contract of another provider gives false
        // != true and is skipped.
        if ((contract(p)[CtProvider] == provider) != !others)
            continue;
        VenteCsc_ManagePriority(p, context);
    }
}

// The sale or cancellation event in the last-event area.
void prepareEvent(int32_t* ev, int pointer, int code, int provider, int line, int place, int device)
{
    DFTN("VenteCsc_PrepareEvent", "VenteCsc_PrepareEvent( Sect[%d], Code[%d] )", pointer, code);
    // The area is not cleared here, so event slots not assigned below keep what the last event
    // left in them.
    ev[EvContractPointer] = pointer;
    ev[EvProvider] = provider;
    ev[EvCode] = code;
    ev[EvVersion] = 0;
    ev[EvTimeStamp] = int32_t(g_CalSnapshot.TimeReal);
    ev[EvFirstStamp] = 0;
    ev[EvInterchanges] = 0;
    // Only the last three digits of the line are kept: 12345 is stored as 345.
    ev[EvLine] = line % 1000;
    ev[EvPlace] = place;
    ev[EvDevice] = device;
    ev[EvLocation] = 51;
    ev[EvExtension] = 0;
}

// The best contract list and an event, in a session of the given level.
int writeListAndEvent(int level, int32_t* ev)
{
    if (Csc_OpenSession(level) < 0)
        return -1;
    Csc_RecomposeBestContract();
    if (Csc_RecomposeEvent(1, ev) < 0 || Csc_CloseSession() < 0) {
        Csc_AbortSession();
        return -1;
    }
    // The copy in memory follows only once the session has closed, so events[1] does not show an
    // event that the card did not accept.
    std::memcpy(g_IsrCard.events[1], ev, sizeof g_IsrCard.events[1]);
    return 0;
}

// Tells whether contract p, already decoded, can be merged into the stored value being sold: still
// in use, type 6, same customer profile, and either of the same provider or with 200 in the low 11
// bits of its spatial type.
bool sameStoredValue(int p, int sold, int profile, int provider)
{
    const int32_t* c = contract(p);
    DFTN("VenteCsc_GetStoredValueContractsCounter", "Sect[%d] IdExp[%d] Family[%d] Profile[%d]", p, c[CtProvider],
         CscContractType(p), c[CtCustomerProfile]);
    if (p == sold) {
        DFTN("VenteCsc_GetStoredValueContractsCounter", "BIG BUG Sect[%d] == iSect[%d]", p, sold);
        return false;
    }
    const int priority = Csc_GetContractPriority(p);
    if (priority < 0 || priority >= PriorityErasable || CscContractType(p) != 6 || c[CtCustomerProfile] != profile)
        return false;
    DFTN("VenteCsc_GetStoredValueContractsCounter", "Provider[%d] provider[%d]", c[CtProvider], provider);
    return c[CtProvider] == provider || (c[CtSpatialTypeId] & 0x7FF) == 200;
}

// The other stored values of the profile that a load with special code 200 takes in.
std::vector<int> mergedStoredValues(int sold, int profile, int provider)
{
    DFTN("VenteCsc_GetStoredValueContractsCounter", "VenteCsc_GetStoredValueContractsCounter( Profile[%d], Sect[%d] )",
         profile, sold);
    std::vector<int> out;
    for (int p = 1; p <= 8; ++p) {
        // The slot being sold must be skipped before decodeContract is called, since decoding
        // would wipe the new contract half built in memory. Contracts with a negative or erasable
        // priority are left out too, so an amount already taken over is not counted again.
        if (p == sold || Csc_GetContractPriority(p) < 0 || Csc_GetContractPriority(p) >= PriorityErasable)
            continue;
        if (decodeContract(p) == 0 && sameStoredValue(p, sold, profile, provider))
            out.push_back(p);
    }
    return out;
}

// Retires the stored values whose amounts were taken in. Each one gets its own event with code 31
// and its own session, so the list on the card changes one contract at a time; the first failure
// stops the walk and makes the sale fail.
int markStoredValuesErasable(const std::vector<int>& pointers, int sold, int profile, const CscSaleRequest& rq)
{
    DFTN("VenteCsc_MarksAllStoredValueAsErasable", "VenteCsc_MarksAllStoredValueAsErasable( Profile[%d], Sect[%d] )",
         profile, sold);
    for (int p : pointers) {
        DFTN("VenteCsc_MarksAllStoredValueAsErasable", "CHECK Sect[%d] == iSect[%d]", p, sold);
        DFTN("VenteCsc_MarksAllStoredValueAsErasable", "CHANGE PRIORITY OF Sect[%d] to [%d]", p, PriorityErasable);
        Csc_SetContractPriority(p, PriorityErasable);
        int32_t* ev = g_IsrCard.lastEvent;
        prepareEvent(ev, p, 31, rq.provider, rq.line, rq.place, rq.device);
        if (writeListAndEvent(2, ev) < 0)
            return -1;
    }
    return 0;
}

// Ranks the new contract from its type, so updateDateOrCounter must have set its start date
// before. Types 2 and 5 get 0 if already begun and 1 otherwise; type 4 gets 0; the counted types
// get 4 or 5.
int setPriority(int pointer, const CscSaleRequest& rq)
{
    const int type = rq.contractType;
    int priority = -1;
    if (type == 2 || type == 5) {
        // The new contract's own start: begun today or earlier is current.
        const int start = contract(pointer)[CtStartDate];
        priority = start != NotStarted && start <= g_CalSnapshot.DayNumber ? 0 : 1;
    } else if (type == 1 || type == 6 || type == 7) {
        priority = 4;
        // A counted contract goes behind one of the same type that already holds 4, so the older
        // one keeps its place and the new one takes 5. The new contract's own entry is ignored, as
        // its former priority says nothing about the sale.
        for (int i = 0; i < g_IsrCard.bestCount; ++i) {
            const IsrBestEntry& e = g_IsrCard.best[i];
            if (e.pointer != pointer && e.priority == 4 && CscContractType(e.pointer) == type)
                priority = 5;
        }
    } else if (type == 4) {
        priority = 0;
    } else {
        DFTN("VenteCsc_SetPriority", "Bad family for new contract %d", type);
        DFTN("VenteCsc_SetPriority", "Err VenteCsc_SetPriority");
        return -1;
    }
    Csc_SetContractPriority(pointer, priority);
    return 0;
}

// Fills the list of location types and the data groups they refer to, in a fixed order: zones,
// fare codes, predefined contract, fare restrictions, end mark. The contract must have been
// cleared before, as unused groups are not reset here.
void addLocations(int32_t* c, const CscSaleRequest& rq)
{
    const char* fn = "VenteCsc_PrepareContract";
    DFTN(fn, "################ Vente RestrictOnTable %i ", rq.zones);
    // One counter for the type list and one for each kind of group. Because a skipped pair
    // advances none of them, a request with only its second pair filled still lands in the first
    // group, without a gap.
    int n = 0, zones = 0, fares = 0, restrictions = 0;
    auto entry = [&](int type) { c[CtLocationTypes + n++] = type; };
    DFTN(fn, "writeSale->zones & 0x01 %i", rq.zones & 0x01);
    if (rq.zones & 0x01) {
        DFTN(fn, "writeSale->routeSystem1 %i", rq.routeSystem1);
        DFTN(fn, "writeSale->zonesRouteSystem1 %i", rq.zonesRouteSystem1);
        const int pairs[2][2] = {{rq.routeSystem1, rq.zonesRouteSystem1}, {rq.routeSystem2, rq.zonesRouteSystem2}};
        for (const auto& pr : pairs) {
            // A pair counts only when both the route system and its value are given; zero in
            // either one means absent.
            if (pr[0] == 0 || pr[1] == 0)
                continue;
            entry(LocZones);
            c[CtZonesRs + 2 * zones] = pr[0];
            // The counter moves on in the second assignment, so both values of a pair share a
            // group: the first goes to slots 42 and 43, the next to 44 and 45.
            c[CtZones + 2 * zones++] = pr[1];
        }
    }
    const int fare[2][2] = {{rq.routeSystemRestreint1, rq.fareCodeRestreint1},
                            {rq.routeSystemRestreint2, rq.fareCodeRestreint2}};
    if (rq.fareCodeExtension == 1) {
        for (const auto& pr : fare) {
            if (pr[0] == 0 || pr[1] == 0)
                continue;
            entry(LocFareCode);
            c[CtFareRs + 2 * fares] = pr[0];
            c[CtFareCode + 2 * fares++] = pr[1];
        }
    }
    // The predefined contract is entered for each sale, even when the request gives neither zones
    // nor fares.
    entry(LocPredefined);
    c[CtSpatialTypeId] = rq.predefinedContract;
    if (rq.fareCodeExtension == 2) {
        DFTN(fn, "***** FareCodeExtension actif **** ");
        for (const auto& pr : fare) {
            if (pr[0] == 0 || pr[1] == 0)
                continue;
            entry(LocFareRestriction);
            // Restriction groups are three slots wide, hence the step of 3: the first uses 116 to
            // 118 and the second 119 to 121.
            c[CtRestrictionRs + 3 * restrictions] = pr[0];
            c[CtRestrictionCode + 3 * restrictions] = 2;
            c[CtRestrictionFare + 3 * restrictions++] = pr[1];
        }
    }
    DFTN(fn, "IdLoc befor End_list %i", n);
    entry(LocEnd);
}

// Sets the validity dates or the counter according to the reload type and adds the matching
// validity bits to those put in by prepareContract. On -1 the contract may be partly filled, and
// the caller clears it.
int updateDateOrCounter(int pointer, const CscSaleRequest& rq)
{
    const char* fn = "VenteCsc_UpdateContractDateOrCounter";
    DFTN(fn, "VenteCsc_UpdateContractDateOrCounter Sect %i ", pointer);
    int32_t* c = contract(pointer);
    const int today = g_CalSnapshot.DayNumber;
    if (rq.reloadType == CscReloadDate) {
        DFTN(fn, "*************************** TOKEN_DATEDATE *****************************************");
        DFTN(fn, "Methode=%d writeSale->dateType=%d", rq.dateMethod, rq.dateType);
        // A duration has six bits for its count and years are stored as months, so the number of
        // years has to be bounded before it is encoded.
        if (rq.dateType == CscUnitYears && rq.count > CscSaleMaxYears) {
            DFTN(fn, "Too many years %d", rq.count);
            return -1;
        }
        if (rq.dateMethod == CscDateSliding) {
            DFTN(fn, "DATE_SLIDING -----");
            DFTN(fn, "Nombre %i ", rq.count);
            const int duration = ValidityDurationSet(rq.dateType, rq.count);
            // Zero stands for an unknown unit and also for zero months; neither can be sold.
            if (duration == 0)
                return -1;
            c[CtDuration] = duration;
            c[CtValidity] |= VbDuration;
            // An hourly contract starts on the day of sale. The other units stay unstarted, and
            // until a start date is given CscGetValidityEndDate counts them from the current day.
            c[CtStartDate] = rq.dateType == CscUnitHours ? today : NotStarted;
        } else if (rq.dateMethod == CscDateCalendar) {
            DFTN(fn, "DATE_CALENDAR");
            int start = rq.startDate;
            if (start == 0) {
                DFTN(fn, "Calendaire sans date de début, commence maintenant");
                start = today;
            }
            const int end = ValidityDurationSetEndDate(start, rq.dateType, rq.count);
            if (end < 0)
                return -1;
            c[CtStartDate] = start;
            c[CtEndDate] = end;
            c[CtValidity] |= VbEndDate;
        } else if (rq.dateMethod == CscDateGiven) {
            // With given dates, count is not a quantity but the day number of the end date.
            c[CtStartDate] = rq.startDate;
            c[CtEndDate] = rq.count;
            c[CtValidity] |= VbEndDate;
        } else {
            DFTN(fn, "DATE_INACTIVE");
            return -1;
        }
    } else if (rq.reloadType == CscReloadValue) {
        DFTN(fn, "TOKEN_VALEUR");
        CscTraceHexText("tessamir", "DFT", fn, reinterpret_cast<const uint8_t*>(&rq.count), int(sizeof rq.count));
        const bool merge = (rq.predefinedContract & 0x7FF) == 200;
        DFTN(fn, " regenerarion des soldes %i ", int(merge));
        int value = rq.count;
        // The balances are added up before the old contracts are retired. With a load of 50 and
        // two other stored values of 20 and 5, the counter becomes 75 while the loaded amount
        // stays 50.
        if (merge) {
            const std::vector<int> others = mergedStoredValues(pointer, rq.customerProfile, rq.provider);
            for (int p : others)
                value += contract(p)[CtCounterValue];
            if (markStoredValuesErasable(others, pointer, rq.customerProfile, rq) < 0)
                return -1;
        }
        c[CtCounterValue] = value;
        c[CtLoadedAmount] = rq.count;
        DFTN(fn, "Contract->Contr.DataSold %d", c[CtLoadedAmount]);
        c[CtStartDate] = today;
    } else if (rq.reloadType == CscReloadImplicit) {
        DFTN(fn, "TOKEN_IMPLICITE A CODER");
        return -1;
    } else if (rq.reloadType == CscReloadAutoload) {
        DFTN(fn, "TOKEN_AUTOLOAD A CODER ");
        return -1;
    } else {
        DFTN(fn, "Type rechargement inconnu !");
        return -1;
    }
    c[CtCustomerProfile] = rq.customerProfile;
    c[CtValidity] |= VbProfile;
    return 0;
}

// Returns the contract pointer on success, -1 when the sale is refused before writing, or
// CscErrNotWritten when the session fails. That code is 11, above the pointers 1 to 8, so the
// caller can tell them apart.
int prepareContract(const CscSaleRequest& rq)
{
    const char* fn = "VenteCsc_PrepareContract";
    DFTN(fn, "Search for a FREE slot on the card");
    const int p = VenteCsc_GetSectDispo();
    if (p == 0) {
        DFTN(fn, "Plus de place sur la carte");
        return -1;
    }
    DFTN(fn, "*Secteur Dispo %i", p);
    const int type = rq.contractType;
    if (type == 0 || type == 3 || type > 7) {
        DFTN(fn, "Bad Family for a new contract");
        DFTN(fn, "Err VenteCsc_PrepareContract");
        return -1;
    }
    // Kept so that a refused reload can put the slot back at the priority it had, which leaves it
    // free for another sale.
    const int savedPriority = Csc_GetContractPriority(p);
    DFTN(fn, "VenteCsc_PrepareContract( ContractNum [%d] )", p);
    int32_t* c = contract(p);
    std::memset(c, 0, sizeof g_IsrCard.contracts[p]);
    c[CtProvider] = rq.provider;
    switch (type) {
    case 2: c[CtTariff] = 514; c[CtValidity] = VbTimeCode; break;
    case 4: c[CtTariff] = 516; c[CtValidity] = VbTimeCode; break;
    case 5: c[CtTariff] = 1541; c[CtValidity] = VbTimeCode; break;
    case 6: c[CtTariff] = 710; c[CtValidity] = VbTimeCode | VbRestrictDuration; break;
    // Types 1 and 7 take their tariff from the type itself, giving 641 and 647.
    default: c[CtTariff] = type + 640; c[CtValidity] = VbTimeCode | VbRestrictDuration; break;
    }
    // Works on a copy because the caller's request is constant and type 4 imposes its own
    // predefined contract, which both the locations and the merge test must see.
    CscSaleRequest request = rq;
    if (type == 4)
        request.predefinedContract = 419;
    const bool counted = type == 1 || type == 6 || type == 7;
    c[CtJourneyInterchanges] = counted ? 1 : 0;
    if (counted)
        c[CtRestrictDuration] = rq.interchangeMinutes / 30;
    c[CtSaleDevice] = rq.device;
    c[CtSaleNumber] = rq.saleNumber;
    c[CtSaleDate] = g_CalSnapshot.DayNumber;
    c[CtRestrictTime] = 0;
    addLocations(c, request);
    if (updateDateOrCounter(p, request) < 0) {
        DFTN("VenteCsc_UpdateContractDateOrCounter", "Err VenteCsc_UpdateContractDateOrCounter");
        std::memset(c, 0, sizeof g_IsrCard.contracts[p]);
        Csc_SetContractPriority(p, savedPriority);
        return -1;
    }
    if (setPriority(p, rq) < 0)
        return -1;

    int32_t* ev = g_IsrCard.lastEvent;
    prepareEvent(ev, p, 29, rq.provider, rq.line, rq.place, rq.device);
    // Each failure from the opening of the session on ends it by aborting, so that no session is
    // left open for the next operation.
    auto fail = [&](const char* text) {
        DFTN(fn, "%s", text);
        Csc_AbortSession();
        return CscErrNotWritten;
    };
    // Contract, counter, list and event go into the same session, so the card does not end up with
    // a contract that its list or event log ignores.
    if (Csc_OpenSession(1) < 0)
        return fail("FAILURE on Csc_OpenSession()");
    if (Csc_ParsContractM(p, 4) < 0)
        return fail("FAILURE on Csc_ParsContractVux()");
    if (counterKind(p) >= 1 && Csc_ParsCounter(p, 4) < 0)
        return fail("FAILURE on Csc_ParsCounter()");
    if (Csc_RecomposeBestContract() < 0)
        return fail("FAILURE on Csc_RecomposeBestContract()");
    if (Csc_RecomposeEvent(1, ev) < 0)
        return fail("FAILURE on Csc_RecomposeEventPaymentOld()");
    if (Csc_CloseSession() < 0)
        return fail("FAILURE on Csc_CloseSession()");
    std::memcpy(g_IsrCard.events[1], ev, sizeof g_IsrCard.events[1]);
    return p;
}

} // namespace

// Lowers a contract to the erasable priority once; one already at 14 or above is left untouched,
// so repeated calls do no further work.
int CscSetErasable(int pointer, const CscValidationContext& context)
{
    if (Csc_GetContractPriority(pointer) < PriorityErasable) {
        DFT("=> set priority to erasable");
        CscSetPriority(pointer, PriorityErasable, context);
    }
    return CscOk;
}

// Computes the last valid second in local time. Returns 1 with end filled, 0 when the contract has
// neither an end date nor a duration, and -1 when the day found is not positive; end is untouched
// in the last two cases.
int CscGetValidityEndDate(int pointer, bool withEndOfService, const CscValidationContext& context, int64_t* end)
{
    const int32_t* c = contract(pointer);
    const int64_t endOfService = int64_t(context.endOfServiceHour) * 3600 + context.endOfServiceMinute * 60;
    int day = 0;
    if (c[CtValidity] & VbEndDate) {
        day = c[CtEndDate];
    } else if (c[CtValidity] & VbDuration) {
        const int start = c[CtStartDate] == NotStarted ? g_CalSnapshot.DayNumber : c[CtStartDate];
        // The low six bits are the count and the two above them the unit, as ValidityDurationSet
        // encodes them. 0x85 is 5 days: started on day 100, it ends on day 104, since the start
        // day counts.
        const int count = c[CtDuration] & 0x3F;
        switch ((c[CtDuration] >> 6) & 3) {
        case 2: DFT("Duration %d days", count); day = start + count - 1; break;
        case 1: DFT("Duration %d weeks", count); day = start + 7 * count - 1; break;
        case 0: {
            DFT("Duration %d months", count);
            KDate d = dateOf(start);
            // The month may pass 12 here and CalNormaliseDate carries it into the year. The day
            // before the resulting date is the last one: one month from 10 March ends on 9 April.
            d.Month = int8_t(d.Month + count);
            CalNormaliseDate(&d);
            day = dayOf(d) - 1;
            break;
        }
        default: {
            DFT("Duration %d hours", count / 2);
            int64_t from = int64_t(start) * 86400;
            if (c[CtStartDate] == NotStarted)
                from = nowLocal();
            *end = from + int64_t(count) * 1800;
            // Durations in hours end at an exact time, in half-hour steps, so they return here
            // without the end of service or the end of day being applied.
            return 1;
        }
        }
    } else {
        return 0;
    }
    if (day <= 0)
        return -1;
    *end = withEndOfService ? int64_t(day + 1) * 86400 + endOfService : int64_t(day) * 86400 + 86399;
    return 1;
}

// Decides the fate of one decoded contract. An expired contract with value left is made invalid,
// which keeps its slot and its balance; an expired one without value, or a counted one that is
// empty, becomes erasable.
void VenteCsc_ManagePriority(int pointer, const CscValidationContext& context)
{
    const int32_t* c = contract(pointer);
    const int type = CscContractType(pointer);
    const bool counted = hasCounterValue(type);
    DFTN("VenteCsc_ManagePriority", "Check contract %d family %d sold %d", pointer, type, c[CtCounterValue]);
    int64_t end = 0;
    // Only a result of 1 can mean expired. A contract without an end, or whose end cannot be
    // computed, goes on to the counter test alone.
    if (CscGetValidityEndDate(pointer, true, context, &end) == 1 && end < nowLocal()) {
        if (counted && c[CtCounterValue] > 0) {
            DFTN("VenteCsc_ManagePriority", "Contract %d has remaining sold and is expired, invalid it", pointer);
            CscSetInvalid(pointer);
        } else {
            if (counted)
                DFTN("VenteCsc_ManagePriority", "Contract %d has empty sold and is expired, erase it", pointer);
            else
                DFTN("VenteCsc_ManagePriority", "Contract %d is expired, erase it", pointer);
            CscSetErasable(pointer, context);
        }
    } else if (counted && c[CtCounterValue] <= 0) {
        DFTN("VenteCsc_ManagePriority", "Empty sold, erase contract");
        CscSetErasable(pointer, context);
    }
}

// Counts the erasable slots and reports through storedValuePresent whether a type 6 contract is
// present that is neither erasable nor invalid.
int VenteCsc_NbDispo(int* storedValuePresent)
{
    int free = 0;
    *storedValuePresent = 0;
    for (int i = 0; i < g_IsrCard.bestCount; ++i) {
        const IsrBestEntry& e = g_IsrCard.best[i];
        DFT("Available %i  CurCardN1545.List[%i].Priorite %d", free, i, e.priority);
        if (e.priority == PriorityErasable) {
            ++free;
            continue;
        }
        DFT("Not free");
        if (CscContractType(e.pointer) == 6 && e.priority != PriorityInvalid) {
            DFT("Not free but STORED VALUE Valid present");
            *storedValuePresent = 1;
        }
    }
    if (free == 0 && *storedValuePresent)
        DFT(" nb Contrat available null but stored value present ");
    DFT("VenteCsc_NbDispo %i", free);
    return free;
}

// Returns the first erasable slot in list order. Zero can mean none because contract pointers
// start at 1.
int VenteCsc_GetSectDispo()
{
    for (int i = 0; i < g_IsrCard.bestCount; ++i) {
        const IsrBestEntry& e = g_IsrCard.best[i];
        DFT("Dispo %i  CurCardN1545.List[%i].Priorite %d Secteur CurCardN1545.List[%i].Ptr %i", i, i, e.priority, i,
            e.pointer);
        if (e.priority == PriorityErasable) {
            DFT("First available Sector %i", e.pointer);
            return e.pointer;
        }
        DFT(" Non libre");
    }
    return 0;
}

// Prepares a sale by freeing slots in widening steps: the provider's own contracts, then those of
// other providers, then invalid ones without value. Each further step runs only if no slot is free
// yet, so other contracts are disturbed as little as needed.
int VenteCsc_ReadContracts(const CscReadContractsRequest& rq, CscReadContractsOutput* out)
{
    const char* fn = "VenteCsc_ReadContracts";
    *out = CscReadContractsOutput{};
    const CscValidationContext context{rq.provider, 0, 0, rq.endOfServiceHour, rq.endOfServiceMinute};
    DFTN(fn, "===== READ BEFORE LAST EVENT ===============================");
    int32_t old[CalEventValues] = {};
    const int r = Csc_DecomposeEvent(2, old);
    if (r < 0)
        return r;
    DFTN(fn, "DEVICE OF OLD EVENT%d", old[EvDevice]);
    DFTN(fn, "DEVICE OF OLD EVENT%d", old[EvDevice]);
    DFTN(fn, "===== DECOMPOSE BEST CONTRAT ===============================");
    if (Csc_DecomposeBestContract(1) < 0) {
        DFTN(fn, "Error best contact");
        return CscErrUnreadable;
    }
    checkContracts(rq.provider, false, context);
    int storedValue = 0;
    if (VenteCsc_NbDispo(&storedValue) == 0) {
        DFTN(fn, "No more room, check other operator contracts");
        checkContracts(rq.provider, true, context);
    }
    DFTN(fn, "= Available Test =");
    int free = VenteCsc_NbDispo(&storedValue);
    if (free == 0) {
        for (int i = 0; i < g_IsrCard.bestCount; ++i) {
            const IsrBestEntry& e = g_IsrCard.best[i];
            // The counter can be tested here because checkContracts decodes a contract before
            // comparing its provider. An invalid contract with value left is not given up, even
            // when the card is full.
            if (e.priority != PriorityInvalid || contract(e.pointer)[CtCounterValue] >= 1)
                continue;
            DFTN(fn, "Force prio %d de invalide a effacable", e.pointer);
            CscSetPriority(e.pointer, PriorityErasable, context);
        }
        DFTN(fn, "= Available Test 2 =");
        free = VenteCsc_NbDispo(&storedValue);
        if (free == 0)
            return CscErrNoFreeSlot;
    }
    out->freeSlots = free;
    out->storedValuePresent = storedValue;
    DFTN(fn, "======= INIT SALE OK =======");
    return CscOk;
}

// Packs a duration into a byte, the unit in the two high bits and the count in the low six, for
// CscGetValidityEndDate to unpack. Three weeks give 0x43, two years become 24 months or 0x18, and
// 24 hours become 48 half hours or 0xF0. Counts must fit in six bits: at most 63 days, 5 years or
// 31 hours.
int ValidityDurationSet(int dateType, int count)
{
    switch (dateType) {
    case CscUnitDays: return 0x80 | (count & 0x3F);
    case CscUnitWeeks: return 0x40 | (count & 0x3F);
    case CscUnitMonths: return count & 0x3F;
    case CscUnitYears: return (count * 12) & 0x3F;
    case CscUnitHours: return 0xC0 | ((count * 2) & 0x3F);
    default: DFT("Unknown duration type"); return 0;
    }
}

// Gives the last day of a calendar validity, where the period containing the start counts as the
// first one. Hours have no calendar end and return -1, like unknown units.
int ValidityDurationSetEndDate(int start, int dateType, int count)
{
    KDate d = dateOf(start);
    switch (dateType) {
    case CscUnitDays: return start + count - 1;
    case CscUnitWeeks: {
        // Weeks run from Sunday to Saturday (day of week: 0 is Monday).
        const int dow = CalDayOfWeek(&d);
        // Days left until Saturday: Wednesday (2) gives 3, Saturday (5) gives 0 and Sunday (6)
        // gives 6, as it opens a new week. Two weeks bought on a Wednesday thus end 3 + 7 = 10
        // days later.
        const int toSaturday = dow == 6 ? 6 : 5 - dow;
        return start + toSaturday + 7 * (count - 1);
    }
    case CscUnitMonths: {
        d.Month = int8_t(d.Month + count - 1);
        // The day is set to 1 before normalising, or a start on the 31st could spill into the next
        // month. Two months from 31 January give 1 February, then the last day of February.
        d.Day = 1;
        CalNormaliseDate(&d);
        d.Day = int16_t(CalDaysInMonth(&d));
        return dayOf(d);
    }
    case CscUnitYears:
        d.Year = int16_t(d.Year + count - 1);
        d.Month = 12;
        d.Day = 31;
        return dayOf(d);
    default: DFT("Connait pas ce type de durée %d", dateType); return -1;
    }
}

// Turns the result of prepareContract into a result code and adds the sale image only after the
// card has been written.
int CscWriteSale(const CscSaleRequest& request, CscImageList* images)
{
    const int p = prepareContract(request);
    if (p < 0)
        return -1;
    if (p == CscErrNotWritten)
        return p;
    CscImageAppend(images, p, CscImageSale);
    return CscOk;
}

int CscCancelSale(const CscCancelSaleRequest& rq, CscImageList* images)
{
    const char* fn = "CscCancelSale";
    const int p = rq.pointer;
    if (p < 1 || p > 8)
        return CscErrNoValidable;
    // A validation made with the contract is cancelled first, in a session of its own; if that
    // fails, the sale stays in place.
    if (rq.cancel == 1) {
        const int r = CscCancelValidation(CscCancelRequest{p, rq.device, rq.provider, rq.line, rq.place}, true);
        if (r != CscOk)
            return r;
    }
    int32_t* ev = g_IsrCard.lastEvent;
    prepareEvent(ev, p, 25, rq.provider, rq.line, rq.place, rq.device);
    // A stored value may have taken in the balances of other contracts, so its sale is refused for
    // cancellation before its priority is touched.
    if (CscContractType(p) == 6) {
        DFTN(fn, "Stored value can not be cancelled");
        return CscErrSvNotCancellable;
    }
    Csc_SetContractPriority(p, PriorityErasable);
    if (writeListAndEvent(2, ev) < 0)
        return CscErrNotWritten;
    CscImageAppend(images, p, CscImageCancel);
    return CscOk;
}

// Reads the SAM counter 0x27, or returns -1 if it cannot be read. The slot number must be known
// before its flags are cleared, and the refresh has to precede the read for the value to be
// current. The ceiling is only traced.
int readSamReloadCounter()
{
    uint32_t slot = 0;
    CscCoupleurGetSamInfo(0, 32, &slot, nullptr);
    DFT(" curentSamSlot %i ", int(slot));
    CscCoupleurClearCounterFlags(int(slot));
    CscCoupleurRefreshKifCounters(0x27);
    uint32_t value = 0, ceiling = 0;
    int counter = 0;
    if (CscCoupleurSamGetCounter(0x27, &value, &ceiling, &counter) < 0)
        return -1;
    DFT("*********************************************  ceil %i %x counter %x %i ", int(ceiling), ceiling, value,
        int(value));
    return int(value);
}
