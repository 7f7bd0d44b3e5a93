/*
 * Keeps a record of each SAM slot (type, serial, keys, counters) in cfgCoupleur and drives the
 * SAMs through the reader's operations table. Opening selects the slots in turn, resets each,
 * reads its locking key and fills its key table; later searches by KIF and KVC run over those
 * tables. Selection, reset and exchange each pass through one locked function. An exchange carries
 * no slot number, so the wanted slot must be selected first. Loading the keys just marks which
 * counters exist; their values and ceilings are read by a later refresh.
 */
#include "coupler/SamSlots.h"

#include "calypso/Trace.h"

#include <cstring>
#include <mutex>

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

// One lock each around slot selection, SAM reset and SAM exchange, so that
// the detection thread and the command thread never interleave SAM traffic.
std::recursive_mutex g_selectLock;
std::recursive_mutex g_resetLock;
std::recursive_mutex g_exchangeLock;

constexpr uint8_t SamClass = 0x94;
constexpr int SamAnswerSize = 64;
// KIFs listed at activation, in the order their keys enter the slot's table.
constexpr uint8_t KeyKifs[] = {0x30, 0x27, 0x2A, 0x2B};

bool validSlot(int slot)
{
    return slot >= 1 && slot <= 8;
}

// Slots count from 1 and the array from 0, so slot 1 is Sam[0]. Anything outside 1 to 8 gives
// null, which callers must test for; that includes CurrentSam at -1, when no slot is selected.
CscSamSlot* record(int slot)
{
    return validSlot(slot) ? &cfgCoupleur.Sam[slot - 1] : nullptr;
}

CscSamSlot* current()
{
    return record(cfgCoupleur.CurrentSam);
}

// Accepts status 90 00 and 62 00. Any other second byte is a failure, so 62 83 is refused.
bool goodStatus(const uint8_t* sw)
{
    return (sw[0] == 0x90 || sw[0] == 0x62) && sw[1] == 0x00;
}

int countBits(uint32_t set)
{
    return __builtin_popcount(set);
}

// Puts the slot into one set only and gives it that state.
void putInSet(int slot, uint32_t state)
{
    // Slot 3 is bit 2, value 4. The bit is cleared in all three sets before one is chosen, which
    // keeps a slot from being counted twice; a state that matches none of them leaves the slot
    // outside every set but is still stored in its record.
    const uint32_t bit = 1u << (slot - 1);
    cfgCoupleur.SamFailed &= ~bit;
    cfgCoupleur.SamReady &= ~bit;
    cfgCoupleur.SamThird &= ~bit;
    if (state == CscSamStateFailed)
        cfgCoupleur.SamFailed |= bit;
    else if (state == CscSamStateReady)
        cfgCoupleur.SamReady |= bit;
    else if (state == CscSamStateThird)
        cfgCoupleur.SamThird |= bit;
    if (CscSamSlot* r = record(slot))
        r->State = state;
}

// The first byte weighs most: 01 02 03 gives 0x010203, or 66051. A 32-bit result holds four bytes
// at most.
uint32_t bigEndian(const uint8_t* b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

// Reads a value of the current slot's ceiling record for a key's counter.
uint32_t ceilingOf(const uint8_t* ceilingRecord, int counter)
{
    return bigEndian(ceilingRecord + CscCoupleurCeilingOffset(counter), 3);
}

int (*g_activation)(int, int, int) = CscCoupleurActivateSamLocal;

} // namespace

// --- information items -------------------------------------------------------------

