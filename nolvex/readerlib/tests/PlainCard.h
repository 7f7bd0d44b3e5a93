#pragma once
// A select-only type A card: UID, ATQA and SAK, no commands; optionally one
// Classic key that opens every sector.
#include <algorithm>

#include "common/SimCard.h"

namespace rigtest {

class PlainCard : public sim::ContactlessCard {
public:
    PlainCard(sim::Bytes uid, uint16_t atqa, uint8_t sak) : m_uid(std::move(uid)), m_atqa(atqa), m_sak(sak) {}
    sim::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    std::optional<sim::Bytes> transceive(const sim::Bytes&) override { return std::nullopt; }
    bool classicAuthenticate(uint8_t, uint8_t keyType, const uint8_t* key) override
    {
        return m_key && keyType == m_keyType && std::equal(m_key->begin(), m_key->end(), key);
    }
    void setClassicKey(uint8_t keyType, sim::Bytes key)
    {
        m_keyType = keyType;
        m_key = std::move(key);
    }

private:
    sim::Bytes m_uid;
    uint16_t m_atqa;
    uint8_t m_sak;
    uint8_t m_keyType = 0;
    std::optional<sim::Bytes> m_key;
};

} // namespace rigtest
