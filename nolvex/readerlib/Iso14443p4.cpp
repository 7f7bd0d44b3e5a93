/*
 * Runs the reader's side of the ISO 14443-4 block protocol on one Iso14443p4 block.
 * iso14443_4_exchange cuts outgoing data into I-blocks that fit the card's frame size, passes them
 * to transceive and lets collectChain gather a chained answer in the receive buffer. transceive
 * sends through hwExchange, has judge classify what came back, and deals with transmission errors
 * and waiting-time extensions itself. The state byte and block number carry over between calls, so
 * a chain can span several exchanges. iso14443_4_init must come first, because the other entry
 * points check the id it writes.
 */
#include "Iso14443p4.h"

#include <cstring>

#include "HwOptions.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_ISO4, 0x01);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_ISO4, RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_ISO4, RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_ISO4, RL_PROTOCOL);
constexpr uint16_t INTERNAL = rlStatus(RL_COMP_ISO4, RL_INTERNAL);

// State byte: low nibble sending, receiving or done; bit 7 the current
// block is chained.
constexpr uint8_t STATE_SENDING = 0x01;
constexpr uint8_t STATE_RECEIVING = 0x02;
constexpr uint8_t STATE_DONE = 0x0F;
constexpr uint8_t STATE_CHAINED = 0x80;

constexpr uint8_t PCB_CHAINING = 0x10;
constexpr uint8_t PCB_CID = 0x08;
constexpr uint8_t PCB_NAD = 0x04;

// Indexed by fsdi and fsci, so both must stay within 0 to 8, as the setters check. Index 5, for
// instance, gives 64-byte frames.
const uint16_t FRAME_SIZES[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};

bool valid(const Iso14443p4* block) { return rlBlockIdOf(block) == BLOCK_ID; }
// Drops the chained flag, so 0x81 and 0x01 both read as STATE_SENDING.
uint8_t phase(const Iso14443p4* b) { return b->state & 0x0F; }

// The values follow the field order of Iso14443p4: fwi becomes 4, fsdi 0, fsci 2 and retryLimit 2,
// with CID and NAD disabled. A new field in the struct needs its place here.
void reset(Iso14443p4* b, void* hw) { *b = Iso14443p4{BLOCK_ID, hw, STATE_SENDING, 0, 0, 0, 0, 4, 0, 2, 0, 2}; }

// An R-block (ACK or NAK) with the current block number and the CID.
uint16_t rBlock(const Iso14443p4* b, bool nak, uint8_t* out)
{
    // With CID enabled and block number 1, an ACK comes out as 0xAB, followed by the CID byte.
    out[0] = uint8_t((nak ? 0xB2 : 0xA2) | b->blockNumber | (b->cidEnabled ? PCB_CID : 0));
    if (!b->cidEnabled)
        return 1;
    out[1] = b->cid;
    return 2;
}

// Whether the CID part of a received block matches the block's settings.
bool cidMatches(const Iso14443p4* b, const uint8_t* frame, uint16_t length)
{
    // A CID that is present but not enabled is refused just like a missing one.
    if (bool(frame[0] & PCB_CID) != bool(b->cidEnabled))
        return false;
    // The length is tested first so that a one-byte frame is not read past its end. The mask
    // ignores the upper bits of the CID byte.
    return !b->cidEnabled || (length >= 2 && (frame[1] & 0x0F) == b->cid);
}

// Checks the fixed bits, the CID and the exact length, but neither the ACK/NAK bit nor the block
// number. Callers test the former beforehand, and judge compares the latter.
bool rBlockValid(const Iso14443p4* b, const uint8_t* frame, uint16_t length)
{
    return (frame[0] & 0x26) == 0x22 && cidMatches(b, frame, length) && length == (b->cidEnabled ? 2 : 1);
}

// What transceive, acknowledge and collectChain share during one exchange. rx and rxLength point
// to the caller's variables or to local ones, so the helpers use them without null checks.
struct Exchange {
    Iso14443p4* b;
    uint16_t receiveLimit;
    // Offset in the receive buffer where the next block is to land. rxLength counts from the start
    // of the buffer and so includes these bytes.
    uint16_t rxStart = 0;
    uint8_t** rx;
    uint16_t* rxLength;
    // Set when the card asks for the last block again; whoever called transceive then has to
    // resend it.
    bool retransmit = false;
};

