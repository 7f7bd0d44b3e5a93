#pragma once
// A select-only type A card: UID, ATQA and SAK, no commands.
#include "common/SimCard.h"

namespace rigtest {

class PlainCard : public sim::ContactlessCard {
public:
    PlainCard(sim::Bytes uid, uint16_t atqa, uint8_t sak) : m_uid(std::move(uid)), m_atqa(atqa), m_sak(sak) {}
    sim::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    std::optional<sim::Bytes> transceive(const sim::Bytes&) override { return std::nullopt; }

private:
    sim::Bytes m_uid;
    uint16_t m_atqa;
    uint8_t m_sak;
};

} // namespace rigtest
