#include "calypso/Commands.h"

#include "calypso/Trace.h"
#include "coupler/Coupler.h"
#include "coupler/SamSlots.h"

#include <cstring>

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

constexpr uint8_t Cla = 0x94;

struct SamQueue {
    uint8_t command[5 + 255];
    int length = 0;
};

SamQueue g_queue;
uint8_t g_sw[2];

bool goodSw(const uint8_t* sw)
{
    return (sw[0] == 0x90 || sw[0] == 0x62) && sw[1] == 0x00;
}

intptr_t& digest()
{
    return cfgCoupleur.Ops.DigestActive;
}

// The coupler leaves fetching answers to the library (capability bit 0 clear).
bool libraryFetches()
{
    return !(cfgCoupleur.Ops.Capabilities & 1);
}

uint8_t samType()
{
    const int slot = cfgCoupleur.CurrentSam;
    return slot >= 1 && slot <= 8 ? cfgCoupleur.Sam[slot - 1].Answer[8] : 0;
}

int samFlush()
{
    if (g_queue.length == 0)
        return 2;
    const uint8_t* c = g_queue.command;
    uint8_t out[256];
    const int result = calSamExchange(c[0], c[1], c[2], c[3], c[4], c + 5, g_sw, out, sizeof out);
    g_queue.length = 0;
    return result;
}

void samQueue(uint8_t ins, const uint8_t* data, int length)
{
    samFlush();
    uint8_t* c = g_queue.command;
    c[0] = Cla;
    c[1] = ins;
    c[2] = 0;
    c[3] = 0;
    c[4] = uint8_t(length);
    std::memcpy(c + 5, data, size_t(length));
    g_queue.length = 5 + length;
}

void queueReset()
{
    CscTrace("morvask", "DFT", "SamQueueReset", 0, 1, "InitCircularSam");
    g_queue.length = 0;
}

// GET RESPONSE for a SAM answer 61 xx when the coupler leaves it to us.
int samFetch(int result, int expected, uint8_t* out, int outSize)
{
    if (result >= 0 && g_sw[0] == 0x61 && libraryFetches())
        return calSamExchange(Cla, 0xC0, 0, 0, expected, nullptr, g_sw, out, outSize);
    return result;
}

} // namespace

const uint8_t* calLastSw()
{
    return g_sw;
}

bool calIsRevision3()
{
    const uint8_t type = cfgCoupleur.CrdDetect.CrdAppliType;
    return type >= 0x20 && type <= 0x7F;
}

int calSamExchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data,
                   uint8_t* sw, uint8_t* out, int outSize)
{
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        sw[0] = sw[1] = 0;
        result = CscCoupleurSamTransceive(cla, ins, p1, p2, uint8_t(length), data, sw, out, outSize);
        const bool retry = result == -2 || (result >= 0 && sw[0] == 0x69 && sw[1] == 0x85);
        if (!retry || attempt == 1)
            break;
        CscCoupleurActivateSam(cfgCoupleur.CurrentSam);
    }
    return result < 0 ? result : result + 2;
}

int calIsoTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, int expected,
                     const uint8_t* data, uint8_t* sw, uint8_t* out)
{
    if (calIsRevision3() && cla == Cla)
        cla = 0x00;
    const bool session = digest() != 0;
    const bool hasData = data && length > 0;
    if (session) {
        uint8_t command[5 + 255] = {cla, ins, p1, p2, uint8_t(length)};
        if (hasData)
            std::memcpy(command + 5, data, size_t(length));
        samQueue(0x8C, command, 5 + (hasData ? length : 0));
        if (cfgCoupleur.Ops.Capabilities & 2) {
            const int r = samFlush();
            if (r < 0)
                return r;
            if (!goodSw(g_sw))
                return -1;
        }
    }
    DFT("CRD>>>Cla:%02X Ins:%02X P1:%02X P2:%02X Lc:%02X", cla, ins, p1, p2, length);
    if (hasData) {
        DFT(" Data ");
        CscTraceHex("morvask", data, length);
    }
    int result = CscCoupleurCardSend(cla, ins, p1, p2, length, hasData ? data : nullptr);
    if (result < 0)
        return result;
    if (!(cfgCoupleur.Ops.Capabilities & 2) && g_queue.length) {
        const int r = samFlush();
        DFT("SamFlush ret %X SW %02X%02X", unsigned(r), g_sw[0], g_sw[1]);
        if (r < 0)
            return r;
        if ((g_sw[0] != 0x90 && g_sw[0] != 0x62))
            return -1;
    }
    uint8_t answer[260];
    int dataLength = 0, swLength = 0;
    result = CscCoupleurCardReceive(sw, &swLength, answer, &dataLength);
    if (result >= 0 && expected > 0 && sw[0] == 0x61 && libraryFetches()) {
        CscCoupleurCardSend(0x00, 0xC0, 0x00, 0x00, expected, nullptr);
        result = CscCoupleurCardReceive(sw, &swLength, answer, &dataLength);
    }
    if (result < 0) {
        DFT("error isoCmd %x", unsigned(result));
        return result;
    }
    if (result > 2) {
        DFT("CRD<<<");
        CscTraceHex("morvask", answer, dataLength);
    }
    DFT("CRD<<<SW:%02X %02X", sw[0], sw[1]);
    if (out && dataLength > 0)
        std::memcpy(out, answer, size_t(dataLength));
    if (session && goodSw(sw)) {
        uint8_t digestData[260];
        std::memcpy(digestData, answer, size_t(dataLength));
        digestData[dataLength] = sw[0];
        digestData[dataLength + 1] = sw[1];
        samQueue(0x8C, digestData, dataLength + 2);
        const int r = samFlush();
        if (r >= 0 && goodSw(g_sw))
            return result;
        return r < 0 ? r : -1;
    }
    return result;
}

// --- records, binary, counters --------------------------------------------------------------------

int calReadRecord(int sfi, int record, int length, uint8_t* out)
{
    uint8_t sw[2];
    const int r = calIsoTransceive(Cla, 0xB2, uint8_t(record), uint8_t(sfi * 8 + 4), length, length, nullptr, sw, out);
    return r > length && goodSw(sw) ? r : -1;
}

int calReadBinary(int sfi, unsigned offset, unsigned length, uint8_t* out)
{
    uint8_t sw[2];
    uint8_t chunk[260];
    if (sfi && offset >= 256) {
        // The file is selected by a one-byte read through its identifier.
        if (calIsoTransceive(Cla, 0xB0, uint8_t(0x80 + sfi), 0, 1, 1, nullptr, sw, chunk) != 3)
            return -1;
    }
    int result = -1;
    unsigned done = 0;
    while (done < length) {
        const unsigned at = offset + done;
        const unsigned n = length - done < 128 ? length - done : 128;
        const uint8_t p1 = sfi && at < 256 ? uint8_t(0x80 + sfi) : uint8_t((at >> 8) & 0x7F);
        result = calIsoTransceive(Cla, 0xB0, p1, uint8_t(at & 0xFF), int(n), int(n), nullptr, sw, chunk);
        if (result <= int(n) || !goodSw(sw))
            return -1;
        std::memcpy(out + done, chunk, n);
        done += n;
    }
    return result;
}

namespace {

int recordCommand(uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data)
{
    uint8_t sw[2];
    const int r = calIsoTransceive(Cla, ins, p1, p2, length, 0, data, sw, nullptr);
    return r >= 0 && goodSw(sw) ? r : -1;
}

} // namespace

int calUpdateRecord(int sfi, int record, int length, const uint8_t* data)
{
    return recordCommand(0xDC, uint8_t(record), uint8_t(sfi * 8 + 4), length, data);
}

int calWriteRecord(int sfi, int record, int length, const uint8_t* data)
{
    return recordCommand(0xD2, uint8_t(record), uint8_t(sfi * 8 + 4), length, data);
}

