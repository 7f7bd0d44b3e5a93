/*
 * Sends MIFARE commands to a card through the hardware layer and turns the answers into status
 * codes and data. The exchanges differ in who handles the framing: the chip with a software check
 * of the answer's CRC, the ISO 14443-4 layer, a hand-built block whose CRC runs across request and
 * answer, or the caller with raw bits. They share the chip's CRC and parity settings, which one
 * exchange may leave different from what another needs. mifare_init must come first, since the
 * other calls that take a block compare its id.
 */
#include "Mifare.h"

#include "CrcTools.h"
#include "HwOptions.h"
#include "Iso14443p4.h"

namespace {

constexpr uint16_t BLOCK_ID = rlBlockId(RL_COMP_MIFARE, 0x02);
constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_MIFARE, RL_INVALID_BLOCK);
constexpr uint16_t INVALID_PARAMETER = rlStatus(RL_COMP_MIFARE, RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_MIFARE, RL_PROTOCOL);
constexpr uint16_t INTEGRITY = rlStatus(RL_COMP_MIFARE, RL_INTEGRITY);
constexpr uint16_t NO_BLOCK_PROTOCOL = rlStatus(RL_COMP_MIFARE, RL_UNSUPPORTED_COMMAND);

bool valid(const Mifare* block) { return rlBlockIdOf(block) == BLOCK_ID; }

// The preset is a parameter so that a checksum can be carried on over a second buffer: passing the
// result of one call as the next preset equals one run over both.
uint16_t crcA(uint16_t preset, const uint8_t* data, uint16_t length)
{
    uint16_t crc = 0;
    crc16_calc(0, preset, CRC_A_POLYNOMIAL, data, length, &crc);
    return crc;
}

// A 4-bit ACK/NAK as a status.
uint16_t ackNak(uint8_t answer)
{
    // The upper four bits are ignored, since in a 4-bit answer they carry nothing.
    switch (answer & 0x0F) {
    case 0x0A:
        return 0;
    case 0x00:
        return rlStatus(RL_COMP_MIFARE, 0x80);
    case 0x01:
        return rlStatus(RL_COMP_MIFARE, 0x81);
    case 0x04:
        return rlStatus(RL_COMP_MIFARE, 0x82);
    case 0x05:
        return rlStatus(RL_COMP_MIFARE, 0x83);
    default:
        return PROTOCOL;
    }
}

// Authentication refusals and bad arguments are reported as the MIFARE layer's.
uint16_t restamp(uint16_t status)
{
    // Only these two codes change their component; a timeout or other hardware error keeps the
    // layer it came from, and success stays 0.
    const uint8_t code = rlCode(status);
    return status && (code == RL_AUTH_FAILED || code == RL_INVALID_PARAMETER) ? rlStatus(RL_COMP_MIFARE, code) : status;
}

} // namespace

// Unlike the check inside mifare_exchange, a byte with upper bits set is refused: 0x0A is an ACK,
// 0x1A a protocol error.
uint16_t mifare_ack_status(uint8_t answer) { return answer > 0x0F ? PROTOCOL : ackNak(answer); }

uint16_t mifare_init(Mifare* block, uint32_t blockSize, void* hw, void* iso4)
{
    // iso4 may be null; mifare_exchange_l4 and mifare_exchange_pc then answer NO_BLOCK_PROTOCOL
    // while the others still work.
    if (!block || blockSize != sizeof(Mifare))
        return INVALID_BLOCK;
    *block = Mifare{BLOCK_ID, hw, iso4};
    return 0;
}