int CscCoupleurGetSamInfo(int slot, int item, void* out, int* length)
{
    // The caller must give out enough room, as no size is checked: four bytes for the number
    // items, the whole answer area for item 18 and the whole record for item 36. Items 22 and 28
    // to 33 describe the coupler and ignore the slot; the others fail when the slot is outside 1
    // to 8.
    CscSamSlot* r = record(slot);
    auto give = [&](uint32_t value) {
        // Copied byte by byte, so out needs no particular alignment.
        std::memcpy(out, &value, sizeof value);
        if (length)
            *length = sizeof value;
        return 0;
    };
    switch (item) {
    case 17: return r ? give(r->Serial) : -1;
    case 18:
        if (!r)
            return -1;
        std::memcpy(out, r->Answer, sizeof r->Answer);
        if (length)
            *length = sizeof r->Answer;
        return 0;
    case 19: return r ? give(r->Unused[0]) : -1;
    case 22: return give(uint32_t(cfgCoupleur.NbSamReady));
    case 24: return r ? give(r->Answer[8]) : -1;
    case 28: return give(uint32_t(countBits(cfgCoupleur.SamFailed)));
    case 29: return give(uint32_t(countBits(cfgCoupleur.SamReady)));
    case 30: return give(uint32_t(countBits(cfgCoupleur.SamThird)));
    case 31: return give(uint32_t(cfgCoupleur.NbSamExpected));
    case 32: return give(uint32_t(cfgCoupleur.CurrentSam));
    case 33: return give(uint32_t(cfgCoupleur.NbSamSlots));
    case 34: return r ? give(r->Action) : -1;
    case 35: return r ? give(r->Type) : -1;
    case 36:
        if (!r)
            return -1;
        DFT("COUPLEUR_SAM_FULL_DATA samSlot %d", slot);
        std::memcpy(out, r, sizeof *r);
        if (length)
            *length = sizeof *r;
        return 0;
    // Unlock keys can be set but not read back: items 37 and 38 are traced and refused.
    case 37:
        DFT("GetInfoSamInternal COUPLEUR_SAM_UNLOCK_KEYS %d", item);
        DFT("cfgCoupleur.nbKeysInSamSetOfKeys %d", cfgCoupleur.nbKeysInSamSetOfKeys);
        DFT("-A CODER %s =>l:%i %s", "GetInfoSamInternal", __LINE__, "COUPLEUR_SAM_UNLOCK_KEYS");
        return -1;
    case 38:
        DFT("-A CODER %s =>l:%i %s", "GetInfoSamInternal", __LINE__, "COUPLEUR_SAM_UNLOCK_KEYS_NB");
        return -1;
    default: return -1;
    }
}

int CscCoupleurSetSamInfo(int slot, int item, const void* in, int length)
{
    CscSamSlot* r = record(slot);
    // Stays 0 when the input is null or shorter than four bytes, and the number items below then
    // store that 0. The function returns 0 for ignored items too, so its result does not show
    // whether anything was changed.
    uint32_t value = 0;
    if (in && length >= int(sizeof value))
        std::memcpy(&value, in, sizeof value);
    switch (item) {
    case 17: if (r) r->Serial = value; break;
    case 18:
        if (r && in)
            std::memcpy(r->Answer, in, size_t(length < SamAnswerSize ? length : SamAnswerSize));
        break;
    case 22: cfgCoupleur.NbSamReady = int(value); break;
    // The item number itself is the state handed to putInSet; the value passed in plays no part.
    case 28:
    case 29:
    case 30: if (r) putInSet(slot, uint32_t(item)); break;
    // The value is unsigned, so a negative number arrives as a huge one and is refused along with
    // 9 and above.
    case 31: if (value <= 8) cfgCoupleur.NbSamExpected = int(value); break;
    case 32: cfgCoupleur.CurrentSam = int(value); break;
    case 33: if (value <= 8) cfgCoupleur.NbSamSlots = int(value); break;
    case 34: if (r) r->Action = value; break;
    case 35: if (r) r->Type = value; break;
    case 36: if (r && in && length >= int(sizeof *r)) std::memcpy(r, in, sizeof *r); break;
    case 37:
        // For this item the length counts keys of 16 bytes, not bytes: 3 copies 48 bytes from the
        // input. Seven keys is the most accepted.
        if (in && length >= 0 && length < 8) {
            DFT("COUPLEUR_SAM_UNLOCK_KEYS %d", length);
            std::memcpy(cfgCoupleur.SamUnlockKeys, in, size_t(length) * 16);
            cfgCoupleur.nbKeysInSamSetOfKeys = length;
        }
        break;
    default: break;
    }
    return 0;
}