int calAppendRecord(int sfi, int length, const uint8_t* data)
{
    return recordCommand(0xE2, 0, uint8_t(sfi * 8), length, data);
}

int calDecrease(int sfi, int counter, int value, const uint8_t* extra, uint8_t* out)
{
    uint8_t data[8] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    int length = 3;
    if (extra) {
        std::memcpy(data + 3, extra, 5);
        length = 8;
    }
    DFT(" VALUE TO DECREASE %04x", unsigned(value));
    uint8_t sw[2];
    int r = calIsoTransceive(Cla, 0x30, uint8_t(counter), uint8_t(sfi * 8), length, 3, data, sw, out);
    if (r >= 0 && !goodSw(sw))
        r = -1;
    if (r < 0)
        DFT("Err %s:%d(%xH)", "VuxDecrease", r, unsigned(r));
    return r;
}

int calSelectFile(int mode, int file, const uint8_t* name, int nameLength, uint8_t* out)
{
    uint8_t cla = Cla, p1 = uint8_t(mode);
    uint8_t data[32];
    int length = 0, expected = 25;
    switch (mode) {
    case 8:
        data[0] = uint8_t(file >> 8);
        data[1] = uint8_t(file);
        length = 2;
        break;
    case 4:
        cla = 0x00;
        if (name && nameLength > 0) {
            length = nameLength < 16 ? nameLength : 16;
            std::memcpy(data, name, size_t(length));
            expected = 36;
        }
        break;
    case 9: break;
    default:
        data[0] = 0x03;
        data[1] = 0x0F;
        data[2] = uint8_t(file >> 8);
        data[3] = uint8_t(file);
        length = 4;
        break;
    }
    uint8_t sw[2];
    uint8_t answer[260];
    const int r = calIsoTransceive(cla, 0xA4, p1, 0x00, length, expected, length ? data : nullptr, sw, answer);
    if (r < 0)
        return r;
    const bool invalid = sw[0] == 0x62 && sw[1] == 0x83;
    if (!goodSw(sw) && !invalid)
        return -1;
    const int dataLength = r - 2;
    if (out) {
        std::memcpy(out, answer, size_t(dataLength));
        out[dataLength] = sw[0];
        out[dataLength + 1] = sw[1];
    }
    return r | ((invalid || (dataLength > 15 && answer[15] == 1)) ? 0x8000 : 0);
}

// --- invalidation -----------------------------------------------------------------------------------

namespace {

int invalidateSigned(int keyReference)
{
    uint8_t sw[2];
    uint8_t challenge[16];
    int r = calIsoTransceive(Cla, 0x84, 0, 0, 8, 8, nullptr, sw, challenge);
    if (r <= 9 || !goodSw(sw))
        return -1;
    uint8_t out[32];
    r = calSamExchange(Cla, 0x86, 0x01, 0x0D, 8, challenge, g_sw, out, sizeof out);
    if (r < 0 || !goodSw(g_sw))
        return -1;
    const uint8_t cla = calIsRevision3() ? 0x00 : Cla;
    const uint8_t request[7] = {uint8_t(keyReference >> 8), uint8_t(keyReference), cla, 0x04, 0x00, 0x00, 0x08};
    r = calSamExchange(Cla, 0x88, 0, 0, 7, request, g_sw, out, sizeof out);
    r = samFetch(r, 8, out, sizeof out);
    if (r < 0 || !goodSw(g_sw)) {
        DFT("InternalAuthProt close err : %02x %02x", g_sw[0], g_sw[1]);
        return -1;
    }
    if (r < 10)
        return -1;
    r = calIsoTransceive(Cla, 0x04, 0, 0, 8, 0, out, sw, nullptr);
    return r >= 0 && goodSw(sw) ? r : -1;
}

} // namespace

