#include "hal/CSmartCard.h"

#include <cstring>

#include "PlatformHooks.h"

namespace hal {
namespace {

platform::SmartCardBackend* backendOf(int slot)
{
    const auto& cards = platform::hooks().smartCards;
    const auto it = cards.find(slot);
    return it == cards.end() ? nullptr : it->second;
}

} // namespace

CSmartCard::~CSmartCard() { close(); }

bool CSmartCard::fail(Error error)
{
    m_lastError = error;
    return false;
}

bool CSmartCard::open()
{
    if (auto* card = backendOf(m_slot))
        if (const int error = card->openError())
            return fail(Error(error));
    m_opened = true;
    m_lastError = ERROR_NONE;
    return true;
}

bool CSmartCard::close()
{
    if (m_opened && !m_atr.empty())
        if (auto* card = backendOf(m_slot))
            card->powerOff();
    m_atr.clear();
    m_opened = false;
    return true;
}

bool CSmartCard::reset(bool warm)
{
    if (!m_opened)
        return fail(ERROR_NOT_OPENED);
    auto* card = backendOf(m_slot);
    if (!card)
        return fail(ERROR_NO_CARD);
    std::vector<uint8_t> atr;
    if (!card->reset(warm, atr) || atr.empty())
        return fail(ERROR_RESET);
    m_atr = std::move(atr);
    return true;
}

bool CSmartCard::setClock(int code)
{
    if (!m_opened)
        return fail(ERROR_NOT_OPENED);
    if (auto* card = backendOf(m_slot); card && !card->acceptsClockSettings())
        return fail(ERROR_COMMAND);
    platform::recordEvent("smartcard " + std::to_string(m_slot) + " setClock " + std::to_string(code));
    return true;
}

bool CSmartCard::setDividers(int a, int b)
{
    if (!m_opened)
        return fail(ERROR_NOT_OPENED);
    if (auto* card = backendOf(m_slot); card && !card->acceptsClockSettings())
        return fail(ERROR_COMMAND);
    platform::recordEvent("smartcard " + std::to_string(m_slot) + " setDividers " + std::to_string(a) + " " +
                          std::to_string(b));
    return true;
}

bool CSmartCard::runSmartcardDispatcher(bool)
{
    // The driver's event dispatcher serves every slot; callers start it
    // before they open theirs.
    return true;
}

int CSmartCard::waitState(int)
{
    if (!m_opened)
        return STATE_CLOSED;
    auto* card = backendOf(m_slot);
    return card ? card->state() : STATE_NO_CARD;
}

bool CSmartCard::getATR(CardATR* record)
{
    if (!record || m_atr.empty())
        return fail(ERROR_NO_CARD);
    if (auto* card = backendOf(m_slot); card && card->atrRecord(reinterpret_cast<uint8_t*>(record)))
        return true;
    return decodeATR(m_atr, record) || fail(ERROR_RESET);
}

bool CSmartCard::command(const std::string& request, std::string* reply)
{
    if (!reply || !m_opened)
        return fail(ERROR_NOT_OPENED);
    auto* card = backendOf(m_slot);
    if (!card || m_atr.empty())
        return fail(ERROR_NO_CARD);
    std::vector<uint8_t> answer;
    if (!card->command(std::vector<uint8_t>(request.begin(), request.end()), answer))
        return fail(ERROR_COMMAND);
    reply->assign(answer.begin(), answer.end());
    return true;
}

bool CSmartCard::decodeATR(const std::vector<uint8_t>& atr, CardATR* record)
{
    if (!record || atr.size() < 2)
        return false;
    std::memset(record, 0, sizeof *record);
    record->TS = atr[0];
    record->T0 = atr[1];
    size_t pos = 2;
    // Interface characters TAi..TDi for i = 1..3, as announced by T0 and TDi.
    uint8_t* groups[3][4] = {{&record->TA1, &record->TB1, &record->TC1, &record->TD1},
                             {&record->TA2, &record->TB2, &record->TC2, &record->TD2},
                             {&record->TA3, &record->TB3, &record->TC3, nullptr}};
    uint8_t indicator = atr[1];
    for (int level = 0; level < 8 && indicator; ++level) {
        uint8_t next = 0;
        for (int k = 0; k < 4; ++k) {
            if (!(indicator & (0x10 << k)))
                continue;
            if (pos >= atr.size())
                return false;
            const uint8_t value = atr[pos++];
            if (level < 3 && groups[level][k])
                *groups[level][k] = value;
            if (k == 3)
                next = value;
        }
        indicator = (indicator & 0x80) ? next : 0;
    }
    const size_t count = atr[1] & 0x0F;
    if (pos + count > atr.size())
        return false;
    record->historicalCount = uint8_t(count);
    std::memcpy(record->historical, atr.data() + pos, count);
    return true;
}

} // namespace hal
