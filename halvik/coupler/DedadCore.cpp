/*
 * Talks to a card and SAM reader over one serial line, with frames made of a command byte, a
 * parameter byte, a length byte and up to 255 data bytes. Requests leave through rs_write and
 * answers come back through dedadReceive, which uses rs_read with a time budget kept in
 * g_DedadCore. DedadCoreFillOps publishes the operations as a table, at first with the Calypso
 * ones run by the reader; reading the version may hand those to the host library. One request and
 * its answer must be finished before the next write, because writing discards unread input.
 */
#include "coupler/DedadCore.h"

#include "calypso/Trace.h"
#include "coupler/SamSlots.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

DedadCoreState g_DedadCore{};
// Longest wait in DedadCoreGetResult for the header of a download or upgrade result, far above the
// usual budgets of a second or less.
int g_DedadResultWaitMs = 20000;

#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

// First byte of a frame. An answer carries a command byte too, which is how a late card search
// answer is told from the one expected.
enum Command : uint8_t {
    CmdCardSearch = 1,
    CmdCardExchange = 2,
    CmdSamExchange = 3,
    CmdSamReset = 4,
    CmdAntenna = 5,
    CmdLed = 6,
    CmdVersion = 7,
    CmdDownload = 8,
    CmdUpgrade = 9,
    CmdReboot = 10,
    CmdRegisters = 12,
    CmdCalypso = 13,
    CmdSpeed = 14,
};

// Travels in the parameter byte of CmdCalypso, so the operations share one command.
enum CalypsoOp : uint8_t {
    OpOpenSession = 1,
    OpCloseSession = 2,
    OpWrite = 3,
    OpAppend = 4,
    OpUpdate = 5,
    OpDecrease = 6,
    OpRead = 7,
};

constexpr int AnswerSize = DedadHeader + 256;
constexpr int WriteLimitMs = 1000; // a line that takes no bytes for this long is broken

struct SpeedEntry {
    int baud;
    speed_t code;
};
// A speed missing here makes linux_set_speed fail and linux_get_speed return -1.
constexpr SpeedEntry Speeds[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},  {57600, B57600},
                                 {115200, B115200}, {230400, B230400}, {460800, B460800}};

int handle()
{
    return g_DedadRoute.Config.RouteHandle;
}

// The length must be 0 to 255: it has to fit both the frame buffer and the single length byte.
// Returns the bytes written with the header, so 4 data bytes give 7. Most callers ignore this, and
// a failed write then shows up as a missing answer.
int send(uint8_t command, uint8_t parameter, const uint8_t* data = nullptr, int length = 0)
{
    uint8_t frame[DedadHeader + 255];
    frame[0] = command;
    frame[1] = parameter;
    frame[2] = uint8_t(length);
    if (length > 0)
        std::memcpy(frame + DedadHeader, data, size_t(length));
    return rs_write(handle(), frame, DedadHeader + length);
}

// Low byte first whatever the host's byte order: 115200 (0x0001C200) becomes 00 C2 01 00.
void putLE32(uint8_t* to, int32_t value)
{
    const uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i)
        to[i] = uint8_t(v >> (8 * i));
}

// Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x00000010 gives 32.
uint32_t elapsedSince(uint32_t then)
{
    return CscTimeMs() - then;
}

// Uses the monotonic clock so that setting the system time can't stretch or skip the gap between
// frames.
uint64_t monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

constexpr uint64_t GapUs = uint64_t(DedadGapMs) * 1000;

// One command-13 operation: the answer's parameter byte (at most 128), or -1.
int calypso(CalypsoOp op, const uint8_t* data, int length, int maxAnswer, uint8_t* answer)
{
    // The answer buffer must hold the header plus maxAnswer bytes. No answer within the budget and
    // a parameter byte of 129 or more both come back as -1.
    send(CmdCalypso, op, data, length);
    const int got = dedadReceive(answer, 500, maxAnswer);
    if (got < 0)
        return -1;
    return answer[1] <= 128 ? answer[1] : -1;
}

// Returns exactly the requested length or -1; bytes gathered before a timeout are lost to the
// caller. The budget covers the whole read, not each piece: with 500 ms and a first byte after 200
// ms, 300 ms remain for the rest.
int readBlocking(int fd, uint8_t* buffer, int length, int budgetMs)
{
    const uint32_t start = CscTimeMs();
    int got = 0;
    while (got < length) {
        const int remaining = budgetMs - int(elapsedSince(start));
        if (remaining <= 0) {
            DFT(">>>>>>>>>>>>>>>>>>>>>>>>> TIME OUT");
            DFT("Error select:%s", "timeout");
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, remaining);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            DFT("Error select:%s", strerror(errno));
            return -1;
        }
        if (ready == 0)
            continue; // the budget check above ends the read
        // May deliver less than asked, so the loop appends at got. Since poll reported the
        // descriptor ready, zero bytes here means a lost line rather than an idle one.
        const ssize_t n = ::read(fd, buffer + got, size_t(length - got));
        if (n > 0) {
            got += int(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file or a read error: the line is gone.
            DFT("Error read:%s", n == 0 ? "end of file" : strerror(errno));
            return -1;
        }
    }
    DFT("MCR(B)<<");
    CscTraceHex("morvask", buffer, got);
    return got;
}

