#pragma once
// The board's report on its health and on the cause of its last start.
#include "LPCTypes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ulvo::Board::Hardware {

class Status {
public:
    Status() = default;
    // Boot reason, watchdog, clock failure, debug, microcontroller reset.
    explicit Status(const LPCHWStatus& status);

    // "IgnitionOff" ... "HardFault" from the low four bits; "Undefined" for
    // codes 7-15 and whenever bit 7 is set.
    std::string bootReasonName() const;
    nlohmann::json toJson() const;

    uint32_t lastBootReason = 0;
    bool wdtTriggered = false;
    bool rtcFailed = false;
    bool debugEnabled = false;
    bool mcuReset = false;
};

} // namespace ulvo::Board::Hardware
