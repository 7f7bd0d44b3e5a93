#pragma once
// The UlvoLUCv2 layout (Ultralight EV1 with layout version 2 in page 3).
#include "Protocols/Ultralight.h"

#include <cstdint>

namespace UlvoLUCv2 {

class CardReader {
public:
    // The layout version: the first byte of page 3, 0 when it cannot be read.
    static uint8_t readCardVersion(NFC::Ultralight& card);
};

} // namespace UlvoLUCv2
