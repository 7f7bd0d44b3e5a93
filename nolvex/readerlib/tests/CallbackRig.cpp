#include "CallbackRig.h"
#include "Rc663Rig.h"
#include "RigSuite.h"
#include "As3911Rig.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace rigtest {
namespace {

// Options the rig knows; any other answers 0x0223 like an implementation.
const std::set<uint16_t> KNOWN = {
    CFG_PARITY,       CFG_TX_CRC,        CFG_RX_CRC,         CFG_TX_LAST_BITS, CFG_RX_LAST_BITS, CFG_RX_ALIGN,
    CFG_RX_WAIT,      CFG_CLEAR_AFTER_COLLISION, CFG_TX_RATE, CFG_RX_RATE,   CFG_TIMEOUT_US,   CFG_TIMEOUT_MS,
    CFG_CRYPTO1_OFF,  CFG_LAYER4_FRAME,  CFG_TXBUF_OFFSET,   CFG_RXBUF_START,  CFG_RXBUF_SIZE,   CFG_TXBUF_SIZE,
    CFG_TXBUF_LENGTH, CFG_TXBUF_BYTE,  CFG_TIMING_MODE,   CFG_TIMING_US};

} // namespace

CallbackRig::CallbackRig()
{
    hwInitCallbacks(&m_block, sizeof m_block, exchange, nullptr, nullptr, protocolSettings, mfcAuthenticateKeyNo,
                    mfcAuthenticate, setConfig, getConfig, nullptr, nullptr, fieldReset, wait, this);
    m_options[CFG_PARITY] = 1;
    m_options[CFG_CRYPTO1_OFF] = 1;
}

RigFactory CallbackRig::factory()
{
    return {"Callback", [] { return std::unique_ptr<ReaderRig>(new CallbackRig); }};
}

void CallbackRig::storeClassicKeys(uint16_t number, uint16_t version, const std::array<uint8_t, 6>& keyA,
                                   const std::array<uint8_t, 6>& keyB)
{
    auto& entry = m_classicKeys[{number, version}];
    std::copy(keyA.begin(), keyA.end(), entry.begin());
    std::copy(keyB.begin(), keyB.end(), entry.begin() + 6);
}

uint16_t CallbackRig::mfcAuthenticate(uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid,
                                      void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (keyType != 0x0A && keyType != 0x0B)
        return rlStatus(RL_COMP_HW, RL_INVALID_PARAMETER);
    switch (rig.m_field.classicAuthenticate(blockNumber, keyType, key, uid)) {
    case sim::FieldSimulator::AuthResult::Authenticated:
        rig.m_options[CFG_CRYPTO1_OFF] = 0; // the cipher is on
        return 0;
    case sim::FieldSimulator::AuthResult::Refused:
        return rlStatus(RL_COMP_HW, RL_AUTH_FAILED);
    case sim::FieldSimulator::AuthResult::NoCard:
        break;
    }
    return rlStatus(RL_COMP_HW, RL_NO_RESPONSE);
}

uint16_t CallbackRig::mfcAuthenticateKeyNo(uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                           uint16_t keyVersion, const uint8_t* uid, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    const auto entry = rig.m_classicKeys.find({keyNumber, keyVersion});
    if (entry == rig.m_classicKeys.end())
        return rlStatus(RL_COMP_HW, RL_KEY);
    const uint8_t* key = entry->second.data() + (keyType == 0x0B ? 6 : 0);
    return mfcAuthenticate(blockNumber, keyType, key, uid, context);
}

uint16_t CallbackRig::option(uint16_t id) const
{
    const auto it = m_options.find(id);
    return it == m_options.end() ? 0 : it->second;
}

uint16_t CallbackRig::setConfig(uint16_t option, uint16_t value, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (!KNOWN.count(option) || option == CFG_RX_LAST_BITS || option == CFG_TIMING_US || option == CFG_RXBUF_SIZE || option == CFG_TXBUF_SIZE)
        return rlStatus(RL_COMP_HW, RL_UNSUPPORTED_PARAMETER);
    switch (option) {
    case CFG_CRYPTO1_OFF:
        if (value == 0)
            return 0; // only switching the cipher off has an effect
        break;
    case CFG_TIMEOUT_US:
        rig.m_timeoutUs = value;
        rig.m_timeoutInMs = false;
        break;
    case CFG_TIMEOUT_MS:
        rig.m_timeoutUs = uint32_t(value) * 1000;
        rig.m_timeoutInMs = true;
        break;
    case CFG_TXBUF_OFFSET:
    case CFG_TXBUF_LENGTH:
    case CFG_RXBUF_START:
        if (value >= BUFFER_SIZE)
            return rlStatus(RL_COMP_HW, RL_PARAMETER_OVERFLOW);
        (option == CFG_TXBUF_OFFSET ? rig.m_txOffset : option == CFG_TXBUF_LENGTH ? rig.m_txLength : rig.m_rxStart) =
            value;
        break;
    case CFG_TXBUF_BYTE:
        rig.m_tx[rig.m_txOffset] = uint8_t(value);
        break;
    default:
        break;
    }
    rig.m_options[option] = value;
    return 0;
}

