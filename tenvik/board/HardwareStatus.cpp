/*
 * Decodes the board's raw status array into flags and a named boot reason, and turns them into
 * JSON.
 */
#include "board/HardwareStatus.h"

#include <iterator>

namespace ulvo::Board::Hardware {

namespace {

constexpr const char* BOOT_REASONS[] = {
    "IgnitionOff", "Overheated", "BrownOutDetected", "SoftReset", "HardReset", "PowerButton", "HardFault",
};

} // namespace

Status::Status(const LPCHWStatus& status)
    : lastBootReason(status[0]), wdtTriggered(status[1] != 0), rtcFailed(status[2] != 0),
      debugEnabled(status[3] != 0), mcuReset(status[4] != 0)
{
}

std::string Status::bootReasonName() const
{
    // Bits 4 to 6 are ignored: 0x03 and 0x13 both give "SoftReset", while 0x83 gives "Undefined"
    // because of bit 7.
    const unsigned code = lastBootReason & 0x0F;
    if ((lastBootReason & 0x80) || code >= std::size(BOOT_REASONS))
        return "Undefined";
    return BOOT_REASONS[code];
}

nlohmann::json Status::toJson() const
{
    return {{"wdtTriggered", wdtTriggered},
            {"rtcFailed", rtcFailed},
            {"debugEnabled", debugEnabled},
            {"lastBootReason", bootReasonName()},
            {"mcuReset", mcuReset}};
}

} // namespace ulvo::Board::Hardware
