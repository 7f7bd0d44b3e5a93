/*
 * Sends commands to a contactless card and collects the answers, hiding block headers, CRCs,
 * chaining and retries from the caller. CscCardSend builds and saves a command, piccSend makes
 * room for the prologue and splits off what the card cannot take, and sendFrame adds the CRC and
 * writes. piccResp then loops over received frames and hands them to the ISO or Innovatron
 * handler, whose result means answer ready (0), failed (1) or another frame sent, keep waiting
 * (2). Protocol state lives in file-level globals, so only one exchange can run at a time, and
 * isob_init must reset it before a new ISO card is used.
 */
#include "coupler/CardExchange.h"

#include "calypso/Trace.h"
#include "coupler/Coupler.h"
#include "coupler/DetectedCard.h"

#include <cstring>

#define CORE(...) CscTrace("CscCore", "Core", __func__, 0, 1, __VA_ARGS__)
#define ISO(...) CscTrace("CscIso", "Iso", __func__, 0, 1, __VA_ARGS__)
#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

constexpr int SendBufferSize = 260;
// Bounds both the unsent rest of a command and the collected answer of a chaining card.
constexpr int ChainingSize = 1024;

struct ExchangeState {
    // The last command from CscCardSend, without prologue or CRC, so that a resend can have both
    // built anew.
    uint8_t saved[256];
    int savedLength = 0;
    // Time of the last received frame, or 0 when sendFrame has no guard time to observe.
    uint32_t lastReception = 0;
};

struct IsoState {
    uint8_t cid = 0;
    // Number for the next I-block. It flips as soon as a block is built, so while waiting it is
    // the opposite of the number the card must answer with.
    uint8_t blockNumber = 0;
    uint8_t chaining[ChainingSize];
    int chainingLength = 0;
    // False from the moment IsoChaining stores a remainder until nextChainedFrame builds the final
    // piece.
    bool lastFrame = true;
    bool cardChaining = false;
    // Set after a NAK goes out: an ACK from the card then means the command must be repeated.
    // Building any I-block clears it.
    bool awaitRetransmit = false;
    // A chaining card's answer collected block by block; handed out with
    // the last block.
    uint8_t reassembled[ChainingSize];
    int reassembledLength = 0;
};

struct InnoState {
    uint8_t sequence = 0;
    uint8_t lastCommand = 0;
    // Kind of answer awaited: 4 for the reply to a command, 1 for the reply to a receive-ready
    // frame.
    int expected = 4;
};

ExchangeState g_exchange;
IsoState g_iso;
InnoState g_inno;

bool isIsoCard()
{
    return card().CardType == 1 || card().CardType == 2;
}

// Header, block, CRC, trailer, wrap, guard time and write.
int sendFrame(uint8_t* buffer, int blockLength)
{
    const CscCoupleurOps& ops = cfgCoupleur.Ops;
    // The block starts after the room left for header and prefix. The CRC covers the block alone,
    // while Wrap is given the length from the prefix through the trailer.
    const int offset = int(ops.SendHeader + ops.SendPrefix);
    int length = Crc_Add(buffer + offset, blockLength);
    length += int(ops.Trailer);
    int total = ops.Wrap ? ops.Wrap(buffer, length + int(ops.SendPrefix)) : offset + length;
    CORE("CRD>>");
    CscTraceHex("CscCore", buffer, total);
    const int guard = card().GuardTime;
    if (guard > 0 && g_exchange.lastReception != 0) {
        // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps. With
        // a guard time of 5 and 2 ms passed, the send waits 3 ms.
        const int passed = int(CscTimeMs() - g_exchange.lastReception);
        if (passed < guard) {
            CORE("Waiting to send %i ", guard - passed);
            CscSleepMs(guard - passed);
        }
    }
    // Cleared so that only the first frame after a reception is delayed.
    g_exchange.lastReception = 0;
    CscRoute* route = ops.RouteCard;
    if (!route || !route->fctWrite)
        return -4;
    return route->fctWrite(route->Config.RouteHandle, buffer, total);
}

