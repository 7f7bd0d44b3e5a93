#include "CDevSam.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Log.h"

namespace {

constexpr int STATE_PRESENT = 3;
constexpr int STATE_ACTIVE = 4;
constexpr int FAST_CLOCK = 26;
constexpr int FAST_DIVIDER_A = 9;
constexpr int FAST_DIVIDER_B = 6;
constexpr int RESET_ATTEMPTS = 3;
constexpr uint8_t ATR_COUNT_MAX = 16;

} // namespace

CDevSam::CDevSam()
{
    for (auto platformSlot : {hal::CSmartCard::SLOT_1, hal::CSmartCard::SLOT_2, hal::CSmartCard::SLOT_4,
                              hal::CSmartCard::SLOT_5})
        m_slots.push_back(std::make_unique<hal::CSmartCard>(platformSlot));
}

CDevSam::~CDevSam() = default;

hal::CSmartCard* CDevSam::slot(int sam) const
{
    return sam >= 0 && size_t(sam) < m_slots.size() ? m_slots[size_t(sam)].get() : nullptr;
}

bool CDevSam::isValidSlot(int sam) const { return slot(sam) != nullptr; }

bool CDevSam::isActive(int sam)
{
    hal::CSmartCard* s = slot(sam);
    return s && s->waitState(0) == STATE_ACTIVE;
}

bool CDevSam::open(int sam, bool fastClock)
{
    hal::CSmartCard* s = slot(sam);
    if (!s)
        return false;
    for (auto& other : m_slots)
        other->close();
    if (!s->open()) {
        nfc::logInfo("ERROR: open error for sam #%d, error = %d\n", sam, s->getLastError());
        return false;
    }
    if (s->waitState(0) != STATE_PRESENT)
        return false;
    if (fastClock && !(s->setClock(FAST_CLOCK) && s->setDividers(FAST_DIVIDER_A, FAST_DIVIDER_B)))
        nfc::logInfo("WARNING: Dividers setting failed!");
    bool reset = false;
    for (int attempt = 0; attempt < RESET_ATTEMPTS && !reset; ++attempt)
        reset = s->reset(false);
    return reset;
}

void CDevSam::close(int sam)
{
    if (hal::CSmartCard* s = slot(sam))
        s->close();
}

const hal::CSmartCard::CardATR* CDevSam::atr(int sam, uint32_t* length)
{
    hal::CSmartCard* s = slot(sam);
    if (!s || s->waitState(0) != STATE_ACTIVE || !s->getATR(&m_atr))
        return nullptr;
    if (length)
        *length = sizeof m_atr;
    return &m_atr;
}

bool CDevSam::atrBytes(int sam, uint8_t* buffer, uint32_t* length)
{
    if (!buffer || !atr(sam, nullptr))
        return false;
    m_atr.historicalCount = std::min(m_atr.historicalCount, ATR_COUNT_MAX);
    std::memcpy(buffer, m_atr.historical, m_atr.historicalCount);
    buffer[m_atr.historicalCount] = 0;
    if (length)
        *length = m_atr.historicalCount;
    return true;
}

uint16_t CDevSam::command(int sam, const uint8_t* data, uint32_t length, uint8_t* answer, uint16_t capacity)
{
    hal::CSmartCard* s = slot(sam);
    if (!s || s->waitState(0) != STATE_ACTIVE || (length && !data))
        return 0;
    std::string reply;
    if (!s->command(std::string(reinterpret_cast<const char*>(data), length), &reply))
        return 0;
    const uint16_t n = uint16_t(std::min<size_t>(reply.size(), capacity));
    if (n)
        std::memcpy(answer, reply.data(), n);
    return n;
}
