#include "coupler/Coupler.h"

#include "calypso/Trace.h"
#include "coupler/CardExchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

CscCfgCoupleur cfgCoupleur{};
CscLibraryOps g_CscLibraryOps{};

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

bool registered()
{
    return cfgCoupleur.state & CscStateRegistered;
}

CscRoute* cardRoute()
{
    return cfgCoupleur.Ops.RouteCard;
}

CscRoute* samRoute()
{
    return cfgCoupleur.Ops.RouteSam;
}

uint32_t bigEndian32(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void setBit(uint32_t bit, intptr_t on)
{
    if (on)
        cfgCoupleur.state |= bit;
    else
        cfgCoupleur.state &= ~bit;
}

int openRoute(CscRoute* route)
{
    if (!route) {
        DFT("Route == NULL");
        return -1;
    }
    if (route->Config.RouteHandle == -1) {
        route->Config.RouteHandle = route->fctOpen ? route->fctOpen(&route->Config) : -1;
        DFT("Route->fctOpen %x", route->Config.RouteHandle);
    } else {
        DFT("Route->Config.RouteHandle %x", route->Config.RouteHandle);
    }
    DFT("handle=%d speed=%d port=%s", route->Config.RouteHandle, route->Config.Speed, route->Config.Port);
    return route->Config.RouteHandle;
}

int closeRoute(CscRoute* route)
{
    if (!route)
        return -1;
    if (route->fctClose)
        return route->fctClose(&route->Config);
    route->Config.RouteHandle = -1;
    return 0;
}

int readRoute(CscRoute* route, uint8_t* buffer, int length)
{
    if (!route || !route->fctRead)
        return -1;
    return route->fctRead(route->Config.RouteHandle, buffer, length);
}

int writeRoute(CscRoute* route, const uint8_t* bytes, int length)
{
    if (!route || !route->fctWrite)
        return -1;
    return route->fctWrite(route->Config.RouteHandle, bytes, length);
}

int getConfig(const CscRoute* route, CscRouteConfig* out)
{
    if (!route)
        return -1;
    *out = route->Config;
    return 0;
}

int setConfig(CscRoute* route, const CscRouteConfig* config)
{
    if (!route)
        return -1;
    route->Config = *config;
    return 0;
}

} // namespace

// --- registration, open, close -----------------------------------------------------------

int CscCoupleurRegister(const CscCoupleurOps* ops)
{
    CscTrace("morvask", "DFT", __func__, 0, 1, "CscCoupleurRegister B");
    CscCfgCoupleur& c = cfgCoupleur;
    c.state = CscStateRegistered;
    c.CrdDetect.Fwt = 300;
    c.CrdDetect.Fsc = 256;
    c.SamFailed = c.SamReady = c.SamThird = 0;
    std::memset(c.SamUnlockKeys, 0, sizeof c.SamUnlockKeys);
    c.nbKeysInSamSetOfKeys = 0;
    c.NbSamReady = 0;
    c.CurrentSam = -1;
    c.CrdDetect.SessionParam[3] = 0x2A30;
    c.CrdDetect.SessionParam[4] = 0x2A30;
    c.CrdDetect.SessionParam[5] = 0x2B30;
    c.CrdDetect.SessionParam[6] = 0x2B30;
    c.Ops = *ops;
    return 0;
}

const CscCoupleurOps* CscCoupleurGetOps()
{
    return &cfgCoupleur.Ops;
}

void CscCoupleurSetOps(const CscCoupleurOps* ops)
{
    cfgCoupleur.Ops = *ops;
}