// Changes the live table in cfgCoupleur, replacing the reader-side Calypso entries. Ending a card
// stays a reader command in either case.
void hostRunsCalypso()
{
    CscCoupleurOps& ops = cfgCoupleur.Ops;
    const CscLibraryOps& lib = g_CscLibraryOps;
    ops.InnoOpenSession = lib.InnoOpenSession;
    ops.InnoCloseSession = lib.InnoCloseSession;
    ops.InnoRead = lib.InnoRead;
    ops.InnoUpdate = lib.InnoUpdate;
    ops.InnoWrite = lib.InnoWrite;
    ops.InnoAppend = lib.InnoAppend;
    ops.InnoDecrease = lib.InnoDecrease;
    ops.EndCardInno = DedadCoreEndCard;
    ops.EndCardIsoB = DedadCoreEndCard;
}

int supportedKinds(int)
{
    return 38;
}

int closeCardRoute()
{
    return CscCoupleurCloseRouteCard();
}

// Bit 2 is MIFARE 1K, bit 3 MIFARE 4K; the lowest set bit decides.
const char* mifareSize(int kinds)
{
    return (kinds & 0x04) ? "1K" : "4K";
}

} // namespace

// The values are positional and must follow the member order of CscRoute. The handle starts at -1,
// which tells rs_open to open the port.
CscRoute g_DedadRoute = {rs_open, rs_close, rs_write, rs_read, {"/dev/ttyUSB0", 115200, -1, 0},
                         DedadCoreSetSpeed, rs_set_timeout};

// Forgets the version and any pending search but doesn't close the route. The handle is set to -1
// because 0 is a valid descriptor.
void DedadCoreReset()
{
    g_DedadCore = DedadCoreState{};
    g_DedadCore.hProx = -1;
}

// Starts from a blank table so that nothing left in the caller's structure survives. Card and SAM
// use the same route, so their traffic shares one line and one inter-frame gap.
void DedadCoreFillOps(CscCoupleurOps* ops)
{
    *ops = CscCoupleurOps{};
    ops->SupportedKinds = supportedKinds;
    ops->RouteCard = &g_DedadRoute;
    ops->RouteSam = &g_DedadRoute;
    ops->Open = DedadCoreOpen;
    ops->Close = closeCardRoute;
    ops->Detect = DedadCoreCardDetect;
    ops->RFField = DedadCoreAntenna;
    ops->SetTypeSearch = DedadCoreSetTypeSearch;
    ops->Receive = DedadCoreReceive;
    ops->Wrap = DedadCoreWrap;
    // Room to leave before the payload; DedadCoreWrap fills these bytes in place.
    ops->SendHeader = DedadHeader;
    ops->RecvHeader = DedadHeader;
    ops->SpecialRead = DedadCoreSpecialRead;
    ops->SpecialWrite = DedadCoreSpecialWrite;
    ops->InnoOpenSession = DedadCalypsoOpenSession;
    ops->InnoCloseSession = DedadCalypsoCloseSession;
    ops->InnoRead = DedadCalypsoRead;
    ops->InnoUpdate = DedadCalypsoUpdate;
    ops->InnoWrite = DedadCalypsoWrite;
    ops->InnoAppend = DedadCalypsoAppend;
    ops->InnoDecrease = DedadCalypsoDecrease;
    ops->EndCardInno = DedadCoreEndCard;
    ops->EndCardIsoB = DedadCoreEndCard;
    ops->Capabilities = 2;
    ops->SamReset = DedadCoreSamReset;
    ops->SamSelectSlot = DedadCoreSelectSam;
    ops->SamTransceive = DedadCoreSamIsoTransceive;
    ops->SamInfoGet = CscCoupleurGetSamInfo;
    ops->SamInfoSet = CscCoupleurSetSamInfo;
}

int DedadCoreRegister()
{
    CscCoupleurOps ops;
    DedadCoreFillOps(&ops);
    return CscCoupleurRegister(&ops);
}

// --- route ---------------------------------------------------------------------------------