// --- selection, reset, exchange -----------------------------------------------------------

int CscCoupleurSelectSamSlot(int slot)
{
    std::lock_guard lock(g_selectLock);
    DFT("Select slot %d", slot);
    // A slot already current costs no reader traffic. CscCoupleurCloseSam sets CurrentSam to -1 so
    // that the first selection after it does reach the reader.
    if (slot == cfgCoupleur.CurrentSam) {
        DFT("Already selected");
        return 0;
    }
    if (!cfgCoupleur.Ops.SamSelectSlot)
        return -1;
    const int result = cfgCoupleur.Ops.SamSelectSlot(slot);
    // Updated after success only, so a failed selection leaves the former slot recorded as
    // current.
    if (result >= 0)
        cfgCoupleur.CurrentSam = slot;
    return result;
}

// The two unnamed numbers are ignored. The reset goes to the slot the reader has selected, so
// select the slot before calling.
int CscCoupleurSamReset(int, int, uint8_t* out)
{
    std::lock_guard lock(g_resetLock);
    return cfgCoupleur.Ops.SamReset ? cfgCoupleur.Ops.SamReset(out) : -1;
}

// Passes one command to the selected SAM under the exchange lock. A result of 0 or more says the
// exchange took place, not that the SAM agreed; callers also have to check sw.
int CscCoupleurSamTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length, const uint8_t* data,
                             uint8_t* sw, uint8_t* out, int outSize)
{
    std::lock_guard lock(g_exchangeLock);
    auto op = cfgCoupleur.Ops.SamTransceive;
    return op ? op(cla, ins, p1, p2, length, data, sw, out, outSize) : -1;
}

// --- opening --------------------------------------------------------------------------------

int CscCoupleurActivateSam(int slot)
{
    return g_activation ? g_activation(slot, 1, 1) : -1;
}

// Resets the SAM, records its identity, reads its locking key and loads its key table. The slot
// must already be the selected one, since the reset and the key reads go to the current SAM. With
// no SAM expected it gives up before touching the slot's state.
int CscCoupleurActivateSamLocal(int slot, int, int)
{
    if (cfgCoupleur.NbSamExpected == 0)
        return -1;
    CscSamSlot* r = record(slot);
    uint8_t answer[SamAnswerSize] = {};
    const int result = CscCoupleurSamReset(0, 0, answer);
    if (result <= 0 || !r) {
        DFT("Error reset SAM");
        putInSet(slot, CscSamStateFailed);
        return -1;
    }
    // The answer area holds 4 zero bytes, then the answer to reset.
    r->Type = answer[4 + 4];
    // The serial is in bytes 12 to 15 of the area: 00 01 E2 40 gives 123456.
    r->Serial = bigEndian(answer + 4 + 8, 4);
    // The four leading zero bytes are kept in the stored answer, which is why item 24 reads
    // Answer[8] and finds the same byte as Type.
    std::memcpy(r->Answer, answer, sizeof r->Answer);
    DFT("Reset SAM %d ret %x SERIAL %ul %x", slot, unsigned(result), r->Serial, r->Serial);
    if (CscCoupleurGiveSamSecurity() == -1) {
        DFT("Error give sam security");
        return -1;
    }
    DFT("SamAction  %x", r->Action);
    DFT("SAM %d not locked", slot);
    // The slot is ready before its keys are listed, and the result of the listing is not used: a
    // SAM with none of the listed KIFs still counts as ready.
    putInSet(slot, CscSamStateReady);
    CscCoupleurInitSamKifKvc(slot);
    return 1;
}

