#pragma once
// What the card engine remembers of each card's last write that did not end
// cleanly for its caller, keyed by the card's UID, so that a retry of that
// write adds to the card only what the first try did not: it outlives the
// layout reader that made it (the card leaves and comes back, another
// template is used in between, a client retries after a time-out).
//
// An entry ends when a write of that card completes (its answer taken by a
// caller), a different write is asked for or the card is made anew. At most MaxCards cards are remembered; the oldest goes first.
#include "RFIDCard.h"
#include "VariantMap.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

class WriteMemory {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t MaxCards = 16;

    // What a failed write got into one record file, its planned records
    // taken first first.
    struct RecordFile {
        size_t committed = 0;  // the first ones: committed for certain
        size_t unsure = 0;     // the next ones: their commit went unanswered
        Bytes newestBefore;    // the file's newest record before the write (empty: none)
    };

    struct Entry {
        std::string layout;
        VariantMap data;
        // A failed write: what reached each record file (file number).
        std::map<unsigned, RecordFile> files;
        // A write that completed after its caller stopped waiting: the card
        // it gave, the answer a retry gets.
        std::shared_ptr<Card> completed;
    };

    // The entry of the card, or null.
    const Entry* find(const Bytes& uid) const;
    void keep(const Bytes& uid, Entry entry);
    void forget(const Bytes& uid);

private:
    std::vector<std::pair<Bytes, Entry>> m_entries;  // oldest first
};

} // namespace RFID