int rs_open(CscRouteConfig* config)
{
    // A handle other than -1 is configured again instead of opened. O_NONBLOCK keeps the open from
    // waiting for a carrier and later reads from blocking; O_NOCTTY keeps the port from becoming
    // the controlling terminal. On failure both the stored handle and the result are -1.
    int fd = config->RouteHandle;
    if (fd == -1)
        fd = ::open(config->Port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        // rs_write counts on this: with hardware flow control on, its tcdrain could wait for as
        // long as the other side held the line.
        t.c_cflag &= tcflag_t(~CRTSCTS);
        // A starting speed that stays in force if config->Speed isn't in the table: 19200 replaces
        // it below, while 12345 leaves the line at 115200.
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        // No newline translation, parity marking or XON/XOFF, since frames are binary and may hold
        // any byte value.
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        // Without ICANON, bytes arrive without waiting for a newline; without ISIG, a data byte
        // such as 0x03 can't raise a signal.
        t.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHOE | ISIG | IEXTEN));
        // Reads return at once with what is there; waiting is left to poll in readBlocking.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
        linux_set_speed(fd, config->Speed);
        // Read back first, because linux_set_speed has changed the port since t was filled and
        // writing the old copy would restore 115200. CSIZE is a mask, so it has to be cleared
        // before CS8 is set.
        tcgetattr(fd, &t);
        t.c_cflag &= tcflag_t(~(PARENB | CSTOPB | CSIZE));
        t.c_cflag |= CS8;
        tcsetattr(fd, TCSANOW, &t);
        tcflush(fd, TCOFLUSH);
        tcflush(fd, TCIFLUSH);
    }
    DFT("liso_card_open %s speed %d %x", config->Port, config->Speed, unsigned(fd));
    config->RouteHandle = fd;
    return fd;
}

// Storing -1 makes a second close harmless and lets the next rs_open open the port again.
int rs_close(CscRouteConfig* config)
{
    if (config->RouteHandle >= 0)
        ::close(config->RouteHandle);
    config->RouteHandle = -1;
    return 0;
}

// Returns the number of bytes written, which is less than length if the line fails or stalls.
// Sleeps first for whatever is left of the gap since the previous frame, whichever function sent
// it.
int rs_write(int fd, const uint8_t* bytes, int length)
{
    const uint64_t since = monotonicUs() - g_DedadCore.LastWriteEndUs;
    if (since < GapUs)
        std::this_thread::sleep_for(std::chrono::microseconds(GapUs - since));
    // Answers to earlier requests that were never read are dropped here; our
    // own earlier commands still on their way (one without an answer, such as
    // the LEDs before a reboot) are not.
    tcflush(fd, TCIFLUSH);
    DFT("MCR>>");
    CscTraceHex("morvask", bytes, length);
    int written = 0;
    // Taken once per frame and looked at only when a write accepts nothing, so steady progress is
    // never cut off.
    const uint32_t start = CscTimeMs();
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, size_t(length - written));
        if (n > 0) {
            written += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const int remaining = WriteLimitMs - int(elapsedSince(start));
        if (remaining <= 0)
            break;
        // The result isn't needed: the next write shows whether the line takes bytes again, and
        // the time check ends the loop if it doesn't.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, remaining);
    }
    // The gap runs from when the last byte left the line: write() returns
    // once the kernel holds the bytes, while a long frame is still going
    // out. No flow control is on, so the wait ends within the frame's time.
    tcdrain(fd);
    g_DedadCore.LastWriteEndUs = monotonicUs();
    return written;
}

// Has two modes. With a positive budget it returns the full length or -1; otherwise it returns
// what has already arrived, possibly 0.
int rs_read(int fd, uint8_t* buffer, int length)
{
    if (g_DedadCore.ReadBudgetMs > 0)
        return readBlocking(fd, buffer, length, g_DedadCore.ReadBudgetMs);
    const ssize_t n = ::read(fd, buffer, size_t(length));
    // Nothing to read yet counts as 0, so that a polling caller can tell an idle line from a
    // broken one.
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    DFT("MCR(NB)<<");
    CscTraceHex("morvask", buffer, int(n));
    return int(n);
}

// Doesn't touch the port: it sets the budget for later rs_read calls, and 0 selects the
// non-blocking mode. dedadReceive ends by setting 0, so a value set earlier doesn't survive it.
int rs_set_timeout(int milliseconds)
{
    g_DedadCore.ReadBudgetMs = milliseconds;
    return 0;
}

