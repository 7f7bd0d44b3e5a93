#include "CallbackRig.h"
#include "RigSuite.h"

#include <cstring>
#include <set>

namespace rigtest {
namespace {

// Options the rig knows; any other answers 0x0223 like an implementation.
const std::set<uint16_t> KNOWN = {CFG_PARITY,       CFG_TX_CRC,  CFG_RX_CRC,      CFG_TX_LAST_BITS,
                                  CFG_RX_LAST_BITS, CFG_RX_ALIGN, CFG_RX_WAIT,    CFG_CLEAR_AFTER_COLLISION,
                                  CFG_TX_RATE,      CFG_RX_RATE, CFG_TIMEOUT_US,  CFG_TIMEOUT_MS,
                                  CFG_CRYPTO1_OFF,  CFG_LAYER4_FRAME};

} // namespace

CallbackRig::CallbackRig()
{
    hwInitCallbacks(&m_block, sizeof m_block, exchange, nullptr, nullptr, nullptr, mfcAuthenticateKeyNo,
                    mfcAuthenticate, setConfig, getConfig, nullptr, nullptr, fieldReset, nullptr, this);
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
    if (!KNOWN.count(option) || option == CFG_RX_LAST_BITS)
        return rlStatus(RL_COMP_HW, RL_UNSUPPORTED_PARAMETER);
    if (option == CFG_CRYPTO1_OFF && value == 0)
        return 0; // only switching the cipher off has an effect
    rig.m_options[option] = value;
    return 0;
}

uint16_t CallbackRig::getConfig(uint16_t option, uint16_t* value, void* context)
{
    auto& rig = *static_cast<CallbackRig*>(context);
    if (!KNOWN.count(option))
        return rlStatus(RL_COMP_HW, RL_UNSUPPORTED_PARAMETER);
    *value = option == CFG_RX_LAST_BITS ? rig.m_rxLastBits : rig.option(option);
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
        rig.m_tx.clear();
    rig.m_tx.insert(rig.m_tx.end(), tx, tx + txLength);
    if (buffering == XCHG_BUFFER_FIRST || buffering == XCHG_BUFFER_CONT)
        return 0;

    sim::AirFrame frame;
    frame.bytes = rig.m_tx;
    frame.lastBits = uint8_t(rig.option(CFG_TX_LAST_BITS));
    frame.parity = rig.option(CFG_PARITY) != 0;
    frame.txCrc = rig.option(CFG_TX_CRC) != 0;
    frame.rxCrc = rig.option(CFG_RX_CRC) != 0;
    frame.rxAlign = uint8_t(rig.option(CFG_RX_ALIGN));
    frame.txRate = uint8_t(rig.option(CFG_TX_RATE));
    frame.rxRate = uint8_t(rig.option(CFG_RX_RATE));
    rig.m_tx.clear();
    rig.m_options[CFG_TX_LAST_BITS] = 0; // reset after every exchange
    const sim::AirAnswer answer = rig.m_field.transceive(frame);

    std::memcpy(rig.m_rx, answer.bytes.data(), std::min(answer.bytes.size(), sizeof rig.m_rx));
    *rx = rig.m_rx;
    *rxLength = uint16_t(std::min(answer.bytes.size(), sizeof rig.m_rx));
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
    return answer.lastBits ? rlStatus(RL_COMP_HW, RL_OK_INCOMPLETE_BYTE) : 0;
}

// The chip rigs join this list as they are built.
std::vector<RigFactory> allRigs() { return {CallbackRig::factory()}; }

} // namespace rigtest