// The timeout in force, to put back after a waiting-time extension.
struct SavedTimeout {
    uint16_t option = CFG_TIMEOUT_US;
    uint16_t value = 0;
};

uint16_t saveTimeout(void* hw, SavedTimeout& saved)
{
    saved.option = CFG_TIMEOUT_US;
    uint16_t status = hwGetConfig(hw, CFG_TIMEOUT_US, &saved.value);
    // A timeout too long for the 16-bit microsecond value is read in milliseconds instead. The
    // option is kept with it so that the value goes back in the same unit.
    if (rlCode(status) == RL_PARAMETER_OVERFLOW) {
        saved.option = CFG_TIMEOUT_MS;
        status = hwGetConfig(hw, CFG_TIMEOUT_MS, &saved.value);
    }
    return status;
}

// Judges one received block; 0 when accepted, or asks for another round
// (WTX answer in 'reply').
enum class Verdict { Accepted, Retransmit, Wtx, Refused };

// Expects at least one byte in the frame. An accepted block advances the block number; the other
// verdicts leave the protocol state as it was.
Verdict judge(Exchange& x, const uint8_t* frame, uint16_t length, uint8_t errors, uint8_t& wtxm)
{
    Iso14443p4* b = x.b;
    const uint8_t pcb = frame[0];
    if ((pcb & 0xC0) == 0x00) { // I-block
        const uint16_t prologue = uint16_t(1 + ((pcb & PCB_CID) ? 1 : 0) + ((pcb & PCB_NAD) ? 1 : 0));
        // The first block of an answer carries the NAD; once the state is receiving and chained,
        // none is expected.
        const bool nadExpected = b->nadEnabled && !(phase(b) == STATE_RECEIVING && (b->state & STATE_CHAINED));
        // While a chained block is being sent, the card has to answer with an R-block, so an
        // I-block is refused. The length limit leaves out two bytes for the CRC: with fsdi 5 it is
        // 62, not 64.
        if (b->state == (STATE_SENDING | STATE_CHAINED) || length > x.receiveLimit - 2 || !(pcb & 0x02) ||
            (pcb & 0x20) || length < prologue || !cidMatches(b, frame, length) || bool(pcb & PCB_NAD) != nadExpected ||
            (pcb & 0x01) != b->blockNumber)
            return Verdict::Refused;
        b->blockNumber ^= 1;
        b->state = uint8_t(STATE_RECEIVING | ((pcb & PCB_CHAINING) ? STATE_CHAINED : 0));
        return Verdict::Accepted;
    }
    // The mask includes bit 4, so R(ACK) gets in here while R(NAK) falls through to the refusal at
    // the end.
    if ((pcb & 0xD0) == 0x80) { // R-block
        if (!rBlockValid(b, frame, length))
            return Verdict::Refused;
        // A matching number confirms the block just sent, which is acceptable only while sending a
        // chain. The other number means that the card wants the block again.
        if ((pcb & 0x01) == b->blockNumber) {
            if (b->state != (STATE_SENDING | STATE_CHAINED))
                return Verdict::Refused;
            b->blockNumber ^= 1;
            return Verdict::Accepted;
        }
        // Errors already met in this round count against the request: with a limit of 2, it is
        // refused after two of them.
        if (errors >= b->retryLimit)
            return Verdict::Refused;
        return Verdict::Retransmit;
    }
    if ((pcb & 0xF0) == 0xF0) { // S(WTX)
        if ((pcb & 0x03) != 0x02 || length != (b->cidEnabled ? 3 : 2) || !cidMatches(b, frame, length))
            return Verdict::Refused;
        // The top two bits are not part of the multiplier. Zero is refused, and values above 59
        // are cut to 59, which is also the number sent back to the card.
        wtxm = frame[length - 1] & 0x3F;
        if (wtxm == 0)
            return Verdict::Refused;
        if (wtxm > 59)
            wtxm = 59;
        return Verdict::Wtx;
    }
    return Verdict::Refused;
}