int linux_set_speed(int fd, int speed)
{
    const SpeedEntry* entry = nullptr;
    for (const SpeedEntry& e : Speeds)
        if (e.baud == speed)
            entry = &e;
    // An unknown speed fails before the port is touched, so the current speed stays.
    if (!entry)
        return -1;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return -1;
    // The speeds are set inside the trace arguments. DFT must therefore keep evaluating them, or
    // the new speed would never reach t.
    DFT("cfsetispeed ret %d", cfsetispeed(&t, entry->code));
    DFT("cfsetospeed ret %d", cfsetospeed(&t, entry->code));
    // TCSANOW switches immediately. The tcdrain in rs_write matters here: without it, the tail of
    // a speed command could leave at the new speed.
    const int result = tcsetattr(fd, TCSANOW, &t);
    DFT("cfsetattr ret %d", result);
    return result;
}

int linux_get_speed(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return -1;
    const speed_t code = cfgetispeed(&t);
    for (const SpeedEntry& e : Speeds)
        if (e.code == code)
            return e.baud;
    return -1;
}

// Returns the header plus data length, such as 7 for a length byte of 4, or -1. The buffer must
// hold the header plus maxLength. The budget applies to header and data separately, so 500 ms can
// become nearly a second. The command byte is left for the caller to check.
int dedadReceive(uint8_t* buffer, int budgetMs, int maxLength)
{
    rs_set_timeout(budgetMs);
    int result = -1;
    if (rs_read(handle(), buffer, DedadHeader) == DedadHeader) {
        const int length = buffer[2];
        if (length > maxLength) {
            // The oversized data is read and dropped so that it isn't taken for the next header.
            // The length is one byte, so 255 bytes of scratch are enough.
            DFT("error reding: maxLen < receivedLen, flush buffer");
            uint8_t scratch[255];
            rs_read(handle(), scratch, length);
        } else if (length == 0 || rs_read(handle(), buffer + DedadHeader, length) == length) {
            result = DedadHeader + length;
        }
    }
    // Reached on success and failure alike, so direct rs_read calls are non-blocking again.
    rs_set_timeout(0);
    return result;
}

// --- version, registers, speed ------------------------------------------------------------------

int DedadGetVersion(uint8_t* buffer)
{
    // Besides filling the buffer, which needs room for the header plus 128 bytes, this stores the
    // version and chooses who runs Calypso. Text of 1.9-12 gives Major 1, Minor 9 and Build 12:
    // the registers are set and the host takes over. With 2.1-5 the registers are set and the
    // reader keeps the Calypso operations.
    send(CmdVersion, 0);
    const int got = dedadReceive(buffer, 500, 128);
    // A missing, empty or foreign answer leaves the stored version and the operations table as
    // they were.
    if (got <= DedadHeader || buffer[0] != CmdVersion)
        return got;
    // The reader puts a double-quote character before the version text.
    const std::string text(reinterpret_cast<const char*>(buffer) + DedadHeader + 1, size_t(got - DedadHeader - 1));
    // Without a dot the whole text is the major part, and the empty second part parses as 0.
    const size_t dot = text.find('.');
    const std::string first = text.substr(0, dot);
    const std::string second = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    DFT("c1: %s", first.c_str());
    DFT("c2: %s", second.c_str());
    const size_t dash = second.find('-');
    g_DedadCore.Major = uint8_t(std::strtol(first.c_str(), nullptr, 10));
    g_DedadCore.Minor = uint8_t(std::strtol(second.c_str(), nullptr, 10));
    g_DedadCore.Build = dash == std::string::npos ? 0 : int(std::strtol(second.c_str() + dash + 1, nullptr, 10));

    if (g_DedadCore.Major != 0) {
        // DedadSetRegisters has its own answer buffer, so the version answer in the caller's
        // buffer stays intact.
        if (g_DedadCore.Major > 1 || g_DedadCore.Minor > 8)
            DedadSetRegisters();
        if (g_DedadCore.Major > 1)
            return got;
    }
    // Readers before 2.x cannot run the Calypso card operations themselves.
    hostRunsCalypso();
    return got;
}

// The second setting is sent only once the first has been answered. The result is the length of
// the second answer or -1; the parameter bytes are only traced.
int DedadSetRegisters()
{
    DFT("SET REGISTERS:");
    static const uint8_t first[] = {0x02, 0x29, 0xD1};
    static const uint8_t second[] = {0x01, 0x29, 0xD5};
    uint8_t answer[DedadHeader + 32];
    send(CmdRegisters, 0, first, 3);
    if (dedadReceive(answer, 500, 32) < 0)
        return -1;
    DFT("RESULT: %d", answer[1]);
    send(CmdRegisters, 0, second, 3);
    const int result = dedadReceive(answer, 500, 32);
    if (result >= 0)
        DFT("RESULT: %d", answer[1]);
    return result;
}

