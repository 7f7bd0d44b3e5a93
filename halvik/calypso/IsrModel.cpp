// The Israeli Calypso profile behind standard 4: environment, holder,
// contracts and their counters, events and special events decoded into
// arrays and written back, the contracts' authenticator and their order of
// use derived from the last event.
#include "calypso/CardAccess.h"

#include "calypso/Trace.h"

#include <cstring>
#include <map>

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

// Link table copies kept per record for the card's lifetime.
CalLinkTable& linksOf(int kind, int number)
{
    static std::map<std::pair<int, int>, CalLinkTable> tables;
    auto it = tables.find({kind, number});
    if (it == tables.end()) {
        const CalLinkTable* t = &CalCounterLinks();
        switch (kind) {
        case CscFileEnv: t = &CalEnvLinks(); break;
        case CscFileHolder: t = &CalHolderLinks(); break;
        case CscFileContract: t = &CalContractLinks(); break;
        case CscFileEvent: t = &CalEventLinks(); break;
        case CscFileSpecialEvent: t = &CalSpecialEventLinks(); break;
        default: break;
        }
        it = tables.emplace(std::make_pair(kind, number), *t).first;
    }
    CalCodecResetLinks(it->second);
    return it->second;
}

bool allZero(const uint8_t* bytes)
{
    for (int i = 0; i < CalRecordSize; ++i)
        if (bytes[i])
            return false;
    return true;
}

// Decode a structure of a logical record from its official start.
int decodeRecord(int file, int record, const CalField* s, int kind, int32_t* values, int* start, int* end)
{
    uint8_t buffer[CalRecordSize];
    if (N1545GetFile(file, record, buffer) < 0)
        return -1;
    int officialEnd = -1;
    N1545FileOfficialPos(file, start, &officialEnd);
    if (*start < 0)
        *start = 0;
    return CalCodecWalk(s, values, linksOf(kind, record), *start, CalDirection::Decode, -1, buffer, nullptr, end);
}

int encodeRecord(int file, int record, const CalField* s, int kind, int32_t* values)
{
    uint8_t source[CalRecordSize] = {}, out[CalRecordSize];
    N1545GetFile(file, record, source);
    int start = -1, officialEnd = -1, end = 0;
    N1545FileOfficialPos(file, &start, &officialEnd);
    if (start < 0)
        start = 0;
    if (CalCodecWalk(s, values, linksOf(kind, record), start, CalDirection::Encode, officialEnd, source, out, &end) < 0)
        return -1;
    return N1545SetFile(file, record, out, start, officialEnd > 0 ? officialEnd : end);
}

int positionsCheck(int file, int start, int end)
{
    int officialStart = -1, officialEnd = -1;
    N1545FileOfficialPos(file, &officialStart, &officialEnd);
    if ((officialStart > 0 && start != officialStart) || (officialEnd > 0 && end != officialEnd))
        return -1;
    return 0;
}

const CalField* counterStructure(int n, int* result)
{
    const int32_t tariff = g_IsrCard.contracts[n][1];
    if (tariff & 0x100) {
        DFT("Counter undefined");
        DFT("-CODE A TERMINER l:%i %s", 179, "carte/csc/israel/isr_cnt");
        *result = -1;
        return nullptr;
    }
    switch ((tariff >> 6) & 3) {
    case 0:
        DFT("Counter not used");
        *result = 0;
        return nullptr;
    case 1: DFT("Counter period"); return CalCounterPeriodStructure();
    default: DFT("Counter tokens, monetar"); return CalCounterValueStructure();
    }
}

} // namespace