// Returns 1 when as many SAMs are ready as expected, 0 when the numbers differ, and -1 when the
// SAM route cannot be opened. Action 3 opens nothing and returns 0.
int CscCoupleurOpenSam(int action)
{
    cfgCoupleur.NbSamReady = 0;
    DFT(" CscCoupleurOpenSam Action %d", action);
    if (action == 3)
        return 0;
    if (CscCoupleurOpenRouteSam() < 0) {
        DFT("Open sam failed !!!!");
        return -1;
    }
    cfgCoupleur.state |= CscStateSamsOpened;
    for (int slot = 1; slot <= cfgCoupleur.NbSamSlots; ++slot) {
        CscSamSlot* r = record(slot);
        // Wiping the record drops the keys and counters of an earlier opening. The action is
        // stored after the wipe, and activation may replace it with 0 or 2 according to the
        // locking key.
        if (r)
            std::memset(r, 0, sizeof *r);
        if (r)
            r->Action = uint32_t(action);
        if (CscCoupleurSelectSamSlot(slot) < 0) {
            DFT("Error select SAM");
            putInSet(slot, CscSamStateFailed);
            continue;
        }
        const int activated = CscCoupleurActivateSam(slot);
        DFT("CscCoupleurActivateSam  %d State 0x%x  SamSlot %d", activated, r ? r->State : 0u, slot);
        if (activated > 0)
            ++cfgCoupleur.NbSamReady;
    }
    // The loop leaves the last slot selected, so the lowest ready one is chosen and reset again:
    // ready slots 2 and 3 give the set 0b110, whose lowest bit is 1, hence slot 2.
    if (cfgCoupleur.SamReady) {
        const int lowest = __builtin_ctz(cfgCoupleur.SamReady) + 1;
        CscCoupleurSelectSamSlot(lowest);
        uint8_t answer[SamAnswerSize];
        CscCoupleurSamReset(0, 0, answer);
    }
    DFT("CscCoupleurOpenSam %i cfgCoupleur.state 0x%x", cfgCoupleur.NbSamReady, cfgCoupleur.state);
    return cfgCoupleur.NbSamReady == cfgCoupleur.NbSamExpected ? 1 : 0;
}

// A handle of -1 means the route is not open, so closing twice does no harm to it. The slot
// records keep their contents until the next opening wipes them.
int CscCoupleurCloseSam()
{
    cfgCoupleur.state &= ~uint32_t(CscStateSamsOpened);
    CscRoute* route = cfgCoupleur.Ops.RouteSam;
    if (route && route->fctClose && route->Config.RouteHandle != -1)
        route->fctClose(&route->Config);
    cfgCoupleur.CurrentSam = -1;
    cfgCoupleur.NbSamReady = 0;
    return 0;
}

// --- keys -----------------------------------------------------------------------------------------

int CscCoupleurGiveSamSecurity()
{
    // The locking key's parameters decide the slot's Action: top bit of description[7] set gives
    // 2, clear gives 0. Reference 4 does not use the key number, so the 42 has no effect. If the
    // read fails, Action stays as it was.
    DFT("LOCKING_KEY res %d ", 0);
    uint8_t description[CscKeyDescriptionSize] = {};
    const int result = CscCoupleurReadKeyParameters(4, 42, description);
    DFT("LOCKING_KEY res %d ", result);
    CscTraceHex("morvask", description, CscKeyDescriptionSize);
    if (result > 0)
        if (CscSamSlot* r = current())
            r->Action = (description[7] & 0x80) ? 2 : 0;
    return result;
}

