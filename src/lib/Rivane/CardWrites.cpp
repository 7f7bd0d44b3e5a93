#include "CardWrites.h"

namespace RFID {

std::shared_ptr<Card> runLayout(CardReader& reader, const std::function<std::shared_ptr<Card>()>& operation,
                                Error& failure)
{
    try {
        if (auto card = operation())
            return card;
        failure = reader.error();
    } catch (const std::exception& e) {
        failure = Error(Error::CardReadWriteError, e.what());
    }
    return nullptr;
}

void CardWrites::write(CardReader& reader, const Bytes& uid, const VariantMap& data, const Deliver& deliver)
{
    if (const WriteMemory::Entry* done = m_memory->find(uid); done && done->completed) {
        if (done->layout == reader.name() && done->data == data) {
            reader.log(Log::Info, "The card holds this write already: it completed after its caller gave up.");
            // Kept until a caller gets it: a retry that gave up too must not
            // leave the next one a fresh write.
            if (deliver(Error(), done->completed->clone()))
                m_memory->forget(uid);
            return;
        }
        m_memory->forget(uid);
    }
    reader.useWriteMemory(m_memory);
    Error failure;
    if (auto card = runLayout(reader, [&] { return reader.write(data); }, failure)) {
        auto kept = card->clone();
        if (!deliver(Error(), std::move(card)))
            m_memory->keep(uid, {reader.name(), data, {}, std::move(kept)});
        return;
    }
    deliver(failure, nullptr);
}

void CardWrites::create(CardReader& reader, const Bytes& uid, const VariantMap& data, const Deliver& deliver)
{
    // Data the layout cannot hold is refused before the card is made anew.
    if (!reader.holds(data, "create"))
        return (void)deliver(reader.error(), nullptr);
    // Whatever an earlier write left on the card goes with its new content.
    m_memory->forget(uid);
    Error failure;
    auto card = runLayout(reader, [&] { return reader.create(); }, failure);
    reader.useWriteMemory(m_memory);
    if (card && !data.empty())
        card = runLayout(reader, [&] { return reader.write(data); }, failure);
    if (!card)
        return (void)deliver(failure, nullptr);
    deliver(Error(), std::move(card));
}

} // namespace RFID