// Transmits a block and receives the card's answer, repeating after
// transmission errors and answering waiting-time extensions.
uint16_t transceive(Exchange& x, uint16_t option, uint8_t retransmissions, const uint8_t* data, uint16_t length)
{
    Iso14443p4* b = x.b;
    void* hw = b->hw;
    x.retransmit = false;
    // The caller counts its repeats. With a limit of 2, counts 0, 1 and 2 go through and 3 ends as
    // a protocol error.
    if (retransmissions > b->retryLimit)
        return PROTOCOL;
    // Data that is merely buffered would bring no answer to judge.
    if (option & XCHG_BUFFER_FIRST)
        return INTERNAL;

    uint8_t request[3];
    uint8_t errors = 0;
    bool extended = false;
    SavedTimeout saved;
    uint16_t result = 0;
    for (;;) {
        uint16_t status = hwSetConfig(hw, CFG_LAYER4_FRAME, 1);
        if (!status)
            status = hwExchange(hw, option, data, length, x.rx, x.rxLength);
        // The layer 4 option is cleared even after a failed exchange, and an earlier error takes
        // precedence over one from clearing it.
        if (const uint16_t reset = hwSetConfig(hw, CFG_LAYER4_FRAME, 0); !status)
            status = reset;
        // An extended timeout covers a single exchange. It is put back before the status is
        // examined, so the error paths below restore it too.
        if (extended) {
            extended = false;
            if (const uint16_t restored = hwSetConfig(hw, saved.option, saved.value); !status)
                status = restored;
        }
        if (status && rl::transmissionError(status)) {
            if (++errors > b->retryLimit) {
                result = status;
                break;
            }
            // Within a chained answer, a lost block is asked for by repeating R(ACK); otherwise
            // R(NAK) is sent. This recovery block replaces the original data in the following
            // rounds.
            const bool ack = b->state == (STATE_RECEIVING | STATE_CHAINED);
            length = rBlock(b, !ack, request);
            data = request;
            option = XCHG_DEFAULT;
            continue;
        }
        if (status) {
            *x.rxLength = 0;
            // An answer that ends in a partial byte cannot be a block, so that code becomes a
            // protocol error.
            result = rlCode(status) == RL_OK_INCOMPLETE_BYTE ? PROTOCOL : status;
            break;
        }
        // rxLength includes the bytes before rxStart, so at least one more is needed before
        // frame[0] may be read.
        if (*x.rxLength <= x.rxStart) {
            result = PROTOCOL;
            break;
        }
        const uint8_t* frame = *x.rx + x.rxStart;
        const uint16_t frameLength = uint16_t(*x.rxLength - x.rxStart);
        uint8_t wtxm = 0;
        const Verdict verdict = judge(x, frame, frameLength, errors, wtxm);
        if (verdict == Verdict::Refused) {
            result = PROTOCOL;
            break;
        }
        if (verdict == Verdict::Retransmit)
            x.retransmit = true;
        if (verdict != Verdict::Wtx)
            break;
        if ((result = saveTimeout(hw, saved)))
            break;
        // Without the cap, both parts add up to wtxm * (331 << fwi) + 240. For fwi 4 and wtxm 1,
        // the units are 4832, the tail 5072, and 29 << 4 adds 464, giving 5536. Even fwi 14 with
        // wtxm 59 stays within 32 bits.
        const uint32_t fwiUnits = uint32_t(302) << b->fwi;
        uint32_t tail = wtxm * fwiUnits + 240;
        if (tail > 4949000)
            tail = 4949000;
        if ((result = rl::setTimeout(hw, wtxm * (uint32_t(29) << b->fwi) + tail)))
            break;
        extended = true;
        length = 0;
        // The answer consists of the PCB, the CID if enabled, and the multiplier. The next round
        // sends it under the extended timeout.
        request[length++] = uint8_t(0xF2 | (b->cidEnabled ? PCB_CID : 0));
        if (b->cidEnabled)
            request[length++] = b->cid;
        request[length++] = wtxm;
        data = request;
        option = XCHG_DEFAULT;
    }
    // The loop's exits meet here, so the receive offset does not carry over into the next
    // exchange. An error from the loop takes precedence.
    if (x.rxStart)
        if (const uint16_t status = hwSetConfig(hw, CFG_RXBUF_START, 0); !result)
            result = status;
    return result;
}