// Asks the current SAM for one key's parameters. The low seven bits of type say how the key is
// named and bit 7 leaves out the random exchange. A positive result means description was filled;
// on failure it is untouched. References 5 and 6 work as a pair: 5 reads the first key of a KIF,
// and 6, repeated, goes on to the next until the read fails.
int CscCoupleurReadKeyParameters(int type, int number, uint8_t* description)
{
    DFT(" type %i", type);
    const int reference = type & 0x7F;
    uint8_t p2 = 0;
    uint8_t data[2] = {0, 0};
    switch (reference) {
    case 1: p2 = uint8_t(number); break;
    case 2: p2 = 0xC0; data[0] = uint8_t(number); break;
    // Numbers are shifted down by 64 here: 65 is sent as 1.
    case 3: p2 = uint8_t(number - 64); break;
    case 4: p2 = 0xE0; break;
    case 5: p2 = 0xF8; data[0] = uint8_t(number); break;
    case 6: p2 = 0xFA; data[0] = uint8_t(number); break;
    // The number packs two bytes, high one first: 0x2B7E is sent as 2B 7E.
    case 7: p2 = 0xF0; data[0] = uint8_t(number >> 8); data[1] = uint8_t(number); break;
    default: return -1;
    }
    uint8_t sw[2] = {};
    uint8_t answer[SamAnswerSize] = {};
    // A random of eight zero bytes is given before the read, except when reference 6 carries on
    // from the previous key or the caller set bit 7.
    if (reference != 6 && !(type & 0x80)) {
        static const uint8_t zeros[8] = {};
        const int random = CscCoupleurSamTransceive(SamClass, 0x86, 0x00, 0x00, 8, zeros, sw, answer, SamAnswerSize);
        DFT("CscCoupleurReadKeyParameters ret apres SamIsoTransceive give random %d", random);
        if (random < 0)
            return random;
    }
    int result = CscCoupleurSamTransceive(SamClass, 0xBC, 0x00, p2, 2, data, sw, answer, 40);
    DFT("CscCoupleurReadKeyParameters ret %x SW[0]%x SW[1]%x", unsigned(result), sw[0], sw[1]);
    if (result < 0 || !goodStatus(sw)) {
        DFT("Not 90 00 return 1");
        return -1;
    }
    // Without capability bit 0 the answer has to be fetched by a separate GET RESPONSE of 32
    // bytes, and its length replaces the first result. With the bit set, the first exchange has
    // already brought the data.
    if (!(cfgCoupleur.Ops.Capabilities & 1)) {
        result = CscCoupleurSamTransceive(0x00, 0xC0, 0x00, 0x00, 32, nullptr, sw, answer, SamAnswerSize);
        if (result < 0 || !goodStatus(sw))
            return -1;
    }
    // The description starts at byte 8 of the answer, so anything shorter than 8 bytes plus the
    // description is refused before the copy.
    if (result < 8 + CscKeyDescriptionSize)
        return -1;
    std::memcpy(description, answer + 8, CscKeyDescriptionSize);
    const uint8_t* d = description;
    if (reference == 1)
        DFT("READ WORKING KEY NUM %d", number);
    else if (reference == 4)
        DFT("READ LOCKING KEY");
    else if (reference == 5 || reference == 6)
        DFT("READ KEY BY KIF x%x", unsigned(number));
    DFT("READ KEY PARAM KIF=%02X KVC=%02X ALG=%02X P1=%01X P2=%02X TRANSFER AUTH=%02X COUNTER=%02X /n", d[0], d[1],
        d[2], d[3], d[4], d[5], d[6]);
    return result;
}

// Stores a key description in the current slot's table and marks its counter as existing. It
// returns 12 whether or not the key was stored, so the result tells nothing.
int SetSamKey(int index, const uint8_t* description)
{
    CscSamSlot* r = current();
    if (!r || index < 0 || index >= 64)
        return 12;
    DFT("SetSamKey SamSlot %d Key %d kif %x kvc %x par1 %d counter  %d", cfgCoupleur.CurrentSam, index,
        description[0], description[1], description[3], description[6]);
    CscSamKey& key = r->keys[index];
    key.Kif = description[0];
    key.kvc = description[1];
    key.P1 = description[3];
    key.par4 = description[6];
    // Counters run from 1 to 26; a key with par4 outside that range has no counter to mark.
    if (key.par4 >= 1 && key.par4 <= 26)
        r->counters[key.par4].use = 1;
    return 12;
}