uint16_t CallbackRig::getConfig(uint16_t option, uint16_t* value, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (!KNOWN.count(option))
        return rlStatus(RL_COMP_HW, RL_UNSUPPORTED_PARAMETER);
    switch (option) {
    case CFG_RX_LAST_BITS:
        *value = rig.m_rxLastBits;
        return 0;
    case CFG_TIMEOUT_US:
        if (rig.m_timeoutUs > 0xFFFF)
            return rlStatus(RL_COMP_HW, RL_PARAMETER_OVERFLOW);
        *value = uint16_t(rig.m_timeoutUs);
        return 0;
    case CFG_TIMEOUT_MS:
        *value = uint16_t(rig.m_timeoutUs / 1000);
        return 0;
    case CFG_RXBUF_SIZE:
        *value = uint16_t(BUFFER_SIZE - rig.m_rxStart);
        return 0;
    case CFG_TXBUF_SIZE:
        *value = BUFFER_SIZE;
        return 0;
    case CFG_TXBUF_LENGTH:
        *value = rig.m_txLength;
        return 0;
    case CFG_TXBUF_BYTE:
        *value = rig.m_tx[rig.m_txOffset];
        return 0;
    case CFG_TIMING_US: // reading clears it
        *value = uint16_t(std::min<uint32_t>(rig.m_timingUs, 0xFFFF));
        rig.m_timingUs = 0;
        return 0;
    default:
        *value = rig.option(option);
        return 0;
    }
}

uint16_t CallbackRig::protocolSettings(uint8_t cardType, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (cardType != CARD_TYPE_ISO14443A && cardType != CARD_TYPE_ISO14443B)
        return rlStatus(RL_COMP_HW, RL_UNSUPPORTED_PARAMETER);
    const bool typeB = cardType == CARD_TYPE_ISO14443B;
    rig.m_field.setTypeB(typeB);
    rig.m_options[CFG_PARITY] = typeB ? 0 : 1;
    rig.m_options[CFG_TX_CRC] = typeB ? 1 : 0;
    rig.m_options[CFG_RX_CRC] = typeB ? 1 : 0;
    return 0;
}

uint16_t CallbackRig::wait(uint8_t unit, uint16_t duration, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (unit > HW_UNIT_MS)
        return rlStatus(RL_COMP_HW, RL_INVALID_PARAMETER);
    rig.m_waitsUs.push_back(unit == HW_UNIT_MS ? uint32_t(duration) * 1000 : duration);
    return 0;
}

uint16_t CallbackRig::fieldReset(void* context)
{
    static_cast<CallbackRig*>(context)->m_field.fieldReset();
    return 0;
}

uint16_t CallbackRig::exchange(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                               uint16_t* rxLength, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    rig.exchanges.emplace_back(option, Bytes(tx, tx + txLength));
    rig.outPointers.emplace_back(rx, rxLength);
    *rxLength = 0;
    const uint16_t buffering = option & XCHG_BUFFER_MASK;
    if (buffering == XCHG_DEFAULT || buffering == XCHG_BUFFER_FIRST)
        rig.m_txLength = 0;
    if (rig.m_txLength + txLength > BUFFER_SIZE)
        return rlStatus(RL_COMP_HW, RL_BUFFER_OVERFLOW);
    if (txLength)
        std::memcpy(rig.m_tx + rig.m_txLength, tx, txLength);
    rig.m_txLength = uint16_t(rig.m_txLength + txLength);
    if (buffering == XCHG_BUFFER_FIRST || buffering == XCHG_BUFFER_CONT)
        return 0;

    sim::AirFrame frame;
    frame.bytes.assign(rig.m_tx, rig.m_tx + rig.m_txLength);
    frame.lastBits = uint8_t(rig.option(CFG_TX_LAST_BITS));
    frame.parity = rig.option(CFG_PARITY) != 0;
    frame.txCrc = rig.option(CFG_TX_CRC) != 0;
    frame.rxCrc = rig.option(CFG_RX_CRC) != 0;
    frame.rxAlign = uint8_t(rig.option(CFG_RX_ALIGN));
    frame.txRate = uint8_t(rig.option(CFG_TX_RATE));
    frame.rxRate = uint8_t(rig.option(CFG_RX_RATE));
    frame.timeoutUs = rig.m_timeoutUs;
    rig.m_txLength = 0;
    rig.m_options[CFG_TX_LAST_BITS] = 0; // reset after every exchange
    const sim::AirAnswer answer = rig.m_field.transceive(frame);
    if (rig.option(CFG_TIMING_MODE))
        rig.m_timingUs += answer.timeUs;

    // The answer lands at the receive start; the pointer handed out is the
    // buffer's beginning and the length counts from there.
    const size_t room = BUFFER_SIZE - rig.m_rxStart;
    const size_t stored = std::min(answer.bytes.size(), room);
    std::memcpy(rig.m_rx + rig.m_rxStart, answer.bytes.data(), stored);
    *rx = rig.m_rx;
    *rxLength = uint16_t(rig.m_rxStart + stored);
    rig.m_rxLastBits = answer.lastBits;
    switch (answer.kind) {
    case sim::AirAnswer::Kind::Silent:
        *rxLength = 0;
        return rlStatus(RL_COMP_HW, RL_NO_RESPONSE);
    case sim::AirAnswer::Kind::CrcError:
    case sim::AirAnswer::Kind::ParityError:
        return rlStatus(RL_COMP_HW, RL_INTEGRITY);
    case sim::AirAnswer::Kind::Collision:
        return rlStatus(RL_COMP_HW, RL_COLLISION);
    case sim::AirAnswer::Kind::Data:
        break;
    }
    if (stored < answer.bytes.size())
        return rlStatus(RL_COMP_HW, RL_BUFFER_OVERFLOW);
    return answer.lastBits ? rlStatus(RL_COMP_HW, RL_OK_INCOMPLETE_BYTE) : 0;
}

// The chip rigs join this list as they are built.
std::vector<RigFactory> allRigs() { return {CallbackRig::factory(), Rc663Rig::factory(), As3911Rig::factory()}; }
// The AS3911B has no Classic cipher and cannot take 4-bit acknowledgements.
std::vector<RigFactory> classicRigs() { return {CallbackRig::factory(), Rc663Rig::factory()}; }

} // namespace rigtest
