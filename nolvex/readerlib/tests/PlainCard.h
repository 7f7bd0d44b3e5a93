#pragma once
// A select-only type A card: UID, ATQA and SAK. Optionally one Classic key
// that opens every sector, scripted layer-3 answers, and a layer-4 side
// that echoes each information field (or gives scripted answers).
#include <algorithm>
#include <deque>

#include "common/SimCard.h"

namespace rigtest {

class PlainCard : public sim::ContactlessCard {
public:
    PlainCard(sim::Bytes uid, uint16_t atqa, uint8_t sak) : m_uid(std::move(uid)), m_atqa(atqa), m_sak(sak) {}
    sim::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    sim::Bytes ats() const override { return {0x05, 0x78, 0x80, 0x70, 0x02}; }

    // The next frames are answered with these bytes as on air (CRC included
    // when wanted; one byte is a 4-bit ACK/NAK).
    void script(sim::Bytes answer) { m_script.push_back(std::move(answer)); }
    std::optional<sim::Bytes> transceive(const sim::Bytes&) override
    {
        if (m_script.empty())
            return std::nullopt;
        sim::Bytes answer = std::move(m_script.front());
        m_script.pop_front();
        return answer;
    }
    std::optional<sim::Bytes> exchange4(const sim::Bytes& field) override
    {
        m_fields.push_back(field);
        return field;
    }
    // Information fields received at layer 4.
    const std::vector<sim::Bytes>& fields() const { return m_fields; }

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
    std::deque<sim::Bytes> m_script;
    std::vector<sim::Bytes> m_fields;
};

} // namespace rigtest
