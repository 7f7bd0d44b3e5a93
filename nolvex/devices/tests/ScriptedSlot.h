#pragma once
// A SAM slot of the platform's smart-card driver with scripted behaviour
// around a simulated contact card.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "PlatformHooks.h"
#include "common/SimCard.h"

namespace samtest {

// A platform slot with scripted behaviour around a contact card.
class ScriptedSlot : public platform::SmartCardBackend {
public:
    explicit ScriptedSlot(sim::ContactCard* card) : m_card(card) {}

    int state() override { return m_powered ? 4 : m_state; }
    bool reset(bool, std::vector<uint8_t>& atr) override
    {
        ++resets;
        if (failedResets > 0) {
            --failedResets;
            return false;
        }
        m_powered = true;
        atr = m_card->atr();
        return true;
    }
    bool command(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) override
    {
        reply = m_card->apdu(request);
        return true;
    }
    void powerOff() override
    {
        m_powered = false;
        ++powerOffs;
    }
    int openError() override { return m_openError; }
    bool acceptsClockSettings() override { return m_clockAccepted; }
    bool atrRecord(uint8_t* record) override
    {
        if (!m_record)
            return false;
        std::copy(m_record->begin(), m_record->end(), record);
        return true;
    }

    int m_state = 3;
    int m_openError = 0;
    bool m_clockAccepted = true;
    std::optional<std::array<uint8_t, 30>> m_record;
    int failedResets = 0;
    int resets = 0;
    int powerOffs = 0;

private:
    sim::ContactCard* m_card;
    bool m_powered = false;
};

} // namespace samtest
