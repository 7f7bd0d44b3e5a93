#pragma once
// The card engine's write and create requests over its memory of unfinished
// writes, apart from its thread and queue: one intent writes a card once, in
// every order of time-outs and retries.
//
// A write that completes after its caller gave up is remembered with its
// card; a retry of it (same layout, same data) gets that card without
// writing again, and the memory ends only when a caller takes the answer: a
// retry that gave up too leaves it for the next. Any other write of the
// card, and a creation of it, ends what is remembered.
#include "RFIDCardReader.h"
#include "WriteMemory.h"

#include <functional>
#include <memory>

namespace RFID {

// Runs one operation of a layout reader: a failure, or an exception it
// throws (error 202 with its text), lands in `failure`.
std::shared_ptr<Card> runLayout(CardReader& reader, const std::function<std::shared_ptr<Card>()>& operation,
                                Error& failure);

class CardWrites {
public:
    using Bytes = WriteMemory::Bytes;
    // Hands the answer to the caller: false when the caller gave up waiting.
    using Deliver = std::function<bool(const Error& error, std::shared_ptr<Card> card)>;

    // Writes `data` with `reader` to the card `uid`.
    void write(CardReader& reader, const Bytes& uid, const VariantMap& data, const Deliver& deliver);
    // Makes the card anew, then writes `data` when there is any; data naming
    // a field the layout does not hold is refused first, the card untouched.
    void create(CardReader& reader, const Bytes& uid, const VariantMap& data, const Deliver& deliver);

    const std::shared_ptr<WriteMemory>& memory() const { return m_memory; }

private:
    std::shared_ptr<WriteMemory> m_memory = std::make_shared<WriteMemory>();
};

} // namespace RFID