// A positive result means that the version query was answered at the wanted speed. The order
// matters: the reader is told at the old speed, then the host switches, then the query shows
// whether both sides agree. With major version 1, or 0.x other than 0.0, neither side changes and
// the result is -1.
int DedadCoreSetSpeed(CscRouteConfig* config)
{
    const int fd = config->RouteHandle;
    const int wanted = config->Speed;
    if (g_DedadCore.Major >= 2) {
        // Must be read before the loop, as the port's speed changes inside it.
        const int previous = linux_get_speed(fd);
        uint8_t answer[DedadHeader + 128];
        for (int loop = 0; loop < 5; ++loop) {
            uint8_t speed[4];
            putLE32(speed, wanted);
            DFT("SET SPEED DEDAD: %d", wanted);
            send(CmdSpeed, 0, speed, 4);
            // The result isn't checked, because the version query below decides whether the reader
            // followed.
            dedadReceive(answer, 20, 128);
            config->Speed = wanted;
            linux_set_speed(fd, wanted);
            DFT("SET SPEED COUPLEUR: %d", wanted);
            send(CmdVersion, 0);
            const int got = dedadReceive(answer, 50, 128);
            if (got <= 0) {
                // The reader did not follow: both sides back at the old speed,
                // and the next attempt asks for the wanted speed again.
                config->Speed = previous;
                linux_set_speed(fd, previous);
                DFT("REVERT TO: %d", previous);
            }
            DFT("                    LOOP: %d", loop);
            // An answer to some other command doesn't revert the speed; the next attempt then
            // starts at the wanted speed.
            if (got > 0 && answer[0] == CmdVersion)
                return got;
        }
        return -1;
    }
    // Version not known yet: only the host's side is switched, and the caller still gets -1.
    if (g_DedadCore.Major == 0 && g_DedadCore.Minor == 0) {
        linux_set_speed(fd, wanted);
        DFT("SET SPEED COUPLEUR: %d", wanted);
    }
    return -1;
}

// --- coupler operations ---------------------------------------------------------------------------

int DedadCoreOpen(int kinds)
{
    DedadCoreSetTypeSearch(kinds);
    g_DedadCore.hProx = CscCoupleurOpenRouteCard();
    DFT("hProx = %x", unsigned(g_DedadCore.hProx));
    return g_DedadCore.hProx;
}

// The kinds are only traced. What counts is dropping the pending search, so that the next
// DedadCoreCardDetect sends a new one.
int DedadCoreSetTypeSearch(int kinds)
{
    DFT("TypeSearch %x  %i ", unsigned(kinds), kinds);
    g_DedadCore.SearchPending = false;
    return 0;
}

// Frame waiting time in milliseconds: 2^(fwi+12) cycles of the 13.56 MHz carrier, plus 100 ms of
// margin. For 4 this is 65536 / 13560 = 4, so 104; for 14 it is 4949 + 100 = 5049. Values of 16
// and above count as 4.
int DedadCoreFwt(int fwi)
{
    if (fwi >= 16)
        fwi = 4;
    return int((1L << (fwi + 12)) / 13560) + 100;
}