// A finished block (its own PCB included) for the block protocols.
int sendBlock(const uint8_t* block, int length)
{
    uint8_t buffer[SendBufferSize + 8] = {};
    const int offset = int(cfgCoupleur.Ops.SendHeader + cfgCoupleur.Ops.SendPrefix);
    // Two bytes are reserved for the CRC, even in the mode that adds none.
    if (offset + length + 2 > SendBufferSize)
        return -1;
    // Callers pass arrays just large enough for the block, or part of the receive buffer, so the
    // CRC must be appended to a copy.
    std::memcpy(buffer + offset, block, size_t(length));
    ISO("CRD Buff >>");
    CscTraceHex("CscIso", block, length);
    ISO("\n");
    return sendFrame(buffer, length);
}

int sendDeselect()
{
    uint8_t block[2];
    ISO("Send DESELECT");
    sendBlock(block, isoBuildDeselect(block));
    // Always 1, whatever the write returned: handlers pass it on and piccResp ends the exchange as
    // failed.
    return 1;
}

void failed()
{
    // Every failing return of piccResp comes through here, so a broken exchange also forgets the
    // identity of the card.
    CscIdClear(card().LastAtrId);
    CscIdClear(card().LastSerial);
    CscCoupleurSetLastError(-1);
}

} // namespace

// --- CRC ----------------------------------------------------------------------------------

