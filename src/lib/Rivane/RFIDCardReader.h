#pragma once
// Base of every card-layout reader: the operations the card engine calls,
// the reader's last error and last card, tagged logging and the test whether
// a section of card data needs writing.
//
// create, read and write return a clone of the card on success and an empty
// pointer on failure, the reason then being error() (set through setError).
// A write whose data names a field the layout does not hold is refused
// before anything goes to the card.
#include "Cards/CardFields.h"
#include "Common/NFCSam.h"
#include "Common/NFCTag.h"
#include "Log.h"
#include "RFIDCard.h"
#include "RFIDError.h"
#include "VariantMap.h"
#include "Cards/WritePlan.h"
#include "WriteMemory.h"

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RFID {

class CardReader {
public:
    CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
        : m_tag(std::move(tag)), m_sam(std::move(sam)), m_name(name)
    {
    }
    virtual ~CardReader() = default;
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    virtual std::shared_ptr<Card> create() = 0;
    virtual std::shared_ptr<Card> read(unsigned usageLogs, unsigned topupLogs) = 0;
    // Writes data the layout holds (see holds), through writeData.
    std::shared_ptr<Card> write(const VariantMap& data);
    // The fields the layout's card data may hold.
    virtual const CardFields& fields() const = 0;
    // Whether every key of data is a field of the layout; otherwise records
    // error 202 "<operation>: <key> is not a field of the <layout> card",
    // naming the first key that is not.
    bool holds(const VariantMap& data, const std::string& operation);
    // Forgets per-card state (authentication, selection); the base keeps none.
    virtual void resetCardState() {}
    // Records error 202 "<operation>: <detail>" and logs the failure.
    virtual void setError(const std::string& operation, const std::string& detail);

    const std::string& name() const { return m_name; }
    const Error& error() const { return m_error; }

    // One log line "[<name>] <text>".
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Whether the section under key must be written: always before the first
    // card; not when the new data lacks the section or it is unchanged (the
    // skip is logged with the file number and size). A number of the section
    // cut to 32 bits is a change, whatever its low bits: the section's
    // writer refuses it, never takes it as what the card holds.
    bool dataChanged(unsigned fileNo, int size, const std::string& key, const VariantMap& data) const;

    // A command that changes the card failed; unanswered: it went out and no
    // valid answer came back, so the card may have carried it out.
    void noteChangeFailure(bool unanswered) { m_changeUnanswered = unanswered; }
    // A page of an immediate write reached the card (see beginWrite).
    void notePageWritten(int page) { m_pagesWritten.insert(page); }

    // Where unfinished writes are remembered: the card engine hands its own,
    // which outlives this reader; by default the reader keeps one of its own.
    void useWriteMemory(std::shared_ptr<WriteMemory> memory) { m_memory = std::move(memory); }

protected:
    // The layout's write of data whose every key is one of its fields.
    virtual std::shared_ptr<Card> writeData(const VariantMap& data) = 0;

    using Bytes = std::vector<uint8_t>;
    // Reads the n-th newest record of a record file (left empty when there is none).
    using ReadNewest = std::function<bool(unsigned, Bytes&)>;

    // Sends a write plan through the reader's transaction calls. On a
    // failure: a transaction left pending is aborted (it must not go out
    // with a later commit), what the reader cached is forgotten (the copy of
    // the card too: the next write reads the card again), and the error's
    // text goes on to say what reached the card. When the failed step takes
    // effect by itself and its answer was lost, the outcome is unknown: error
    // 203, never a definite account.
    struct Transactions {
        std::function<bool()> commit;
        std::function<void()> abort;
        std::function<void()> forgetCaches;
    };
    // The plan is made from `data`. When records of the failed plan are on
    // the card, or may be (a commit went unanswered), the write is
    // remembered as unfinished (see recordsOnCard); otherwise, and on
    // success, the card has no unfinished write.
    bool sendPlan(const WritePlan& plan, const Transactions& transactions, const VariantMap& data);

    // Before the records of one record file are planned: `planned` are the
    // write's records of the file, first first; readNewest reads the card.
    // Notes the file's newest record (the mark a retry finds the write's
    // records by) and gives in `count` how many of the planned records the
    // card holds from an unfinished write of the same data: those the failed
    // try committed for certain, and those of its unanswered commit when the
    // card's newest records show them right above the mark. When the records
    // cannot tell (only their bytes can be compared, and they fit both
    // outcomes) or the log changed otherwise, the retry is refused with 203.
    bool recordsOnCard(const VariantMap& data, unsigned fileNo, const char* entries, const std::vector<Bytes>& planned,
                       const ReadNewest& readNewest, size_t& count);

    // For writes whose commands each take effect by themselves (page
    // writes): beginWrite before the first command; immediateWriteFailed on
    // a failure drops the copy of the card (the next write reads the card
    // again), names the pages that reached the card and, when the failed
    // command went unanswered, turns the error into 203. Returns the empty
    // card pointer of a failed write.
    void beginWrite();
    std::shared_ptr<Card> immediateWriteFailed();

    std::shared_ptr<Card> m_card;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::SAM> m_sam;
    std::string m_name;
    Error m_error;

private:
    // Error 203: the failure so far, then what the card holds at least.
    void outcomeUnknown(const std::string& onCard);
    // The unfinished write of this card when `data` is its data: a retry.
    const WriteMemory::Entry* unfinished(const VariantMap& data) const;
    // Refuses a retry whose outcome the card does not show.
    bool retryUndecided(const std::string& why);

    bool m_changeUnanswered = false;
    std::set<int> m_pagesWritten;
    std::shared_ptr<WriteMemory> m_memory = std::make_shared<WriteMemory>();
    // This write's records per record file: those the card held already,
    // and the file's newest record before it.
    std::map<unsigned, std::pair<size_t, Bytes>> m_attempt;
};

} // namespace RFID