int CalypsoInvalidate(int keyReference, int mode)
{
    int r;
    uint8_t sw[2];
    if (mode == 3) {
        r = calIsoTransceive(Cla, 0x44, 0, 0, 0, 0, nullptr, sw, nullptr);
        r = r >= 0 && goodSw(sw) ? r : -1;
    } else if (mode == 1) {
        r = invalidateSigned(keyReference);
    } else {
        r = calIsoTransceive(Cla, 0x04, 0, 0, 0, 0, nullptr, sw, nullptr);
        r = r >= 0 && goodSw(sw) ? r : -1;
    }
    DFT("Res Invalidation %d", r);
    return r;
}

// --- sessions -------------------------------------------------------------------------------------------

int calOpenSecuredSession(int keyIndex, int sfi, int record, int keyReference, uint8_t* answerOut)
{
    DFT("calOpenSecuredSession(%01d,%01d, %01d, %X, ...)", keyIndex, sfi, record, unsigned(keyReference));
    uint8_t challenge[16];
    int r = calSamExchange(Cla, 0x84, 0, 0, 4, nullptr, g_sw, challenge, sizeof challenge);
    DFT("GetChallenge ret %x", unsigned(r));
    if (r <= 5 || !goodSw(g_sw))
        return -1;
    const uint8_t flag = keyReference > 255 && (keyReference & 0xFF) == 0 ? 0x80 : 0x00;
    const bool rev3 = calIsRevision3();
    uint8_t cla, p1, p2;
    int expected;
    if (rev3) {
        cla = 0x00;
        p1 = uint8_t((keyIndex + 1) + ((record * 8) & 0x78));
        p2 = uint8_t(sfi * 8 + 1);
        expected = record ? 37 : 8;
    } else {
        cla = Cla;
        p1 = uint8_t((keyIndex + 1) + record * 8 + flag);
        p2 = uint8_t(sfi * 8);
        expected = (record ? 33 : 4) + (flag ? 1 : 0);
    }
    uint8_t sw[2];
    uint8_t answer[260];
    r = calIsoTransceive(cla, 0x8A, p1, p2, 4, expected, challenge, sw, answer);
    if (r <= 2)
        return -1;
    if (!goodSw(sw))
        return -1;
    DFT("OpenSecSes done ret %d", r);
    const int dataLength = r - 2;
    if (answerOut)
        std::memcpy(answerOut, answer, size_t(dataLength));
    if (rev3) {
        if (dataLength < 7)
            return -1;
        if (answer[5] == 0xFF)
            keyReference = (keyReference & 0xFF00) | answer[6];
        else
            keyReference = answer[5] << 8 | answer[6];
        DFT("nkey : %04X", unsigned(keyReference));
    } else {
        DFT("KVC %02x", answer[0]);
        keyReference = keyReference > 255 ? ((keyReference & 0xFF00) | answer[0]) : answer[0];
        if (dataLength <= 3 || (dataLength % 2 == 0 && dataLength != expected)) {
            digest() = keyIndex + 1;
            return dataLength;
        }
    }
    samFlush();
    uint8_t data[2 + 256];
    uint8_t out[64];
    if (keyReference > 255) {
        data[0] = uint8_t(keyReference >> 8);
        data[1] = uint8_t(keyReference);
        std::memcpy(data + 2, answer, size_t(dataLength));
        r = calSamExchange(Cla, 0x8A, 0x00, 0xFF, dataLength + 2, data, g_sw, out, sizeof out);
    } else if (samType() == 0xD3) {
        r = calSamExchange(Cla, 0x86, 0x00, uint8_t(keyReference), 4, answer, g_sw, out, sizeof out);
        if (r >= 0 && dataLength > 4)
            r = calSamExchange(Cla, 0x8C, 0x00, 0x00, dataLength - 4, answer + 4, g_sw, out, sizeof out);
    } else {
        r = calSamExchange(Cla, 0x8A, 0x00, uint8_t(keyReference), dataLength, answer, g_sw, out, sizeof out);
    }
    if (r >= 0 && g_sw[0] == 0x69 && g_sw[1] == 0x00) {
        CscCoupleurSetLastError(-3);
        return -3;
    }
    if (r < 0 || !goodSw(g_sw))
        return -1;
    digest() = keyIndex + 1;
    DFT("calOpenSec ret %x", unsigned(dataLength));
    return dataLength;
}

