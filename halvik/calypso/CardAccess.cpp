#include "calypso/CardAccess.h"

#include "calypso/Trace.h"
#include "coupler/Coupler.h"

#include <cstring>
#include <map>
#include <utility>

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

IsrCardData g_IsrCard{};

namespace {

// --- files ------------------------------------------------------------------------------------------

enum FileKind : uint8_t { MasterFile = 0, Linear = 1, Application = 2, Cyclic = 3, Counter = 8 };

struct PhysicalFile {
    uint16_t id;
    uint8_t sfi;
    uint8_t cacheBase;
    FileKind kind;
    int level; // own access level, -1 none
};

const PhysicalFile Files[] = {
    {0x3F00, 0, 0, MasterFile, -1}, {0x0002, 2, 0, Linear, -1},  {0x2000, 0, 0, Application, -1},
    {0x2001, 7, 1, Linear, 0},      {0x2010, 8, 3, Cyclic, 2},   {0x2050, 30, 9, Linear, 2},
    {0x2040, 29, 10, Linear, 2},    {0x2020, 9, 14, Linear, 1},  {0x2069, 25, 22, Counter, 1},
};

constexpr int RecordSize = CalRecordSize;

struct CacheEntry {
    bool valid;
    int length;
    uint8_t bytes[RecordSize];
};

struct AccessState {
    int standard = 0;
    CacheEntry cache[40];
    bool sessionOpen = false;
    int level = -1;
    int writes = 0;
    bool mustRecompose = false;
    std::map<std::pair<int, int>, std::pair<int, int>> positions; // (file, record) → (start, end)
};

AccessState g_access;

bool standardSet(const char* name)
{
    if (g_access.standard == CscStandardIsrael)
        return true;
    CscTrace("morvask", "DFT", name, 0, 1, "Aucune norme fixee");
    return false;
}

int info(int item)
{
    int value = 0;
    CscCoupleurGetInfo(item, &value);
    return value;
}

// The generic access serves a CD21 card of structure 6 only.
bool supported(const char* name)
{
    const int protocol = info(0);
    if (protocol != 2 && protocol != 5) {
        CscTrace("morvask", "DFT", name, 0, 1, "support name unknow %i", protocol);
        return false;
    }
    if (info(4) != 13) {
        CscTrace("morvask", "DFT", name, 0, 1, "Carte name unknow %i", info(4));
        return false;
    }
    if (info(6) != 6) {
        CscTrace("morvask", "DFT", name, 0, 1, "Card structure %X not supported", unsigned(info(6)));
        CscTrace("morvask", "DFT", name, 0, 1, "-CODE A TERMINER l:%i %s", __LINE__, "carte/csc/gen");
        return false;
    }
    return true;
}

int physicalIndex(int file)
{
    const int n = file / 100;
    if (n == 0)
        return 1;
    if (n == 1 || n == 2)
        return 3;
    if (n == 3 || n == 4)
        return 4;
    if (n == 5)
        return 7;
    if (n == 6)
        return 5;
    if (n == 7)
        return 6;
    if (n >= 8 && n <= 15)
        return 8;
    return -1;
}

// Logical (file, record) to (physical index, record); this profile has no exceptions.
bool logicalToPhysical(int file, int record, int* index, int* physical)
{
    DFT("LogicalTpPhysical %d,%d ", file, record);
    *index = physicalIndex(file);
    *physical = file / 100 >= 8 && file / 100 <= 15 ? 1 : record;
    DFT("Phy %d,%d ", *index, *physical);
    return *index >= 0;
}

CacheEntry* cacheEntry(int index, int record)
{
    const int at = Files[index].cacheBase + record;
    return at >= 0 && at < 40 ? &g_access.cache[at] : nullptr;
}

void cacheStore(int index, int record, const uint8_t* bytes)
{
    if (CacheEntry* e = cacheEntry(index, record)) {
        e->valid = true;
        e->length = RecordSize;
        std::memcpy(e->bytes, bytes, RecordSize);
    }
}

int verify(int file, int record, int start, int end)
{
    int officialStart = 0, officialEnd = 0;
    N1545FileOfficialPos(file, &officialStart, &officialEnd);
    int result = 0;
    if (officialStart > 0 && start != officialStart) {
        DFT("-Verif Pos Start Ko f%i n%i v%i-%i officiel", file, record, start, officialStart);
        result = -1;
    }
    if (officialEnd > 0 && end != officialEnd) {
        DFT("-Verif Pos End Ko f%i n%i v%i-%i officiel", file, record, end, officialEnd);
        result = -1;
    }
    if (end - start > CalRecordBits) {
        DFT("End %d Start %d", end, start);
        DFT("-Verif Len  f%i n%i v%i-%i officiel", file, record, end, start);
        result = -1;
    }
    return result;
}

int sessionReopen()
{
    const int level = g_access.level;
    DFT("-WARN: max record/session => Close puis open an other session");
    const int closed = N1545CloseSession();
    if (closed < 0)
        return closed;
    return N1545OpenSession(level);
}

// Physical write of a record (mode 1 physical, 2 logical: the cache only).
int updateRecord(int file, int record, const uint8_t* buffer, int mode, bool append)
{
    int index = 0, physical = 0;
    if (!logicalToPhysical(file, record, &index, &physical))
        return -1;
    const PhysicalFile& f = Files[index];
    if (mode == 2) {
        cacheStore(index, physical, buffer);
        return 0;
    }
    if (f.kind != Cyclic) {
        const CacheEntry* e = cacheEntry(index, physical);
        if (e && e->valid && std::memcmp(e->bytes, buffer, RecordSize) == 0 && !(g_access.level & 8)) {
            DFT("Buffer identical : no update");
            return 0;
        }
    }
    if (g_access.sessionOpen && g_access.writes >= CscSessionWriteLimit) {
        const int r = sessionReopen();
        if (r < 0)
            return r;
    }
    int result;
    if (f.kind == Cyclic && append) {
        DFT("\tAppend EVT");
        result = CscCoupleurInnoAppend(f.sfi, RecordSize, buffer);
    } else if (f.kind == Linear && f.level < g_access.level) {
        DFT("\tWrite file (Type validation)");
        result = CscCoupleurInnoWrite(f.sfi, physical, RecordSize, buffer);
    } else if (f.kind == Counter && f.level < g_access.level) {
        int32_t amount = 0;
        std::memcpy(&amount, buffer + 5, sizeof amount);
        DFT("\tDecrease counter %d", physical);
        uint8_t out[RecordSize];
        result = CscCoupleurInnoDecrease(f.sfi, physical, amount, out);
    } else {
        DFT("\tUpdate file (Type rechargement)");
        result = CscCoupleurInnoUpdate(f.sfi, physical, RecordSize, buffer);
    }
    if (result < 0)
        return result;
    if (f.kind == Cyclic && append) {
        // The new event is record 1; the older ones move down.
        for (int r = 6; r > 1; --r) {
            CacheEntry* to = cacheEntry(index, r);
            CacheEntry* from = cacheEntry(index, r - 1);
            if (to && from)
                *to = *from;
        }
        physical = 1;
    }
    cacheStore(index, physical, buffer);
    ++g_access.writes;
    return 0;
}

int setFile(int file, int record, const uint8_t* buffer, int start, int end, bool append)
{
    if (verify(file, record, start, end) < 0) {
        DFT("-Verif de position d'enreg logique Ko");
        return -1;
    }
    const int r = updateRecord(file, record, buffer, 1, append);
    if (r >= 0)
        g_access.positions[{file, record}] = {start, end};
    return r;
}

} // namespace