int ISR_ContractComputeAuthenticate(const uint8_t* record)
{
    uint8_t copy[28];
    std::memcpy(copy, record, sizeof copy);
    // The start date (bits 3..16) is left out: a sliding contract gets its
    // start date later without a new authenticator.
    for (int bit = 3; bit <= 16; ++bit)
        copy[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
    int zeros = 0;
    for (uint8_t b : copy)
        zeros += 8 - __builtin_popcount(b);
    const int authenticator = (zeros + IsrAuthenticatorAddend) & 0xFF;
    DFT("Authenticateur calcul\xc3\xa9 %d", authenticator);
    return authenticator;
}

int ISR_EnvDecompose()
{
    DFT("ISR_EnvDecompose()");
    int start = 0, end = 0;
    const int r = decodeRecord(CscFileEnv, 1, CalEnvStructure(), CscFileEnv, g_IsrCard.env, &start, &end);
    if (r < 0)
        return -1;
    return positionsCheck(CscFileEnv, start, end) < 0 ? -2 : 0;
}

int ISR_EnvRecompose()
{
    DFT("ISR_EnvRecompose()");
    return encodeRecord(CscFileEnv, 1, CalEnvStructure(), CscFileEnv, g_IsrCard.env) < 0 ? -1 : 0;
}

int ISR_HolderDecompose()
{
    DFT("ISR_HolderDecompose()");
    int start = 0, end = 0;
    const int r = decodeRecord(CscFileHolder, 1, CalHolderStructure(), CscFileHolder, g_IsrCard.holder, &start, &end);
    if (r < 0)
        return -1;
    return positionsCheck(CscFileHolder, start, end) < 0 ? -2 : 0;
}

int ISR_HolderRecompose()
{
    DFT("ISR_HolderRecompose()");
    g_IsrCard.holder[10] = 0; // HolderRUF
    return encodeRecord(CscFileHolder, 1, CalHolderStructure(), CscFileHolder, g_IsrCard.holder) < 0 ? -2 : 0;
}

int ISR_ContractParse(int n, int direction)
{
    DFT("N1545ContractParseVux(%d,xx,%d)", n, direction);
    if (n < 1 || n > 8)
        return -1;
    int32_t* values = g_IsrCard.contracts[n];
    if (direction == 3) {
        uint8_t record[CalRecordSize];
        if (N1545GetFile(CscFileContract, n, record) < 0)
            return -1;
        if (allZero(record))
            return 0;
        int end = 0;
        const int r = CalCodecWalk(CalContractStructure(), values, linksOf(CscFileContract, n), 0,
                                   CalDirection::Decode, -1, record, nullptr, &end);
        const bool skip = CalCodecSkip();
        if (r < 0)
            return skip ? 0 : -1;
        if (positionsCheck(CscFileContract, 0, end) < 0)
            return skip ? 0 : -1;
        DFT("Test Authenticateur %d", values[24]);
        if (ISR_ContractComputeAuthenticate(record) == values[24]) {
            DFT("OK");
            return 0;
        }
        DFT("BAD");
        DFT("-Bad Authenticator");
        return skip ? 0 : -7;
    }
    uint8_t source[CalRecordSize] = {}, out[CalRecordSize];
    N1545GetFile(CscFileContract, n, source);
    int end = 0;
    if (CalCodecWalk(CalContractStructure(), values, linksOf(CscFileContract, n), 0, CalDirection::Encode, -1, source,
                     out, &end) < 0)
        return -2;
    out[28] = uint8_t(ISR_ContractComputeAuthenticate(out));
    values[24] = out[28];
    return N1545SetFile(CscFileContract, n, out, 0, CalRecordBits) < 0 ? -2 : 0;
}

int ISR_CounterParse(int n, int direction)
{
    DFT("ISR_CounterParse() %s cmpt %d", direction == 3 ? "Get" : "Set", n);
    if (n < 1 || n > 8)
        return -1;
    int result = 0;
    const CalField* s = counterStructure(n, &result);
    if (!s)
        return result;
    const int file = 700 + 100 * n;
    int start = 0, end = 0;
    N1545FileOfficialPos(file, &start, &end);
    DFT("N1545 StartOfficial %d,EndOfficial %d", start, end);
    int32_t* values = g_IsrCard.contracts[n];
    uint8_t record[CalRecordSize];
    if (direction == 3) {
        if (N1545GetFile(file, 1, record) < 0)
            return -1;
        int stop = 0;
        return CalCodecWalk(s, values, linksOf(file, 1), start, CalDirection::Decode, -1, record, nullptr, &stop) < 0
                   ? -1
                   : 0;
    }
    if (N1545GetFile(file, 1, record) < 0)
        return -2;
    uint8_t out[CalRecordSize];
    int stop = 0;
    if (CalCodecWalk(s, values, linksOf(file, 1), start, CalDirection::Encode, end, record, out, &stop) < 0)
        return -2;
    DFT("StartBit=%d EndBit=%d IdFile %d", start, end, file);
    if (CscSessionLevel() == 1)
        return N1545SetFile(file, 1, out, start, end) < 0 ? -2 : 0;
    const int at = start / 8;
    const long before = long(record[at]) << 16 | long(record[at + 1]) << 8 | record[at + 2];
    const long after = long(out[at]) << 16 | long(out[at + 1]) << 8 | out[at + 2];
    DFT("OLD VALUE: %ld NEW VALUE: %ld", before, after);
    if (before == after) {
        DFT("Decrease counter inutile");
        return 0;
    }
    if (after > before) {
        DFT("-WARNING: DecreaseCounter impossible");
        return -2;
    }
    DFT("=> DECREMENT %ld (0x%06lX)", before - after, before - after);
    return N1545Decrease(file, n, int(before - after)) < 0 ? -2 : 0;
}

int ISR_EventDecompose(int n, int32_t* area, bool special)
{
    if (n < 1) {
        DFT("Num < 1 ");
        return -1;
    }
    if (!special && n <= 8 && (g_IsrCard.eventMask & (1u << (n - 1)))) {
        DFT("Deja decompose");
        return 0;
    }
    const int file = special ? CscFileSpecialEvent : CscFileEvent;
    uint8_t record[CalRecordSize];
    if (N1545GetFile(file, n, record) < 0)
        return -1;
    int end = 0;
    const CalField* s = special ? CalSpecialEventStructure() : CalEventStructure();
    if (CalCodecWalk(s, area, linksOf(file, n), 0, CalDirection::Decode, -1, record, nullptr, &end) < 0)
        return -1;
    if (area[8] != 0) {
        area[7] = 0;
        return -8;
    }
    const int check = positionsCheck(file, 0, end);
    if (!special) {
        if (n == 1) {
            if (area != g_IsrCard.lastEvent)
                std::memcpy(g_IsrCard.lastEvent, area, sizeof g_IsrCard.lastEvent);
            ISR_BestContractDecompose();
        }
        if (n <= 8)
            g_IsrCard.eventMask |= 1u << (n - 1);
    }
    return check;
}

int ISR_EventRecompose(int n, int32_t* area, bool special)
{
    if (!special && n == 1) {
        if (area != g_IsrCard.lastEvent)
            std::memcpy(g_IsrCard.lastEvent, area, sizeof g_IsrCard.lastEvent);
        ISR_BestContractRecompose();
        area = g_IsrCard.lastEvent;
    }
    const int file = special ? CscFileSpecialEvent : CscFileEvent;
    uint8_t source[CalRecordSize] = {}, out[CalRecordSize];
    if (special)
        N1545GetFile(file, n, source);
    int end = 0;
    const CalField* s = special ? CalSpecialEventStructure() : CalEventStructure();
    if (CalCodecWalk(s, area, linksOf(file, n), 0, CalDirection::Encode, -1, source, out, &end) < 0)
        return -2;
    return N1545SetFile(file, n, out, 0, special ? end : CalRecordBits) < 0 ? -2 : 0;
}

int ISR_BestContractDecompose()
{
    DFT("ISR_BestContractDecompose()");
    for (int i = 0; i < 8; ++i)
        g_IsrCard.best[i] = IsrBestEntry{0, 0, g_IsrCard.lastEvent[11 + i], i + 1};
    g_IsrCard.bestCount = 8;
    DFT("Decomposition BestC OK");
    g_IsrCard.order[0] = -1;
    g_IsrCard.cursor = 0;
    return 0;
}

int ISR_BestContractRecompose()
{
    for (int i = 0; i < 8; ++i)
        g_IsrCard.lastEvent[11 + i] = g_IsrCard.best[i].priority;
    DFT("Pas d'ecriture physique ! (slt sur recompose event)");
    return 0;
}

int ISR_BestContractGet(int skipErasable)
{
    const int index = g_IsrCard.cursor < 9 ? g_IsrCard.order[g_IsrCard.cursor] : -1;
    DFT("ContractOrder %d", index);
    if (index < 0) {
        DFT("donc retour -1");
        return -1;
    }
    const IsrBestEntry& e = g_IsrCard.best[index];
    g_IsrCard.current = e.pointer;
    DFT("Current %d", e.pointer);
    if (skipErasable && e.priority >= 14)
        return -1;
    ++g_IsrCard.cursor;
    return e.pointer;
}

int ISR_BestContractGetNext(int skipErasable, int kind, int32_t* id)
{
    DFT("ISR_BestContractGetNext(%d,%d)", skipErasable, kind);
    for (;;) {
        const int pointer = ISR_BestContractGet(skipErasable);
        if (pointer < 0) {
            DFT("-Err ISR_BestContractGet %d", pointer);
            return -1;
        }
        const IsrBestEntry* entry = nullptr;
        for (int i = 0; i < g_IsrCard.bestCount; ++i)
            if (g_IsrCard.best[i].pointer == pointer)
                entry = &g_IsrCard.best[i];
        if (!entry) {
            DFT("-Err ISR_BestContratGetIndexList %d", pointer);
            return -1;
        }
        if (id)
            *id = entry->id;
        if (kind == 4 || pointer == 0)
            return pointer;
        const bool entitlement = entry->priority == 12 && entry->type == 12;
        if ((kind == 1 && !entitlement) || (kind == 2 && entitlement))
            return pointer;
        DFT("type nok => next");
    }
}