int CscCoupleurOpen(int kindsMask)
{
    if (!registered()) {
        DFT("Aucun coupleur enregistre");
        return -1;
    }
    const int handle = CscCoupleurOpenRouteCard();
    if (handle == -1) {
        DFT("ERR OPEN ROUTE CARD");
        return -1;
    }
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    const int supported = ops.SupportedKinds ? ops.SupportedKinds(handle) : 0;
    const int kinds = kindsMask & supported;
    int result = -1;
    for (int attempt = 0; attempt < 2 && !(cfgCoupleur.state & CscStateOpen); ++attempt) {
        result = ops.Open ? ops.Open(kinds) : -1;
        if (result < 0) {
            DFT("Error CoupleurOpen Res=0x%08X (%d)", unsigned(result), result);
            CscSleepMs(100);
        } else {
            cfgCoupleur.state |= CscStateOpen;
        }
    }
    if (ops.AfterOpen)
        ops.AfterOpen(1, result);
    ops.CardSend = g_CscLibraryOps.CardSend ? g_CscLibraryOps.CardSend : CscCardSend;
    ops.CardReceive = g_CscLibraryOps.CardReceive ? g_CscLibraryOps.CardReceive : CscCardReceive;
    // The library's own Calypso commands fill the session words the
    // coupler leaves empty.
    const CscLibraryOps& lib = g_CscLibraryOps;
    if (!ops.InnoOpenSession)
        ops.InnoOpenSession = lib.InnoOpenSession;
    if (!ops.InnoCloseSession)
        ops.InnoCloseSession = lib.InnoCloseSession;
    if (!ops.InnoRead)
        ops.InnoRead = lib.InnoRead;
    if (!ops.InnoUpdate)
        ops.InnoUpdate = lib.InnoUpdate;
    if (!ops.InnoWrite)
        ops.InnoWrite = lib.InnoWrite;
    if (!ops.InnoAppend)
        ops.InnoAppend = lib.InnoAppend;
    if (!ops.InnoDecrease)
        ops.InnoDecrease = lib.InnoDecrease;
    if (!ops.InnoInvalidate)
        ops.InnoInvalidate = lib.InnoInvalidate;
    if (!ops.InnoReadBinary)
        ops.InnoReadBinary = lib.InnoReadBinary;
    if (!ops.InnoSelect)
        ops.InnoSelect = lib.InnoSelect;
    if (!ops.SamSelectDiversifier)
        ops.SamSelectDiversifier = lib.SamSelectDiversifier;
    return (cfgCoupleur.state & CscStateOpen) ? 0 : -1;
}

int CscCoupleurClose()
{
    DFT("CscCoupleurClose");
    if (!registered()) {
        DFT("Aucun coupleur enregistre");
        return -1;
    }
    cfgCoupleur.state = CscStateRegistered;
    if (cfgCoupleur.Ops.Close)
        cfgCoupleur.Ops.Close();
    if (cardRoute() && cardRoute()->Config.RouteHandle != -1)
        CscCoupleurCloseRouteCard();
    if (samRoute() && samRoute()->Config.RouteHandle != -1)
        CscCoupleurCloseRouteSam();
    return 0;
}

// --- information items -----------------------------------------------------------------

int CscCoupleurGetInfo(int item, void* out)
{
    const CscCfgCoupleur& c = cfgCoupleur;
    const CscCrdDetect& card = c.CrdDetect;
    uint32_t value = 0;
    switch (item) {
    case 0: value = card.CardType; break;
    case 2: {
        const int from = card.CardName == 12 ? 3 : card.CardName == 17 ? 2 : 4;
        value = bigEndian32(card.Serial + from);
        break;
    }
    case 3:
        std::memcpy(out, card.Serial, 8);
        DFT("coupleur last serial %s", CscIdToText(card.Serial));
        return 0;
    case 4: value = card.CardName; break;
    case 5: value = card.cardType; break;
    case 6: value = card.CrdStructure; break;
    case 7: value = card.NbContracts; break;
    case 8: value = card.cardStatus; break;
    case 9: value = (c.state >> 2) & 1; break;
    case 10: value = (c.state >> 1) & 1; break;
    case 11: value = c.state & 1; break;
    case 12: value = c.state; break;
    case 13: value = bigEndian32(card.LastAtrId + 4); break;
    case 14:
        std::memcpy(out, card.LastAtrId, 8);
        return 0;
    case 15: value = card.DetectKind; break;
    case 16: value = (c.state >> 5) & 1; break;
    case 20: value = card.CrdAppliType; break;
    case 21: {
        static constexpr uint8_t names[] = {7, 10, 11, 12, 14, 15, 16};
        for (uint8_t n : names)
            if (card.CardName == n)
                value = 1;
        break;
    }
    case 23: value = card.NbStructure2; break;
    case 28: value = c.SamFailed; break;
    case 29: value = c.SamReady; break;
    case 30: value = c.SamThird; break;
    default:
        DFT("CscCoupleurGetInfodef");
        return -1;
    }
    if (out)
        std::memcpy(out, &value, sizeof value);
    return 0;
}