// Rebuilds the key table of a slot from the SAM itself and returns the number of keys, or -1 if
// the slot cannot be selected. Only the keys are cleared here; counter entries are left alone.
int CscCoupleurInitSamKifKvc(int slot)
{
    if (CscCoupleurSelectSamSlot(slot) < 0)
        return -1;
    CscSamSlot* r = record(slot);
    if (!r)
        return -1;
    std::memset(r->keys, 0, sizeof r->keys);
    int index = 0;
    uint8_t description[CscKeyDescriptionSize];
    for (uint8_t kif : KeyKifs) {
        int type = 5;
        // Stopping at 63 keeps the last of the 64 places for the system key read below. Two keys
        // under KIF 0x30 take three reads: type 5 finds the first, type 6 the second, another type
        // 6 fails, and the next KIF starts again with type 5.
        while (index < 63 && CscCoupleurReadKeyParameters(type, kif, description) > 0) {
            SetSamKey(index++, description);
            type = 6;
        }
    }
    DFT("Read system key...");
    if (CscCoupleurReadKeyParameters(2, 0xE7, description) > 0)
        SetSamKey(index++, description);
    return index;
}

// Lists the keys of one KIF with their counters from the slot's record, without asking the SAM, so
// the values are as old as the last refresh. The list must be passed in empty, otherwise the
// answer is -1 with a count of 0; no match also gives -1.
int CscCoupleurSamGetKeyInfoBySlot(int kif, int slot, int* count, std::vector<CscSamKeyInfo>* list)
{
    DFT("CscCoupleurSamGetKeyInfoBySlot Kif %02x Slot %i", unsigned(kif), slot);
    const CscSamSlot* r = record(slot);
    *count = 0;
    if (!r || !list || !list->empty())
        return -1;
    for (const CscSamKey& key : r->keys) {
        // Unused table places have KIF 0, so a search for KIF 0 must match nothing.
        if (key.Kif != kif || kif == 0)
            continue;
        // Any par4 above 26 falls back to entry 0, which keeps the index inside the 27 counters.
        const CscSamCounter& c = r->counters[key.par4 < 27 ? key.par4 : 0];
        list->push_back({key.kvc, key.par4, c.ceiling, c.value});
        DFT("kvc %02x counter %d value %u ceiling %u", key.kvc, key.par4, c.value, c.ceiling);
    }
    *count = int(list->size());
    DFT("*keyNb %i", *count);
    return list->empty() ? -1 : 0;
}

int CscCoupleurSamGetKeyInfo(int kif, int* count, std::vector<CscSamKeyInfo>* list)
{
    return CscCoupleurSamGetKeyInfoBySlot(kif, cfgCoupleur.CurrentSam, count, list);
}

// When several keys share the KIF, the first in table order supplies the result. On failure the
// three outputs are left unwritten.
int CscCoupleurSamGetCounter(int kif, uint32_t* value, uint32_t* ceiling, int* counter)
{
    std::vector<CscSamKeyInfo> list;
    int count = 0;
    const int result = CscCoupleurSamGetKeyInfo(kif, &count, &list);
    DFT("CscCoupleurSamGetCounter %02X ret %i", unsigned(kif), result);
    if (result == 0) {
        *value = list[0].value;
        *ceiling = list[0].ceiling;
        *counter = list[0].counter;
        DFT("*value   = %02X ", *value);
        DFT("*ceiling = %02X ", *ceiling);
        DFT("*counter = %02X ", unsigned(*counter));
    }
    return result;
}

// --- counters -------------------------------------------------------------------------------------------

int CscCoupleurCeilingOffset(int counter)
{
    return (counter % 9) * 3;
}

int CscCoupleurReadCounterCeiling(int counter, uint8_t* ceilingRecord)
{
    if (counter < 1 || counter > 26)
        return -1;
    // Counters 1 to 8 belong to record 1, 9 to 17 to record 2 and 18 to 26 to record 3. The steps
    // match the modulo 9 of CscCoupleurCeilingOffset: counter 9 starts again at offset 0, and
    // counter 11 is at offset 6.
    const int number = counter <= 8 ? 1 : counter <= 17 ? 2 : 3;
    const CscSamSlot* r = current();
    // SAMs of type 0xE0 and above get the record number in P2, so record 2 is 0xB2; the others, or
    // no current slot, get plain 0xB0.
    const uint8_t p2 = uint8_t(r && r->Type >= 0xE0 ? 0xB0 + number : 0xB0);
    uint8_t sw[2] = {};
    uint8_t answer[SamAnswerSize] = {};
    const int result = CscCoupleurSamTransceive(SamClass, 0xBE, 0x00, p2, 0x30, nullptr, sw, answer, SamAnswerSize);
    if (result < 29 || !goodStatus(sw)) {
        DFT("Pb reading SAM ceiling %d %02X %02X", counter, sw[0], sw[1]);
        return -1;
    }
    std::memcpy(ceilingRecord, answer, 29);
    DFT("ceiling record #%d :", number);
    CscTraceHex("morvask", ceilingRecord, 29);
    return number;
}

