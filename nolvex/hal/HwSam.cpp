// The SAM hardware layer in mode 0: every operation goes to the radio-side
// layer, except MIFARE Classic cryptography, which the SAM does while a
// Classic authentication made by it holds.
#include <cstring>

#include "CrcTools.h"
#include "HwSamInternal.h"

using namespace samhw;

namespace {

HwSam* samOf(void* block) { return static_cast<HwSam*>(block); }

// Radio-side settings switched off around an enciphered frame, restored after.
struct RadioFraming {
    // Both flags start false, so restore() writes nothing for an exchange that never switched
    // anything off.
    bool parityWasOn = false;
    bool rxCrcWasOn = false;
};

// Reads the option first and writes 0 only if it was on. If the read fails, *wasOn keeps its
// earlier value.
uint16_t switchOff(void* radio, uint16_t option, bool* wasOn)
{
    uint16_t value = 0;
    if (const uint16_t s = hwGetConfig(radio, option, &value))
        return s;
    *wasOn = value != 0;
    return *wasOn ? hwSetConfig(radio, option, 0) : 0;
}

uint16_t restore(void* radio, const RadioFraming& framing)
{
    uint16_t s = framing.parityWasOn ? hwSetConfig(radio, CFG_PARITY, 1) : 0;
    if (!s && framing.rxCrcWasOn)
        s = hwSetConfig(radio, CFG_RX_CRC, 1);
    return s;
}

// Sends one frame in clear or enciphered. A clear answer stays in the radio-side buffer, while a
// deciphered one is rebuilt in sam->rxBuffer, so *rx can point into either.
uint16_t exchange(void* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                  uint16_t* rxLength)
{
    HwSam* sam = samOf(block);
    if (option & ~(XCHG_BUFFER_MASK | XCHG_PLAIN | XCHG_ACK_EXPECTED))
        return INVALID_PARAMETER;
    // A new buffered frame is refused while a partial last byte is still recorded for an earlier
    // one.
    if ((option & XCHG_BUFFER_FIRST) && sam->pendingLastBits)
        return INVALID_PARAMETER;
    if (rxLength)
        *rxLength = 0;
    sam->additionalInfo = 0;
    // XCHG_PLAIN lets a frame bypass the cipher even while encryption is on; the authentication
    // proof needs this.
    const bool enciphered = !sam->encryptionOff && !(option & XCHG_PLAIN);
    const uint16_t buffering = option & XCHG_BUFFER_MASK;
    RadioFraming framing;
    uint16_t radioStart = 0;
    uint16_t s = 0;
    if (enciphered) {
        if ((s = hwGetConfig(sam->radio, CFG_RXBUF_START, &radioStart)))
            return s;
        uint8_t* frame = nullptr;
        uint16_t frameLength = 0;
        s = samMfcEncipher(sam, buffering, tx, txLength, 0x00, &frame, &frameLength);
        // A buffered piece goes no further than samMfcEncipher; the radio sees the frame only on a
        // later call without this bit.
        if (buffering & XCHG_BUFFER_FIRST)
            return s;
        if (s)
            return s;
        tx = frame;
        txLength = frameLength;
        // Each enciphered byte takes nine bits, the ninth being parity. Four data bytes make 36
        // bits, so frameLength is 5 and 5 % 9 - 1 gives 4 valid bits in the last byte. Eight make
        // 72 bits, exactly 9 bytes, giving 0 for a whole last byte.
        sam->pendingLastBits = frameLength % 9 ? uint16_t(frameLength % 9 - 1) : 0;
        // The frame already carries its own parity, so the radio must add neither parity nor CRC.
        // The transmit CRC setting is not saved and stays off afterwards.
        if ((s = switchOff(sam->radio, CFG_PARITY, &framing.parityWasOn)) ||
            (s = hwSetConfig(sam->radio, CFG_TX_CRC, 0)) ||
            (s = switchOff(sam->radio, CFG_RX_CRC, &framing.rxCrcWasOn)) ||
            (s = hwSetConfig(sam->radio, CFG_TX_LAST_BITS, sam->pendingLastBits)))
            return s;
    }
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    s = hwExchange(sam->radio, buffering, tx, txLength, &answer, &answerLength);
    // Kept because s is reused by samMfcDecipher, while an acknowledgement must still return the
    // radio's status.
    const uint16_t radioStatus = s;
    if (buffering & XCHG_BUFFER_FIRST)
        return s;
    // Runs before s is examined, so a failed exchange gets its settings back too. A failure here
    // takes precedence over the exchange's status.
    if (const uint16_t r = restore(sam->radio, framing))
        return r;
    hwGetConfig(sam->radio, CFG_RX_LAST_BITS, &sam->additionalInfo);
    sam->pendingLastBits = 0;
    // An incomplete last byte is normal here: a 4-bit acknowledgement ends that way, and so does a
    // frame with parity bits inside.
    if (s && s != status(RL_OK_INCOMPLETE_BYTE))
        return s;
    if (!enciphered) {
        if (rx)
            *rx = answer;
        if (rxLength)
            *rxLength = answerLength;
        return s;
    }
    const bool ack = answerLength == 1 && sam->additionalInfo == 4;
    // A caller expecting an acknowledgement gets any other answer undeciphered.
    // mfcAuthenticateKeyNo relies on this to receive the card's challenge raw.
    if ((option & XCHG_ACK_EXPECTED) && !ack) {
        if (rx)
            *rx = answer;
        if (rxLength)
            *rxLength = answerLength;
        return s;
    }
    // The card's answer lies behind the receive start of the radio-side buffer.
    uint8_t* plain = nullptr;
    uint16_t plainLength = 0;
    // Clamped to 0, as an answer shorter than the receive start would otherwise wrap around.
    const uint16_t received = answerLength > radioStart ? uint16_t(answerLength - radioStart) : 0;
    if ((s = samMfcDecipher(sam, 0, answer + radioStart, received, nullptr, &plain, &plainLength))) {
        sam->rxStart = 0;
        sam->rxLength = 0;
        return s;
    }
    // Two bytes are reserved for the CRC even if none is appended: 16 plain bytes at start 0 need
    // rxSize of at least 18. The 32-bit sum cannot wrap.
    if (uint32_t(radioStart) + plainLength + 2 > sam->rxSize)
        return status(RL_BUFFER_OVERFLOW);
    uint8_t* out = sam->rxBuffer + radioStart;
    std::memmove(out, plain, plainLength);
    if (radioStart)
        std::memmove(sam->rxBuffer, answer, radioStart);
    if (!ack) {
        // With the receive CRC off, the caller expects the CRC within the data, so it is
        // recomputed and appended low byte first; 16 bytes become 18.
        if (!framing.rxCrcWasOn) {
            uint16_t crc = 0;
            crc16_calc(0, CRC_A_PRESET, CRC_A_POLYNOMIAL, out, plainLength, &crc);
            out[plainLength++] = uint8_t(crc);
            out[plainLength++] = uint8_t(crc >> 8);
        }
        // A deciphered data answer consists of whole bytes, so the radio's bit count no longer
        // applies.
        sam->additionalInfo = 0;
    }
    sam->rxStart = radioStart;
    sam->rxLength = uint16_t(radioStart + plainLength);
    if (rx)
        *rx = sam->rxBuffer;
    if (rxLength)
        *rxLength = sam->rxLength;
    // An acknowledgement keeps the radio's status, so the caller can still see that the byte is
    // incomplete.
    return ack ? radioStatus : 0;
}

uint16_t writeRegister(void* block, uint8_t reg, uint8_t value) { return hwWriteRegister(samOf(block)->radio, reg, value); }
uint16_t readRegister(void* block, uint8_t reg, uint8_t* value) { return hwReadRegister(samOf(block)->radio, reg, value); }
uint16_t fieldOn(void* block) { return hwFieldOn(samOf(block)->radio); }
uint16_t fieldOff(void* block) { return hwFieldOff(samOf(block)->radio); }
uint16_t fieldReset(void* block) { return hwFieldReset(samOf(block)->radio); }
uint16_t wait(void* block, uint8_t unit, uint16_t duration) { return hwWait(samOf(block)->radio, unit, duration); }

uint16_t setConfig(void* block, uint16_t option, uint16_t value)
{
    HwSam* sam = samOf(block);
    switch (option) {
    case CFG_CRYPTO1_OFF:
        if (!value) {
            sam->encryptionOff = 0;
            return 0;
        }
        // Only the change from on to off resets the authentication; setting the option again
        // leaves the SAM alone.
        if (!sam->encryptionOff)
            samResetAuthentication(sam, 0x01);
        sam->encryptionOff = 1;
        return 0;
    case CFG_IMPL_MODE:
        if (value != 1 && value != 2)
            return INVALID_PARAMETER;
        sam->generation = uint8_t(value);
        return 0;
    case CFG_LOAD_REG_MODE:
        sam->loadRegMode = value ? 1 : 0;
        return 0;
    default:
        return hwSetConfig(sam->radio, option, value);
    }
}

uint16_t getConfig(void* block, uint16_t option, uint16_t* value)
{
    HwSam* sam = samOf(block);
    switch (option) {
    case CFG_RX_LAST_BITS:
        *value = sam->additionalInfo;
        return 0;
    case CFG_CRYPTO1_OFF:
        *value = sam->encryptionOff;
        return 0;
    case CFG_IMPL_MODE:
        *value = sam->generation;
        return 0;
    case CFG_LOAD_REG_MODE:
        *value = sam->loadRegMode;
        return 0;
    case CFG_TXBUF_LENGTH:
        // While encryption is on, the pending bytes are held here, not in the radio. Five of them
        // are not counted: 21 reports 16, and 5 or fewer report 0.
        if (!sam->encryptionOff) {
            *value = sam->bufferedLength > 5 ? uint16_t(sam->bufferedLength - 5) : 0;
            return 0;
        }
        [[fallthrough]];
    default:
        return hwGetConfig(sam->radio, option, value);
    }
}

uint16_t applyProtocolSettings(void* block, uint8_t cardType)
{
    // Ends any Classic session first, so later frames for the new protocol go out in clear.
    setConfig(block, CFG_CRYPTO1_OFF, 1);
    return hwApplyProtocolSettings(samOf(block)->radio, cardType);
}

uint16_t mfcAuthenticate(void*, uint8_t, uint8_t, const uint8_t*, const uint8_t*)
{
    return status(RL_UNSUPPORTED_COMMAND); // keys in clear never reach the SAM
}

// Passes the card's challenge to the SAM, sends the SAM's proof to the card, then gives the card's
// reply to the SAM. Exchanges become enciphered only after the last step succeeds.
uint16_t mfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                              uint16_t keyVersion, const uint8_t* uid)
{
    HwSam* sam = samOf(block);
    // Only the low four bits choose the key, so 0x1A counts as 0x0A.
    const uint8_t type = keyType & 0x0F;
    if (keyNumber > 0xFF || keyVersion > 0xFF || (type != 0x0A && type != 0x0B))
        return INVALID_PARAMETER;
    // The request goes with its CRC_A, even after an enciphered exchange left
    // the radio side's transmit CRC off.
    RadioFraming framing;
    uint16_t s = switchOff(sam->radio, CFG_RX_CRC, &framing.rxCrcWasOn);
    if (!s)
        s = hwSetConfig(sam->radio, CFG_TX_CRC, 1);
    if (s)
        return s;
    const uint8_t request[2] = {uint8_t(type == 0x0A ? 0x60 : 0x61), blockNumber};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    // Without XCHG_PLAIN, so a repeated authentication within a running session sends this request
    // enciphered.
    s = exchange(sam, XCHG_ACK_EXPECTED, request, 2, &answer, &length);
    uint8_t token[5] = {};
    // A clear challenge is 4 whole bytes; an enciphered one keeps its parity bits, 36 bits in 5
    // bytes.
    if (s == 0 && length == 4) {
        std::memcpy(token, answer, 4);
    } else if (s == status(RL_OK_INCOMPLETE_BYTE) && length == 5) {
        std::memcpy(token, answer, 5);
    } else {
        return s && s != status(RL_OK_INCOMPLETE_BYTE) ? s : status(RL_AUTH_FAILED);
    }
    uint8_t proof[9];
    s = samMfcAuthStep1(sam, 0, uid, uint8_t(keyNumber), uint8_t(keyVersion), type, blockNumber, token, 0, proof);
    // Step 1 must answer CHAINING, since a second step has to follow; plain success is therefore
    // an error.
    if (s == 0)
        return INTERNAL;
    if (s == status(0x95) || s == status(0x96) || s == status(0x98))
        return INVALID_PARAMETER;
    if (s != CHAINING)
        return s;
    bool parityWasOn = false;
    if ((s = hwSetConfig(sam->radio, CFG_TX_CRC, 0)) || (s = switchOff(sam->radio, CFG_PARITY, &parityWasOn)))
        return s;
    // Joined with the receive CRC flag so that one restore() after the proof puts both settings
    // back.
    framing.parityWasOn = parityWasOn;
    // The proof is 8 bytes with parity, 72 bits in 9 bytes, and already enciphered, so it must go
    // out unchanged.
    s = exchange(sam, XCHG_PLAIN | XCHG_ACK_EXPECTED, proof, 9, &answer, &length);
    if (const uint16_t r = restore(sam->radio, framing))
        return r;
    if (rlCode(s) == RL_OK_INCOMPLETE_BYTE && length >= 5) {
        if ((s = samMfcAuthStep2(sam, answer)))
            return s;
        sam->encryptionOff = 0;
        return 0;
    }
    // Without a usable reply the half-made authentication is dropped, and a success code becomes
    // INTERNAL.
    samResetAuthentication(sam, 0x01);
    return rlCode(s) == 0 ? INTERNAL : s;
}

} // namespace