void CscCoupleurSetInfo(int item, intptr_t value)
{
    CscCrdDetect& card = cfgCoupleur.CrdDetect;
    const uint32_t v32 = uint32_t(value);
    switch (item) {
    case 2:
        std::memset(card.Serial, 0, 4);
        std::memcpy(card.Serial + 4, &v32, 4);
        break;
    case 3: std::memcpy(card.Serial, reinterpret_cast<const void*>(value), 8); break;
    case 4: card.CardName = uint8_t(value); break;
    case 8: card.cardStatus = uint8_t(value); break;
    case 9: setBit(CscStateSearchStopped, value); break;
    case 13:
        std::memcpy(card.LastSerial + 4, &v32, 4);
        std::memset(card.LastAtrId, 0, 4);
        std::memcpy(card.LastAtrId + 4, &v32, 4);
        break;
    case 14:
        std::memcpy(card.LastAtrId, reinterpret_cast<const void*>(value), 8);
        std::memcpy(card.LastSerial, reinterpret_cast<const void*>(value), 8);
        break;
    case 15: card.DetectKind = uint8_t(value); break;
    case 16: setBit(CscStateFlag5, value); break;
    case 27: CscCoupleurSetTypeSearch(int(value)); break;
    default: break;
    }
}

// --- routes -----------------------------------------------------------------------------------

int CscCoupleurOpenRouteCard()
{
    DFT("OpenRouteCard ");
    return openRoute(cardRoute());
}

int CscCoupleurOpenRouteSam()
{
    CscRoute* route = samRoute();
    if (!route || route->Config.RouteHandle != -1)
        return 0;
    return openRoute(route);
}

int CscCoupleurCloseRouteCard() { return closeRoute(cardRoute()); }
int CscCoupleurCloseRouteSam() { return closeRoute(samRoute()); }
int CscCoupleurReadRouteCard(uint8_t* buffer, int length) { return readRoute(cardRoute(), buffer, length); }
int CscCoupleurWriteRouteCard(const uint8_t* bytes, int length) { return writeRoute(cardRoute(), bytes, length); }
int CscCoupleurReadRouteSam(uint8_t* buffer, int length) { return readRoute(samRoute(), buffer, length); }
int CscCoupleurWriteRouteSam(const uint8_t* bytes, int length) { return writeRoute(samRoute(), bytes, length); }
int CscCoupleurGetRouteCardConfig(CscRouteConfig* out) { return getConfig(cardRoute(), out); }
int CscCoupleurSetRouteCardConfig(const CscRouteConfig* config) { return setConfig(cardRoute(), config); }
int CscCoupleurGetRouteSamConfig(CscRouteConfig* out) { return getConfig(samRoute(), out); }
int CscCoupleurSetRouteSamConfig(const CscRouteConfig* config) { return setConfig(samRoute(), config); }

int CscCoupleurSetRouteTimeout(int milliseconds)
{
    CscRoute* route = cardRoute();
    if (!route || !route->fctSetTimeout)
        return -1;
    return route->fctSetTimeout(milliseconds);
}

int CscCoupleurGetRouteCardHandle()
{
    return cardRoute() ? cardRoute()->Config.RouteHandle : -1;
}

int CscCoupleurGetRouteSamHandle()
{
    return samRoute() ? samRoute()->Config.RouteHandle : -1;
}

int CscCoupleurSetLinkSpeed(int speed)
{
    CscRoute* route = cardRoute();
    if (!route || route->Config.RouteHandle == -1)
        return 0;
    route->Config.Speed = speed;
    return route->fctSetSpeed ? route->fctSetSpeed(&route->Config) : 0;
}