uint16_t mifare_exchange(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                         uint16_t* rxLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    void* hw = block->hw;
    // The chip must not check the answer's CRC because a 4-bit ACK or NAK has none; longer answers
    // are checked below in software. A buffered first part leaves the settings alone.
    if (!(option & XCHG_BUFFER_FIRST))
        if (const uint16_t status = rl::setAll(hw, {{CFG_TX_CRC, 1}, {CFG_RX_CRC, 0}}))
            return status;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    const uint16_t status = hwExchange(hw, option, tx, txLength, &answer, &length);
    if (option & XCHG_BUFFER_FIRST)
        return status;
    // An incomplete byte is the normal form of an ACK or NAK here, not an error. Exactly one byte
    // with 4 valid bits counts, and rx and rxLength stay untouched.
    if (rlCode(status) == RL_OK_INCOMPLETE_BYTE) {
        uint16_t bits = 0;
        if (length != 1)
            return PROTOCOL;
        if (const uint16_t read = hwGetConfig(hw, CFG_RX_LAST_BITS, &bits))
            return read;
        return bits == 4 ? ackNak(answer[0]) : PROTOCOL;
    }
    if (status)
        return status;
    // One data byte and the two CRC bytes are the least that can be valid.
    if (length < 3)
        return PROTOCOL;
    const uint16_t dataLength = uint16_t(length - 2);
    // The CRC arrives low byte first: 0x34 0x12 reads as 0x1234. In an 18-byte answer it stands
    // behind 16 data bytes.
    const uint16_t received = uint16_t(answer[dataLength] | answer[dataLength + 1] << 8);
    if (crcA(CRC_A_PRESET, answer, dataLength) != received)
        return INTEGRITY;
    if (rx)
        *rx = answer;
    if (rxLength)
        *rxLength = dataLength;
    return 0;
}

uint16_t mifare_exchange_l4(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (!block->iso4)
        return NO_BLOCK_PROTOCOL;
    // Other exchanges may have left the CRC settings off, so both are switched on before the block
    // protocol runs.
    if (const uint16_t status = rl::setAll(block->hw, {{CFG_TX_CRC, 1}, {CFG_RX_CRC, 1}}))
        return status;
    return iso14443_4_exchange(static_cast<Iso14443p4*>(block->iso4), option, tx, txLength, rx, rxLength);
}

uint16_t mifare_exchange_pc(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                            uint16_t* rxLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (!block->iso4)
        return NO_BLOCK_PROTOCOL;
    auto* iso4 = static_cast<Iso14443p4*>(block->iso4);
    void* hw = block->hw;
    uint16_t number = 0, cid = 0, nad = 0;
    // The first failing read ends the chain, and nothing has been sent by then.
    if (uint16_t status = iso14443_4_get_config(iso4, ISO4_CFG_BLOCK_NUMBER, &number);
        status || (status = iso14443_4_get_config(iso4, ISO4_CFG_CID, &cid)) ||
        (status = iso14443_4_get_config(iso4, ISO4_CFG_NAD, &nad)))
        return status;
    uint8_t prologue[5];
    uint16_t n = 1;
    // Builds the block header by hand. Bit 8 of the CID and NAD settings says whether that byte is
    // in use: block number 1 with CID setting 0x103 and no NAD gives 0x0B 0x03.
    prologue[0] = uint8_t(0x02 | number);
    if (cid & 0x100) {
        prologue[0] |= 0x08;
        prologue[n++] = uint8_t(cid);
    }
    if (nad & 0x100) {
        prologue[0] |= 0x04;
        prologue[n++] = uint8_t(nad);
    }
    // The card's CRC covers the request and the answer.
    const uint16_t requestCrc = crcA(crcA(CRC_A_PRESET, prologue, n), tx, txLength);

    // The header is only buffered here and goes out together with the request in the second
    // hwExchange.
    uint16_t status = hwExchange(hw, XCHG_BUFFER_FIRST, prologue, n, nullptr, nullptr);
    if (status)
        return status;
    if ((status = rl::setAll(hw, {{CFG_TX_CRC, 0}, {CFG_RX_CRC, 0}})))
        return status;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    // The caller's buffering bits are replaced, because this part must complete the frame begun
    // with the header.
    status = hwExchange(hw, uint16_t((option & ~XCHG_BUFFER_MASK) | XCHG_BUFFER_LAST), tx, txLength, &answer, &length);
    // The CRC settings go back on even after a failed exchange, whose status is then reported
    // ahead of the one from restoring.
    if (const uint16_t restore = rl::setAll(hw, {{CFG_TX_CRC, 1}, {CFG_RX_CRC, 1}}); !status)
        status = restore;
    if (status)
        return status;
    if (length < 2)
        return PROTOCOL;
    const uint16_t dataLength = uint16_t(length - 2);
    // Starting from the request's checksum ties the answer to what was sent: a byte changed on the
    // way in either direction gives INTEGRITY.
    if (crcA(requestCrc, answer, dataLength) != uint16_t(answer[dataLength] | answer[dataLength + 1] << 8))
        return INTEGRITY;
    if (rx)
        *rx = answer;
    if (rxLength)
        *rxLength = dataLength;
    // The block number flips only after an answer that passed its check, so the errors above leave
    // it as it was.
    return iso14443_4_set_config(iso4, ISO4_CFG_BLOCK_NUMBER, number ^ 1);
}

