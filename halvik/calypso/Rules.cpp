/*
 * Decides which contracts of the served card may validate a trip, chooses one, works out its debit
 * and writes or cancels the validation. CscTestLastEvent starts a card: it decodes the events and
 * sets the anti-passback state. CscGetNextContract then tests contracts one by one, and
 * CscAddContractValid lists those that pass in g_CscValid. CscValidate narrows that list, picks a
 * contract and leaves the new counter value in its list item, from which CscWriteValidation later
 * writes the card. Decoded values live in g_IsrCard, and g_CscSpecial holds the special event of
 * the contract tested last.
 */
#include "calypso/Rules.h"

#include "calypso/ContractAccess.h"
#include "calypso/RecordImage.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"

#include <cstring>

// Traces under the name of the enclosing function; DFTN takes the name as an argument, for helpers
// whose lines must appear under another function's name.
#define DFT(...) CscTrace("tessamir", "DFT", __func__, 0, 1, __VA_ARGS__)
#define DFTN(name, ...) CscTrace("tessamir", "DFT", name, 0, 1, __VA_ARGS__)

using namespace IsrSlot;

// Items stay in the order they were added, and no two share a key. The order matters:
// ContractsValidChooseSV compares profiles with item 0 and falls back on it.
CscValidList g_CscValid{};
// Loaded by CscTestContract and left all zero when the contract has no special event.
// CscAddContractValid, CscGetPriceAndFareCode and CscWriteValidation read it later, so testing
// another contract in between changes what they work with.
int32_t g_CscSpecial[CalEventValues];

