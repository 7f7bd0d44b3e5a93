#include "MifarePlus.h"

// The SAM does the MIFARE Plus cryptography; its commands are not wired yet.
namespace mfp {
namespace {
constexpr uint16_t NOT_OFFERED = rlStatus(RL_COMP_PLUS, RL_UNSUPPORTED_COMMAND);
}

uint16_t samAuthenticate(MifarePlusSam*, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint8_t,
                         const uint8_t*, uint8_t, const uint8_t*, uint8_t*, uint8_t*)
{
    return NOT_OFFERED;
}
uint16_t samRead(MifarePlusSam*, uint8_t, uint8_t, uint8_t, uint16_t, uint8_t, uint8_t*) { return NOT_OFFERED; }
uint16_t samWriteCommand(MifarePlusSam*, uint8_t, uint16_t, uint16_t, const uint8_t*, uint16_t) { return NOT_OFFERED; }
uint16_t samProximityCheck(MifarePlusSam*, uint8_t, const uint8_t*, uint8_t, uint8_t, uint8_t*) { return NOT_OFFERED; }
} // namespace mfp
