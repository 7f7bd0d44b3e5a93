// Generation-1 host authentication and secure messaging.
#include "HwSamInternal.h"

using namespace samhw;

namespace samhw {

uint16_t gen1ProtectCommand(HwSam*, uint16_t*) { return 0; }

uint16_t gen1CheckAnswer(HwSam*, const uint8_t*, uint8_t*, uint16_t*) { return 0; }

uint16_t gen1HostAuthenticate(HwSam*, uint8_t, uint16_t, uint16_t, uint8_t, uint8_t, const uint8_t*, uint8_t)
{
    return status(RL_UNSUPPORTED_COMMAND);
}

} // namespace samhw
