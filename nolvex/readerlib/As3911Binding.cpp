#include "As3911Binding.h"

#include "CAs3911Protocol.h"

namespace as3911 {
namespace {

CAs3911Protocol& object(void* protocol) { return *static_cast<CAs3911Protocol*>(protocol); }

constexpr uint16_t UNSUPPORTED_COMMAND = rlStatus(RL_COMP_HW, RL_UNSUPPORTED_COMMAND);

} // namespace

uint16_t exchange(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx, uint16_t* rxLength,
                  void* protocol)
{
    return toHwStatus(object(protocol).exchange(option, tx, txLength, rx, rxLength));
}

uint16_t applyProtocolSettings(uint8_t cardType, void* protocol)
{
    return toHwStatus(object(protocol).applyProtocolSettings(cardType));
}

uint16_t mfcAuthenticateKeyNo(uint8_t, uint8_t, uint16_t, uint16_t, const uint8_t*, void*) { return UNSUPPORTED_COMMAND; }

uint16_t mfcAuthenticate(uint8_t, uint8_t, const uint8_t*, const uint8_t*, void*) { return UNSUPPORTED_COMMAND; }

uint16_t setConfig(uint16_t option, uint16_t value, void* protocol)
{
    return toHwStatus(object(protocol).setConfig(option, value));
}

uint16_t getConfig(uint16_t option, uint16_t* value, void* protocol)
{
    return toHwStatus(object(protocol).getConfig(option, value));
}

uint16_t fieldOn(void* protocol) { return toHwStatus(object(protocol).fieldOn()); }

uint16_t fieldOff(void* protocol) { return toHwStatus(object(protocol).fieldOff()); }

uint16_t fieldReset(void* protocol) { return toHwStatus(object(protocol).fieldReset()); }

uint16_t wait(uint8_t unit, uint16_t duration, void* protocol)
{
    return toHwStatus(object(protocol).wait(unit, duration));
}

uint16_t bind(HwCallbacks* block, CAs3911Protocol* protocol)
{
    return hwInitCallbacks(block, sizeof *block, exchange, nullptr, nullptr, applyProtocolSettings,
                           mfcAuthenticateKeyNo, mfcAuthenticate, setConfig, getConfig, fieldOn, fieldOff, fieldReset,
                           wait, protocol);
}

} // namespace as3911