// Reads one counter's value and ceiling from the current SAM into the slot's record. The key must
// be in the table with a counter from 1 to 26, and -1 covers both an unknown key and a failed
// read.
int CscCoupleurUpdateCounter(int kif, int kvc)
{
    CscSamSlot* r = current();
    if (!r)
        return -1;
    for (const CscSamKey& key : r->keys) {
        if (key.Kif != kif || key.kvc != kvc || key.par4 < 1 || key.par4 > 26)
            continue;
        CscSamCounter& c = r->counters[key.par4];
        // A use of 1 means present but not yet read. After a refresh it is 3, so a counter shared
        // by several keys is read once until CscCoupleurClearCounterFlags sets it back to 1.
        if (c.use != 1)
            continue;
        DFT("Found kif kvc %x %x Par4 = %d used %x", unsigned(kif), unsigned(kvc), key.par4, c.use);
        uint8_t ceilingRecord[29];
        if (CscCoupleurReadCounterCeiling(key.par4, ceilingRecord) < 0)
            return -1;
        DFT("ReadCounterValue on %d", key.par4);
        uint8_t sw[2] = {};
        uint8_t answer[SamAnswerSize] = {};
        // P2 is the counter number plus 0x81: counter 5 is read with 0x86. The value takes three
        // bytes from byte 8 on, hence the minimum of 11 below.
        const int result = CscCoupleurSamTransceive(SamClass, 0xBE, 0x00, uint8_t(key.par4 + 0x81), 0x18, nullptr, sw,
                                                    answer, SamAnswerSize);
        if (result < 11 || !goodStatus(sw))
            return -1;
        c.value = bigEndian(answer + 8, 3);
        c.ceiling = ceilingOf(ceilingRecord, key.par4);
        DFT("SamSlot %d counter %d value 0x%X", cfgCoupleur.CurrentSam, key.par4, c.value);
        c.use |= 2;
        return 0;
    }
    return -1;
}

// Walks the keys of a KIF on the current SAM and returns how many counters were read. Keys whose
// counter was already read, or could not be, are passed over without ending the walk.
int CscCoupleurRefreshKifCounters(int kif)
{
    uint8_t description[CscKeyDescriptionSize];
    int type = 5;
    int updated = 0;
    while (CscCoupleurReadKeyParameters(type, kif, description) > 0) {
        if (CscCoupleurUpdateCounter(description[0], description[1]) == 0)
            ++updated;
        type = 6;
    }
    return updated;
}

int CscCoupleurRefreshCounters()
{
    // Each call starts its own walk with type 5, so it does not matter which of the two runs
    // first.
    return CscCoupleurRefreshKifCounters(0x2B) + CscCoupleurRefreshKifCounters(0x2A);
}

// Makes the slot's counters due for reading again: a use of 3 goes back to 1, while 0, no counter,
// stays 0. Values and ceilings are kept until the next refresh.
int CscCoupleurClearCounterFlags(int slot)
{
    CscSamSlot* r = record(slot);
    if (!r)
        return -1;
    for (int i = 0; i < 27; ++i) {
        DFT("counter %d used %x", i, r->counters[i].use);
        if (r->counters[i].use & 2) {
            r->counters[i].use = 1;
            DFT("Set counter %d to EXIST", i);
        }
    }
    return 0;
}