// --- card initialisation and sessions --------------------------------------------------------------

int CscInitCard()
{
    g_IsrCard = IsrCardData{};
    g_IsrCard.order[0] = -1;
    const int protocol = info(0);
    g_access.standard = (protocol == 2 || protocol == 5) ? CscStandardIsrael : 0;
    g_access.mustRecompose = false;
    g_access.positions.clear();
    if (g_access.standard != CscStandardIsrael)
        return -1;
    g_IsrCard.eventMask = 0;
    std::memset(g_access.cache, 0, sizeof g_access.cache);
    g_access.sessionOpen = false;
    g_access.level = -1;
    g_access.writes = 0;
    return 0;
}

int Csc_GetStandard() { return g_access.standard; }
bool CscSessionOpen() { return g_access.sessionOpen; }
int CscSessionLevel() { return g_access.level; }
int CscSessionWrites() { return g_access.writes; }

int N1545OpenSession(int level)
{
    DFT("N1545OpenSession %i ", level);
    if (!supported(__func__))
        return -1;
    if (g_access.sessionOpen) {
        if (level >= g_access.level) {
            DFT("N1545OpenSession session deja ouverte");
            return 0;
        }
        DFT("Session ouverte mais moins forte en droit d'acces");
        const int closed = N1545CloseSession();
        if (closed == -3)
            return -9;
        if (closed < 0)
            return closed;
    }
    const int r = CscCoupleurInnoOpenSession(level);
    if (r == -3)
        return -9;
    if (r < 0)
        return r;
    g_access.sessionOpen = true;
    g_access.level = level;
    g_access.writes = 0;
    return 0;
}

