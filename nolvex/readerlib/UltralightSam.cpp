#include "Ultralight.h"

uint16_t ultralight_authenticate_sam(UltralightSam*, uint16_t, uint16_t)
{
    return rlStatus(RL_COMP_ULTRALIGHT, RL_UNSUPPORTED_COMMAND);
}
