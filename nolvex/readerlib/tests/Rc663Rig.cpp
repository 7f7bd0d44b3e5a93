#include "Rc663Rig.h"

namespace rigtest {
namespace {

Rc663Rig& rigOf(void* context) { return *static_cast<Rc663Rig*>(context); }

uint16_t exchange(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx, uint16_t* rxLength, void* c)
{
    return hwExchange(&rigOf(c).rc663(), option, tx, txLength, rx, rxLength);
}
uint16_t writeRegister(uint8_t reg, uint8_t value, void* c) { return hwWriteRegister(&rigOf(c).rc663(), reg, value); }
uint16_t readRegister(uint8_t reg, uint8_t* value, void* c) { return hwReadRegister(&rigOf(c).rc663(), reg, value); }
uint16_t protocolSettings(uint8_t cardType, void* c) { return hwApplyProtocolSettings(&rigOf(c).rc663(), cardType); }
uint16_t authenticateKeyNo(uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber, uint16_t keyVersion,
                           const uint8_t* uid, void* c)
{
    return hwMfcAuthenticateKeyNo(&rigOf(c).rc663(), blockNumber, keyType, keyNumber, keyVersion, uid);
}
uint16_t authenticate(uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid, void* c)
{
    return hwMfcAuthenticate(&rigOf(c).rc663(), blockNumber, keyType, key, uid);
}
uint16_t setConfig(uint16_t option, uint16_t value, void* c) { return hwSetConfig(&rigOf(c).rc663(), option, value); }
uint16_t getConfig(uint16_t option, uint16_t* value, void* c) { return hwGetConfig(&rigOf(c).rc663(), option, value); }
uint16_t fieldOn(void* c) { return hwFieldOn(&rigOf(c).rc663()); }
uint16_t fieldOff(void* c) { return hwFieldOff(&rigOf(c).rc663()); }
uint16_t fieldReset(void* c) { return hwFieldReset(&rigOf(c).rc663()); }

} // namespace

Rc663Rig::Rc663Rig()
{
    m_model.attachField(&m_field);
    m_chip.init();
    m_block.device = &m_chip;
    hwInitRc663(&m_block, sizeof m_block, nullptr, nullptr, m_tx, sizeof m_tx, m_rx, sizeof m_rx);
    hwApplyProtocolSettings(&m_block, CARD_TYPE_ISO14443A);
    hwFieldOn(&m_block);
    auto wait = [](uint8_t unit, uint16_t duration, void* c) {
        Rc663Rig& rig = rigOf(c);
        if (unit <= HW_UNIT_MS)
            rig.m_waitsUs.push_back(unit == HW_UNIT_MS ? uint32_t(duration) * 1000 : duration);
        return hwWait(&rig.m_block, unit, duration);
    };
    hwInitCallbacks(&m_front, sizeof m_front, exchange, writeRegister, readRegister, protocolSettings,
                    authenticateKeyNo, authenticate, setConfig, getConfig, fieldOn, fieldOff, fieldReset, wait, this);
}

RigFactory Rc663Rig::factory()
{
    return {"Rc663", [] { return std::unique_ptr<ReaderRig>(new Rc663Rig); }};
}

uint16_t Rc663Rig::option(uint16_t id) const
{
    uint16_t value = 0;
    auto* block = const_cast<HwRc663*>(&m_block);
    if (id == CFG_RX_ALIGN)
        return uint16_t((m_model.peek(sim::Rc663::REG_RX_BIT_CTRL) >> 4) & 7);
    return hwGetConfig(block, id, &value) == 0 ? value : 0;
}

uint32_t Rc663Rig::timeoutUs() const
{
    return m_block.timeoutUnit == HW_UNIT_MS ? uint32_t(m_block.shadow[CFG_TIMEOUT_MS]) * 1000
                                             : m_block.shadow[CFG_TIMEOUT_US];
}

// The chip keeps key A of key number n in slot 2n and key B in 2n + 1;
// only version 0 exists.
void Rc663Rig::storeClassicKeys(uint16_t number, uint16_t version, const std::array<uint8_t, 6>& keyA,
                                const std::array<uint8_t, 6>& keyB)
{
    if (version != 0 || number > 127)
        return;
    auto& image = m_model.eeprom();
    std::copy(keyA.begin(), keyA.end(), image.begin() + long(sim::Rc663::KEY_AREA + 12 * number));
    std::copy(keyB.begin(), keyB.end(), image.begin() + long(sim::Rc663::KEY_AREA + 12 * number + 6));
}

} // namespace rigtest
