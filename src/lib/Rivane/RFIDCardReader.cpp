#include "RFIDCardReader.h"

#include "String.h"

#include <algorithm>
#include <cstdarg>

namespace RFID {

void CardReader::setError(const std::string& operation, const std::string& detail)
{
    log(Log::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), detail.c_str());
    m_error = Error(Error::CardReadWriteError, operation + ": " + detail);
}

bool CardReader::sendPlan(const WritePlan& plan, const Transactions& transactions, const VariantMap& data)
{
    m_changeUnanswered = false;
    const WritePlan::Outcome outcome = plan.send(transactions.commit);
    if (outcome.sent) {
        m_unfinished.reset();
        return true;
    }
    m_unfinished = data;
    const bool unknown = outcome.selfContained && m_changeUnanswered;
    if (outcome.pending) {
        log(Log::Info, "Abort transaction.");
        transactions.abort();
    }
    transactions.forgetCaches();
    // Values and sections are compared with what the card holds now.
    m_card.reset();
    const std::string failure = m_error.what();
    if (unknown) {
        outcomeUnknown(outcome.onCard);
    } else if (!outcome.onCard.empty()) {
        log(Log::Warning, "Write failed after part of it reached the card: %s", outcome.onCard.c_str());
        m_error = Error(m_error ? m_error.code() : Error::CardReadWriteError,
                        failure + "; already on the card: " + outcome.onCard);
    }
    return false;
}

bool CardReader::recordsOnCard(const std::vector<std::vector<uint8_t>>& planned,
                               const std::function<bool(unsigned, std::vector<uint8_t>&)>& readNewest, size_t& count)
{
    // The newest records on the card, newest first.
    std::vector<std::vector<uint8_t>> newest;
    for (unsigned entry = 0; entry < planned.size(); ++entry) {
        std::vector<uint8_t> record;
        if (!readNewest(entry, record))
            return false;
        if (record.empty())
            break;
        newest.push_back(std::move(record));
    }
    for (count = std::min(planned.size(), newest.size()); count > 0; --count)
        if (std::equal(newest.begin(), newest.begin() + static_cast<long>(count), planned.rend() - static_cast<long>(count)))
            break;
    return true;
}

std::shared_ptr<Card> CardReader::immediateWriteFailed()
{
    m_card.reset();
    if (m_changeUnanswered)
        outcomeUnknown("");
    m_changeUnanswered = false;
    return nullptr;
}

void CardReader::outcomeUnknown(const std::string& onCard)
{
    log(Log::Warning, "Write outcome unknown: the card may have carried out the last command%s%s",
        onCard.empty() ? "" : "; on the card at least: ", onCard.c_str());
    m_error = Error(Error::CardWriteOutcomeUnknown,
                    m_error.what() + "; the write may have reached the card: read the card before any retry" +
                        (onCard.empty() ? "" : "; on the card at least: " + onCard));
}

void CardReader::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[" + m_name + "] ", format, args);
    va_end(args);
}

bool CardReader::dataChanged(unsigned fileNo, int size, const std::string& key, const VariantMap& data) const
{
    if (!m_card)
        return true;
    const Variant updated = data.get(key);
    if (updated.isNull() || updated == m_card->data().get(key)) {
        log(Log::Info, "Skipping file         : id=%02x, size=% 4d", fileNo, size);
        return false;
    }
    return true;
}

} // namespace RFID
