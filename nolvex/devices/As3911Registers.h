// AS3911 registers the driver and the protocol layer both address.
#pragma once

#include <cstdint>

inline constexpr uint8_t REG_OP_CONTROL = 0x02;