uint16_t getOption(void* hw, uint16_t option, uint16_t& value) { return hwGetConfig(hw, option, &value); }

// Sends R(ACK) for the next block of a chained answer, again each time the
// card asks for a retransmission, up to the retry limit.
uint16_t acknowledge(Exchange& x)
{
    uint8_t ack[2];
    // Built once, because a request for retransmission leaves the block number unchanged.
    const uint16_t length = rBlock(x.b, false, ack);
    for (uint8_t retransmissions = 0;; ++retransmissions) {
        // Set again on each pass, because transceive puts the offset back to zero.
        if (x.rxStart)
            if (const uint16_t status = hwSetConfig(x.b->hw, CFG_RXBUF_START, x.rxStart))
                return status;
        const uint16_t status = transceive(x, XCHG_DEFAULT, retransmissions, ack, length);
        if (status || !x.retransmit)
            return status;
    }
}

// Receives the rest of a chained answer in place behind what was collected.
uint16_t collectChain(Exchange& x, uint16_t mode, uint16_t rxBufferSize, bool& overflowed)
{
    Iso14443p4* b = x.b;
    // The first block's PCB tells how many prologue bytes to hide from the caller at the end.
    const uint8_t pcb = **x.rx;
    const uint16_t prologue = uint16_t(1 + ((pcb & PCB_CID) ? 1 : 0) + ((pcb & PCB_NAD) ? 1 : 0));
    uint16_t collected = *x.rxLength;
    while (b->state & STATE_CHAINED) {
        // Goes on only while a full frame still fits: with a 256-byte buffer and 64-byte frames,
        // 192 collected bytes continue and 193 stop. The state then stays receiving and chained,
        // and the caller fetches the rest with ISO4_RX_CHAINING.
        if (mode != ISO4_RX_CHAINING_BUFSIZE && rxBufferSize < collected + x.receiveLimit) {
            *x.rx += prologue;
            *x.rxLength = uint16_t(collected - prologue);
            return rlStatus(RL_COMP_ISO4, RL_OK_CHAINING);
        }
        // Following blocks carry no NAD: their prologue is one byte shorter.
        const uint16_t keep = uint16_t(b->nadEnabled ? prologue - 1 : prologue);
        uint8_t* buffer = *x.rx;
        uint8_t kept[3];
        // The next block is placed so that its prologue overlays the last collected bytes and its
        // data follows on directly. With a 2-byte prologue and 10 bytes collected, it lands at
        // offset 8 and its data starts at 10. Bytes 8 and 9 are saved first and put back
        // afterwards.
        x.rxStart = uint16_t(collected - keep);
        std::memcpy(kept, buffer + x.rxStart, keep);
        const uint16_t status = acknowledge(x);
        x.rxStart = 0;
        if (rlCode(status) == RL_BUFFER_OVERFLOW && mode == ISO4_RX_CHAINING_BUFSIZE) {
            // Keep acknowledging to the end; the collected part is lost.
            b->blockNumber ^= 1;
            // judge has not seen this block, which is why the block number is advanced here by
            // hand.
            overflowed = true;
            collected = prologue;
            continue;
        }
        if (status)
            return status;
        std::memcpy(*x.rx + (collected - keep), kept, keep);
        collected = *x.rxLength;
    }
    *x.rx += prologue;
    *x.rxLength = uint16_t(collected - prologue);
    return 0;
}

} // namespace

uint16_t iso14443_4_init(Iso14443p4* block, uint32_t blockSize, void* hw)
{
    // The size check catches a caller whose layout of the structure differs from this one.
    if (!block || blockSize != sizeof(Iso14443p4))
        return INVALID_BLOCK;
    reset(block, hw);
    return 0;
}