// Sends one ceiling record, 1 to 3, to the current SAM. The data must hold 48 bytes, the 0x30
// given as length, and P2 follows the same type rule as the ceiling read.
int CscCoupleurWriteCounterCeiling(int number, const uint8_t* data)
{
    if (number < 1 || number > 3)
        return -1;
    const CscSamSlot* r = current();
    const uint8_t p2 = uint8_t(r && r->Type >= 0xE0 ? 0xB0 + number : 0xB0);
    uint8_t sw[2] = {};
    uint8_t answer[SamAnswerSize];
    const int result = CscCoupleurSamTransceive(SamClass, 0xD8, 0x08, p2, 0x30, data, sw, answer, SamAnswerSize);
    DFT("SW %02X %02X", sw[0], sw[1]);
    if (result < 0 || !goodStatus(sw))
        return -1;
    return result;
}

// Checks sizes without touching the SAM: a buffer of 2 to 64 bytes and a certificate of 2 or 4
// bytes pass.
int CscCoupleurVerifyParameterCertif(int bufferSize, int certificateSize)
{
    if (bufferSize < 2 || bufferSize > 64) {
        DFT("Invalid size buffer %d", bufferSize);
        return -1;
    }
    if (certificateSize != 2 && certificateSize != 4) {
        DFT("Invalid size certificate %d", certificateSize);
        return -1;
    }
    return 0;
}

// Asks for 48 bytes but needs and copies just 29, so parameters must have room for 29. On failure
// it is left unwritten.
int CscCoupleurReadParameterRecord(uint8_t* parameters)
{
    uint8_t sw[2] = {};
    uint8_t answer[SamAnswerSize] = {};
    const int result = CscCoupleurSamTransceive(SamClass, 0xBE, 0x00, 0xA0, 0x30, nullptr, sw, answer, SamAnswerSize);
    if (result < 29 || !goodStatus(sw))
        return -1;
    std::memcpy(parameters, answer, 29);
    return 29;
}

// --- selection by key ------------------------------------------------------------------------------------

int CscCoupleurSelectSamByKifKvc(int kif, int kvc)
{
    // The lowest slot holding the pair wins, even when a later slot has it too. The match is made
    // on the stored tables, and the slot is then selected, so later exchanges go to that SAM.
    DFT("Search kif %x kvc %x NBslot %d", unsigned(kif), unsigned(kvc), cfgCoupleur.NbSamSlots);
    for (int slot = 1; slot <= cfgCoupleur.NbSamSlots; ++slot) {
        DFT("SamSlot %d", slot);
        const CscSamSlot* r = record(slot);
        if (!r)
            continue;
        for (const CscSamKey& key : r->keys) {
            if (key.Kif == kif && key.kvc == kvc) {
                DFT("Kif kvc found on slot %d", slot);
                return CscCoupleurSelectSamSlot(slot);
            }
        }
    }
    return -1;
}

int CscCoupleurSelectSamKif30(int kvc) { return CscCoupleurSelectSamByKifKvc(0x30, kvc); }
int CscCoupleurSelectSamKif2A(int kvc) { return CscCoupleurSelectSamByKifKvc(0x2A, kvc); }
int CscCoupleurSelectSamKif2B(int kvc) { return CscCoupleurSelectSamByKifKvc(0x2B, kvc); }

// Answers which slot holds the key pair without selecting it, unlike CscCoupleurSelectSamByKifKvc.
// It also passes over slots that are not ready, and finds nothing when no SAM is expected.
int CscCoupleurGetSlotSamByKifKvc(int kif, int kvc)
{
    if (cfgCoupleur.NbSamExpected == 0)
        return -1;
    DFT("Search kif %x kvc %x", unsigned(kif), unsigned(kvc));
    for (int slot = 1; slot <= cfgCoupleur.NbSamSlots; ++slot) {
        const CscSamSlot* r = record(slot);
        if (!r)
            continue;
        if (r->State != CscSamStateReady) {
            DFT("CscCoupleurGetSamFullData KO  samstate 0x%x", r->State);
            continue;
        }
        for (const CscSamKey& key : r->keys) {
            DFT("kif %x kvc %x", key.Kif, key.kvc);
            if (key.Kif == kif && key.kvc == kvc)
                return slot;
        }
    }
    return -1;
}
