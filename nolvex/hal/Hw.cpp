#include "Hw.h"

namespace {

// The implementation behind a block, or null (then 0x0220).
const HwOperations* implementationOf(const void* block)
{
    const uint16_t id = rlBlockIdOf(block);
    if (id >> 8 != RL_COMP_HW)
        return nullptr;
    switch (uint8_t(id)) {
    case HW_IMPL_CALLBACK:
        return &g_hwCallbackOperations;
    case HW_IMPL_RC663:
        return &g_hwRc663Operations;
    case HW_IMPL_SAM:
        return &g_hwSamOperations;
    default:
        return nullptr;
    }
}

constexpr uint16_t INVALID_BLOCK = rlStatus(RL_COMP_HW, RL_INVALID_BLOCK);

} // namespace

#define HW_DISPATCH(op, ...)                                \
    const HwOperations* impl = implementationOf(block);     \
    return impl ? impl->op(block, __VA_ARGS__) : INVALID_BLOCK

uint16_t hwExchange(void* block, uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                    uint16_t* rxLength)
{
    HW_DISPATCH(exchange, option, tx, txLength, rx, rxLength);
}

uint16_t hwWriteRegister(void* block, uint8_t reg, uint8_t value) { HW_DISPATCH(writeRegister, reg, value); }
uint16_t hwReadRegister(void* block, uint8_t reg, uint8_t* value) { HW_DISPATCH(readRegister, reg, value); }
uint16_t hwApplyProtocolSettings(void* block, uint8_t cardType) { HW_DISPATCH(applyProtocolSettings, cardType); }
uint16_t hwSetConfig(void* block, uint16_t option, uint16_t value) { HW_DISPATCH(setConfig, option, value); }
uint16_t hwGetConfig(void* block, uint16_t option, uint16_t* value) { HW_DISPATCH(getConfig, option, value); }

uint16_t hwMfcAuthenticateKeyNo(void* block, uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber,
                                uint16_t keyVersion, const uint8_t* uid)
{
    HW_DISPATCH(mfcAuthenticateKeyNo, blockNumber, keyType, keyNumber, keyVersion, uid);
}

uint16_t hwMfcAuthenticate(void* block, uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid)
{
    HW_DISPATCH(mfcAuthenticate, blockNumber, keyType, key, uid);
}

uint16_t hwFieldOn(void* block)
{
    const HwOperations* impl = implementationOf(block);
    return impl ? impl->fieldOn(block) : INVALID_BLOCK;
}

uint16_t hwFieldOff(void* block)
{
    const HwOperations* impl = implementationOf(block);
    return impl ? impl->fieldOff(block) : INVALID_BLOCK;
}

uint16_t hwFieldReset(void* block)
{
    const HwOperations* impl = implementationOf(block);
    return impl ? impl->fieldReset(block) : INVALID_BLOCK;
}

uint16_t hwWait(void* block, uint8_t unit, uint16_t duration) { HW_DISPATCH(wait, unit, duration); }
