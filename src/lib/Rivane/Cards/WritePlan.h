#pragma once
// What one card write sends, built whole before the first byte goes to the
// card: every section is encoded and checked while the plan is made, so a
// refused write sends nothing.
//
// Sending orders the plan so that money stays safe: a DESFire record file
// takes one new record per transaction, so the records that need a commit of
// their own go first, each transaction committed; the section changes (data
// files, balances, counters) go into the last transaction with the last
// records. A failure before that last commit leaves every value file as it
// was, and the outcome names what did reach the card (committed records,
// data files that take effect at once), so that a caller never retries blind.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace RFID {

class WritePlan {
public:
    using Send = std::function<bool()>;

    // A data-file write or value change, sent in the last transaction.
    // `immediate`: it takes effect on the card at once (a standard data file)
    // rather than with the commit.
    void change(std::string what, Send send, bool immediate = false);
    // One record appended to record file `fileNo`; `list` names its kind in
    // the outcome ("usage-log entries").
    void record(unsigned fileNo, std::string list, Send send);

    struct Outcome {
        bool sent = false;
        // Changes of the failed transaction may be pending on the card.
        bool pending = false;
        // The step that failed takes effect on the card by itself (a commit,
        // an immediate change): if the card carried it out and only its
        // answer was lost, the card holds more than onCard says.
        bool selfContained = false;
        // What the card holds of a failed plan; empty when nothing.
        std::string onCard;
        // Records of each record file (file number), first first: the ones
        // committed, and the ones whose commit is the step that failed.
        std::map<unsigned, size_t> committed;
        std::map<unsigned, size_t> inFailedCommit;
    };
    // Sends the plan; `commit` ends a transaction. Stops at the first step
    // that fails (the step has reported why).
    Outcome send(const Send& commit) const;

private:
    struct Change {
        std::string what;
        Send send;
        bool immediate;
    };
    struct Record {
        unsigned fileNo;
        std::string list;
        Send send;
    };

    // Index of the first record of the last transaction.
    size_t lastTransaction() const;
    static std::string describe(const std::map<std::string, unsigned>& committed,
                                const std::map<std::string, unsigned>& planned, const std::vector<std::string>& immediate);

    std::vector<Change> m_changes;
    std::vector<Record> m_records;
};

} // namespace RFID