// Takes the frame size and waiting time from the ATS of a type A card. The data holds the kinds,
// the identifier length, the identifier, one extra byte and then the ATS, whose first byte TL
// counts itself. With a 4-byte identifier and 12 data bytes, TL sits at index 7 and must be 12 - 4
// - 3 = 5.
int atsParse(CscCrdDetect* card, const uint8_t* answer, int length)
{
    const uint8_t* data = answer + DedadHeader;
    const int dataLength = length - DedadHeader;
    const int idLength = data[1];
    const int at = 2 + idLength + 1; // after the identifier and the extra byte
    const int tl = at < dataLength ? data[at] : 0;
    if (tl == 0 || tl != dataLength - idLength - 3) {
        DFT("BAD TL %x %x", unsigned(tl), unsigned(dataLength - idLength - 3));
        return -1;
    }
    static constexpr int FscTable[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
    int needed = 2; // TL and T0
    // Used when TB is absent; its high nibble gives a waiting time index of 4, hence 104 ms.
    int tb = 0x40;
    if (tl >= needed) {
        const uint8_t t0 = data[at + 1];
        const int fsci = t0 & 0x0F;
        // Sizes stop at 256, so the codes 9 to 15 are treated like 8.
        card->Fsc = fsci > 8 ? 256 : FscTable[fsci];
        DFT("Fsci %i Card->Fsc %i ", fsci, card->Fsc);
        const bool hasTA = t0 & 0x10, hasTB = t0 & 0x20, hasTC = t0 & 0x40;
        // T0 announces which bytes follow. 0x78 means size code 8 with TA, TB and TC present, so
        // TL must be at least 5 and TB is read at at + 3. Checking before that read keeps it
        // inside the ATS.
        needed += int(hasTA) + int(hasTB) + int(hasTC);
        if (needed > tl) {
            DFT("BAD TA TB TC %x %x", unsigned(needed), unsigned(tl));
            return -1;
        }
        if (hasTB)
            tb = data[at + 2 + int(hasTA)];
    }
    card->Fwt = DedadCoreFwt(tb >> 4);
    return 0;
}

// Meant to be called repeatedly. Returns the answer length when a usable card is found, 0 when the
// answer belonged to another command, -3 when none came, and -1 for no card, an unusable answer or
// a refused kind. card->Answer must hold the header plus 128 bytes.
int DedadCoreCardDetect(CscCrdDetect* card, int)
{
    DedadCoreState& s = g_DedadCore;
    // A search still pending isn't sent again, because rs_write would discard its answer from the
    // input.
    if (!s.SearchPending) {
        send(CmdCardSearch, 0);
        s.SearchSent = CscTimeMs();
        s.SearchPending = true;
    }
    uint8_t* answer = card->Answer;
    int got = dedadReceive(answer, 200, 128);
    if (got > 0 && answer[0] != CmdCardSearch)
        got = 0;
    if (got < 0) {
        s.SearchPending = false;
        s.Unanswered = 0;
        return -3;
    }
    if (got == 0) {
        // Foreign answers are tolerated for a while. One arriving over 100 ms after the search
        // ends that search and adds one to the count; once the count is 2, the next foreign answer
        // gives -1 and starts over.
        if (s.Unanswered > 1) {
            s.SearchPending = false;
            s.Unanswered = 0;
            return -1;
        }
        if (elapsedSince(s.SearchSent) > 100) {
            s.SearchPending = false;
            ++s.Unanswered;
        }
        return 0;
    }
    s.SearchPending = false;
    const uint8_t* data = answer + DedadHeader;
    if (got < 4 || data[0] == 0)
        return -1;
    const int kinds = data[0];
    const int idLength = got > 4 ? data[1] : 0;
    // The identifier length comes from the reader, so it is checked before copying: 9 bytes
    // received leave 6 of data, enough for an identifier of at most 4.
    if (2 + idLength > got - DedadHeader)
        return -1;
    // Default waiting time, which atsParse replaces for type A cards.
    card->Fwt = 300;
    card->GuardTime = 0;
    CscIdCopyRight(card->AtrId, data + 2, idLength);
    CscIdCopyRight(card->Serial, data + 2, idLength);
    s.Unanswered = 0;
    CscCoupleurSetCardProcessing(nullptr, 0, 0, 0, 0);

    // Only for the type A trace: bytes 4 to 7, high byte first, so 12 34 56 78 is shown as
    // 12345678.
    const uint32_t serial = uint32_t(card->Serial[4]) << 24 | uint32_t(card->Serial[5]) << 16 |
                            uint32_t(card->Serial[6]) << 8 | card->Serial[7];
    // The first match wins: kinds 0x09 is handled as type A although its MIFARE 4K bit is also
    // set. The 0x30 kinds are refused even though the reader found a card.
    if (kinds & 0x01) {
        card->CardType = 1;
        if (atsParse(card, answer, got) < 0)
            return -1;
        DFT("+VuCarte ISOA %lxH %ld FWt %i", (unsigned long)serial, (long)serial, card->Fwt);
    } else if (kinds & 0x02) {
        card->CardType = 2;
        DFT("+VuCarte ISOB %s FWt %i fsc %d", CscIdToText(card->Serial), card->Fwt, card->Fsc);
    } else if (kinds & 0x0C) {
        card->CardType = 3;
        card->CardName = 1;
        DFT("+VuCarte MIFARE %s %s", mifareSize(kinds), CscIdToText(card->Serial));
    } else if (kinds & 0x30) {
        DFT("+VuCarte MIFARE PLUS NON TRAITEE %s %s", (kinds & 0x20) ? "4K" : "2K", CscIdToText(card->Serial));
        return -1;
    } else {
        card->CardType = 7;
        card->CardName = 12;
        DFT("+VuCarte ULTRA-LIGHT %s", CscIdToText(card->Serial));
    }
    return got;
}

// The length returned includes the header, and -1 means no complete answer.
int DedadCoreReceive(uint8_t* buffer, int maxLength)
{
    const int got = dedadReceive(buffer, 260, maxLength);
    if (got > 0 && buffer[0] == CmdCardSearch)
        return 0; // a late card search answer, not the card's
    return got;
}

// The payload must already start DedadHeader bytes into the frame and be at most 255 long, as its
// length goes into one byte. Returns the total to write.
int DedadCoreWrap(uint8_t* frame, int length)
{
    frame[0] = CmdCardExchange;
    frame[1] = 0;
    frame[2] = uint8_t(length);
    return length + DedadHeader;
}

// Sends nothing; the slot goes out with the next reset or exchange.
int DedadCoreSelectSam(int slot)
{
    g_DedadCore.SamSlot = slot;
    return 0;
}

// The SAM has no port of its own, so this is the shared route's handle, or -1 while it is closed.
int DedadCoreSamOpen()
{
    return g_DedadRoute.Config.RouteHandle;
}

// Writes four zero bytes and then up to 25 bytes of the reader's answer, so out needs 29. On
// failure the zeros are written all the same.
int DedadCoreSamReset(uint8_t* out)
{
    DFT("Dedad core reset");
    send(CmdSamReset, uint8_t(g_DedadCore.SamSlot));
    std::memset(out, 0, 4);
    uint8_t answer[DedadHeader + 128];
    const int got = dedadReceive(answer, 500, 128);
    if (got <= DedadHeader)
        return -1;
    const int length = got - DedadHeader;
    std::memcpy(out + 4, answer + DedadHeader, size_t(length < 25 ? length : 25));
    return length + 4;
}

// Returns the number of data bytes without the status word, which goes to sw. A result of -2 means
// the reader reported the error 'f', and -1 any other failure. At most 250 data bytes fit, because
// the five header bytes share the frame's 255.
int DedadCoreSamIsoTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length,
                              const uint8_t* data, uint8_t* sw, uint8_t* out, int outSize)
{
    DFT("DedadIsoTransceive");
    uint8_t apdu[5 + 255] = {cla, ins, p1, p2, length};
    int apduLength = 5;
    // Without data only the five header bytes go out, with length still as the last one, as a read
    // command needs.
    if (data && length > 0) {
        std::memcpy(apdu + 5, data, length);
        apduLength += length;
    }
    send(CmdSamExchange, uint8_t(g_DedadCore.SamSlot - 1), apdu, apduLength);
    uint8_t answer[DedadHeader + 256] = {};
    const int got = dedadReceive(answer, 250, 256);
    const int dataLength = got - DedadHeader;
    if (got < 0 || dataLength < 2) {
        // Only a byte that actually arrived with this answer is the reader's
        // error code; without an answer the SAM is reset.
        if (got > DedadHeader) {
            DFT("Error %d", answer[DedadHeader]);
            if (answer[DedadHeader] == 'f') {
                if (g_DedadCore.Major != 0 && g_DedadCore.Minor > 8)
                    DedadSetRegisters();
                return -2;
            }
        }
        DFT("Retry to reset SAM>>>>>>>>>>>>>>>>>>>>>");
        uint8_t atr[64];
        // The reset answer is dropped; the reset only brings the SAM back to its starting state
        // for the caller's next attempt.
        DedadCoreSamReset(atr);
        return -1;
    }
    const int payload = dataLength - 2;
    // Checked before anything is copied, so out and sw stay untouched on overflow.
    if (payload > outSize) {
        DFT("Buffer overflow");
        return -1;
    }
    if (payload > 0)
        std::memcpy(out, answer + DedadHeader, size_t(payload));
    // The status word ends the answer: with 7 bytes received, indexes 3 and 4 are data and 5 and 6
    // the status.
    sw[0] = answer[got - 2];
    sw[1] = answer[got - 1];
    return payload;
}