uint16_t iso14443_4_set_protocol(Iso14443p4* block, uint8_t cidEnabled, uint8_t cid, uint8_t nadEnabled, uint8_t nad,
                                 uint8_t fwi, uint8_t fsdi, uint8_t fsci)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // All ranges are checked before anything is stored, so a refused call changes nothing. The
    // state and the retry limit are left alone by this function.
    if (cid > 14 || fwi > 14 || fsdi > 8 || fsci > 8)
        return INVALID_PARAMETER;
    block->cidEnabled = cidEnabled ? 1 : 0;
    block->cid = cid;
    block->nadEnabled = nadEnabled ? 1 : 0;
    block->nad = nad;
    block->fwi = fwi;
    block->fsdi = fsdi;
    block->fsci = fsci;
    block->blockNumber = 0;
    return 0;
}

uint16_t iso14443_4_reset_protocol(Iso14443p4* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // This also drops the CID, NAD, frame sizes and retry limit in favour of the defaults, so they
    // have to be set again.
    reset(block, block->hw);
    return 0;
}

uint16_t iso14443_4_exchange(Iso14443p4* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                             uint16_t* rxLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // Leaves the two mode bits and the top two bits of the word; anything between them is refused.
    if (option & 0x3FFC)
        return INVALID_PARAMETER;
    void* hw = block->hw;
    uint8_t* localRx = nullptr;
    uint16_t localLength = 0;
    Exchange x{block, FRAME_SIZES[block->fsdi], 0, rx ? rx : &localRx, rxLength ? rxLength : &localLength};
    *x.rxLength = 0;
    const uint16_t mode = option & 0x03;
    uint16_t rxBufferSize = 0, txBufferSize = 0;
    if (const uint16_t status = getOption(hw, CFG_RXBUF_SIZE, rxBufferSize))
        return status;
    if (const uint16_t status = getOption(hw, CFG_TXBUF_SIZE, txBufferSize))
        return status;
    // Two bytes of the card's frame are kept for the CRC: fsci 2 leaves 30 of 32.
    const uint16_t sendLimit = uint16_t(FRAME_SIZES[block->fsci] - 2);

    // The receive modes send no data and go straight to acknowledging. Otherwise a state that is
    // already sending is kept, so a chain begun in an earlier call does not lose its chained flag.
    if (mode >= ISO4_RX_CHAINING)
        block->state = STATE_RECEIVING | STATE_CHAINED;
    else if (phase(block) != STATE_SENDING)
        block->state = STATE_SENDING;

    uint16_t buffering = option & XCHG_BUFFER_MASK;
    uint8_t retransmissions = 0;
    bool overflowed = false;
    for (;;) {
        uint16_t status = 0;
        if (phase(block) == STATE_SENDING) {
            uint16_t buffered = 0;
            if (buffering & XCHG_BUFFER_LAST)
                if ((status = getOption(hw, CFG_TXBUF_LENGTH, buffered)))
                    return status;
            const bool firstOfChain = !(block->state & STATE_CHAINED);
            // Bytes already in the transmit buffer begin with a prologue, written by an earlier
            // call or by the pass before a retransmission, so none is added.
            const uint16_t header = buffered ? 0
                                             : uint16_t(1 + (block->nadEnabled && firstOfChain ? 1 : 0) +
                                                        (block->cidEnabled ? 1 : 0));
            bool chaining = mode == ISO4_TX_CHAINING;
            uint16_t chunk = txLength;
            // With a limit of 30, a 1-byte header and 50 bytes to send, the first block takes 29
            // bytes and is chained; the remaining 21 fit in the next.
            if (buffered + header + txLength > sendLimit) {
                chaining = true;
                chunk = uint16_t(sendLimit - buffered - header);
            }
            // Once the transmit buffer would be full, collecting cannot go on, so its content is
            // sent as a chained block.
            if ((buffering & XCHG_BUFFER_FIRST) && buffered + header + chunk >= txBufferSize)
                chaining = true;
            if (header) {
                uint8_t prologue[3];
                uint16_t n = 0;
                prologue[n++] = uint8_t(0x02 | block->blockNumber | (chaining ? PCB_CHAINING : 0) |
                                        (block->cidEnabled ? PCB_CID : 0) |
                                        (block->nadEnabled && firstOfChain ? PCB_NAD : 0));
                if (block->cidEnabled)
                    prologue[n++] = block->cid;
                if (block->nadEnabled && firstOfChain)
                    prologue[n++] = block->nad;
                if ((status = hwExchange(hw, XCHG_BUFFER_FIRST, prologue, n, nullptr, nullptr)))
                    return status;
                buffering |= XCHG_BUFFER_LAST;
            }
            // The caller is still collecting data, so the chunk is buffered and the call ends
            // without a transmission.
            if ((buffering & XCHG_BUFFER_FIRST) && !chaining)
                return hwExchange(hw, buffering, tx, chunk, x.rx, x.rxLength);
            // The PCB and fill level are read before sending, since a retransmission has to put
            // them back.
            uint16_t pcb = 0, savedLength = 0;
            if ((status = hwSetConfig(hw, CFG_TXBUF_OFFSET, 0)) || (status = getOption(hw, CFG_TXBUF_BYTE, pcb)) ||
                (status = getOption(hw, CFG_TXBUF_LENGTH, savedLength)))
                return status;
            // A prologue from an earlier call was written before it was known that the block would
            // be chained, so the bit is added now.
            if (!header && chaining && !(pcb & PCB_CHAINING)) {
                pcb |= PCB_CHAINING;
                if ((status = hwSetConfig(hw, CFG_TXBUF_BYTE, pcb)))
                    return status;
            }
            // judge uses this flag to tell whether an R(ACK) or an I-block is the right answer, so
            // it must be settled before the block is sent.
            if (chaining)
                block->state |= STATE_CHAINED;
            else
                block->state &= uint8_t(~STATE_CHAINED);
            status = transceive(x, XCHG_BUFFER_LAST, retransmissions, tx, chunk);
            if (status)
                return status;
            if (x.retransmit) {
                ++retransmissions;
                if ((status = hwSetConfig(hw, CFG_TXBUF_OFFSET, 0)) || (status = hwSetConfig(hw, CFG_TXBUF_BYTE, pcb)) ||
                    (status = hwSetConfig(hw, CFG_TXBUF_LENGTH, savedLength)))
                    return status;
                // The next pass finds the restored prologue as buffered data, and so cuts the same
                // chunk again under the same block number.
                buffering = XCHG_BUFFER_LAST;
                continue;
            }
            retransmissions = 0;
            buffering = XCHG_DEFAULT;
            if (phase(block) == STATE_SENDING) {
                // The card acknowledged a chained block.
                tx += chunk;
                txLength = uint16_t(txLength - chunk);
                // The caller will send more of the chain later; the state stays sending and
                // chained for that call.
                if (txLength == 0 && (mode == ISO4_TX_CHAINING || (option & XCHG_BUFFER_FIRST)))
                    return 0;
                // Data left goes in the next block; with none left an empty
                // last block asks for the answer.
                continue;
            }
        } else {
            status = acknowledge(x);
            if (rlCode(status) == RL_BUFFER_OVERFLOW && mode == ISO4_RX_CHAINING_BUFSIZE) {
                block->blockNumber ^= 1;
                overflowed = true;
            } else if (status) {
                return status;
            }
        }
        break;
    }
    // This also passes on RL_OK_CHAINING, which has to leave before the state is marked done so
    // that reception can be resumed.
    if (const uint16_t status = collectChain(x, mode, rxBufferSize, overflowed))
        return status;
    block->state = STATE_DONE;
    if (overflowed) {
        *x.rxLength = 0;
        return rlStatus(RL_COMP_ISO4, RL_BUFFER_OVERFLOW);
    }
    return 0;
}

