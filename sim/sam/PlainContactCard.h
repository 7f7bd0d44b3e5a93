#pragma once
// A contact card that is not a MIFARE SAM: it answers reset with its own ATR,
// accepts a PPS and refuses every command with 6D00 (instruction not known).
#include "common/SimCard.h"

namespace sim {

class PlainContactCard : public ContactCard {
public:
    // T=1, TA1 0x18, four historical bytes "PLCC"; TCK.
    static const Bytes DefaultATR;

    explicit PlainContactCard(Bytes atr = DefaultATR) : m_atr(std::move(atr)) {}

    Bytes atr() const override { return m_atr; }
    Bytes apdu(const Bytes& command) override;
    size_t commands() const { return m_commands; }

private:
    Bytes m_atr;
    size_t m_commands = 0;
};

} // namespace sim