// Returns the bytes written. No answer is read here; one that arrives is dropped by the next
// rs_write.
int DedadCoreAntenna(int on)
{
    return send(CmdAntenna, on ? 1 : 0);
}

int DedadCoreLed(int bits)
{
    return send(CmdLed, uint8_t(bits));
}

int DedadCoreEndCard()
{
    DFT("END CARD");
    // The reader takes 05 02 32 as it is: no data follows.
    static const uint8_t frame[] = {CmdAntenna, 0x02, 0x32};
    // Bypasses send, which would put the data length in the third byte.
    rs_write(handle(), frame, 3);
    CscSleepMs(50);
    return 0;
}

// Sends nothing, so it has to follow the download or upgrade command with no other write between,
// or the result is flushed. Returns the parameter byte, or -1 on a timeout or more than 4 data
// bytes.
int DedadCoreGetResult()
{
    uint8_t answer[DedadHeader + 4];
    if (dedadReceive(answer, g_DedadResultWaitMs, 4) < 0)
        return -1;
    DFT("RESULT: %d", answer[1]);
    return answer[1];
}

// Codes 8 and 9 wait for the outcome of the commands that DedadCoreSpecialWrite starts under the
// same codes, and leave the buffer untouched.
int DedadCoreSpecialRead(int code, int, uint8_t* buffer)
{
    switch (code) {
    case 7: return DedadGetVersion(buffer);
    case 8:
    case 9: return DedadCoreGetResult();
    default: return -1;
    }
}