namespace {

// Decoded copies of special-event records 1 to 4, so that repeated searches do not decode them
// again. Index 0 of the arrays is unused because records and contract pointers count from 1. A
// copy counts only while its valid flag is set, and CscSpEvtWrite keeps it in step with what was
// written.
struct SpEvtCache {
    int32_t values[5][CalEventValues];
    bool valid[5];
    int recordOf[9]; // contract pointer -> special-event record (0: none yet)
};
SpEvtCache g_spEvt{};

// Shifts a card time by the whole-hour UTC offset, in 64 bits so that large unsigned stamps do not
// overflow. Dividing the result by 86400 gives the local day: with an offset of 2, stamp 82800
// (23:00) becomes 90000, which is day 1 at 01:00.
int64_t localSeconds(uint32_t cardSeconds)
{
    return int64_t(cardSeconds) + int64_t(g_CalSnapshot.UtcOffsetHours) * 3600;
}

// Pointers index arrays of nine whose entry 0 is unused. In an event, pointer 0 means that no
// contract is linked.
bool validPointer(int pointer)
{
    return pointer >= 1 && pointer <= 8;
}

bool isStoredValue(const CscValidItem& item)
{
    return CscContractType(item.pointer) == 6;
}

// Types 1, 3 and 7 are debited by trips, one per passenger, as CscDecreaseSold shows.
bool isXtripType(int type)
{
    return type == 1 || type == 3 || type == 7;
}

// End (local seconds) of the interchange period opened by a special event.
int64_t interchangeEnd(const int32_t* special, int duration, int restrictCode, const CscValidationContext& context)
{
    const int64_t first = localSeconds(uint32_t(special[EvFirstStamp]));
    // Durations 62 and 63 are markers, not lengths: the period then runs to the configured end of
    // service instead of a fixed time after the opening.
    if (duration == 62 || duration == 63) {
        const int64_t day = first - first % 86400;
        int64_t end = day + context.endOfServiceHour * 3600 + context.endOfServiceMinute * 60;
        // Service may end after midnight. Opened at 23:00 with service ending at 02:00, the
        // computed end is 02:00 of the same day, already past, so a day is added. Opened at 01:00,
        // the end stays at 02:00 that day.
        if (end < first)
            end += 86400;
        return end;
    }
    // The unit is 5 minutes with restriction code 16 and 30 minutes otherwise: duration 15 gives
    // 75 minutes with code 16, and duration 3 gives 90 minutes without it.
    return first + int64_t(duration) * (restrictCode == 16 ? 300 : 1800);
}

// Prints under the fixed name CscTestInterchangeDate, so the lines appear among those of its
// caller. The time is split into a day and a rest: 90061 is day 1 at 01:01:01.
void traceTime(const char* text, int64_t local)
{
    const int64_t day = local / 86400, rest = local % 86400;
    struct tm t{};
    CalDayNumberToTm(int(day), &t);
    CscTrace("tessamir", "DFT", "CscTestInterchangeDate", 0, 1, "%s %02d/%02d/%02d at %02d:%02d:%02d", text, t.tm_mday,
             t.tm_mon, t.tm_year % 100, int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
}

// Location entries (types in slots 25..40, closed by 15): zones (0) and fare
// restrictions (11) give the routes systems and fare codes, a predefined
// contract (9) the ticket type.

void buildKey(CscValidItem& item)
{
    const int32_t* c = contract(item.pointer);
    const int anonymous = g_IsrCard.holder[HolderIdNumber] == 0 ? 1 : 0;
    // Slot 0 takes the first entry found and slot 1 the latest one after it, so with route systems
    // 3, 5 and 9 the key holds 3 and 9. Zones and fare restrictions share these slots.
    int rs[2] = {}, fc[2] = {}, found = 0, zones = 0, fares = 0, ticketType = 0;
    for (int i = 0; i < 16 && c[CtLocationList] != 0; ++i) {
        const int type = c[CtLocationTypes + i];
        if (type == LocEnd)
            break;
        // Values of each entry type lie in their own array (from 42 in steps of 2, from 116 in
        // steps of 3), so each type needs its own counter rather than the position i. Entries
        // beyond the fourth of a type are ignored.
        if (type == LocZones && zones < 4) {
            rs[found ? 1 : 0] = c[42 + 2 * zones++];
            found = 1;
        } else if (type == LocFareRestriction && fares < 4) {
            rs[found ? 1 : 0] = c[116 + 3 * fares];
            fc[found ? 1 : 0] = c[118 + 3 * fares++];
            found = 1;
        } else if (type == LocPredefined) {
            // Bits 11 to 13 of the spatial type; the low 11 bits are the special code. A value of
            // 0x1803 gives ticket type 3 and special code 3.
            ticketType = (c[CtSpatialTypeId] >> 11) & 7;
        }
    }
    const int type = CscContractType(item.pointer);
    const bool xtrip = isXtripType(type) && counterKind(item.pointer) != 1;
    // The restrictions are left out of the key when the card has none, and also for a trip
    // contract with a special code, unless its counter is of kind 1. Such contracts are then told
    // apart by special code, type and profile.
    if (!found || (item.specialCode != 0 && xtrip)) {
        DFTN("ContractsValidGetUid", "Restrict not on card");
        rs[0] = rs[1] = fc[0] = fc[1] = 0;
    } else {
        DFTN("ContractsValidGetUid", "Restrict  on  card");
        // True for types whose low three bits are 2, 4 or 6. Their route systems do not count, so
        // two such contracts that differ in nothing else get the same key and the second is not
        // listed. The fare codes stay in the key.
        if ((type & 3) == 2 || (type & 7) == 4)
            rs[0] = rs[1] = 0;
    }
    uint8_t* k = item.key;
    // Keys are compared as whole byte blocks, so bits that no field sets, such as the reserved and
    // zone fields, must be zero in each key.
    std::memset(k, 0, sizeof item.key);
    // flag(1) reserved(3) zones RS2(12) RS2(8) zones RS1(12) RS1(8) ticket type(3) FC2(8) FC1(8) profile(6) type(3)
    // special code(11)
    CalSetBits(k, uint32_t(anonymous), 0, 1);
    // Values are masked to the width of their field so that a larger one cannot spill into its
    // neighbour. The offsets follow from the layout above: 1 + 3 + 12 puts this field at bit 16.
    CalSetBits(k, uint32_t(rs[1]) & 0xFF, 16, 8);
    CalSetBits(k, uint32_t(rs[0]) & 0xFF, 36, 8);
    CalSetBits(k, uint32_t(ticketType), 44, 3);
    CalSetBits(k, uint32_t(fc[1]) & 0xFF, 47, 8);
    CalSetBits(k, uint32_t(fc[0]) & 0xFF, 55, 8);
    CalSetBits(k, uint32_t(item.customerProfile) & 0x3F, 63, 6);
    CalSetBits(k, uint32_t(type) & 7, 69, 3);
    CalSetBits(k, uint32_t(item.specialCode) & 0x7FF, 72, 11);
    DFTN("ContractsValidGetUid",
         "ProfileFlag[%d] Reserved0[%d] ZonneRS2[%d] RS2[%d] ZonneRS1[%d] RS1[%d] ETT[%d] FC2[%d] FC1[%d] Profile[%d] "
         "Famille[%d] SpatialId[%d]",
         anonymous, 0, 0, rs[1] & 0xFF, 0, rs[0] & 0xFF, ticketType, fc[1], fc[0], item.customerProfile, type & 7,
         item.specialCode);
}

} // namespace

// Must run before the contracts of another card are listed: ContractsValidAdd adds to what is
// there, and CscTestLastEvent does not empty the list.
void ContractsValidClear()
{
    g_CscValid = CscValidList{};
}

// The low four bits of an event code carry its type. Code 17, written for a boarding, gives 1, and
// code 22, written for an interchange, gives 6, so both count. Code 25, written for a
// cancellation, gives 9 and does not.
bool CscIsValidationType(int eventCode)
{
    const int type = eventCode & 0x0F;
    return type == 1 || type == 6 || type == 12;
}

// A pointer outside 1 to 8 gives -1, which matches none of the type tests, so such a contract is
// treated neither as a trip contract nor as a stored value.
int CscContractType(int pointer)
{
    // Bits 0..5 of the tariff: the list entries of this profile carry no type.
    return validPointer(pointer) ? int(contract(pointer)[CtTariff] & 0x3F) : -1;
}

// --- environment ----------------------------------------------------------------------------------

int CscTestValiditeCarte()
{
    const int end = g_IsrCard.env[EnvEndDate];
    DFT("CscTestValiditeCarte %d != %d ?", end, g_CalSnapshot.DayNumber);
    // The end date itself is still a valid day; the card expires on the day after.
    return g_CalSnapshot.DayNumber > end ? CscErrExpired : CscOk;
}

// Works on values already decoded, so Csc_DecomposeEnv must have run. The first failing test gives
// the result: an expired card with a wrong version reports the version.
int CscTestEnv()
{
    if (g_IsrCard.env[EnvVersion] != 0) {
        DFT("ApplicationVersionNumber INCORRECT %x", g_IsrCard.env[EnvVersion]);
        return CscErrVersion;
    }
    if (g_IsrCard.env[EnvCountry] != 0x376) {
        DFT("COUNTRY INCORRECT %x", g_IsrCard.env[EnvCountry]);
        return CscErrCountry;
    }
    return CscTestValiditeCarte();
}

int CscTestEnvironment()
{
    // The holder is decoded here too, although CscTestEnv does not use it: the contract keys need
    // the holder number for their anonymous flag.
    if (Csc_DecomposeEnv() < 0 || Csc_DecomposeHolder() < 0)
        return CscErrUnreadable;
    return CscTestEnv();
}

// --- anti-passback ------------------------------------------------------------------------------------

bool CscUnderPassbackTime(const int32_t* event, const CscValidationContext& context)
{
    DFT("passbackTime %d, line %d", context.passbackSeconds, context.line);
    const int64_t stamp = localSeconds(uint32_t(event[EvTimeStamp]));
    const int64_t now = nowLocal();
    // The event is under the passback time when four things hold: same local day, time not yet
    // over, same line and same provider. The first that fails decides the trace and the result.
    bool under = true;
    // The day counts before the delay: after a validation at 23:59, one at 00:01 is not a
    // passback, however long the passback time is.
    if (stamp / 86400 != now / 86400) {
        struct tm t{};
        CalDayNumberToTm(int(stamp / 86400), &t);
        DFT("PBK pas meme jour %2i/%2.2i/%i", t.tm_mday, t.tm_mon, t.tm_year);
        under = false;
    } else if (stamp + context.passbackSeconds < now) {
        // The limit is inclusive. With 300 seconds, a validation at 10:00:00 still blocks at
        // 10:05:00 and no longer at 10:05:01.
        DFT("PBK pas bon timing %i %i", int(stamp + context.passbackSeconds), int(now));
        under = false;
    } else if (event[EvLine] != context.line % 1000) {
        if (event[EvLine] != 0)
            DFT("PBK pas meme ligne");
        under = false;
    } else if (event[EvProvider] != context.provider) {
        under = false;
    }
    DFT(under ? "CscUnderPassbackTime TRUE" : "CscUnderPassbackTime FALSE");
    return under;
}

// Looser than CscUnderPassbackTime: it looks at the event type and the elapsed seconds, not at the
// day, line or provider. Its result becomes the multiv flag, which makes CscTestContract skip the
// interchange test.
int CscUnderPassbackTimeFirstValid(int eventCode, uint32_t timeStamp, int passbackSeconds)
{
    if (!CscIsValidationType(eventCode)) {
        DFT("Not a validation event !!");
        return 0;
    }
    if (localSeconds(timeStamp) + passbackSeconds >= nowLocal()) {
        DFT("CscUnderPassbackTimeFirstValid TRUE");
        return 1;
    }
    return 0;
}

int CscTestMultivalidation(const int32_t* event, const CscValidationContext& context)
{
    DFT("BEGIN");
    // Pointer 0 also stands for an unreadable event, because CscTestLastEvent clears the pointer
    // when decoding fails.
    if (event[EvContractPointer] == 0) {
        DFT("Not able to read this event log");
        return 0;
    }
    if (!CscIsValidationType(event[EvCode])) {
        DFT("Not a validation event");
        return 0;
    }
    if (CscUnderPassbackTime(event, context)) {
        DFT("END");
        return 1;
    }
    DFT("Not in the antipassback time");
    return 0;
}

// Covers the case where the last event itself shows no passback: it looks for a special event of
// this line and provider, then judges the first validation found in the event log. Gives 1 under
// passback, 0 when not, and -1 when a special event cannot be read.
int CscTestMultivalidationUsingSpecialEventAndEvent(const CscValidationContext& context)
{
    for (int n = 1; n <= 4; ++n) {
        DFTN("FindSpecialEvent", "Get spEvent %d", n);
        int32_t special[CalEventValues] = {};
        if (CscSpEvtRead(n, special) < 0)
            return -1;
        // A record without a time stamp ends the search; the records after it are not looked at.
        if (special[EvTimeStamp] == 0)
            return 0;
        if (special[EvLine] != context.line % 1000 || special[EvProvider] != context.provider)
            continue;
        for (int e = 1; e <= 6; ++e) {
            // Decoding overwrites g_IsrCard.lastEvent, which may then hold an older event than
            // record 1. Code that needs the last event must therefore use g_IsrCard.events[1].
            const int r = Csc_DecomposeEvent(e, g_IsrCard.lastEvent);
            DFTN("FindSpecialEvent", "Csc_DecomposeEventPayment(%d) = %d ", e, r);
            if (r < 0)
                continue;
            const int32_t* ev = g_IsrCard.lastEvent;
            DFTN("FindSpecialEvent", "Checking event %d ContractPointer=%d EventCode=%d", e, ev[EvContractPointer],
                 ev[EvCode]);
            if (ev[EvContractPointer] != 0 && CscIsValidationType(ev[EvCode])) {
                DFTN("FindSpecialEvent", "FOUND!!! event #%d ", e);
                if (CscUnderPassbackTime(ev, context))
                    return 1;
                DFTN("FindSpecialEvent", "Not in the antipassback time");
                // The first validation event found settles the question. Later records are not
                // tried, even when this one is outside the passback time.
                return 0;
            }
        }
        return 0;
    }
    return 0;
}

// First step for a card. It fills events[1] and the best-contract list that later steps rely on,
// and resets the caller's state. An unreadable last event is not an error, but an unreadable
// special event is, unless the last event has already shown a passback.
int CscTestLastEvent(const CscValidationContext& context, CscValidationState* state)
{
    DFT("===== DECOMPOSE EVENT PAYMENT ==============================");
    Csc_DecomposeEvent(2, g_IsrCard.events[2]);
    if (Csc_DecomposeEvent(1, g_IsrCard.lastEvent) < 0)
        g_IsrCard.lastEvent[EvContractPointer] = 0;
    // This copy must be made before the passback search below, which reuses lastEvent while it
    // reads through the log. Later steps take the last validation from events[1].
    std::memcpy(g_IsrCard.events[1], g_IsrCard.lastEvent, sizeof g_IsrCard.lastEvent);
    SaveEventsForRecordImage();
    DFT("===== DECOMPOSE BEST CONTRAT ===============================");
    const int best = Csc_DecomposeBestContract(1);
    if (best == -8) {
        DFT("Bad event version");
        return CscErrVersion;
    }
    if (best < 0) {
        DFT("Error best contact");
        return CscErrUnreadable;
    }
    // Cached records do not say which card they came from, so without this the special events of
    // the previous card would be used.
    CscSpEvtClearCache();
    *state = CscValidationState{};
    const int32_t* last = g_IsrCard.events[1];
    int antipbk = CscTestMultivalidation(last, context);
    if (!antipbk) {
        antipbk = CscTestMultivalidationUsingSpecialEventAndEvent(context);
        if (antipbk < 0)
            return CscErrUnreadable;
    }
    if (antipbk) {
        state->antipbk = 1;
        // The flag is computed from record 1 even when the passback was found through a special
        // event. It is then 0 if record 1 is not a validation, for instance after a cancellation.
        state->multiv = CscUnderPassbackTimeFirstValid(last[EvCode], uint32_t(last[EvTimeStamp]),
                                                       context.passbackSeconds);
    }
    DFT("===au debut antipbk=%d multiv=%d", state->antipbk, state->multiv);
    return CscOk;
}

// --- special events -----------------------------------------------------------------------------------

void CscSpEvtClearCache()
{
    g_spEvt = SpEvtCache{};
}

// Gives 0 and fills the caller's area, or gives -1 and leaves it untouched. A failed decode is not
// remembered, so the next call tries the card again.
int CscSpEvtRead(int n, int32_t* out)
{
    if (n < 1 || n > 4)
        return -1;
    int r = 0;
    if (!g_spEvt.valid[n]) {
        r = Csc_DecomposeEvent(n, g_IsrCard.specialEvents[n], true);
        if (r >= 0) {
            std::memcpy(g_spEvt.values[n], g_IsrCard.specialEvents[n], sizeof g_spEvt.values[n]);
            g_spEvt.valid[n] = true;
            const int pointer = g_spEvt.values[n][EvContractPointer];
            // Noting the owner here lets CscSpEvtFind go straight to the record. If two records
            // name the same contract, the one decoded later is remembered.
            if (validPointer(pointer))
                g_spEvt.recordOf[pointer] = n;
        }
    }
    DFT("CscSpEvtRead Res %d", r);
    if (r < 0)
        return -1;
    std::memcpy(out, g_spEvt.values[n], sizeof g_spEvt.values[n]);
    return 0;
}

// Returns the record number 1 to 4, or -1 when there is none. As the output is not touched on
// failure, callers that read it anyway must clear it first, as CscTestContract does.
int CscSpEvtFind(int pointer, int32_t* out)
{
    DFT("Cherche l'evt special du ctr %d", pointer);
    if (!validPointer(pointer))
        return -1;
    if (const int known = g_spEvt.recordOf[pointer]) {
        DFT("Déjà trouvé %d", known);
        return CscSpEvtRead(known, out) < 0 ? -1 : known;
    }
    for (int n = 1; n <= 4; ++n) {
        int32_t special[CalEventValues];
        if (CscSpEvtRead(n, special) < 0)
            continue;
        if (special[EvContractPointer] == pointer) {
            DFT("Trouvé %d", n);
            std::memcpy(out, special, sizeof special);
            return n;
        }
    }
    return -1;
}

// --- contracts ----------------------------------------------------------------------------------------

int CscTestBestContract(int pointer)
{
    DFT("New sect %d", pointer);
    // A negative pointer is how the search for the next contract reports that none is left; it has
    // to be caught before it is used to look up a priority.
    if (pointer < 0) {
        DFT("No more contracts");
        return CscErrNoMoreContracts;
    }
    const int priority = Csc_GetContractPriority(pointer);
    DFT("Prio sect %d", priority);
    // Priorities 0 to 5 can validate, and a smaller number is better. Higher ones, such as the 13
    // set by CscSetInvalid, are refused.
    if (priority > 5) {
        DFT("Contrat %d prio %d non validable", pointer, priority);
        return CscErrNotNow;
    }
    const int best = ContractsValidBestPriority();
    // The search goes on while the next contract is at least as good as the best one listed. With
    // a best of 2, another 2 is still tested but a 4 ends the search. Stored values do not count,
    // so a list holding nothing else leaves the best at 16 and the search open.
    if (g_CscValid.count == 0 || best >= priority)
        return CscOk;
    DFT("%d contracts OK", g_CscValid.count);
    DFT("Priority next contract : %d", priority);
    DFT("Priority contracts OK  : %d -> exit", best);
    return CscErrNotNow;
}

int CscDecomposeCoupon(int pointer)
{
    DFT("===== DECOMPOSE COUPON ================");
    DFT("Decompose sect %i", pointer);
    g_IsrCard.current = pointer;
    // Mode 3 loads the contract into its decoded values; the write functions below use mode 4 for
    // the opposite direction. The version test that follows needs these values.
    const int r = Csc_ParsContractM(pointer, 3);
    DFT("CscDecomposeCoupon Res:%d", r);
    if (r < 0)
        return CscErrUnreadable;
    if (contract(pointer)[CtVersion] != 0) {
        DFT("Unknown contract version number");
        return CscErrVersion;
    }
    const int kind = counterKind(pointer);
    // Kinds below 1 have no counter to read. For the others an unreadable counter rejects the
    // contract, since the debit would otherwise work on stale values.
    if (kind >= 1 && Csc_ParsCounter(pointer, 3) < 0)
        return CscErrUnreadable;
    return CscOk;
}

// Works on g_CscSpecial and on the decoded contract, so both must be loaded for this pointer
// first. Every refusal gives the same CscErrNoInterchange; the trace tells the reasons apart.
int CscTestInterchangeDate(int pointer, const CscValidationContext& context)
{
    const int32_t* special = g_CscSpecial;
    if (!CscIsValidationType(special[EvCode])) {
        DFT("Pas de correspondance possible, pas validé en entrée");
        return CscErrNoInterchange;
    }
    const int32_t* c = contract(pointer);
    if (c[CtJourneyInterchanges] == 0) {
        DFT("Interchanges not allowed");
        return CscErrNoInterchange;
    }
    const int64_t now = nowLocal();
    // Two stamps are in play: the time stamp of the special event guards against a clock that runs
    // behind its last use, while the end of the period is counted from the first stamp, when it
    // was opened.
    if (now < localSeconds(uint32_t(special[EvTimeStamp]))) {
        DFT("Too early !");
        return CscErrNoInterchange;
    }
    const int duration = c[CtRestrictDuration];
    if (duration == 0) {
        DFT("Unknown restrict duration");
        return CscErrNoInterchange;
    }
    const int64_t first = localSeconds(uint32_t(special[EvFirstStamp]));
    const int64_t end = interchangeEnd(special, duration, c[CtRestrictCode], context);
    if (duration == 62 || duration == 63) {
        DFT("Restrict duration until end of %s", duration == 62 ? "exploitation" : "service");
        traceTime("Validated the", first);
        traceTime("Valid until  ", end);
    }
    DFT("Duration %d", int((end - first) / 60));
    if (now > end) {
        DFT("Too late !");
        return CscErrNoInterchange;
    }
    return CscOk;
}

// Compares the whole action, so a boarding action passes without a test. An interchange must be in
// its period and also outside the passback time of the special event; an interchange under
// passback needs the period alone.
int CscTestCoupon(int pointer, int action, const CscValidationContext& context)
{
    DFT(">>>> testcoupon sect:%d, action: %d", pointer, action);
    int r = CscOk;
    if (action == CscActInterchange) {
        r = CscTestInterchangeDate(pointer, context);
        DFT("1. Res=%d", r);
        if (r == CscOk && CscUnderPassbackTime(g_CscSpecial, context)) {
            r = CscErrPassback;
            DFT("2. Res=%d", r);
        }
    } else if (action == CscActInterchangePassback) {
        r = CscTestInterchangeDate(pointer, context);
    }
    DFT("<<<< testcoupon (%d)", r);
    return r;
}

// Tests the interchange first and the boarding second; each stage adds its bit to the action. The
// passback flags are worked on as local copies and stored back at the end, so what is found for
// this contract carries over to the next one tested. An action of 0 means that the contract cannot
// be used.
int CscTestContract(int p, CscValidationState* state, const CscValidationContext& context, int* action)
{
    const char* tag = "PrioOk";
    int a = 0;
    int antipbk = state->antipbk, multiv = state->multiv;
    const int priority = Csc_GetContractPriority(p);
    DFTN(tag, "Search special event for contract %d", p);
    DFTN(tag, "antipbk=%d multiv=%d", antipbk, multiv);
    const int32_t* last = g_IsrCard.events[1];
    // CscSpEvtFind leaves the area alone when it finds nothing, so without this the special event
    // of the previously tested contract would remain.
    std::memset(g_CscSpecial, 0, sizeof g_CscSpecial);
    const bool hasSpecial = CscSpEvtFind(p, g_CscSpecial) > 0;
    bool boarding = false;
    if (hasSpecial) {
        DFTN(tag, "===== INTERCHANGE %d =====", p);
        bool skip = false;
        // If the last validation was made with this contract and is still recent, the interchange
        // test is skipped and the boarding stage handles a further passenger. For another
        // contract, the passback question is asked again with that contract's own special event.
        if (p == last[EvContractPointer]) {
            DFTN(tag, " Event corresponding to contract");
            skip = multiv != 0;
        } else {
            DFTN(tag, "contract different from evt pay");
            antipbk = CscTestMultivalidation(g_CscSpecial, context);
            if (antipbk) {
                multiv = CscUnderPassbackTimeFirstValid(last[EvCode], uint32_t(last[EvTimeStamp]),
                                                        context.passbackSeconds);
                skip = multiv != 0;
            }
        }
        if (!skip) {
            bool allowed;
            if (antipbk) {
                a += CscActInterchangePassback;
                allowed = priority == 4 || priority == 5;
            } else {
                a += CscActInterchange;
                allowed = priority <= 5;
            }
            DFTN(tag, "PrioOk: %d", allowed);
            // The order matters: CscDecomposeCoupon loads the contract and counter values that
            // CscTestCoupon reads. A failure drops the interchange alone, and the boarding stage
            // still runs.
            if (!allowed || g_CscSpecial[EvContractPointer] == 0 || CscDecomposeCoupon(p) != CscOk ||
                CscTestCoupon(p, a, context) != CscOk)
                a = 0;
            multiv = 0;
        }
    }
    DFTN(tag, "apres search event spec : antipbk=%d multiv=%d", antipbk, multiv);
    DFTN(tag, "===== FIRST BOARDING %d =====", p);
    if (antipbk) {
        // Under passback, a contract whose own special event is still within the passback time is
        // validated again for more passengers; another contract starts a first boarding.
        a += (hasSpecial && g_CscSpecial[EvContractPointer] == p && CscTestMultivalidation(g_CscSpecial, context))
                 ? CscActMultiValidation
                 : CscActFirstBoarding;
        // Under passback, contracts of priority 4 or 5 alone may board; otherwise any priority up
        // to 5 will do. The interchange stage applies the same limits.
        boarding = priority == 4 || priority == 5;
    } else {
        a += CscActFirstBoarding;
        boarding = priority <= 5;
    }
    DFTN(tag, "PrioOk: %d", boarding);
    int r = CscOk;
    if (boarding) {
        r = CscDecomposeCoupon(p);
        if (r == CscOk)
            r = CscTestCoupon(p, a & 3, context);
        if (r != CscOk)
            a = 0;
    } else {
        // The result stays CscOk here although nothing is allowed, so a caller must look at the
        // action as well as at the result.
        a = 0;
    }
    state->antipbk = antipbk;
    state->multiv = multiv;
    DFTN(tag, "CodeErreur %d", r);
    DFTN(tag, "CurAction %02x", a);
    *action = a;
    return r;
}

// One step of the walk through the contracts, to be repeated while it gives CscOk. The priority is
// tested before the contract is read in full, so contracts that could not improve the list are not
// loaded. On an early stop the action is 0.
int CscGetNextContract(CscValidationState* state, const CscValidationContext& context, int* pointer, int* action)
{
    int32_t id = 0;
    const int p = Csc_GetBestContract(1, 1, &id);
    *pointer = p;
    *action = 0;
    int r = CscTestBestContract(p);
    if (r == CscOk) {
        DFT("TEST CONTRACT");
        r = CscTestContract(p, state, context, action);
    }
    return r;
}

int ContractsValidAdd(int pointer, int priority, int action, int passengers, int provider, int customerProfile,
                      int specialCode, int fareCode, bool xtripWithContinue, bool useInterchangeZone)
{
    DFT("ContractsValidAdd( Sect[%d], Prio[%d], Action[%d], Passengers[%d], Provider[%d], CustomerProfile[%d], "
        "SpecialCode[%d], FareCode[%d], IsXtripWithContinue[%d], UseInterchangeZone[%d])",
        pointer, priority, action, passengers, provider, customerProfile, specialCode, fareCode, xtripWithContinue,
        useInterchangeZone);
    CscValidItem item;
    item.pointer = pointer;
    item.priority = priority;
    item.action = action;
    // The second copy keeps the number from the time of listing. CscValMultiBoarding later changes
    // passengers, and the stored-value debit compares the two.
    item.passengers = item.firstPassengers = passengers;
    item.provider = provider;
    item.customerProfile = customerProfile;
    item.specialCode = specialCode;
    item.fareCode = fareCode;
    item.xtripWithContinue = xtripWithContinue;
    item.useInterchangeZone = useInterchangeZone;
    buildKey(item);
    for (int i = 0; i < g_CscValid.count; ++i) {
        // The contract listed first stays, even if the new one has a better priority. CscOk is
        // returned either way, so the caller cannot see that the contract was dropped.
        if (std::memcmp(g_CscValid.items[i].key, item.key, sizeof item.key) == 0) {
            DFT("UID déjà présent dans les contrats validables, on garde pas !");
            return CscOk;
        }
    }
    // The card holds at most eight contracts: a ninth is not listed.
    if (g_CscValid.count >= CscValidMax)
        return CscOk;
    g_CscValid.items[g_CscValid.count++] = item;
    return CscOk;
}

int CscAddContractValid(int pointer, int action, int fareCode, bool xtripWithContinue, bool useInterchangeZone,
                        int passengers)
{
    const int low = action & 0x0F;
    // Exactly one of the low four bits must be set. For 4, 4 & 3 is 0 and it passes; for 5, 5 & 4
    // is 4 and it is refused, as is 0.
    if (low == 0 || (low & (low - 1)) != 0 || !validPointer(pointer))
        return CscErrBadAction;
    const int32_t* c = contract(pointer);
    int priority = Csc_GetContractPriority(pointer);
    if (low & (CscActInterchange | CscActInterchangePassback)) {
        // An interchange continues an earlier boarding, so it takes the number of passengers from
        // the special event instead of the argument. g_CscSpecial must still belong to this
        // contract.
        passengers = g_CscSpecial[EvPassengers];
    } else if (c[CtDuration] != 0 && (c[CtStartDate] == 0 || c[CtStartDate] == 16383)) {
        // A contract with a duration but no fixed start (0 or 16383) has not begun. It is listed
        // with priority 5, behind those in use; the priority on the card is not changed here.
        priority = 5;
    }
    return ContractsValidAdd(pointer, priority, action, passengers, c[CtProvider], c[CtCustomerProfile],
                             c[CtSpatialTypeId] & 0x7FF, fareCode, xtripWithContinue, useInterchangeZone);
}

// --- choice and debit ---------------------------------------------------------------------------------

CscValidItem* ContractsValidFind(int pointer)
{
    // The result points into the list. Removing an item moves the later ones down, so the pointer
    // must not be kept across the CscOptim functions or a new listing.
    for (int i = 0; i < g_CscValid.count; ++i)
        if (g_CscValid.items[i].pointer == pointer)
            return &g_CscValid.items[i];
    return nullptr;
}

// Returns an index into the list, not a contract pointer. An empty list gives -1, and -2 means
// that the choice cannot be made here and must go to the user.
int ContractsValidChooseSV(int provider)
{
    DFT("ContractsValidChooseSV()");
    if (g_CscValid.count == 0)
        return -1;
    for (int i = 0; i < g_CscValid.count; ++i) {
        const CscValidItem& it = g_CscValid.items[i];
        // Automatic choice is limited to lists made up of stored values with one profile; a single
        // trip contract or pass among them is enough for -2.
        if (!isStoredValue(it) || it.customerProfile != g_CscValid.items[0].customerProfile)
            return -2;
    }
    for (int i = 0; i < g_CscValid.count; ++i)
        if (g_CscValid.items[i].provider == provider && g_CscValid.items[i].specialCode != 200)
            return i;
    return 0;
}

int CscMaxPassPeriod(int pointer)
{
    int32_t* c = contract(pointer);
    const int journeys = c[CtPeriodJourneys];
    if (journeys == 0) {
        DFT("PeriodJourneys absent, pas de test de la date de periode");
        return c[CtPeriodValue];
    }
    // The low six bits hold the number of journeys per period and bits 6 and 7 its unit. The value
    // 0x82 means 2 journeys with unit 2.
    const int allowance = journeys & 0x3F;
    const int date = c[CtPeriodDate];
    if (date == 0)
        return allowance;
    // The counter was last written today, so what it holds is the rest of today's journeys. With
    // 0x82, a value of 1 dated today gives 1; dated yesterday, the full 2 are available again. A
    // date of 0 means no use yet.
    if (date >= g_CalSnapshot.DayNumber)
        return c[CtPeriodValue];
    switch ((journeys >> 6) & 3) {
    case 2: return allowance;
    case 3:
        DFT("TypePeriod period 3 ");
        DFT("erreur de type TOKEN -> PERIODE pour Xtrip with continue");
        return -1;
    default:
        DFT("-CODE A TERMINER l:%i %s", 52, "csc/cscmaxpass");
        DFT("Period is a %s, not a defined period unit", ((journeys >> 6) & 3) == 0 ? "month" : "week");
        return -1;
    }
}

// Changes the priority in memory and does not write it. With no contract left to validate,
// CscChooseContractToValidate sends such changes to the card.
int CscSetInvalid(int pointer)
{
    const int priority = Csc_GetContractPriority(pointer);
    if (priority > 12)
        return CscOk;
    DFT("=> set priority to invalid");
    Csc_SetContractPriority(pointer, 13);
    return CscOk;
}

// Computes the debit without touching the card or the decoded counter: the result goes to
// newCounterValue, which CscWriteValidation writes. An interchange is normally free and keeps the
// current value. Passes of types 2, 4 and 5 have nothing to debit.
int CscDecreaseSold(int pointer, int action)
{
    CscValidItem* item = ContractsValidFind(pointer);
    if (!item)
        return CscErrNoValidable;
    int32_t* c = contract(pointer);
    const int type = CscContractType(pointer);
    const int n = item->passengers;
    const bool interchange = (action & (CscActInterchange | CscActInterchangePassback)) != 0;
    const int kind = counterKind(pointer);
    if (isXtripType(type)) {
        DFT("decrease solde");
        if (item->xtripWithContinue) {
            if (kind != 2) {
                DFT("Bad counter type for Xtrip With continue");
                return CscErrNoInterchange;
            }
            if (interchange) {
                DFT("Interchange, do not decrease");
                item->newCounterValue = c[CtCounterValue];
                return CscOk;
            }
            item->newCounterValue = c[CtCounterValue] - n;
        } else if (kind == 1) {
            // For a counter of kind 1 the rest of the period is debited, not the raw counter, so a
            // new day starts from the full allowance: 2 journeys less 1 passenger leave 1.
            // Interchanges are debited here as well.
            const int max = CscMaxPassPeriod(pointer);
            if (max < n) {
                DFT("No more trip ! %d %d", max, n);
                return c[CtPeriodJourneys] != 0 ? CscErrNoValue : CscErrPeriodExhausted;
            }
            item->newCounterValue = max - n;
        } else {
            if (interchange) {
                DFT("Interchange, do not decrease");
                item->newCounterValue = c[CtCounterValue];
                return CscOk;
            }
            if (c[CtCounterValue] < n) {
                DFT("No more trip ! %d %d", c[CtCounterValue], n);
                // An empty counter makes the contract invalid for later searches. One with too few
                // trips, such as 1 left for 2 passengers, is refused this time but stays usable.
                if (c[CtCounterValue] <= 0)
                    CscSetInvalid(pointer);
                return CscErrNoValue;
            }
            item->newCounterValue = c[CtCounterValue] - n;
        }
        DFT("decrease solde de %d", n);
        DFT("reste %d", item->newCounterValue);
        return CscOk;
    }
    if (type == 2 || type == 4 || type == 5) {
        DFT("Pas de decrease solde");
        return CscOk;
    }
    // Types outside 1..7 and stored values without a monetary counter have no debit rule.
    if (type != 6 || kind != 3)
        return CscErrNoValidable;
    // An interchange is free unless the item uses an interchange zone; then it goes through the
    // priced debit below.
    if (interchange && !item->useInterchangeZone) {
        DFT("Interchange, do not decrease");
        item->newCounterValue = c[CtCounterValue];
        return CscOk;
    }
    const int value = c[CtCounterValue];
    const int max = item->unitPrice > 0 ? value / item->unitPrice : value;
    DFT("Max pass %d, total %d, current %d", max, item->firstPassengers, n);
    if (item->unitPrice > 0 && max < item->passengers - item->firstPassengers) {
        DFT("Too less money ! %d", max);
        return CscErrNoValue;
    }
    // This can fall below zero: a value of 5 at a price of 6 for one passenger gives -1.
    // CscWriteValidation refuses a negative value before it sends anything.
    item->newCounterValue = value - n * item->unitPrice;
    DFT("decrease solde de %d -- sect %d", n * item->unitPrice, pointer);
    return CscOk;
}

int CscSetValidity(int pointer, int action)
{
    int32_t* c = contract(pointer);
    // 16383 marks a contract whose period starts with its first use. Only a boarding, with one of
    // the low two action bits set, fixes the date; an interchange does not.
    if ((action & 3) && c[CtStartDate] == 16383 && c[CtDuration] != 0) {
        DFT("Sliding contract, fix start validity date");
        c[CtStartDate] = g_CalSnapshot.DayNumber;
        // The contract itself is written with the validation.
        g_CscChanged[pointer] = true;
    }
    return CscOk;
}

// --- choice ---------------------------------------------------------------------------------------------

namespace {

void removeItem(int index)
{
    for (int i = index; i + 1 < g_CscValid.count; ++i)
        g_CscValid.items[i] = g_CscValid.items[i + 1];
    --g_CscValid.count;
}

template <typename Pred> void removeWhere(Pred pred)
{
    // Runs from the end because removeItem moves later items down; going forward would skip the
    // item after a removed one.
    for (int i = g_CscValid.count - 1; i >= 0; --i)
        if (pred(g_CscValid.items[i]))
            removeItem(i);
}

// Layout of the choice: the count, then pairs of pointer and action. With one pair present, the
// next goes to values 3 and 4, the count becomes 2 and the size 5.
void outputPair(CscChoice* out, const CscValidItem& item)
{
    out->values[1 + 2 * out->values[0]] = item.pointer;
    out->values[2 + 2 * out->values[0]] = item.action;
    ++out->values[0];
    out->size = 1 + 2 * out->values[0];
}

bool isXtrip(const CscValidItem& item)
{
    return isXtripType(CscContractType(item.pointer));
}

} // namespace

// The smallest number is the best. Stored values are passed over, as they serve as a fallback, and
// 16 means that nothing else is listed.
int ContractsValidBestPriority()
{
    int best = 16;
    for (int i = 0; i < g_CscValid.count; ++i)
        if (!isStoredValue(g_CscValid.items[i]) && g_CscValid.items[i].priority <= best)
            best = g_CscValid.items[i].priority;
    return best;
}

// An item whose action is exactly CscActInterchange continues a trip already paid for, so it
// displaces the other items, including interchanges under passback. Without such an item the list
// stays as it is.
void CscOptimInterchange()
{
    bool any = false;
    for (int i = 0; i < g_CscValid.count; ++i)
        if (g_CscValid.items[i].action == CscActInterchange) {
            DFT("Contrat %d est validable en interchange", g_CscValid.items[i].pointer);
            any = true;
        }
    if (!any)
        return;
    removeWhere([](const CscValidItem& it) {
        if (it.action == CscActInterchange)
            return false;
        DFT("Enleve le ctr %d car pas interchange", it.pointer);
        return true;
    });
}

void CscOptimFareCode(const int* fareCodes, int count)
{
    const int best = ContractsValidBestPriority();
    // Stored values are weighed against the other contracts only when the best of these has
    // priority 4 or 5, and when the caller gave fare codes to check.
    if ((best != 4 && best != 5) || count <= 0)
        return;
    for (int f = 0; f < count; ++f) {
        DFT("FareCode %d :", fareCodes[f]);
        bool found = false;
        for (int i = 0; i < g_CscValid.count && !found; ++i) {
            const CscValidItem& it = g_CscValid.items[i];
            // A trip contract with continue matches whatever the fare code; other items must carry
            // the code itself. One fare code without a match keeps the stored values in the list.
            if (it.xtripWithContinue || it.fareCode == fareCodes[f]) {
                DFT("Secteur %d est un X trip correspondant a ce fare code", it.pointer);
                found = true;
            }
        }
        if (!found) {
            DFT("Pas trouve de contrat ayant cette restriction fare code, on propose le stored value");
            return;
        }
    }
    DFT("Tous les fares codes autorises ont un contrat correspondant validable, on ne propose pas le stored value");
    removeWhere([](const CscValidItem& it) {
        if (!isStoredValue(it))
            return false;
        DFT("J'ai un stored value en %d", it.pointer);
        DFT("Je l'enlève");
        return true;
    });
}

// A stored value with a customer profile displaces those without one. Other kinds of contract are
// not affected.
void CscOptimSVProfile()
{
    bool any = false;
    for (int i = 0; i < g_CscValid.count; ++i) {
        const CscValidItem& it = g_CscValid.items[i];
        if (isStoredValue(it) && contract(it.pointer)[CtCustomerProfile] != 0) {
            DFT("Contrat %d est un stored value avec profil", it.pointer);
            any = true;
        }
    }
    if (!any)
        return;
    removeWhere([](const CscValidItem& it) {
        if (!isStoredValue(it) || contract(it.pointer)[CtCustomerProfile] != 0)
            return false;
        DFT("Enleve le ctr %d car stored value sans profil", it.pointer);
        return true;
    });
}

void CscOptimXTripProfile()
{
    // The test searches the list while it shrinks. That works because items with a profile are not
    // removed, so the one that justified a removal is still there for the next.
    removeWhere([](const CscValidItem& it) {
        if (!isXtrip(it) || contract(it.pointer)[CtCustomerProfile] != 0)
            return false;
        DFT("Contrat %d est un x-trip sans profil", it.pointer);
        for (int i = 0; i < g_CscValid.count; ++i) {
            const CscValidItem& other = g_CscValid.items[i];
            if (isXtrip(other) && contract(other.pointer)[CtCustomerProfile] != 0 && other.fareCode == it.fareCode) {
                DFT("Trouvé un x-trip avec profil et un sans profil avec même fare code");
                DFT("Ne propose le sans profil %d", it.pointer);
                return true;
            }
        }
        return false;
    });
}

void CscOptimSeasonpass()
{
    bool any = false;
    for (int i = 0; i < g_CscValid.count; ++i)
        if (CscContractType(g_CscValid.items[i].pointer) == 2) {
            DFT("Contract %d is a season pass", g_CscValid.items[i].pointer);
            any = true;
        }
    if (!any)
        return;
    for (int i = 0; i < g_CscValid.count; ++i)
        if (CscContractType(g_CscValid.items[i].pointer) == 4) {
            DFT("Remove free pass (%d)", g_CscValid.items[i].pointer);
            // Leaves at once after the removal, which shifts the items the loop is counting. At
            // most one contract of type 4 is taken out.
            removeItem(i);
            return;
        }
}

// The output must be empty on entry, as pairs are appended to it. CscOk comes with a single pair;
// CscErrChooseContract comes with the whole list for the user to choose from.
int CscChooseContractToValidate(const CscValidationState& state, const CscValidationContext& context,
                                CscChoice* out)
{
    DFT(">>>> choose contract to validate");
    int r = CscOk;
    if (g_CscValid.count == 0) {
        DFT("No contracts valid");
        // Priorities changed on the way (invalid contracts) still reach the card.
        if (Csc_BestContractMustRecompose()) {
            // The steps depend on each other, and the first failure ends the chain; a session left
            // open by it is then abandoned. The outcome is traced but does not change the result,
            // since there is no contract to validate either way.
            if (Csc_RecomposeBestContract() >= 0 && Csc_OpenSession(2) >= 0 &&
                Csc_RecomposeEvent(1, g_IsrCard.lastEvent) >= 0 && Csc_CloseSession() >= 0)
                DFT("Recompose Best contrat OK");
            else if (CscSessionOpen())
                Csc_AbortSession();
        }
        r = state.antipbk ? CscErrPassback : CscErrNoValidable;
    } else if (g_CscValid.count == 1) {
        DFT("One contract valid");
        outputPair(out, g_CscValid.items[0]);
    } else {
        DFT("More than one contract Recherche d'un contrat validable en multivalidation ");
        for (int i = 0; i < g_CscValid.count; ++i) {
            const CscValidItem& it = g_CscValid.items[i];
            DFT(" Contract [%d] /%d Action  %d", it.pointer, g_CscValid.count, it.action);
            if (it.action == CscActMultiValidation) {
                DFT("Contrat %d est validable en multivalidation", it.pointer);
                outputPair(out, it);
            }
        }
        // A single contract ready for multi-validation is taken without asking. With none or
        // several, the pairs gathered so far are thrown away and the choice starts again from the
        // full list.
        if (out->values[0] == 1) {
            DFT("Choosen the contract [%d] for multivalidation Pas d'autre choix", out->values[1]);
            DFT("et il n'y en a qu'un");
        } else {
            *out = CscChoice{};
            DFT("Choose the contract to validate");
            const int chosen = ContractsValidChooseSV(context.provider);
            if (chosen == -2) {
                for (int i = 0; i < g_CscValid.count; ++i)
                    outputPair(out, g_CscValid.items[i]);
                r = CscErrChooseContract;
            } else if (chosen >= 0) {
                outputPair(out, g_CscValid.items[chosen]);
            } else {
                r = CscErrNoValidable;
            }
        }
    }
    DFT("<<<< choose contract to validate");
    return r;
}

int CscGetPriceAndFareCode(int pointer, int action)
{
    CscValidItem* item = ContractsValidFind(pointer);
    if (!item)
        return CscErrNoValidable;
    if (!isStoredValue(*item))
        return CscOk;
    DFT(">>>> get price and farecode");
    // The default asks the caller for a fare. The answer comes back through CscValMultiFareCode,
    // which continues with the passenger step.
    int r = CscErrChooseFare;
    const int32_t* last = g_IsrCard.events[1];
    const int lastType = last[EvCode] & 0x0F;
    if (action == CscActMultiValidation && last[EvContractPointer] == pointer && (lastType == 1 || lastType == 12)) {
        // A further passenger pays the same as before: a last debit of 1200 for 2 passengers gives
        // a unit price of 600. Without a passenger count the whole debit is taken, which also
        // avoids a division by zero.
        item->unitPrice = last[EvPassengers] > 0 ? last[EvDebitAmount] / last[EvPassengers] : last[EvDebitAmount];
        item->fareCode = last[EvFareCode];
        r = CscOk;
    } else if (action == CscActInterchange || action == CscActInterchangePassback) {
        if (!item->useInterchangeZone) {
            item->unitPrice = 0;
            item->fareCode = g_CscSpecial[EvFareCode];
            r = CscOk;
        }
    }
    DFT("<<<< get price and farecode");
    return r;
}

// Gives how many passengers the contract can still pay for, or -1 when no such limit can be worked
// out. Call it once the price is known: a stored value of 2000 at 600 gives 3, but without a price
// the raw value is returned.
int CscGetMaxPassenger(int pointer)
{
    const CscValidItem* item = ContractsValidFind(pointer);
    if (!item)
        return -1;
    const int32_t* c = contract(pointer);
    const int type = CscContractType(pointer);
    const int kind = counterKind(pointer);
    if (isXtripType(type)) {
        if (item->xtripWithContinue) {
            if (kind != 2) {
                DFT("Bad counter type for Xtrip With continue");
                return -1;
            }
            if (c[CtPeriodJourneys] == 0) {
                DFT("PeriodJourneys absent, PAs possible ou erreur de type TOKEN");
                return -1;
            }
            return c[CtCounterValue];
        }
        return kind == 1 ? CscMaxPassPeriod(pointer) : c[CtCounterValue];
    }
    if (type == 6 && kind == 3) {
        DFT("Csc_CardGetContract(Sect)->Contr.DataSold  %d StatPrice[Sect] %d Sect %d", c[CtCounterValue],
            item->unitPrice, pointer);
        return item->unitPrice > 0 ? c[CtCounterValue] / item->unitPrice : c[CtCounterValue];
    }
    return -1;
}

int CscChooseNbPassengers(int pointer, int action, CscChoice* out)
{
    DFT(">>>> choose Nb Passengers,*Action=%d", action);
    int r = CscOk;
    // A multi-validation stops here to ask for the number of passengers, so CscOk is not returned
    // for it. Its debit is made later, by CscValMultiBoarding. Other actions keep the number from
    // the listing.
    if (action == CscActMultiValidation) {
        const int max = CscGetMaxPassenger(pointer);
        *out = CscChoice{};
        // This layout differs from that of outputPair: pointer, action, passengers of the last
        // validation and the maximum, without a count in front. The result code tells the caller
        // which one it has.
        out->values[0] = pointer;
        out->values[1] = action;
        out->values[2] = g_IsrCard.events[1][EvPassengers];
        out->values[3] = max;
        out->size = 4;
        r = max != 0 ? CscErrChoosePassengers : CscErrNoValue;
    } else {
        const CscValidItem* item = ContractsValidFind(pointer);
        DFT("nb passengers: %d", item ? item->passengers : 0);
    }
    DFT("<<<< choose Nb Passengers");
    return r;
}

int CscUpdateContractDateOrCounter(int pointer, int action)
{
    DFT(">>>> update contract date or counter");
    const int r = CscDecreaseSold(pointer, action);
    CscSetValidity(pointer, action);
    DFT("<<<< update contract date or counter");
    return r;
}

// Runs price, passengers and debit in turn. The first step that needs an answer or fails ends it,
// and its code tells the caller which function to continue with.
int CscValMultiContract(int pointer, int action, CscChoice* out)
{
    int r = CscGetPriceAndFareCode(pointer, action);
    if (r == CscOk)
        r = CscChooseNbPassengers(pointer, action, out);
    if (r == CscOk)
        r = CscUpdateContractDateOrCounter(pointer, action);
    return r;
}

int CscValMultiFareCode(int pointer, int action, int fareCode, int price, CscChoice* out)
{
    CscValidItem* item = ContractsValidFind(pointer);
    if (!item)
        return CscErrNoValidable;
    item->fareCode = fareCode;
    item->unitPrice = price;
    int r = CscChooseNbPassengers(pointer, action, out);
    if (r == CscOk)
        r = CscUpdateContractDateOrCounter(pointer, action);
    return r;
}

// Continues after the passenger question. The new number must be stored before the debit, which
// reads it from the item.
int CscValMultiBoarding(int pointer, int action, int passengers)
{
    CscValidItem* item = ContractsValidFind(pointer);
    if (!item)
        return CscErrNoValidable;
    item->passengers = passengers;
    return CscUpdateContractDateOrCounter(pointer, action);
}

int CscValidate(const CscValidationState& state, const CscValidationContext& context, const int* fareCodes,
                int fareCodeCount, CscChoice* out)
{
    *out = CscChoice{};
    // Under passback the list is left whole, so that the multi-validation or other choices remain.
    // Otherwise the interchange filter comes first, as it may leave interchanges alone for the
    // later filters to work on.
    if (!state.antipbk) {
        CscOptimInterchange();
        CscOptimFareCode(fareCodes, fareCodeCount);
        CscOptimSVProfile();
        CscOptimXTripProfile();
        CscOptimSeasonpass();
    }
    int r = CscChooseContractToValidate(state, context, out);
    // Pointer and action are passed by value, so they survive when CscChooseNbPassengers clears
    // the output for its own layout.
    if (r == CscOk && out->values[0] == 1)
        r = CscValMultiContract(out->values[1], out->values[2], out);
    return r;
}

// --- writing ------------------------------------------------------------------------------------------

bool g_CscChanged[9];
// Priority the contract had before its first validation turned "next" into "current".
// CscCancelValidation needs it to tell a 4 that was 5 from one that was 4 all along.
int g_CscSavedPriority = 0;

namespace {

// Ends a failed write: the session is abandoned so that the card keeps its data.
int failWrite(const char* function, const char* text, int result = CscErrNotWritten)
{
    DFTN(function, "%s", text);
    if (CscSessionOpen())
        Csc_AbortSession();
    return result;
}

} // namespace

int CscSpEvtWrite(int n, int32_t* area)
{
    if (n < 1 || n > 4)
        return -1;
    // Goes to the card before the cache changes, so a failed write leaves the cache as it was. The
    // callers open the session.
    if (Csc_RecomposeEvent(n, area, true) < 0)
        return -1;
    std::memcpy(g_spEvt.values[n], area, sizeof g_spEvt.values[n]);
    g_spEvt.valid[n] = true;
    const int pointer = area[EvContractPointer];
    // Old links to this record must go before the new one is set, or a contract would still be led
    // to a record it no longer owns. An erased record has pointer 0 and gets no new link.
    for (int p = 1; p <= 8; ++p)
        if (g_spEvt.recordOf[p] == n)
            g_spEvt.recordOf[p] = 0;
    if (validPointer(pointer))
        g_spEvt.recordOf[pointer] = n;
    return 0;
}

// Looks for the contract's own record first, then an empty one, then one whose interchange period
// is over. Returns 0 when all are in use, and CscWriteValidation then writes no special event.
int CscSpEvtGetRecordNumber(int pointer)
{
    DFT("********* Recherche où écrire l'evt special **********");
    int empty = 0, expired = 0, chosen = 0;
    for (int n = 1; n <= 4 && !chosen; ++n) {
        int32_t special[CalEventValues];
        if (CscSpEvtRead(n, special) < 0)
            continue;
        const int linked = special[EvContractPointer];
        if (linked == pointer) {
            DFT("Record %d est lié au contrat, on le prend", n);
            chosen = n;
        } else if (linked == 0) {
            if (!empty && !expired)
                DFT("Record %d est vide", n);
            // The first empty record is noted but the loop goes on, because a later record may
            // already belong to this contract and comes first.
            if (!empty)
                empty = n;
        } else if (!empty && !expired && validPointer(linked) && Csc_ParsContractM(linked, 3) >= 0 &&
                   contract(linked)[CtRestrictDuration] != 0) {
            const int64_t end = localSeconds(uint32_t(special[EvFirstStamp])) +
                                int64_t(contract(linked)[CtRestrictDuration]) *
                                    (contract(linked)[CtRestrictCode] == 16 ? 300 : 1800);
            DFT("ExpiredTime %ld date.time_real %ld", long(end), long(nowLocal()));
            if (end < nowLocal()) {
                DFT("Record %d est expiré", n);
                expired = n;
            }
        }
    }
    if (!chosen && empty) {
        DFT("Record %d libre, on le prend", empty);
        chosen = empty;
    } else if (!chosen && expired) {
        DFT("Prend le record %d", expired);
        chosen = expired;
    }
    DFT("********* Fin Recherche %d **********", chosen);
    return chosen;
}

// Overwrites the first record linked to the contract with zeros. Finding none counts as success,
// so it can be called without checking first.
int CscSpEvtErase(int pointer)
{
    for (int n = 1; n <= 4; ++n) {
        int32_t special[CalEventValues];
        if (CscSpEvtRead(n, special) < 0 || special[EvContractPointer] != pointer)
            continue;
        DFT("Détruit le special event %d", n);
        int32_t zero[CalEventValues] = {};
        return CscSpEvtWrite(n, zero) < 0 ? -1 : 0;
    }
    DFT("not found, don't need to be deleted");
    return 0;
}

// Writes a validation prepared by CscValidate or the CscValMulti functions, whose newCounterValue
// it relies on. The event is built in lastEvent, while events[1] keeps the previous one until the
// session has closed. With sessionOpen set it continues the session that a cancellation left open.
int CscWriteValidation(const CscWriteRequest& rq, bool sessionOpen)
{
    const char* fn = "CscWriteValidation";
    DFT("CscWriteValidation(%d, %d, %d)", rq.pointer, rq.action, int(sessionOpen));
    CscValidItem* item = ContractsValidFind(rq.pointer);
    if (!item)
        return CscErrNoValidable;
    const int p = rq.pointer;
    int32_t* c = contract(p);
    const int type = CscContractType(p);
    const int kind = counterKind(p);
    const bool boarding = (rq.action & 3) != 0;
    const int lastRights = g_IsrCard.events[1][EvRights];

    // The new event, in the last-event area.
    DFTN("CscPrepareEventValidation", "Sect[%d] Action[%d] device[%d] provider[%d] line[%d] stop[%d]", p, rq.action,
         rq.device, rq.provider, rq.line, rq.stop);
    int32_t* ev = g_IsrCard.lastEvent;
    ev[EvVersion] = 0;
    ev[EvProvider] = rq.provider;
    ev[EvContractPointer] = p;
    ev[EvTimeStamp] = int32_t(g_CalSnapshot.TimeReal);
    if (boarding) {
        ev[EvCode] = 17;
        ev[EvInterchanges] = 0;
        ev[EvFirstStamp] = int32_t(g_CalSnapshot.TimeReal);
    } else {
        ev[EvCode] = 22;
        ev[EvInterchanges] = 1;
    }
    int location = 51;
    ev[EvPlace] = rq.stop;
    ev[EvDevice] = rq.device;
    ev[EvLine] = rq.line % 1000;
    if (item->xtripWithContinue) {
        DFT("IntechangeIsAutorizedIntable 0x%02x IntechangeIsAutorizedInCard 0x%02x", rq.interchangeRights,
            lastRights);
        location |= 64;
        int rights = boarding ? 0 : lastRights;
        for (int bit = 0; bit < 8; ++bit) {
            if (!(rq.interchangeRights & (1 << bit)))
                continue;
            if (boarding) {
                DFT("le bit %i est a 1", bit);
                // A boarding takes the lowest right in the table, an interchange adds the lowest
                // one not yet used. With 0x0C in the table, boarding writes 0x04 and the next
                // interchange 0x0C. When none is left, the rights stay unchanged.
                rights = 1 << bit;
                break;
            }
            if (lastRights & (1 << bit)) {
                DFT("Bit deja a 1 next");
                continue;
            }
            DFT("Bit %i non utilise on prend ", bit);
            DFT("Interchange xtrip with continue autorized");
            rights |= 1 << bit;
            break;
        }
        ev[EvRights] = rights;
    } else if (item->useInterchangeZone) {
        location |= 64;
        if (!boarding) {
            // Keeps the opening time from the special event, so an interchange does not prolong
            // the period: its end is counted from this stamp.
            ev[EvFirstStamp] = g_CscSpecial[EvFirstStamp];
            ev[EvRights] = g_CscSpecial[EvRights];
        } else if (type == 6 || isXtripType(type)) {
            // Transfer zones are stored less 900, so 905 becomes 5; 255 stands for no zone given.
            ev[EvRights] = rq.transferZone == 0 ? 255 : rq.transferZone - 900;
            DFT("zoneTransfer [%d]", ev[EvRights]);
        }
    }
    ev[EvLocation] = location;
    int extension = 2;
    ev[EvPassengers] = item->passengers;
    if (type == 6) {
        extension |= 1;
        ev[EvTicket] = 7;
        ev[EvTicketRs] = rq.routesSystem;
        ev[EvFareCode] = item->fareCode;
        // The total is stored, not the unit price. A cancellation pays back exactly this amount,
        // and a multi-validation divides it by the passengers again.
        ev[EvDebitAmount] = item->unitPrice * item->passengers;
        DFT("price [%d] FareCode [%d] RS [%d]", ev[EvDebitAmount], item->fareCode, rq.routesSystem);
    }
    ev[EvExtension] = extension;

    // Priority: a next contract becomes current.
    const int priority = Csc_GetContractPriority(p);
    // A multi-validation must not overwrite the saved value, since by then the first validation
    // has already changed the priority.
    if (rq.action != CscActMultiValidation)
        g_CscSavedPriority = priority;
    // Odd priorities 1, 3 and 5 mean next, and the even one below means current: 5 becomes 4.
    if (priority == 1 || priority == 3 || priority == 5) {
        DFT("Priority of the contract is next -> Put priority to current");
        Csc_SetContractPriority(p, priority - 1);
    }
    // Has to run before the event is written and copied, because the event carries the priorities
    // to the card.
    Csc_RecomposeBestContract();

    // Checked before anything is sent: a debit below zero writes nothing.
    if (kind >= 1 && item->newCounterValue < 0)
        return failWrite(fn, "Negative counter", CscErrNoValue);

    // Session type 1 is used when the contract itself is rewritten, type 2 when events and
    // counters are enough. An open session from a cancellation is already of type 1.
    if (!sessionOpen && Csc_OpenSession(g_CscChanged[p] ? 1 : 2) < 0)
        return failWrite(fn, "Can not open the session");
    if (g_CscChanged[p]) {
        DFT("Recompose contrat %d", p);
        if (Csc_ParsContractM(p, 4) < 0)
            return failWrite(fn, "Erreur recompose Contract");
    }
    if (kind == 1) {
        c[CtPeriodValue] = item->newCounterValue;
        // The date belongs to the value: CscMaxPassPeriod uses it to tell today's remaining
        // journeys from those of an earlier day.
        c[CtPeriodDate] = g_CalSnapshot.DayNumber;
    } else if (kind >= 2) {
        c[CtCounterValue] = item->newCounterValue;
    }
    if (kind >= 1 && Csc_ParsCounter(p, 4) < 0)
        return failWrite(fn, "Erreur recompose Counter");
    DFT("location=0x%x device=0x%x Csc_EventRecordNumWrite=%d", location, rq.device, Csc_EventRecordNumWrite());
    if (Csc_RecomposeEvent(1, ev) < 0)
        return failWrite(fn, "Erreur recompose Event Pay");
    // The special event records what a later interchange will need: opening time, line, rights and
    // passengers. It goes into the same session as the event and counter, so they reach the card
    // together.
    if (c[CtJourneyInterchanges] != 0 && (boarding || item->xtripWithContinue || item->useInterchangeZone)) {
        DFT("Interchanges autorisés sur ce contrat, écriture d'un special event");
        const int n = CscSpEvtGetRecordNumber(p);
        int32_t special[CalEventValues];
        // The copy carries the best-contract priorities into the special event's backup priorities.
        std::memcpy(special, ev, sizeof special);
        if (n > 0 && CscSpEvtWrite(n, special) < 0)
            return failWrite(fn, "Erreur recompose Event Special");
    } else if (c[CtJourneyInterchanges] == 0 && !isXtripType(type) && type != 6) {
        if (CscSpEvtErase(p) < 0)
            return failWrite(fn, "Erreur Erase Special event");
    }
    if (Csc_CloseSession() < 0)
        return failWrite(fn, "Erreur Close Session");
    // Cleared only after the session has closed, so a failed write leaves the contract marked for
    // rewriting at the next attempt.
    g_CscChanged[p] = false;
    std::memcpy(g_IsrCard.events[1], ev, sizeof g_IsrCard.events[1]);
    return CscOk;
}

// Takes back the last validation of a contract: writes a cancellation event, restores priority and
// counter and erases the special event. With closeSession false the session stays open, so that
// CscWriteValidation can add the new validation to it.
int CscCancelValidation(const CscCancelRequest& rq, bool closeSession)
{
    const char* fn = "CscCscAnnulation";
    DFT("********* Cancel validation **********");
    const int p = rq.pointer;
    if (!validPointer(p))
        return CscErrNoValidable;
    int32_t* c = contract(p);
    int32_t* ev = g_IsrCard.lastEvent;
    const int32_t cancelledPassengers = g_IsrCard.events[1][EvPassengers];
    const int32_t cancelledDebit = g_IsrCard.events[1][EvDebitAmount];
    ev[EvCode] = 25;
    ev[EvProvider] = rq.provider;
    ev[EvContractPointer] = p;
    ev[EvVersion] = 0;
    ev[EvTimeStamp] = ev[EvFirstStamp] = int32_t(g_CalSnapshot.TimeReal);
    ev[EvInterchanges] = 0;
    ev[EvLocation] = 19;
    ev[EvPlace] = rq.stop;
    ev[EvLine] = rq.line % 1000;
    ev[EvDevice] = rq.device;
    ev[EvExtension] = 2;
    ev[EvPassengers] = cancelledPassengers;

    const int priority = Csc_GetContractPriority(p);
    // Undoes the step from next to current: 4 goes back to 5 and 0 to 1 if that was the saved
    // priority. An invalid 13 becomes 4, and other values stay. A 0 without a saved 1 is refused.
    int restored = priority;
    if (priority == 4 && g_CscSavedPriority == 5)
        restored = 5;
    else if (priority == 13)
        restored = 4;
    else if (priority == 0 && g_CscSavedPriority == 1)
        restored = 1;
    else if (priority == 0)
        return failWrite(fn, "Not just after the first validation");

    const int type = CscContractType(p);
    // Types 2 and 5 can be cancelled only when bits 6 and 7 of the duration hold 2: 0x81 passes,
    // 0x41 does not.
    if ((type == 2 || type == 5) && ((c[CtDuration] >> 6) & 3) != 2)
        return failWrite(fn, "Not a daily pass");
    // Memory changes only once the rules allow the cancellation.
    if (restored != priority)
        Csc_SetContractPriority(p, restored);
    if (type == 2 || type == 5) {
        c[CtStartDate] = 0;
        g_CscChanged[p] = true;
    }
    if (Csc_OpenSession(1) < 0)
        return failWrite(fn, "Can not open the session");
    if (Csc_RecomposeEvent(1, ev) < 0)
        return failWrite(fn, "Erreur recompose Event Pay");
    if (g_CscChanged[p] && Csc_ParsContractM(p, 4) < 0)
        return failWrite(fn, "Erreur recompose Contract");
    const int kind = counterKind(p);
    CscValidItem* item = ContractsValidFind(p);
    if (kind >= 1) {
        int value = 0;
        // What is given back depends on the counter: journeys for kind 1, trips for kind 2, and
        // the debited amount for the others.
        if (kind == 1)
            value = c[CtPeriodValue] += cancelledPassengers;
        else
            value = c[CtCounterValue] += kind == 2 ? cancelledPassengers : cancelledDebit;
        if (item)
            item->newCounterValue = value;
        if (value < 0)
            return failWrite(fn, "Negative counter", CscErrNoValue);
        if (Csc_ParsCounter(p, 4) < 0)
            return failWrite(fn, "Erreur recompose Counter");
    }
    if (c[CtJourneyInterchanges] != 0 && CscSpEvtErase(p) < 0)
        return failWrite(fn, "Erreur Erase Special event");
    if (closeSession && Csc_CloseSession() < 0)
        return failWrite(fn, "Erreur Close Session");
    g_CscChanged[p] = false;
    std::memcpy(g_IsrCard.events[1], ev, sizeof g_IsrCard.events[1]);
    DFT("********* End cancel validation **********");
    return CscOk;
}

int CscWriteValidationRequest(const CscWriteRequest& rq, CscImageList* images)
{
    const int32_t* last = g_IsrCard.events[1];
    // Must be decided before the cancellation, which replaces events[1] and would make its code
    // 25. True for a repeated validation of the same contract: the earlier event is then cancelled
    // and replaced within one session, and a failed write abandons both.
    const bool again = last[EvContractPointer] == rq.pointer &&
                       ((rq.action == CscActMultiValidation && CscIsValidationType(last[EvCode])) ||
                        (rq.action == CscActInterchangePassback && (last[EvCode] & 0x0F) == 6));
    if (again) {
        const int r = CscCancelValidation(CscCancelRequest{rq.pointer, rq.device, rq.provider, rq.line, rq.stop},
                                          false);
        if (r != CscOk)
            return r;
        // Taken between the two writes, while the records still show the cancelled state. This
        // path fills both places of the image list, one here and one after the validation.
        CscImageAppend(images, rq.pointer, CscImageCancelBefore);
        SaveCancelEventForRecordImage();
    }
    const int r = CscWriteValidation(rq, again);
    if (r == CscOk)
        CscImageAppend(images, rq.pointer, rq.action);
    return r;
}

int CscCancelValidationRequest(const CscCancelRequest& rq, CscImageList* images)
{
    const int r = CscCancelValidation(rq, true);
    if (r == CscOk)
        CscImageAppend(images, rq.pointer, CscImageCancel);
    return r;
}

// Refuses while a trip contract or stored value can still be used for an interchange, since the
// change would erase the special event that proves it. The contract values must already be
// decoded, as the end of the period is computed from them.
int CscSetPriority(int pointer, int priority, const CscValidationContext& context)
{
    DFT("CscSetPriority");
    DFT("SECT %d PRIORITY %d", pointer, priority);
    const int type = CscContractType(pointer);
    int32_t special[CalEventValues];
    if ((isXtripType(type) || type == 6) && CscSpEvtFind(pointer, special) > 0) {
        const int32_t* c = contract(pointer);
        const int64_t end = interchangeEnd(special, c[CtRestrictDuration], c[CtRestrictCode], context);
        if (nowLocal() <= end) {
            struct tm t{};
            CalDayNumberToTm(int(end / 86400), &t);
            DFT("Contrat encore validable en interchange");
            DFT("Fin interchange : %d/%02d/%02d %02d:%02d", t.tm_year, t.tm_mon, t.tm_mday, int(end % 86400 / 3600),
                int(end % 3600 / 60));
            return CscErrStillInterchange;
        }
    } else {
        DFT("No special event for this contract");
    }
    Csc_SetContractPriority(pointer, priority);
    // Unlike CscSpEvtErase, this goes through the four records and clears each one linked to the
    // contract, with a session of its own. A failure stops it with CscErrNotWritten; records
    // cleared before that stay cleared.
    for (int n = 1; n <= 4; ++n) {
        if (CscSpEvtRead(n, special) < 0 || special[EvContractPointer] != pointer)
            continue;
        DFT("Détruit le special event %d", n);
        int32_t zero[CalEventValues] = {};
        if (Csc_OpenSession(2) < 0 || CscSpEvtWrite(n, zero) < 0 || Csc_CloseSession() < 0) {
            Csc_AbortSession();
            return CscErrNotWritten;
        }
    }
    return CscOk;
}