int CalypsoOpenSecuredSession(int keyIndex, int record, int keyReference)
{
    DFT("CalypsoOpenSecuredSession( %i,%i)", keyIndex, record);
    const int r = calOpenSecuredSession(keyIndex, 0, record, keyReference);
    if (r < 0)
        DFT("Err %s:%d(%xH)", "CalypsoOpenSession", r, unsigned(r));
    return r;
}

int calCloseSecuredSession()
{
    digest() = 0;
    samFlush();
    uint8_t signature[64];
    int r;
    if (samType() == 0xD3)
        r = calSamExchange(Cla, 0x88, 0, 0, 0, nullptr, g_sw, signature, sizeof signature);
    else
        r = calSamExchange(Cla, 0x8E, 0, 0, 4, nullptr, g_sw, signature, sizeof signature);
    r = samFetch(r, 4, signature, sizeof signature);
    if (r < 2 || !goodSw(g_sw)) {
        DFT("Digest close err : %02x %02x", g_sw[0], g_sw[1]);
        return -1;
    }
    DFT("Internal authenticate ok");
    if (r < 6)
        return -1;
    uint8_t sw[2];
    uint8_t cardSignature[64];
    r = calIsoTransceive(Cla, 0x8E, 0, 0, 4, 4, signature, sw, cardSignature);
    if (r < 0)
        return r;
    if (r <= 5 || !goodSw(sw))
        return -1;
    r = calSamExchange(Cla, 0x82, 0, 0, 4, cardSignature, g_sw, signature, sizeof signature);
    return r >= 0 && !goodSw(g_sw) ? -1 : r;
}

int CalypsoCloseSession()
{
    const int r = calCloseSecuredSession();
    if (r < 0)
        DFT("Err %s:%d(%xH)", "CalypsoCloseSession", r, unsigned(r));
    return r;
}

int calSamSelectDiversifier(const uint8_t* serial, int)
{
    digest() = 0;
    queueReset();
    const int length = cfgCoupleur.CrdDetect.CardType == 5 ? 4 : 8;
    const uint8_t* from = length == 4 ? serial + 4 : serial;
    samQueue(0x14, from, length);
    const int r = samFlush();
    return r == 2 && goodSw(g_sw) ? 0 : -1;
}

// --- the coupler table's session words ----------------------------------------------------------------

namespace {

int openWord(int index, int param, void*)
{
    return CalypsoOpenSecuredSession(index, 0, param);
}
int closeWord()
{
    return CalypsoCloseSession();
}
int invalidateWord(int mode, int param, int)
{
    return CalypsoInvalidate(param, mode);
}
int readWord(int file, int record, int length, uint8_t* out)
{
    return calReadRecord(file, record, length, out);
}
int readBinaryWord(int file, unsigned offset, unsigned length, uint8_t* out)
{
    return calReadBinary(file, offset, length, out);
}
int decreaseWord(int file, int counter, int value, uint8_t* out)
{
    return calDecrease(file, counter, value, nullptr, out);
}
int selectWord(uint8_t*, int file, int mode, uint8_t* out, const uint8_t* name, int length)
{
    return calSelectFile(mode, file, name, length, out);
}

} // namespace

void calInstallCommands()
{
    CscLibraryOps& lib = g_CscLibraryOps;
    lib.InnoOpenSession = openWord;
    lib.InnoCloseSession = closeWord;
    lib.InnoInvalidate = invalidateWord;
    lib.InnoRead = readWord;
    lib.InnoReadBinary = readBinaryWord;
    lib.InnoUpdate = calUpdateRecord;
    lib.InnoWrite = calWriteRecord;
    lib.InnoAppend = calAppendRecord;
    lib.InnoDecrease = decreaseWord;
    lib.InnoSelect = selectWord;
    lib.SamSelectDiversifier = calSamSelectDiversifier;
}