uint16_t iso14443_4_deselect(Iso14443p4* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    uint8_t frame[2] = {uint8_t(0xC2 | (block->cidEnabled ? PCB_CID : 0)), block->cid};
    const uint16_t length = block->cidEnabled ? 2 : 1;
    // Nothing here puts the previous timeout back, so later exchanges run with this value until it
    // is set again.
    if (const uint16_t status = hwSetConfig(block->hw, CFG_TIMEOUT_US, 5073))
        return status;
    uint16_t status = 0;
    // The counter is wider than retryLimit, so even a limit of 255 ends the loop. With a limit of
    // 2 the frame goes out up to three times, and only transmission errors are repeated.
    for (unsigned attempt = 0; attempt <= block->retryLimit; ++attempt) {
        uint8_t* rx = nullptr;
        uint16_t rxLength = 0;
        status = hwExchange(block->hw, XCHG_DEFAULT, frame, length, &rx, &rxLength);
        if (rl::transmissionError(status))
            continue;
        if (status)
            return status;
        // The card has to echo the block; the upper two bits of its CID byte are ignored.
        const bool same = rxLength == length && rx[0] == frame[0] && (length == 1 || (rx[1] & 0x3F) == frame[1]);
        if (!same)
            return block->retryLimit ? rlStatus(RL_COMP_ISO4, 0x80) : PROTOCOL;
        return 0;
    }
    return status;
}