int N1545CloseSession()
{
    if (!g_access.sessionOpen)
        return 0;
    const int r = CscCoupleurInnoCloseSession();
    g_access.sessionOpen = false;
    g_access.level = -1;
    g_access.writes = 0;
    return r;
}

int N1545AbortSession()
{
    if (!g_access.sessionOpen)
        return 0;
    const int r = CscCoupleurInnoAbortSession();
    g_access.sessionOpen = false;
    g_access.level = -1;
    g_access.writes = 0;
    return r;
}

// --- generic access ---------------------------------------------------------------------------------

int N1545FileOfficialPos(int file, int* start, int* end)
{
    *start = -1;
    *end = -1;
    if (file == CscFileEnv) {
        *start = 0;
        *end = 80;
    } else if (file == CscFileHolder) {
        *start = 80;
        *end = CalRecordBits;
    } else if (file == CscFileEvent || file == CscFileContract) {
        *start = 0;
        *end = CalRecordBits;
    } else if (file == CscFileSpecialEvent || file == 1700) {
        *start = 0;
    } else if (file >= CscFileCounter1 && file <= 1500 && file % 100 == 0) {
        *start = (file / 100 - 8) * 24;
        *end = *start + 24;
    } else if (!(file >= 2000 && file <= 4300)) {
        DFT("FileOfficialPos: File unknown %d", file);
        return -1;
    }
    return 0;
}

int N1545ReadRecord(int file, int record, uint8_t* buffer)
{
    if (!supported(__func__))
        return -1;
    int index = 0, physical = 0;
    if (!logicalToPhysical(file, record, &index, &physical))
        return -1;
    const CacheEntry* e = cacheEntry(index, physical);
    if (e && e->valid) {
        std::memcpy(buffer, e->bytes, RecordSize);
        DFT("Secteur %d deja lu", Files[index].cacheBase + physical);
        DFT("No command: already read");
        return RecordSize;
    }
    uint8_t answer[64];
    const int r = CscCoupleurInnoRead(Files[index].sfi, physical, RecordSize, answer);
    if (r <= 0)
        return -1;
    std::memcpy(buffer, answer, RecordSize);
    cacheStore(index, physical, buffer);
    return RecordSize;
}

int N1545GetFile(int file, int record, uint8_t* buffer)
{
    int start = -1, end = -1;
    N1545FileOfficialPos(file, &start, &end);
    if (start < 0) {
        const auto it = g_access.positions.find({file, record});
        if (it != g_access.positions.end())
            start = it->second.first;
    }
    DFT("N1545GetFile %d Rec %d Position %d,%d", file, record, start, end);
    if (start < 0)
        return -1;
    return N1545ReadRecord(file, record, buffer);
}