// Returns 0 even for an unknown code or a failed write.
int DedadCoreSpecialWrite(int code, int value, const uint8_t* data, int length)
{
    switch (code) {
    case 6: DedadCoreLed(value); break;
    case 8: send(CmdDownload, 0); break;
    // Kept between 0 and 253: a negative length sends no data, and 300 sends the first 253 bytes.
    case 9: send(CmdUpgrade, 0, data, length > 253 ? 253 : (length < 0 ? 0 : length)); break;
    case 10: send(CmdReboot, 0); break;
    default: break;
    }
    return 0;
}

// --- reader-side Calypso operations ------------------------------------------------------------------

int DedadCalypsoOpenSession(int index, int fileId, void*)
{
    // Numbers go to the reader as 32-bit little-endian values: index 1 and file 2 become 01 00 00
    // 00 02 00 00 00.
    uint8_t data[8], answer[DedadHeader + 4];
    putLE32(data, index);
    putLE32(data + 4, fileId);
    return calypso(OpOpenSession, data, 8, 4, answer);
}

int DedadCalypsoCloseSession()
{
    uint8_t answer[DedadHeader + 4];
    return calypso(OpCloseSession, nullptr, 0, 4, answer);
}

namespace {

// Shared by write and update, which differ only in the operation. File, record and length take 12
// bytes of the 255, so a record can have at most 243; a longer one gives -1 and nothing is sent.
int recordWrite(CalypsoOp op, int file, int record, int length, const uint8_t* bytes)
{
    if (length < 0 || length > 255 - 12)
        return -1;
    uint8_t data[255], answer[DedadHeader + 4];
    putLE32(data, file);
    putLE32(data + 4, record);
    putLE32(data + 8, length);
    if (length > 0)
        std::memcpy(data + 12, bytes, size_t(length));
    return calypso(op, data, 12 + length, 4, answer);
}

} // namespace

int DedadCalypsoWrite(int file, int record, int length, const uint8_t* data)
{
    return recordWrite(OpWrite, file, record, length, data);
}

int DedadCalypsoUpdate(int file, int record, int length, const uint8_t* data)
{
    return recordWrite(OpUpdate, file, record, length, data);
}

int DedadCalypsoAppend(int file, int length, const uint8_t* bytes)
{
    // No record number is sent, so the prefix is 8 bytes and up to 247 remain for the data.
    if (length < 0 || length > 255 - 8)
        return -1;
    uint8_t data[255], answer[DedadHeader + 4];
    putLE32(data, file);
    putLE32(data + 4, length);
    if (length > 0)
        std::memcpy(data + 8, bytes, size_t(length));
    return calypso(OpAppend, data, 8 + length, 4, answer);
}

int DedadCalypsoDecrease(int file, int counter, int value, uint8_t*)
{
    uint8_t data[12], answer[DedadHeader + 4];
    putLE32(data, file);
    putLE32(data + 4, counter);
    putLE32(data + 8, value);
    return calypso(OpDecrease, data, 12, 4, answer);
}

int DedadCalypsoRead(int file, int record, int length, uint8_t* out)
{
    // Doesn't use the calypso helper, because the answer's length is needed to find the status
    // word. The number of bytes copied follows from the answer, not from the length asked, so out
    // must have room for up to 62.
    uint8_t data[12], answer[DedadHeader + 64];
    putLE32(data, file);
    putLE32(data + 4, record);
    putLE32(data + 8, length);
    send(CmdCalypso, OpRead, data, 12);
    const int got = dedadReceive(answer, 500, 64);
    if (got < DedadHeader + 2)
        return -1;
    const uint8_t sw1 = answer[got - 2], sw2 = answer[got - 1];
    // Both 90 00 and 62 00 count as success; other status words give -1 and leave out untouched.
    if (!((sw1 == 0x90 && sw2 == 0x00) || (sw1 == 0x62 && sw2 == 0x00)))
        return -1;
    // A 29-byte record arrives as 34 bytes: 3 of header, 29 of data and 2 of status. A null out
    // skips the copy but still reports the result.
    if (out && got - DedadHeader - 2 > 0)
        std::memcpy(out, answer + DedadHeader, size_t(got - DedadHeader - 2));
    // Tested after the copy, so out may already be filled when this returns -1.
    return answer[1] <= 128 ? answer[1] : -1;
}
