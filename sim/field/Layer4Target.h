#pragma once
// The card's side of the ISO 14443-4 block protocol: I-blocks with chaining
// both ways, R(ACK)/R(NAK) with the card's block-number rules, S(DESELECT)
// and S(WTX), CID and NAD. Each reassembled information field goes to the
// card model's exchange4; its answer is chained to the reader's frame size.
#include <cstddef>
#include <map>
#include <optional>

#include "common/SimCard.h"

namespace sim {

class Layer4Target {
public:
    explicit Layer4Target(ContactlessCard& card) : m_card(card) {}

    // Entered after RATS or ATTRIB: the CID given (none when the reader uses
    // none) and the reader's frame size in bytes, CRC included.
    void activate(std::optional<uint8_t> cid, size_t fsd);
    bool active() const { return m_active; }
    void deactivate() { m_active = false; }

    struct Answer {
        std::optional<Bytes> block; // without CRC; none = silent
        bool damaged = false;       // send it with a broken CRC
    };
    // One block from the reader, CRC removed.
    Answer receive(const Bytes& block);

    // Scripted faults, counted in blocks received since activation (1 = first).
    void silentAt(size_t block) { m_faults[block] = Fault::Silent; }
    void damageAt(size_t block) { m_faults[block] = Fault::Damage; }
    // Asks for a waiting-time extension before answering this I-block.
    void wtxAt(size_t block, uint8_t wtxm)
    {
        m_faults[block] = Fault::Wtx;
        m_wtxm = wtxm;
    }
    // Answers DESELECT with this CID in place of its own.
    void deselectAnswerCid(uint8_t cid) { m_deselectCid = cid; }
    // The reader's blocks, as received.
    const std::vector<Bytes>& received() const { return m_received; }

private:
    enum class Fault { Silent, Damage, Wtx };
    Bytes nextBlock();
    Bytes withPrologue(uint8_t pcb) const;

    ContactlessCard& m_card;
    bool m_active = false;
    std::optional<uint8_t> m_cid;
    bool m_useCid = false;
    size_t m_fsd = 32;
    uint8_t m_blockNumber = 1;
    Bytes m_chain;          // information field the reader is chaining
    Bytes m_pending;        // answer still to send
    bool m_chainNad = false;
    bool m_answerNad = false;
    uint8_t m_nad = 0;
    bool m_waitingWtx = false;
    Bytes m_last;           // last block sent, for retransmission
    size_t m_count = 0;
    std::map<size_t, Fault> m_faults;
    uint8_t m_wtxm = 1;
    std::optional<uint8_t> m_deselectCid;
    std::vector<Bytes> m_received;
};

} // namespace sim