int N1545SetFile(int file, int record, const uint8_t* buffer, int start, int end)
{
    return supported(__func__) ? setFile(file, record, buffer, start, end, true) : -1;
}

int N1545SetFileWithoutAppend(int file, int record, const uint8_t* buffer, int start, int end)
{
    return supported(__func__) ? setFile(file, record, buffer, start, end, false) : -1;
}

int N1545SetFileLogique(int file, int record, const uint8_t* buffer, int start, int end)
{
    DFT(" on ecrit rien  IdFile %i Num %i EndBit-StartBit+1 %i ", file, record, end - start + 1);
    return updateRecord(file, record, buffer, 2, false);
}

int N1545Decrease(int file, int counter, int amount)
{
    if (!supported(__func__))
        return -1;
    int index = 0, physical = 0;
    if (!logicalToPhysical(file, 1, &index, &physical))
        return -1;
    if (g_access.sessionOpen && g_access.writes >= CscSessionWriteLimit) {
        const int r = sessionReopen();
        if (r < 0)
            return r;
    }
    uint8_t out[RecordSize];
    const int r = CscCoupleurInnoDecrease(Files[index].sfi, counter, amount, out);
    if (r < 0)
        return r;
    if (CacheEntry* e = cacheEntry(index, physical))
        e->valid = false;
    ++g_access.writes;
    return 0;
}

int N1545GetBuf(int file, int record, uint8_t* buffer)
{
    if (!supported(__func__))
        return 0;
    int index = 0, physical = 0;
    if (!logicalToPhysical(file, record, &index, &physical))
        return 0;
    const CacheEntry* e = cacheEntry(index, physical);
    if (!e || !e->valid)
        return 0;
    std::memcpy(buffer, e->bytes, RecordSize);
    return RecordSize;
}

int N1545Invalidate(int mode)
{
    if (!supported(__func__))
        return -1;
    uint8_t answer[64];
    if (mode == 1) {
        CscCoupleurInnoSelect(0x3F00, 0, answer);
    } else if (mode == 2) {
        CscCoupleurInnoSelect(0x2000, 8, answer);
    } else {
        DFT("Bad type invalide");
        return -1;
    }
    const int opened = N1545OpenSession(2);
    if (opened < 0)
        return opened;
    return CscCoupleurInnoInvalidate(0x2000, 2, 0);
}

// --- Csc_* -----------------------------------------------------------------------------------------------

#define STANDARD_OR(value)          \
    if (!standardSet(__func__))     \
        return value;

int Csc_DecomposeEnv() { STANDARD_OR(-1) return ISR_EnvDecompose(); }
int Csc_RecomposeEnv() { STANDARD_OR(-2) return ISR_EnvRecompose(); }
int Csc_DecomposeHolder() { STANDARD_OR(-1) return ISR_HolderDecompose(); }
int Csc_RecomposeHolder() { STANDARD_OR(-2) return ISR_HolderRecompose(); }
int Csc_ParsContractM(int n, int direction) { STANDARD_OR(-1) return ISR_ContractParse(n, direction); }
int Csc_ParsCounter(int n, int direction) { STANDARD_OR(-1) return ISR_CounterParse(n, direction); }

int Csc_DecomposeEvent(int n, int32_t* area, bool special)
{
    STANDARD_OR(-1)
    DFT("calypso israelien");
    return ISR_EventDecompose(n, area, special);
}

int Csc_RecomposeEvent(int n, int32_t* area, bool special) { STANDARD_OR(-2) return ISR_EventRecompose(n, area, special); }
int Csc_UpdateEvent(int n, int32_t* area, bool special) { STANDARD_OR(-2) return ISR_EventRecompose(n, area, special); }

