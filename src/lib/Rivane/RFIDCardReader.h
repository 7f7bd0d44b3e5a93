#pragma once
// Base of every card-layout reader: the operations the card engine calls,
// the reader's last error and last card, tagged logging and the test whether
// a section of card data needs writing.
//
// create, read and write return a clone of the card on success and an empty
// pointer on failure, the reason then being error() (set through setError).
#include "Common/NFCSam.h"
#include "Common/NFCTag.h"
#include "Log.h"
#include "RFIDCard.h"
#include "RFIDError.h"
#include "VariantMap.h"
#include "Cards/WritePlan.h"

#include <functional>
#include <memory>
#include <string>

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
    virtual std::shared_ptr<Card> write(const VariantMap& data) = 0;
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
    // skip is logged with the file number and size).
    bool dataChanged(unsigned fileNo, int size, const std::string& key, const VariantMap& data) const;

protected:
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
    bool sendPlan(const WritePlan& plan, const Transactions& transactions);
    // A command that changes the card failed; unanswered: it went out and no
    // valid answer came back, so the card may have carried it out.
    void noteChangeFailure(bool unanswered) { m_changeUnanswered = unanswered; }

    std::shared_ptr<Card> m_card;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::SAM> m_sam;
    std::string m_name;
    Error m_error;

private:
    bool m_changeUnanswered = false;
};

} // namespace RFID