int CscCoupleurGetLinkSpeed()
{
    return cardRoute() ? cardRoute()->Config.Speed : 0;
}

// --- forwarders ------------------------------------------------------------------------------

int CscCoupleurSpecialRead(int code, int value, uint8_t* buffer)
{
    DFT("CscCoupleurSpecialRead %d", code);
    return cfgCoupleur.Ops.SpecialRead ? cfgCoupleur.Ops.SpecialRead(code, value, buffer) : 0;
}

int CscCoupleurSpecialWrite(int code, int value, const uint8_t* data, int length)
{
    DFT("CscCoupleurSpecialWrite %d", code);
    return cfgCoupleur.Ops.SpecialWrite ? cfgCoupleur.Ops.SpecialWrite(code, value, data, length) : 0;
}

int CscCoupleurCardSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data)
{
    return cfgCoupleur.Ops.CardSend ? cfgCoupleur.Ops.CardSend(cla, ins, p1, p2, length, data) : -4;
}

int CscCoupleurCardReceive(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength)
{
    return cfgCoupleur.Ops.CardReceive ? cfgCoupleur.Ops.CardReceive(sw, swLength, data, dataLength) : -4;
}

int CscCoupleurSamSelectDiversifier(const uint8_t* diversifier, int length)
{
    DFT("CscCoupleurSamSelectDiversifier");
    auto op = cfgCoupleur.Ops.SamSelectDiversifier;
    return op ? op(diversifier, length) : 0;
}

int CscCoupleurSetTypeSearch(int kinds)
{
    DFT("CscCoupleurSetTypeSearch %x", kinds);
    return cfgCoupleur.Ops.SetTypeSearch ? cfgCoupleur.Ops.SetTypeSearch(kinds) : 0;
}

int CscCoupleurSetRFField(int on)
{
    DFT("CscCoupleurSetRFField %d", on);
    return cfgCoupleur.Ops.RFField ? cfgCoupleur.Ops.RFField(on) : 0;
}

void CscCoupleurSetCardProcessing(void* processing, int prologue, int second, int crcMode, int digest)
{
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    ops.Processing = processing;
    ops.PrologueSize = prologue;
    ops.SecondSize = second;
    ops.CrcMode = crcMode;
    ops.DigestActive = digest;
}

int CscCoupleurInnoOpenSession(int index)
{
    DFT("CscCoupleurInnoOpenSession %d", index);
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    if (ops.BeginSession && ops.BeginSession() < 0)
        return -1;
    if (!ops.InnoOpenSession)
        return 0;
    const int param = index >= 0 && index < 7 ? cfgCoupleur.CrdDetect.SessionParam[index] : 0;
    const int result = ops.InnoOpenSession(index, param, &cfgCoupleur);
    if (result < 0 && ops.EndSession)
        ops.EndSession();
    return result;
}

int CscCoupleurInnoCloseSession()
{
    DFT("CscCoupleurInnoCloseSession");
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    const int result = ops.InnoCloseSession ? ops.InnoCloseSession() : 0;
    if (ops.EndSession && ops.EndSession() < 0)
        return -1;
    return result;
}

int CscCoupleurInnoAbortSession()
{
    DFT("CscCoupleurInnoAbortSession");
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    return ops.EndSession && ops.EndSession() < 0 ? -1 : 0;
}

int CscCoupleurInnoInvalidate(int first, int paramIndex, int second)
{
    DFT("CscCoupleurInnoInvalidate");
    auto op = cfgCoupleur.Ops.InnoInvalidate;
    const int param = paramIndex >= 0 && paramIndex < 7 ? cfgCoupleur.CrdDetect.SessionParam[paramIndex] : 0;
    return op ? op(first, param, second) : 0;
}

int CscCoupleurInnoSelectAppli(uint8_t* area, int mode, uint8_t* out, const uint8_t* name, int length)
{
    DFT("CscCoupleurInnoSelectAppli");
    auto op = cfgCoupleur.Ops.InnoSelect;
    return op ? op(area, 0, mode, out, name, length) : 0;
}

