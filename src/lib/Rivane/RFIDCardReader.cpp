#include "RFIDCardReader.h"

#include "String.h"

#include <algorithm>
#include <cstdarg>

namespace RFID {

// --- the engine's memory of unfinished writes ---------------------------------

const WriteMemory::Entry* WriteMemory::find(const Bytes& uid) const
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&uid](const auto& e) { return e.first == uid; });
    return it == m_entries.end() ? nullptr : &it->second;
}

void WriteMemory::keep(const Bytes& uid, Entry entry)
{
    forget(uid);
    if (m_entries.size() >= MaxCards)
        m_entries.erase(m_entries.begin());
    m_entries.emplace_back(uid, std::move(entry));
}

void WriteMemory::forget(const Bytes& uid)
{
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [&uid](const auto& e) { return e.first == uid; }),
        m_entries.end());
}

// --- the reader base ----------------------------------------------------------------

void CardReader::setError(const std::string& operation, const std::string& detail)
{
    log(Log::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), detail.c_str());
    m_error = Error(Error::CardReadWriteError, operation + ": " + detail);
    // A write that fails before its plan is sent leaves nothing for the next.
    m_attempt.clear();
}

std::shared_ptr<Card> CardReader::write(const VariantMap& data)
{
    return holds(data, "write") ? writeData(data) : nullptr;
}

bool CardReader::holds(const VariantMap& data, const std::string& operation)
{
    const auto unknown = fields().unknown(data);
    if (!unknown)
        return true;
    setError(operation, String::excerpt(*unknown) + " is not a field of the " + m_name + " card");
    return false;
}

bool CardReader::sendPlan(const WritePlan& plan, const Transactions& transactions, const VariantMap& data)
{
    m_changeUnanswered = false;
    std::map<unsigned, std::pair<size_t, Bytes>> attempt;
    attempt.swap(m_attempt);
    const WritePlan::Outcome outcome = plan.send(transactions.commit);
    if (outcome.sent) {
        m_memory->forget(m_tag->uid());
        return true;
    }
    const bool unknown = outcome.selfContained && m_changeUnanswered;
    // What of its records the card holds, or may hold: a retry of the same
    // data appends only the others.
    WriteMemory::Entry unfinished{m_name, data, {}, nullptr};
    for (const auto& [fileNo, before] : attempt) {
        const auto count = [fileNo = fileNo](const std::map<unsigned, size_t>& counts) {
            const auto it = counts.find(fileNo);
            return it == counts.end() ? size_t(0) : it->second;
        };
        WriteMemory::RecordFile file{before.first + count(outcome.committed), unknown ? count(outcome.inFailedCommit) : 0,
                                     before.second};
        if (file.committed || file.unsure)
            unfinished.files[fileNo] = file;
    }
    if (unfinished.files.empty())
        m_memory->forget(m_tag->uid());
    else
        m_memory->keep(m_tag->uid(), std::move(unfinished));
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

const WriteMemory::Entry* CardReader::unfinished(const VariantMap& data) const
{
    const WriteMemory::Entry* entry = m_memory->find(m_tag->uid());
    return entry && !entry->completed && entry->layout == m_name && entry->data == data ? entry : nullptr;
}

bool CardReader::recordsOnCard(const VariantMap& data, unsigned fileNo, const char* entries,
                               const std::vector<Bytes>& planned, const ReadNewest& readNewest, size_t& count)
{
    count = 0;
    Bytes newest;
    if (!readNewest(0, newest))
        return false;
    const WriteMemory::Entry* entry = unfinished(data);
    const auto file = entry ? entry->files.find(fileNo) : std::map<unsigned, WriteMemory::RecordFile>::const_iterator();
    if (entry && file != entry->files.end()) {
        const size_t done = std::min(file->second.committed, planned.size());
        const size_t unsure = std::min(file->second.unsure, planned.size() - done);
        count = done;
        if (unsure) {
            // The mark: the record right below the unsure ones once they are on the card.
            const Bytes& mark = done ? planned[done - 1] : file->second.newestBefore;
            std::vector<Bytes> cardNewest{newest};
            for (unsigned n = 1; n <= unsure && !cardNewest.back().empty(); ++n) {
                cardNewest.emplace_back();
                if (!readNewest(n, cardNewest.back()))
                    return false;
            }
            cardNewest.resize(unsure + 1);
            bool taken = cardNewest[unsure] == mark;
            for (size_t i = 0; i < unsure && taken; ++i)
                taken = cardNewest[i] == planned[done + unsure - 1 - i];
            const bool notTaken = cardNewest[0] == mark;
            if (taken == notTaken)
                return retryUndecided(
                    taken ? String::format("the card's newest %s are the same bytes as those of its unanswered commit, "
                                           "and only their bytes can be compared: whether they are its own is not "
                                           "known; read the card and write only what is missing",
                                           entries)
                          : String::format("the card's %s changed since the unfinished write: read the card before "
                                           "writing again",
                                           entries));
            if (taken)
                count = done + unsure;
            log(Log::Info, "Retry: the card %s the %zu %s of the unanswered commit", taken ? "holds" : "lacks", unsure,
                entries);
        }
        if (count)
            log(Log::Info, "The card holds %zu of these %s from the unfinished write: not written again", count, entries);
    }
    m_attempt[fileNo] = {count, newest};
    return true;
}

bool CardReader::retryUndecided(const std::string& why)
{
    setError("retry", why);
    m_error = Error(Error::CardWriteOutcomeUnknown, m_error.detail());
    return false;
}

void CardReader::beginWrite()
{
    m_changeUnanswered = false;
    m_pagesWritten.clear();
}

std::shared_ptr<Card> CardReader::immediateWriteFailed()
{
    m_card.reset();
    // The pages written, as runs "pages 4 to 9, 12".
    std::string pages;
    for (auto it = m_pagesWritten.begin(); it != m_pagesWritten.end();) {
        const int first = *it;
        int last = first;
        while (++it != m_pagesWritten.end() && *it == last + 1)
            ++last;
        pages += (pages.empty() ? "" : ", ") + std::to_string(first) + (last > first ? " to " + std::to_string(last) : "");
    }
    if (!pages.empty())
        pages = (m_pagesWritten.size() > 1 ? "pages " : "page ") + pages;
    if (m_changeUnanswered) {
        outcomeUnknown(pages);
    } else if (!pages.empty()) {
        log(Log::Warning, "Write failed after part of it reached the card: %s", pages.c_str());
        m_error = Error(m_error ? m_error.code() : Error::CardReadWriteError,
                        m_error.what() + "; already on the card: " + pages);
    }
    m_changeUnanswered = false;
    m_pagesWritten.clear();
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
    const std::string below = key + "/";
    const auto keys = data.keys();
    const bool cut = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        return (k == key || k.compare(0, below.size(), below) == 0) && data[k].isCut();
    });
    if (cut)
        return true;
    if (updated.isNull() || updated == m_card->data().get(key)) {
        log(Log::Info, "Skipping file         : id=%02x, size=% 4d", fileNo, size);
        return false;
    }
    return true;
}

} // namespace RFID
