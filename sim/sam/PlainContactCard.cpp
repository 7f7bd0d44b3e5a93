/*
 * Counts the commands it refuses and builds its default ATR once.
 */
#include "sam/PlainContactCard.h"

namespace sim {

namespace {

Bytes withTck(Bytes atr) {
    uint8_t tck = 0;
    // Starts at 1 since TCK leaves out TS; the default comes to 0x10.
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

} // namespace

const Bytes PlainContactCard::DefaultATR = withTck({0x3B, 0x94, 0x18, 0x81, 0x01, 'P', 'L', 'C', 'C'});

Bytes PlainContactCard::apdu(const Bytes&) {
    ++m_commands;
    return {0x6D, 0x00};
}

} // namespace sim
