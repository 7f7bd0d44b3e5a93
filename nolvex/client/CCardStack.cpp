/*
 * Asks the server for the cards in the field and activates one of them by its UID, each call being
 * a request of its own with the outcome in one shared status. A Card filled in by waitCards can be
 * handed to activateCard, which sends its UID but not its type.
 */
#include "CCardStack.h"

#include "ClientCall.h"
#include "Operation.h"

namespace nfc {

using detail::ClientCall;

// Held through a pointer, so const methods can still record a status.
struct CCardStack::State {
    CProtocolExt& packet;
    Status status = OK;

    ClientCall call() { return ClientCall(packet, status); }
};

CCardStack::CCardStack(CProtocolExt& packet) : m_state(std::make_unique<State>(State{packet}))
{
}

CCardStack::~CCardStack() = default;

bool CCardStack::waitCards(uint32_t timeoutMs, std::vector<Card>* cards) const
{
    ClientCall c = m_state->call();
    if (!cards)
        return c.reject();
    // The server answers within the request over the in-process transport.
    if (!c.begin(Op::WAIT_CARDS).add(Tag::TIMEOUT, timeoutMs).exchange(0))
        return false;
    std::vector<std::string> uids;
    std::vector<uint32_t> types;
    // UIDs and types arrive as parallel lists; on a mismatch the caller's vector stays untouched.
    if (!m_state->packet.loadFromPacketListOfBuf(Tag::CARD_UID, &uids) ||
        !m_state->packet.loadFromPacketListOfInt(Tag::CARD_TYPE, &types) || uids.size() != types.size()) {
        m_state->status = MISSING_RESULT;
        return false;
    }
    for (size_t i = 0; i < uids.size(); ++i)
        cards->push_back(Card{std::move(uids[i]), types[i]});
    return true;
}

bool CCardStack::activateCard(const Card& card, bool iso4) const
{
    return m_state->call()
        .begin(Op::ACTIVATE_CARD)
        .add(Tag::ISO4_PRIOR, uint32_t(iso4))
        .add(Tag::CARD_UID, card.uid)
        .exchange(0);
}

bool CCardStack::deactivateLastCard() const
{
    return m_state->call().begin(Op::DEACTIVATE_LAST_CARD).exchange(0);
}

Status CCardStack::getLastError() const
{
    return detail::lastError(m_state->packet, m_state->status);
}

} // namespace nfc