int Csc_DecomposeBestContract(int kind)
{
    STANDARD_OR(-1)
    const int r = ISR_EventDecompose(1, g_IsrCard.lastEvent, false);
    DFT("N1545BestContractDecompose()=%d", r);
    if (r < 0)
        return r;
    if (g_IsrCard.bestCount == 0)
        return -3;
    int n = 0;
    for (int priority = 0; priority <= 15; ++priority) {
        for (int i = 0; i < g_IsrCard.bestCount; ++i) {
            const IsrBestEntry& e = g_IsrCard.best[i];
            if (e.priority != priority || e.pointer < 1 || e.pointer > 8)
                continue;
            const bool entitlement = e.priority == 12 && e.type == 255;
            if ((kind == 1 && entitlement) || (kind == 2 && !entitlement))
                continue;
            g_IsrCard.contracts[e.pointer][130] = e.type;
            DFT("Contrat idx=%d order %d", i, n);
            DFT("CurCard.List[ Indx].Ptr=%d", e.pointer);
            DFT("CurCard.List[ Indx].Type=%d", e.type);
            g_IsrCard.order[n++] = i;
        }
    }
    g_IsrCard.order[n] = -1;
    g_IsrCard.cursor = 0;
    return n == 0 ? -3 : r;
}

int Csc_RecomposeBestContract()
{
    STANDARD_OR(-2)
    if (!g_access.mustRecompose) {
        DFT("pas besoin Csc_RecomposeBestContract");
        return 0;
    }
    g_access.mustRecompose = false;
    return ISR_BestContractRecompose();
}

bool Csc_BestContractMustRecompose()
{
    return g_access.mustRecompose;
}

void Csc_BestContractSetMustRecompose(bool on)
{
    DFT("Csc_BestContractSetMustRecompose %d", int(on));
    g_access.mustRecompose = on;
}

int Csc_GetBestContract(int skipErasable, int kind, int32_t* id)
{
    STANDARD_OR(-1)
    return ISR_BestContractGetNext(skipErasable, kind, id);
}

int Csc_GetPriorityMax() { STANDARD_OR(0) return 15; }
int Csc_GetPriorityMin() { STANDARD_OR(0) return 0; }
int Csc_GetPriorityErasable() { STANDARD_OR(0) return 14; }
int Csc_GetPriorityHabilit() { STANDARD_OR(0) return 12; }
int Csc_EventRecordNum() { return 1; }
int Csc_EventRecordNumWrite() { return 1; }
int Csc_CardGetSizeEnreg() { STANDARD_OR(0) return RecordSize; }
int Csc_GetMaxSpecialEventRecord() { STANDARD_OR(0) return supported(__func__) ? 4 : 0; }
int Csc_OpenSession(int level) { STANDARD_OR(-1) return N1545OpenSession(level); }

int Csc_CloseSession()
{
    STANDARD_OR(-2)
    DFT("Fermeture session CSC");
    return N1545CloseSession();
}

int Csc_AbortSession()
{
    STANDARD_OR(0)
    DFT("Abandon de session CSC");
    return N1545AbortSession();
}

int Csc_GetBuf(int file, int record, uint8_t* buffer) { STANDARD_OR(-1) return N1545GetBuf(file, record, buffer); }

int Csc_Invalidate(int mode, bool closeSession)
{
    if (g_access.standard != CscStandardIsrael) {
        DFT("INvalidate :Pas de norme");
        return -1;
    }
    DFT("norme intercode2");
    const int r = N1545Invalidate(mode);
    if (r >= 0 && closeSession)
        return N1545CloseSession();
    return r;
}

int Csc_GetContractPriority(int n)
{
    for (int i = 0; i < g_IsrCard.bestCount; ++i)
        if (g_IsrCard.best[i].pointer == n)
            return g_IsrCard.best[i].priority;
    return -1;
}

int Csc_SetContractPriority(int n, int priority)
{
    Csc_BestContractSetMustRecompose(true);
    for (int i = 0; i < g_IsrCard.bestCount; ++i) {
        if (g_IsrCard.best[i].pointer == n) {
            g_IsrCard.best[i].priority = priority;
            return 0;
        }
    }
    return -1;
}