uint16_t CscCrc(int mode, const uint8_t* buffer, int length)
{
    const bool typeB = mode == 2 || mode == 4;
    // Type A starts from 0x6363 and is sent as it is; type B starts from 0xFFFF and is inverted at
    // the end. An empty buffer thus gives 0x6363 or 0x0000. Bits are taken lowest first, hence the
    // reversed polynomial 0x8408.
    uint16_t crc = typeB ? 0xFFFF : 0x6363;
    for (int i = 0; i < length; ++i) {
        crc ^= buffer[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return typeB ? uint16_t(~crc) : crc;
}

int Crc_Add(uint8_t* buffer, int length)
{
    // The buffer needs two free bytes after length; the result is the new length, unchanged in
    // mode 0.
    const int mode = int(cfgCoupleur.Ops.CrcMode);
    if (mode == 0) {
        CORE("Pas de ADD CRC ");
        return length;
    }
    // ISO/IEC 14443-3 sends the CRC least significant byte first.
    const uint16_t crc = CscCrc(mode, buffer, length);
    buffer[length] = uint8_t(crc);
    buffer[length + 1] = uint8_t(crc >> 8);
    return length + 2;
}

int Crc_Check(const uint8_t* buffer, int length, int position)
{
    const int mode = int(cfgCoupleur.Ops.CrcMode);
    if (mode == 0) {
        CORE("Pas de Check CRC ");
        return 0;
    }
    // Only modes 1 and 2 compute a CRC on reception. Any other non-zero mode compares with 0, so
    // both received bytes must be zero.
    const uint16_t crc = (mode == 1 || mode == 2) ? CscCrc(mode, buffer, length) : 0;
    if (buffer[position] != uint8_t(crc) || buffer[position + 1] != uint8_t(crc >> 8)) {
        CORE("len %i PosCrc %i CRC %X", length, position, crc);
        CscTraceHex("CscCore", buffer + position, 2);
        return -1;
    }
    CORE("CRC OK");
    return 0;
}

// --- command and answer ----------------------------------------------------------------------

int CscHostProcessing(uint8_t* prologue, int dataLength)
{
    if (card().CardType == 5) {
        // innoBuildCommand runs without data, for its first two bytes and to advance the sequence.
        // The length byte it wrote counts no data, so it is replaced: 5 bytes of command give 6.
        uint8_t header[3];
        innoBuildCommand(header, nullptr, 0);
        std::memcpy(prologue, header, 2);
        prologue[2] = uint8_t(dataLength + 1);
        return 3;
    }
    // The 0x10 bit tells the card that more blocks follow. Block number 1 with CID 3 in a last
    // frame gives the bytes 0x0B 0x03. The bytes written must match Ops.PrologueSize, because
    // piccSend places the data by that size and ignores the count returned.
    uint8_t pcb = uint8_t((g_iso.lastFrame ? 0x02 : 0x12) + g_iso.blockNumber);
    int n = 1;
    if (g_iso.cid) {
        pcb |= 0x08;
        prologue[1] = g_iso.cid;
        n = 2;
    }
    prologue[0] = pcb;
    // Flipped when the block is built, not when it is acknowledged, so a repeat has to flip it
    // back first.
    g_iso.blockNumber ^= 1;
    g_iso.awaitRetransmit = false;
    return n;
}

int CscCardSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data)
{
    uint8_t command[256] = {cla, ins, p1, p2};
    int n = 4;
    const bool hasData = data && length > 0;
    if (card().CardType == 1) {
        // For card type 1 a non-zero length without data is still sent as the length byte,
        // followed by the closing 0x00. Three data bytes make a command of 4 + 1 + 3 + 1 = 9
        // bytes.
        if (length) {
            command[n++] = uint8_t(length);
            if (hasData) {
                std::memcpy(command + n, data, size_t(length));
                n += length;
            }
            command[n++] = 0x00;
        } else {
            command[n++] = 0x00;
            if (cla == 0x94 && ins == 0x04)
                command[n++] = 0x00;
        }
    } else {
        // Other cards get the length byte even when it is 0, and a closing 0x00 only for
        // application type 9.
        command[n++] = uint8_t(length);
        if (hasData) {
            std::memcpy(command + n, data, size_t(length));
            n += length;
        }
        if (card().CrdAppliType == 9)
            command[n++] = 0x00;
    }
    // Saved before sending, because IsoProcessing may ask for a repeat while the answer is
    // awaited.
    std::memcpy(g_exchange.saved, command, size_t(n));
    g_exchange.savedLength = n;
    return piccSend(command, n);
}

int CscCardResend()
{
    // Going through piccSend splits an oversized command again and builds a new prologue.
    // IsoProcessing flips the block number back beforehand so that the repeat carries the old
    // number.
    return piccSend(g_exchange.saved, g_exchange.savedLength);
}

int piccSend(const uint8_t* frame, int length)
{
    const CscCoupleurOps& ops = cfgCoupleur.Ops;
    const int prologue = int(ops.PrologueSize);
    const int crc = ops.CrcMode ? 2 : 0;
    if (length + prologue + crc > card().Fsc) {
        if (!ops.Processing) {
            CORE("Pas de lowlevel card sur ce coupleur");
        } else if (!isIsoCard()) {
            CORE("Pas de traitement LowCard_Chaining sur carte no iso");
        } else {
            // With a card frame size of 64, one prologue byte and two CRC bytes, an 80-byte
            // command overflows by 19: 61 bytes go now and the tail is stored.
            const int overflow = length + prologue + crc - card().Fsc;
            CORE("Len bufff %i", length);
            CORE("%i", overflow);
            // Must come before Ops.Processing runs, since it clears lastFrame and so makes the
            // prologue announce more blocks.
            IsoChaining(frame + length - overflow, overflow);
            length -= overflow;
        }
    }
    const int offset = int(ops.SendHeader + ops.SendPrefix);
    if (offset + prologue + length + crc + int(ops.Trailer) > SendBufferSize)
        return -1;
    uint8_t buffer[SendBufferSize] = {};
    // The frame is placed after a gap of prologue bytes, which Ops.Processing fills in below.
    std::memcpy(buffer + offset + prologue, frame, size_t(length));
    if (ops.Processing) {
        reinterpret_cast<CscProcessingFn>(ops.Processing)(buffer + offset, length);
    }
    return sendFrame(buffer, prologue + length);
}

int piccResp(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength)
{
    // Each continue below waits for another frame with a new deadline. Success returns the
    // answer's length including the status word, whereas dataLength leaves the status word out
    // when sw takes it. All four output pointers may be null.
    const CscCoupleurOps& ops = cfgCoupleur.Ops;
    const int header = int(ops.RecvHeader + ops.RecvPrefix);
    const int crc = ops.CrcMode ? 2 : 0;
    const int trailer = int(ops.Trailer);
    CORE("start_timer delay cfgCoupleur->CrdDetect.Fwt %d", card().Fwt);
    int wait = card().Fwt;
    int count = 0;
    uint8_t buffer[256 + 8];
    for (;;) {
        const uint32_t deadline = CscTimeMs() + uint32_t(wait);
        CORE("start_timer delay %i %i", wait, int(deadline));
        int got = 0;
        while (got == 0) {
            got = ops.Receive ? ops.Receive(buffer, 256) : -1;
            // The signed difference stays correct when the clock wraps. Receive is tried before
            // this test, so a frame arriving right at the deadline is still taken.
            if (got == 0 && int32_t(CscTimeMs() - deadline) >= 0)
                break;
            if (got == 0)
                CscSleepMs(1);
        }
        if (got < 0) {
            failed();
            return got;
        }
        if (got == 0) {
            CORE("Timeout PiccResp timer %d cur %d ", int(deadline), int(CscTimeMs()));
            // A result of 2 means a recovery block has gone out and its answer must be awaited;
            // anything else ends the exchange. Kind 0 stands for silence, 1 for a damaged frame.
            if (LowCard_Error(count, 0) == 2) {
                ++count;
                wait = card().Fwt;
                continue;
            }
            failed();
            return -1;
        }
        CORE("PIC %i << ", got);
        CscTraceHex("CscCore", buffer, got);
        g_exchange.lastReception = CscTimeMs();
        if (got >= header && ops.Unwrap) {
            const int unwrapped = ops.Unwrap(buffer, got);
            // A frame that cannot be unwrapped is dropped and the wait starts afresh. Otherwise
            // got stays the raw length, and header and trailer are subtracted below.
            if (unwrapped < 0) {
                CORE(" Error encapsulate process Rv %x ", unsigned(unwrapped));
                count = 0;
                wait = card().Fwt;
                continue;
            }
        }
        if (crc) {
            // Header, trailer and CRC are not covered by the check. For 12 bytes received with a
            // 3-byte header, 1-byte trailer and CRC, the body is 6 bytes and the CRC follows at
            // offset 6.
            const int body = got - header - trailer - crc;
            if (body < 1 || Crc_Check(buffer + header, body, body) != 0) {
                if (body < 1)
                    CORE("Il manque quelque chose le CRC");
                if (LowCard_Error(count, 1) == 2) {
                    ++count;
                    wait = card().Fwt;
                    continue;
                }
                failed();
                return -1;
            }
        }
        // Reached with an empty frame only when no CRC is in use, as the check above already
        // demands at least one body byte.
        if (got <= header + trailer) {
            if (sw) {
                CORE("Reset pSW ");
                sw[0] = sw[1] = 0;
                if (swLength)
                    *swLength = 2;
            }
            failed();
            return -1;
        }
        const uint8_t* payload = buffer + header;
        const int payloadLength = got - header - trailer - crc;
        CORE("LowCard_Processing buffer >>");
        CscTraceHex("CscCore", payload, payloadLength);
        if (ops.Processing) {
            int result = 0;
            int multiplier = 0;
            if (isIsoCard())
                result = IsoProcessing(payload, &multiplier, payloadLength);
            else if (card().CardType == 5)
                result = InnoProcessing(payload, payloadLength);
            else
                CORE("Pas de traitement LowCard_Processing sur carte no iso");
            if (result == 1) {
                failed();
                return -1;
            }
            if (result == 2) {
                // The card has reacted, so the retry count starts again. A waiting time extension
                // stretches the wait: an Fwt of 50 and a multiplier of 4 give 200 ms.
                count = 0;
                wait = card().Fwt * (multiplier > 0 ? multiplier : 1);
                continue;
            }
        } else {
            CORE("Pas de lowlevel card sur ce coupleur");
        }
        const int second = int(ops.SecondSize);
        int length = payloadLength - second;
        if (length < 0)
            length = 0;
        // Holds a full reassembly buffer plus the largest single reception of 256 bytes.
        uint8_t answer[ChainingSize + 256];
        int total = 0;
        // Earlier chained blocks come first, then the last block's data. The length is zeroed so
        // that the next answer does not start with old bytes.
        if (g_iso.reassembledLength > 0) {
            std::memcpy(answer, g_iso.reassembled, size_t(g_iso.reassembledLength));
            total = g_iso.reassembledLength;
            g_iso.reassembledLength = 0;
        }
        std::memcpy(answer + total, payload + second, size_t(length));
        total += length;
        int out = total;
        // Split off after joining, because the two status bytes may arrive in different blocks.
        // Without sw, or with fewer than two bytes, everything stays in data.
        if (sw && total >= 2) {
            sw[0] = answer[total - 2];
            sw[1] = answer[total - 1];
            if (swLength)
                *swLength = 2;
            out = total - 2;
        }
        if (data)
            std::memcpy(data, answer, size_t(out));
        if (dataLength)
            *dataLength = out;
        CORE("CRD<<");
        CscTraceHex("CscCore", answer, total);
        return total;
    }
}

int CscCardReceive(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength)
{
    return piccResp(sw, swLength, data, dataLength);
}

int LowCard_Error(int count, int kind)
{
    // Only 2 makes piccResp go on waiting, so 3 here and below ends the exchange at the first
    // error.
    if (!cfgCoupleur.Ops.Processing) {
        CORE("Pas de lowlevel card sur ce coupleur");
        return 3;
    }
    if (isIsoCard())
        return IsoProcessingError(count, kind);
    if (card().CardType == 5)
        return InnoProcessingError(count, kind);
    CORE("Pas de traitement low_card sur carte no iso no inno");
    return 3;
}

// --- ISO 14443-4 blocks --------------------------------------------------------------------

void isob_init(int cid)
{
    ISO("ISO1443 : CID=%d", cid);
    // A non-zero CID adds a CID byte to the I, R and deselect blocks built from now on; 0 leaves
    // it out.
    g_iso.cid = uint8_t(cid);
    g_iso.blockNumber = 0;
    g_iso.chainingLength = 0;
    g_iso.lastFrame = true;
    g_iso.cardChaining = false;
    g_iso.awaitRetransmit = false;
    g_iso.reassembledLength = 0;
}

int IsoChaining(const uint8_t* data, int length)
{
    ISO("IsoChaining");
    CscTraceHex("CscIso", data, length);
    if (length > ChainingSize)
        length = ChainingSize;
    // Replaces any remainder stored before. The bytes are copied, so the caller's buffer need not
    // outlive the call.
    std::memcpy(g_iso.chaining, data, size_t(length));
    g_iso.chainingLength = length;
    g_iso.lastFrame = false;
    ISO("LenChaining %i", length);
    return 0;
}

int isoBuildReqb(uint8_t* out)
{
    // Application family 0 addresses cards of all families, and 0x08 asks for a wake-up with a
    // single slot, so halted cards answer too.
    out[0] = 0x05;
    out[1] = 0x00;
    out[2] = 0x08;
    return 3;
}

int isoBuildRats(uint8_t* out)
{
    out[0] = 0xE0;
    // The high half, 8, announces that frames of up to 256 bytes can be received; the low half is
    // the CID, so isob_init has to run first.
    out[1] = uint8_t(0x80 + g_iso.cid);
    return 2;
}

int isoBuildAttrib(uint8_t* out, const uint8_t* pupi)
{
    // The four PUPI bytes select the card that answered. The 0x08 announces 256-byte frames, and
    // the last byte assigns CID 0 whatever isob_init was given.
    out[0] = 0x1D;
    std::memcpy(out + 1, pupi, 4);
    out[5] = 0x00;
    out[6] = 0x08;
    out[7] = 0x01;
    out[8] = 0x00;
    return 9;
}

int isoBuildIBlock(uint8_t* out, const uint8_t* data, int length, bool more)
{
    // Same prologue and state changes as CscHostProcessing, but the data is copied in as well, so
    // out needs up to two bytes more than length.
    uint8_t pcb = uint8_t((more ? 0x12 : 0x02) + g_iso.blockNumber);
    int n = 1;
    if (g_iso.cid) {
        pcb |= 0x08;
        out[n++] = g_iso.cid;
    }
    out[0] = pcb;
    std::memcpy(out + n, data, size_t(length));
    g_iso.blockNumber ^= 1;
    g_iso.awaitRetransmit = false;
    return n + length;
}

namespace {

int rBlock(uint8_t* out, uint8_t base, uint8_t withCid)
{
    // The inverse of the stored number. After I-block 0 the stored number is 1, so a NAK carries
    // 0. A chained block from the card flips it to 0 first, so the ACK then carries 1.
    const uint8_t bn = g_iso.blockNumber == 0 ? 1 : 0;
    if (g_iso.cid) {
        out[0] = uint8_t(withCid + bn);
        out[1] = g_iso.cid;
        return 2;
    }
    out[0] = uint8_t(base + bn);
    return 1;
}

} // namespace

int isoBuildRAck(uint8_t* out)
{
    return rBlock(out, 0xA2, 0xAA);
}

int isoBuildRNak(uint8_t* out)
{
    return rBlock(out, 0xB2, 0xBA);
}

int isoBuildDeselect(uint8_t* out)
{
    if (g_iso.cid) {
        out[0] = 0xCA;
        out[1] = g_iso.cid;
        return 2;
    }
    out[0] = 0xC2;
    return 1;
}

int IsoProcessingError(int count, int kind)
{
    ISO("IsoProcessingError R %i Err %i", count, kind);
    // Failures 0 and 1 are answered with a recovery block; the third gives up and deselects the
    // card.
    if (count > 1)
        return sendDeselect();
    uint8_t block[2];
    if (!g_iso.lastFrame && g_iso.chainingLength == 0) {
        ISO("But chaining Send ACK ");
        sendBlock(block, isoBuildRAck(block));
        return 2;
    }
    ISO("But not chaining Send NACK or chaining me");
    sendBlock(block, isoBuildRNak(block));
    g_iso.awaitRetransmit = true;
    return 2;
}

namespace {

int nextChainedFrame()
{
    ISO("During CHAINING");
    const int prologue = int(cfgCoupleur.Ops.PrologueSize);
    // Two bytes are kept for the CRC. With a frame size of 64 and one prologue byte there is room
    // for 61, so a remainder of 150 goes out as 61, 61 and 28.
    const int room = card().Fsc - prologue - 2;
    ISO(" len %i et lenchaining %i", room, g_iso.chainingLength);
    int take = g_iso.chainingLength;
    if (take <= room) {
        ISO("last fraiming frame");
        // Set before the block is built, so that its PCB no longer announces more and
        // IsoProcessing will accept the answer that follows.
        g_iso.lastFrame = true;
    } else {
        ISO("Not last fraiming frame");
        take = room;
    }
    uint8_t block[SendBufferSize];
    const int n = isoBuildIBlock(block, g_iso.chaining, take, !g_iso.lastFrame);
    // The rest moves to the front for the next ACK; source and target can overlap, hence memmove.
    std::memmove(g_iso.chaining, g_iso.chaining + take, size_t(g_iso.chainingLength - take));
    g_iso.chainingLength -= take;
    sendBlock(block, n);
    return 2;
}

} // namespace

int IsoProcessing(const uint8_t* answer, int* multiplier, int length)
{
    if (length < 1)
        return 1;
    // The PCB's value picks the branch: 0x80 to 0xBF is an R-block, 0xC0 and above an S-block,
    // below 0x40 an I-block. Values between 0x40 and 0x7F fail without a deselect.
    const uint8_t pcb = answer[0];
    ISO(" Type_Block :%x ( buff[0] & 0x01 ) %x  bloc_number %x ( buff[0] & 0x02 ) %x", pcb, pcb & 0x01,
        g_iso.blockNumber, pcb & 0x02);
    const int cidBytes = (pcb & 0x08) ? 1 : 0;
    if (pcb >= 0x80 && pcb <= 0xBF) {
        ISO("R_BLOCK process");
        // The mask leaves out the bits that may vary: block number, CID flag and ACK or NAK.
        if ((pcb & 0xE6) != 0xA2) {
            ISO("erreur control bit");
            return sendDeselect();
        }
        if (pcb & 0x10) {
            ISO("NACK receive");
            return sendDeselect();
        }
        ISO("ACK receive NumB%i", pcb & 0x01);
        if (!g_iso.lastFrame) {
            if (g_iso.cardChaining) {
                ISO("Nak receive in chianing card forbiden");
                return sendDeselect();
            }
            if (g_iso.awaitRetransmit) {
                ISO("Retransmit");
                // Building the block had already flipped the number; flipping it back gives the
                // repeat the number the card still expects.
                g_iso.blockNumber ^= 1;
                CscCardResend();
                return 2;
            }
            return nextChainedFrame();
        }
        if (g_iso.awaitRetransmit) {
            ISO("Retransmit");
            g_iso.blockNumber ^= 1;
            CscCardResend();
            return 2;
        }
        // The whole command was sent and no NAK is open, so this ACK answers nothing.
        ISO("ACK receive but not after NACK");
        return sendDeselect();
    }
    if (pcb >= 0xC0) {
        ISO("S_BLOCK process");
        // The extension value sits after the optional CID, so the frame must be long enough to
        // hold it.
        if ((pcb & 0x30) == 0x30 && length > 1 + cidBytes) {
            const int value = answer[1 + cidBytes] & 0x3F;
            ISO("WTX receive value %x", value);
            if (multiplier)
                *multiplier = value;
            if (value >= 1 && value <= 59) {
                // A granted extension is the card's own request sent back with the same value;
                // piccResp uses that value to lengthen its wait.
                sendBlock(answer, 2 + cidBytes);
                return 2;
            }
            ISO(" TIMER %i Non compatible", value);
        }
        return sendDeselect();
    }
    if (pcb >= 0x40)
        return 1;
    // After I-block 0 the stored number is 1, so an answer numbered 1 is out of step and one
    // numbered 0 is accepted.
    if ((pcb & 0x01) == g_iso.blockNumber || !(pcb & 0x02) || (pcb & 0x60)) {
        ISO("reception ns incompatible %i %i", pcb & 0x01, g_iso.blockNumber);
        return sendDeselect();
    }
    const uint8_t* data = answer + 1 + cidBytes;
    const int dataLength = length - 1 - cidBytes;
    if (pcb & 0x10) {
        ISO("La carte CHAINING");
        // Flipped before the ACK is built, so that rBlock asks for the card's next block and the
        // check above accepts it.
        g_iso.blockNumber ^= 1;
        if (g_iso.reassembledLength + dataLength <= ChainingSize) {
            std::memcpy(g_iso.reassembled + g_iso.reassembledLength, data, size_t(dataLength));
            g_iso.reassembledLength += dataLength;
        }
        g_iso.cardChaining = true;
        uint8_t block[2];
        sendBlock(block, isoBuildRAck(block));
        return 2;
    }
    // The collected blocks stay in place for piccResp, which joins this last block's data to them.
    if (g_iso.lastFrame) {
        ISO("FIN Chaining");
        g_iso.chainingLength = 0;
        g_iso.cardChaining = false;
        return 0;
    }
    // The card answered while part of the command was still unsent.
    return sendDeselect();
}

// --- Innovatron ------------------------------------------------------------------------------

int innoBuildGenericCall(uint8_t* out)
{
    const uint8_t f[] = {0x00, 0x0B, 0x3F, 0x80};
    std::memcpy(out, f, sizeof f);
    return 4;
}

int innoBuildAttribute(uint8_t* out, const uint8_t* id)
{
    out[0] = 0x00;
    out[1] = 0x0F;
    std::memcpy(out + 2, id, 4);
    // Numbering restarts with each attribution, so the first command byte will be 2.
    g_inno.sequence = 1;
    return 6;
}

int innoBuildReceiveReady(uint8_t* out)
{
    out[0] = 0x00;
    out[1] = 0x03;
    return 2;
}

int innoBuildCommand(uint8_t* out, const uint8_t* data, int length)
{
    out[0] = 0x00;
    // The sequence runs from 0 to 7 and wraps, so this byte goes 0x02, 0x04 up to 0x0E, then 0x00.
    // It is remembered because the answer must carry it plus 0x40: 0x02 is answered by 0x42.
    out[1] = uint8_t(g_inno.sequence * 2);
    g_inno.lastCommand = out[1];
    g_inno.sequence = uint8_t((g_inno.sequence + 1) % 8);
    g_inno.expected = 4;
    out[2] = uint8_t(length + 1);
    if (length > 0)
        std::memcpy(out + 3, data, size_t(length));
    return length + 3;
}

int InnoProcessing(const uint8_t* answer, int length)
{
    DFT(" V & Tadd :%x", length > 0 ? answer[0] : 0);
    DFT(" CMD      :%x", length > 1 ? answer[1] : 0);
    DFT("BUFF");
    CscTraceHex("morvask", answer, length);
    bool good = length >= 2 && answer[0] == 0;
    if (length >= 1 && answer[0] != 0)
        DFT("Bad V & Tadd");
    if (good) {
        if (g_inno.expected == 1) {
            if (answer[1] != 0x01) {
                DFT("Bad RR cmd");
                good = false;
            }
        } else if (g_inno.expected == 4) {
            if (answer[1] != uint8_t(g_inno.lastCommand + 0x40)) {
                DFT("Bad REC cmd");
                good = false;
            }
        } else {
            DFT("Bad WaitType");
            good = false;
        }
    }
    if (good) {
        if (g_inno.expected == 4 && length >= 2) {
            const uint8_t sw1 = answer[length - 2], sw2 = answer[length - 1];
            // These two status words count as a failed exchange even though the frame is well
            // formed, and the RF field is switched off at once.
            if ((sw1 == 0x65 && sw2 == 0x81) || (sw1 == 0x64 && sw2 == 0x00)) {
                CscCoupleurSetRFField(0);
                DFT(" err SW1 SW2 %X %X", sw1, sw2);
                return 1;
            }
        }
        return 0;
    }
    uint8_t rr[2];
    sendBlock(rr, innoBuildReceiveReady(rr));
    // piccResp reads Fwt again after a result of 2, so the new value already applies to this wait,
    // and it stays for later ones.
    card().Fwt = 70;
    g_inno.expected = 1;
    return 2;
}

int InnoProcessingError(int, int)
{
    DFT("InnoProcessingError FeilOff");
    // Not 2, so piccResp fails at the first timeout or bad CRC instead of trying again.
    return 0;
}