int CscCoupleurInnoSelect(int file, int mode, uint8_t* out)
{
    DFT("CscCoupleurInnoSelect");
    auto op = cfgCoupleur.Ops.InnoSelect;
    return op ? op(nullptr, file, mode, out, nullptr, 0) : 0;
}

int CscCoupleurInnoUpdate(int file, int record, int length, const uint8_t* data)
{
    DFT("CscCoupleurInnoUpdate %d,%d", file, record);
    auto op = cfgCoupleur.Ops.InnoUpdate;
    return op ? op(file, record, length, data) : 0;
}

int CscCoupleurInnoWrite(int file, int record, int length, const uint8_t* data)
{
    DFT("CscCoupleurInnoWrite %d,%d", file, record);
    auto op = cfgCoupleur.Ops.InnoWrite;
    return op ? op(file, record, length, data) : 0;
}

int CscCoupleurInnoAppend(int file, int length, const uint8_t* data)
{
    DFT("CscCoupleurInnoAppend %d", file);
    auto op = cfgCoupleur.Ops.InnoAppend;
    return op ? op(file, length, data) : 0;
}

int CscCoupleurInnoDecrease(int file, int counter, int value, uint8_t* out)
{
    DFT("CscCoupleurInnoDecrease(%d,%d,%d,%x)", file, counter, value, unsigned(uintptr_t(out)));
    auto op = cfgCoupleur.Ops.InnoDecrease;
    return op ? op(file, counter, value, out) : 0;
}

int CscCoupleurInnoRead(int file, int record, int length, uint8_t* out)
{
    DFT("CscCoupleurInnoRead(%d,%d,%d,xxxx)", file, record, length);
    auto op = cfgCoupleur.Ops.InnoRead;
    return op ? op(file, record, length, out) : 0;
}

int CscCoupleurInnoReadBinary(int file, unsigned offset, unsigned length, uint8_t* out)
{
    DFT("CscCoupleurInnoReadBinary(%d,%u,%u,xxxx)", file, offset, length);
    auto op = cfgCoupleur.Ops.InnoReadBinary;
    return op ? op(file, offset, length, out) : 0;
}

int CscCoupleurGetAppliKind() { return cfgCoupleur.AppliKind; }
void CscCoupleurSetAppliKind(int kind) { cfgCoupleur.AppliKind = uint8_t(kind); }
int CscCoupleurGetLastError() { return cfgCoupleur.LastError; }
void CscCoupleurSetLastError(int error) { cfgCoupleur.LastError = error; }
void CscCoupleurSetIsoDetectDelay(int milliseconds) { cfgCoupleur.IsoDetectDelay = milliseconds; }

// --- small services -------------------------------------------------------------------------

uint32_t CscTimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

void CscSleepMs(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec rest{milliseconds / 1000, long(milliseconds % 1000) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

const char* CscIdToText(const uint8_t* id)
{
    static char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", id[0], id[1], id[2], id[3],
                  id[4], id[5], id[6], id[7]);
    return text;
}

bool CscIdIsZero(const uint8_t* id)
{
    for (int i = 0; i < 8; ++i)
        if (id[i])
            return false;
    return true;
}

int CscIdCompare(const uint8_t* a, const uint8_t* b)
{
    for (int i = 0; i < 8; ++i)
        if (a[i] != b[i])
            return int(a[i]) - int(b[i]);
    return 0;
}

void CscIdClear(uint8_t* id) { std::memset(id, 0, 8); }
void CscIdCopy(uint8_t* to, const uint8_t* from) { std::memmove(to, from, 8); }

void CscIdCopyRight(uint8_t* to, const uint8_t* from, int length)
{
    if (length >= 8) {
        std::memmove(to, from, 8);
        return;
    }
    uint8_t id[8] = {};
    if (length > 0)
        std::memcpy(id + 8 - length, from, size_t(length));
    std::memcpy(to, id, 8);
}

void CscIdFromReversed(uint8_t* to, const uint8_t* from, int length)
{
    if (length > 8)
        length = 8;
    uint8_t id[8] = {};
    for (int i = 0; i < length; ++i)
        id[8 - length + i] = from[length - 1 - i];
    std::memcpy(to, id, 8);
}
