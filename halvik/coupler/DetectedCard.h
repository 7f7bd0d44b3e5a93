// The card the coupler detected last, as the coupler record holds it; for
// the coupler layer's own units.
#pragma once

#include "coupler/Coupler.h"

inline CscCrdDetect& card()
{
    return cfgCoupleur.CrdDetect;
}
