// Status words both simulated Calypso parts answer with, and the helper that
// appends one to an answer; for this folder's units.
#pragma once

#include "common/SimCard.h"

namespace sim {

inline const Bytes Ok{0x90, 0x00};
inline const Bytes WrongLength{0x67, 0x00};

inline Bytes withStatus(Bytes data, const Bytes& sw = Ok)
{
    data.insert(data.end(), sw.begin(), sw.end());
    return data;
}

} // namespace sim
