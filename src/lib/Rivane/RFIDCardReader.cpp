#include "RFIDCardReader.h"

#include "String.h"

#include <cstdarg>

namespace RFID {

void CardReader::setError(const std::string& operation, const std::string& detail)
{
    log(Log::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), detail.c_str());
    m_error = Error(Error::CardReadWriteError, operation + ": " + detail);
}

bool CardReader::sendPlan(const WritePlan& plan, const Transactions& transactions)
{
    m_changeUnanswered = false;
    const WritePlan::Outcome outcome = plan.send(transactions.commit);
    if (outcome.sent)
        return true;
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
        log(Log::Warning, "Write outcome unknown: the card may have carried out the last command%s%s",
            outcome.onCard.empty() ? "" : "; on the card at least: ", outcome.onCard.c_str());
        m_error = Error(Error::CardWriteOutcomeUnknown,
                        failure + "; the write may have reached the card: read the card before any retry" +
                            (outcome.onCard.empty() ? "" : "; on the card at least: " + outcome.onCard));
    } else if (!outcome.onCard.empty()) {
        log(Log::Warning, "Write failed after part of it reached the card: %s", outcome.onCard.c_str());
        m_error = Error(m_error ? m_error.code() : Error::CardReadWriteError,
                        failure + "; already on the card: " + outcome.onCard);
    }
    return false;
}

void CardReader::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const std::string text = String::vformat(format, args);
    va_end(args);
    Log::print(level, "[" + m_name + "] " + text);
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
