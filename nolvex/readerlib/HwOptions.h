#pragma once
// Helpers the protocol layers share for configuring the hardware layer.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "Hw.h"

namespace rl {

// Sets options in order, stopping at the first failure.
inline uint16_t setAll(void* hw, std::initializer_list<std::pair<uint16_t, uint16_t>> options)
{
    for (const auto& [option, value] : options)
        if (const uint16_t status = hwSetConfig(hw, option, value))
            return status;
    return 0;
}

// Sets an answer timeout in microseconds, as milliseconds when it does not
// fit the 16-bit microsecond option.
inline uint16_t setTimeout(void* hw, uint32_t us)
{
    return us >= 65536 ? hwSetConfig(hw, CFG_TIMEOUT_MS, uint16_t(us / 1000)) : hwSetConfig(hw, CFG_TIMEOUT_US, uint16_t(us));
}

// Waits a time in microseconds, as milliseconds when it does not fit.
inline uint16_t waitUs(void* hw, uint32_t us)
{
    return us >= 65536 ? hwWait(hw, HW_UNIT_MS, uint16_t(us / 1000)) : hwWait(hw, HW_UNIT_US, uint16_t(us));
}

// Transmission errors that the protocols repeat.
inline bool transmissionError(uint16_t status)
{
    const uint8_t code = rlCode(status);
    return code == RL_NO_RESPONSE || code == RL_INTEGRITY || code == RL_COLLISION || code == RL_FRAMING;
}

// Repeats an operation while it ends in "no response", at most three times.
template <typename Call>
uint16_t withRetries(Call call)
{
    uint16_t status = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        status = call();
        if (rlCode(status) != RL_NO_RESPONSE)
            break;
    }
    return status;
}

} // namespace rl
