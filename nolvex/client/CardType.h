#pragma once
// The kinds of card that card detection reports: one bit per kind, plus
// bit 0 when the card also speaks ISO 14443-4.
#include <cstdint>

#include "Export.h"

namespace nfc {

enum CardType : uint32_t {
    CARD_ISO14443_4 = 1,
    CARD_TYPE_B = 2,
    CARD_CLASSIC_1K = 4,
    CARD_CLASSIC_4K = 8,
    CARD_PLUS_2K = 16,
    CARD_PLUS_4K = 32,
    CARD_ULTRALIGHT = 64,
    CARD_CLASSIC_MINI = 128,
    CARD_SRI = 256,
};

// The card type of a type A card from its SAK byte.
NOLVEX_EXPORT uint32_t cardTypeFromSak(uint8_t sak);

} // namespace nfc