// Initialised by position, so the order must follow the members of HwOperations; the key-number
// variant comes before the clear-key one.
const HwOperations g_hwSamOperations = {exchange, writeRegister,       readRegister,    applyProtocolSettings,
                                        setConfig, getConfig,          mfcAuthenticateKeyNo, mfcAuthenticate,
                                        fieldOn,  fieldOff,           fieldReset,      wait};

// Stores the given pointers without copying what they point to, so those objects and buffers must
// outlive the block.
uint16_t hwInitSam(HwSam* block, uint32_t blockSize, SamBus* bus, void* radio, void* keyStore, Crypto* enc,
                   Crypto* mac, RandomSource* random, uint8_t mode, uint8_t channel, uint8_t* txBuffer,
                   uint16_t txSize, uint8_t* rxBuffer, uint16_t rxSize)
{
    // Checked before anything is written, so a block of another size stays untouched.
    if (!block || blockSize != sizeof(HwSam))
        return INVALID_BLOCK;
    *block = HwSam{};
    block->id = rlBlockId(RL_COMP_HW, HW_IMPL_SAM);
    block->bus = bus;
    block->radio = radio;
    block->keyStore = keyStore;
    block->enc = enc;
    block->mac = mac;
    block->random = random;
    block->mode = mode;
    block->channel = channel;
    block->txBuffer = txBuffer;
    block->txSize = txSize;
    block->rxBuffer = rxBuffer;
    block->rxSize = rxSize;
    block->generation = 1;
    // Frames go out in clear until an authentication succeeds.
    block->encryptionOff = 1;
    // Checked after the block is filled, so a rejected call has still overwritten it. The smallest
    // accepted sizes are 3 for receive and 7 for transmit.
    if (rxSize <= 2 || txSize <= 6 || mode > 2)
        return INVALID_PARAMETER;
    // Modes 1 and 2 drive a front end behind the SAM, which the terminal never has.
    if (mode != 0 || !radio)
        return INVALID_PARAMETER;
    return 0;
}
