/*
 * Sorts a SAK byte by its bits into one card kind, adding the ISO 14443-4 bit where it applies.
 * For example 0x09 gives CARD_CLASSIC_MINI, and 0x28 gives CARD_CLASSIC_1K with CARD_ISO14443_4, 4
 * + 1 = 5.
 */
#include "CardType.h"

namespace nfc {

uint32_t cardTypeFromSak(uint8_t sak)
{
    // ISO 14443-4 compliance (0x20) counts only without the UID-incomplete
    // bit (0x04).
    const uint32_t layer4 = (sak & 0x20) && !(sak & 0x04) ? uint32_t(CARD_ISO14443_4) : 0u;
    const bool classic = sak & 0x08;
    const bool large = sak & 0x10;
    const bool odd = sak & 0x01;
    if (!classic && !large)
        return (sak & 0x20) ? CARD_ISO14443_4 : CARD_ULTRALIGHT;
    if (!classic)
        return (odd ? CARD_PLUS_4K : CARD_PLUS_2K) | layer4;
    if (large)
        return CARD_CLASSIC_4K | layer4;
    return (odd ? CARD_CLASSIC_MINI : CARD_CLASSIC_1K) | layer4;
}

} // namespace nfc