uint16_t iso14443_4_presence_check(Iso14443p4* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    uint8_t frame[2];
    // Sends R(NAK) and expects an R(ACK) with either block number. The block's state and number
    // are not changed, so this fits between two exchanges.
    const uint16_t length = rBlock(block, true, frame);
    uint8_t* rx = nullptr;
    uint16_t rxLength = 0;
    if (const uint16_t status = hwExchange(block->hw, XCHG_DEFAULT, frame, length, &rx, &rxLength))
        return status;
    if (rxLength == 0 || (rx[0] & 0xD0) != 0x80 || !rBlockValid(block, rx, rxLength))
        return PROTOCOL;
    return 0;
}

uint16_t iso14443_4_set_config(Iso14443p4* block, uint16_t option, uint16_t value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // For CID and NAD the high byte enables and the low byte holds the value: 0x0105 enables CID
    // 5, while 0x0005 disables the CID and keeps the stored number. For the frame sizes, 0x0508
    // sets fsdi 5 and fsci 8.
    const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
    switch (option) {
    case ISO4_CFG_BLOCK_NUMBER:
        block->blockNumber = value ? 1 : 0;
        return 0;
    case ISO4_CFG_CID:
        if (high && low > 14)
            return INVALID_PARAMETER;
        block->cidEnabled = high ? 1 : 0;
        block->cid = high ? low : block->cid;
        return 0;
    case ISO4_CFG_NAD:
        block->nadEnabled = high ? 1 : 0;
        block->nad = high ? low : block->nad;
        return 0;
    case ISO4_CFG_FWI:
        if (value > 14)
            return INVALID_PARAMETER;
        block->fwi = uint8_t(value);
        return 0;
    case ISO4_CFG_FSI:
        if (high > 8 || low > 8)
            return INVALID_PARAMETER;
        block->fsdi = high;
        block->fsci = low;
        return 0;
    case ISO4_CFG_RETRY_LIMIT:
        block->retryLimit = low;
        return 0;
    default:
        return rlStatus(RL_COMP_ISO4, RL_UNSUPPORTED_PARAMETER);
    }
}

uint16_t iso14443_4_get_config(Iso14443p4* block, uint16_t option, uint16_t* value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // Values are packed the way iso14443_4_set_config takes them, so one that was read can be
    // written back.
    switch (option) {
    case ISO4_CFG_BLOCK_NUMBER:
        *value = block->blockNumber;
        return 0;
    case ISO4_CFG_CID:
        *value = uint16_t(block->cid | (block->cidEnabled ? 0x100 : 0));
        return 0;
    case ISO4_CFG_NAD:
        *value = uint16_t(block->nad | (block->nadEnabled ? 0x100 : 0));
        return 0;
    case ISO4_CFG_FWI:
        *value = block->fwi;
        return 0;
    case ISO4_CFG_FSI:
        *value = uint16_t(block->fsdi << 8 | block->fsci);
        return 0;
    case ISO4_CFG_RETRY_LIMIT:
        *value = block->retryLimit;
        return 0;
    default:
        return rlStatus(RL_COMP_ISO4, RL_UNSUPPORTED_PARAMETER);
    }
}
