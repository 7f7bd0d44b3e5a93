#include "field/TypeBCard.h"

namespace sim {
namespace {

const size_t FRAME_SIZES[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};

} // namespace

Bytes TypeBCard::atqb(bool extended) const
{
    if (m_rawAtqb)
        return *m_rawAtqb;
    Bytes a{0x50};
    a.insert(a.end(), m_params.pupi.begin(), m_params.pupi.end());
    a.insert(a.end(), m_params.appData.begin(), m_params.appData.end());
    a.push_back(m_params.bitRates);
    a.push_back(m_params.fsciType);
    a.push_back(m_params.fwiAdcFo);
    if (extended)
        a.push_back(m_params.sfgi);
    return a;
}

void TypeBCard::powerOff()
{
    m_state = State::Idle;
    m_layer4.deactivate();
}

TypeBTarget::Answer TypeBCard::receive(const Bytes& frame)
{
    Answer answer;
    if (frame.empty())
        return answer;
    const bool pupiMatches = frame.size() >= 5 && std::equal(m_params.pupi.begin(), m_params.pupi.end(), frame.begin() + 1);
    if (m_state == State::Active) {
        if (frame[0] == 0x50 && frame.size() == 5 && pupiMatches) { // HLTB
            m_state = State::Halt;
            m_layer4.deactivate();
            answer.bytes = Bytes{0x00};
            return answer;
        }
        const Layer4Target::Answer reply = m_layer4.receive(frame);
        if (!m_layer4.active())
            m_state = State::Halt; // deselected
        answer.bytes = reply.block;
        answer.damaged = reply.damaged;
        return answer;
    }
    if (frame[0] == 0x05 && frame.size() == 3) { // REQB or WUPB
        const uint8_t afi = frame[1], param = frame[2];
        const bool wakeup = param & 0x08;
        if ((m_state == State::Halt && !wakeup) || (afi != 0 && afi != m_params.appData[0]))
            return answer;
        const unsigned slots = 1u << std::min(param & 0x07, 4);
        m_extended = param & 0x10;
        if (!m_slotSequence.empty()) {
            m_slot = m_slotSequence.front();
            if (m_slotSequence.size() > 1)
                m_slotSequence.erase(m_slotSequence.begin());
        }
        m_chosen = std::min(m_slot, slots);
        if (m_chosen == 1) {
            m_state = State::ReadyDeclared;
            answer.bytes = atqb(m_extended);
        } else {
            m_state = State::ReadyRequested;
        }
        return answer;
    }
    if (frame.size() == 1 && (frame[0] & 0x0F) == 0x05) { // slot marker
        if (m_state == State::ReadyRequested && (frame[0] >> 4) + 1u == m_chosen) {
            m_state = State::ReadyDeclared;
            answer.bytes = atqb(m_extended);
        }
        return answer;
    }
    if (frame[0] == 0x1D && frame.size() >= 9 && pupiMatches &&
        (m_state == State::ReadyDeclared || m_state == State::ReadyRequested)) { // ATTRIB
        m_lastAttrib = frame;
        const uint8_t cid = frame[8] & 0x0F;
        const bool cidSupported = m_params.fwiAdcFo & 0x01;
        m_state = State::Active;
        m_layer4.activate(cidSupported ? std::optional<uint8_t>(cid) : std::nullopt,
                          FRAME_SIZES[std::min(frame[6] & 0x0F, 8)]);
        Bytes reply{m_attribFirst.value_or(uint8_t(cidSupported ? cid : 0))};
        if (frame.size() > 9)
            reply.insert(reply.end(), m_higherLayer.begin(), m_higherLayer.end());
        answer.bytes = reply;
        return answer;
    }
    if (frame[0] == 0x50 && frame.size() == 5 && pupiMatches && m_state == State::ReadyDeclared) { // HLTB
        m_state = State::Halt;
        answer.bytes = Bytes{0x00};
        return answer;
    }
    return answer;
}

TypeBTarget::Answer SriTag::receive(const Bytes& frame)
{
    Answer answer;
    if (frame.empty() || m_state == State::Deactivated)
        return answer;
    const uint8_t command = frame[0];
    if (frame.size() == 2 && command == 0x06 && frame[1] == 0x00) { // INITIATE
        if (m_state == State::Ready || m_state == State::Inventory) {
            m_state = State::Inventory;
            answer.bytes = Bytes{m_chipId};
        }
        return answer;
    }
    if (frame.size() == 2 && command == 0x06 && frame[1] == 0x04) { // PCALL16
        if (m_state == State::Inventory && m_pcallSlot == 0)
            answer.bytes = Bytes{m_chipId};
        return answer;
    }
    if (frame.size() == 1 && (command & 0x0F) == 0x06) { // SLOT_MARKER
        if (m_state == State::Inventory && m_pcallSlot == (command >> 4))
            answer.bytes = Bytes{m_chipId};
        return answer;
    }
    if (frame.size() == 2 && command == 0x0E) { // SELECT
        if (m_state == State::Ready)
            return answer;
        if (frame[1] == m_chipId) {
            m_state = State::Selected;
            answer.bytes = Bytes{m_selectAnswer.value_or(m_chipId)};
        } else if (m_state == State::Selected) {
            m_state = State::Deselected;
        }
        return answer;
    }
    if (m_state != State::Selected)
        return answer;
    if (frame.size() == 1 && command == 0x0B) { // GET_UID
        answer.bytes = Bytes(m_uid.begin(), m_uid.end() - (m_shortUid ? 1 : 0));
    } else if (frame.size() == 2 && command == 0x08) { // READ_BLOCK
        const auto& b = m_blocks[frame[1] & 0x7F];
        answer.bytes = Bytes(b.begin(), b.end());
    } else if (frame.size() == 6 && command == 0x09) { // WRITE_BLOCK
        std::copy(frame.begin() + 2, frame.end(), m_blocks[frame[1] & 0x7F].begin());
        if (m_answerWrites)
            answer.bytes = Bytes{0x00};
    } else if (frame.size() == 1 && command == 0x0F) { // COMPLETION
        m_state = State::Deactivated;
    } else if (frame.size() == 1 && command == 0x0C) { // RESET_TO_INVENTORY
        m_state = State::Inventory;
    }
    return answer;
}

} // namespace sim
