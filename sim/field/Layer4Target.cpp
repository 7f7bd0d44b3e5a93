/*
 * Plays the card's side of the ISO 14443-4 block protocol, on blocks whose CRC the caller has
 * removed and will add again. After activate, receive gathers I-blocks in m_chain until one ends
 * the chain, passes the whole field to the card's exchange4 and puts the reply in m_pending.
 * nextBlock cuts that reply into pieces the reader can take, and m_last keeps the latest block for
 * a repeat.
 */
#include "field/Layer4Target.h"

namespace sim {

void Layer4Target::activate(std::optional<uint8_t> cid, size_t fsd)
{
    m_active = true;
    m_cid = cid;
    m_fsd = fsd;
    // Starting at 1 makes a NAK numbered 0 that arrives before any I-block look like a new number,
    // so it is answered with an ACK.
    m_blockNumber = 1;
    m_chain.clear();
    m_pending.clear();
    m_waitingWtx = false;
    m_last.clear();
    m_count = 0;
    m_received.clear();
}

Bytes Layer4Target::withPrologue(uint8_t pcb) const
{
    Bytes block{uint8_t(pcb | (m_useCid ? 0x08 : 0))};
    if (m_useCid)
        block.push_back(m_cid.value_or(0));
    return block;
}

Bytes Layer4Target::nextBlock()
{
    const bool nad = m_answerNad;
    const size_t prologue = 1 + (m_useCid ? 1 : 0) + (nad ? 1 : 0);
    // Two bytes are kept for the CRC. With a frame size of 16 and a CID, 12 bytes fit, so a
    // 30-byte reply goes out as 12, 12 and 6.
    const size_t room = m_fsd - 2 - prologue;
    const size_t chunk = std::min(room, m_pending.size());
    const bool chaining = chunk < m_pending.size();
    Bytes block = withPrologue(uint8_t(0x02 | m_blockNumber | (chaining ? 0x10 : 0) | (nad ? 0x04 : 0)));
    if (nad)
        block.push_back(m_nad);
    m_answerNad = false; // only the first block of a chain carries it
    block.insert(block.end(), m_pending.begin(), m_pending.begin() + long(chunk));
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(chunk));
    return block;
}

Layer4Target::Answer Layer4Target::receive(const Bytes& frame)
{
    Answer answer;
    if (!m_active || frame.empty())
        return answer;
    ++m_count;
    m_received.push_back(frame);
    const auto fault = m_faults.find(m_count);
    // Leaves before the block number or chain changes, as if the frame had been lost on its way to
    // the card.
    if (fault != m_faults.end() && fault->second == Fault::Silent)
        return answer;
    // The block is still handled in full; the flag asks the caller to spoil the CRC.
    answer.damaged = fault != m_faults.end() && fault->second == Fault::Damage;

    const uint8_t pcb = frame[0];
    m_useCid = pcb & 0x08; // the answer carries a CID when the block did
    size_t at = 1;
    if (pcb & 0x08) {
        if (frame.size() < 2 || !m_cid || (frame[1] & 0x0F) != *m_cid)
            return answer;
        ++at;
    } else if (m_cid && *m_cid != 0) {
        // A card given a nonzero CID ignores blocks without one.
        return answer;
    }

    if ((pcb & 0xE2) == 0x02) { // I-block
        const bool nad = pcb & 0x04;
        if (nad && at < frame.size())
            m_nad = frame[at++];
        m_blockNumber = pcb & 0x01;
        if (m_chain.empty())
            m_chainNad = nad; // NAD comes with the first block of a chain
        m_chain.insert(m_chain.end(), frame.begin() + long(std::min(at, frame.size())), frame.end());
        if (pcb & 0x10) {
            // Each chained block is acknowledged with its own number, and the ACK is kept so that
            // it can be repeated.
            m_last = withPrologue(uint8_t(0xA2 | m_blockNumber));
            answer.block = m_last;
            return answer;
        }
        const Bytes field = std::move(m_chain);
        m_chain.clear();
        const std::optional<Bytes> reply = m_card.exchange4(field);
        if (!reply)
            return answer;
        m_pending = *reply;
        m_answerNad = m_chainNad;
        if (fault != m_faults.end() && fault->second == Fault::Wtx) {
            // The reply waits in m_pending until the reader answers the S(WTX).
            m_waitingWtx = true;
            Bytes wtx = withPrologue(0xF2);
            wtx.push_back(m_wtxm);
            answer.block = wtx;
            return answer;
        }
        m_last = nextBlock();
        answer.block = m_last;
        return answer;
    }
    if ((pcb & 0xE6) == 0xA2) { // R-block
        const uint8_t number = pcb & 0x01;
        const bool nak = pcb & 0x10;
        // The number of the last block again means that block did not arrive. After a chained
        // 0x12, an ACK 0xA3 carries the other number and fetches the next piece.
        if (number == m_blockNumber) {
            answer.block = m_last; // the last block again
        } else if (nak) {
            answer.block = withPrologue(uint8_t(0xA2 | m_blockNumber));
        } else if (!m_pending.empty()) {
            m_blockNumber = number;
            m_last = nextBlock();
            answer.block = m_last;
        } else {
            answer.block = m_last;
        }
        return answer;
    }
    if ((pcb & 0xF7) == 0xC2) { // S(DESELECT)
        Bytes reply = withPrologue(0xC2);
        if (m_deselectCid)
            reply = {0xCA, *m_deselectCid};
        // The caller sees this through active() and halts the card.
        m_active = false;
        answer.block = reply;
        return answer;
    }
    if ((pcb & 0xF7) == 0xF2 && m_waitingWtx) { // S(WTX) answered
        m_waitingWtx = false;
        m_last = nextBlock();
        answer.block = m_last;
        return answer;
    }
    return answer;
}

} // namespace sim