uint16_t mifare_exchange_raw(Mifare* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t txLastBits,
                             uint8_t** rx, uint16_t* rxLength, uint8_t* rxLastBits)
{
    if (!valid(block))
        return INVALID_BLOCK;
    void* hw = block->hw;
    const bool buffered = option & XCHG_BUFFER_FIRST;
    // A first part must end on a whole byte, as more data follows it; otherwise 0 to 7 bits may be
    // given for the last byte.
    if (buffered ? txLastBits != 0 : txLastBits > 7)
        return INVALID_PARAMETER;
    uint16_t parity = 0;
    if (!buffered) {
        if (const uint16_t status = hwGetConfig(hw, CFG_PARITY, &parity))
            return status;
        // Parity is switched off only if it was on, and the value read decides below whether it is
        // switched on again. The CRC settings stay off; mifare_exchange and mifare_exchange_l4 set
        // their own.
        if (parity == 1)
            if (const uint16_t status = hwSetConfig(hw, CFG_PARITY, 0))
                return status;
        if (const uint16_t status = rl::setAll(hw, {{CFG_TX_CRC, 0}, {CFG_RX_CRC, 0}, {CFG_TX_LAST_BITS, txLastBits}}))
            return status;
    }
    const uint16_t status = hwExchange(hw, option, tx, txLength, rx, rxLength);
    if (buffered)
        return status;
    // Parity is restored before the exchange's status is looked at, so a failed exchange does not
    // leave it off.
    if (parity == 1)
        if (const uint16_t restore = hwSetConfig(hw, CFG_PARITY, 1))
            return status ? status : restore;
    if (rxLastBits)
        *rxLastBits = 0;
    // A partial last byte is a success for raw use: a 4-bit answer returns 0 with rxLastBits 4,
    // while rxLastBits 0 means the last byte is whole.
    if (rlCode(status) == RL_OK_INCOMPLETE_BYTE) {
        uint16_t bits = 0;
        if (const uint16_t read = hwGetConfig(hw, CFG_RX_LAST_BITS, &bits))
            return read;
        if (rxLastBits)
            *rxLastBits = uint8_t(bits);
        return 0;
    }
    return status;
}

uint16_t mifare_auth_key_number(Mifare* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                uint16_t keyVersion, const uint8_t* uid)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // The key is named by number and version, so it does not pass through this layer, unlike in
    // mifare_auth_key.
    return restamp(hwMfcAuthenticateKeyNo(block->hw, blockNumber, keyType, keyNumber, keyVersion, uid));
}

uint16_t mifare_auth_key(Mifare* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid)
{
    if (!valid(block))
        return INVALID_BLOCK;
    return restamp(hwMfcAuthenticate(block->hw, blockNumber, keyType, key, uid));
}
