#include "LineAssembler.h"

#include <utility>

LineAssembler::LineAssembler(std::chrono::milliseconds lineTime, size_t maxLine)
    : m_lineTime(lineTime), m_maxLine(maxLine)
{
}

void LineAssembler::reset()
{
    m_partial.clear();
    m_started = false;
    m_dropping = false;
}

LineAssembler::Outcome LineAssembler::drop(Outcome why)
{
    m_partial.clear();
    m_partial.shrink_to_fit();
    m_dropping = true;
    return why;
}

LineAssembler::Outcome LineAssembler::read(TCPClient& client, std::string& line)
{
    // A peer that floods a dropped line (or carriage returns) without a
    // line feed would hold the caller, and the locks it holds, for as long as
    // it sends: one call reads at most a line's worth of bytes, then gives
    // the caller its turn with the line's state kept.
    for (size_t budget = m_maxLine + 2; budget > 0; --budget) {
        // Checked before every byte: a peer that drips bytes faster than
        // the read time-out is held to the line's time as well.
        if (m_started && !m_dropping && Clock::now() - m_start > m_lineTime)
            return drop(Outcome::TooSlow);
        const int byte = client.read();
        if (byte < 0) {
            if (client.connected())
                return Outcome::Waiting;
            reset();
            return Outcome::Closed;
        }
        if (byte == '\n') {
            const bool dropped = std::exchange(m_dropping, false);
            m_started = false;
            if (dropped)
                continue; // the tail of a dropped line ends here
            line = std::exchange(m_partial, {});
            return Outcome::Line;
        }
        if (!m_started) {
            m_started = true;
            m_start = Clock::now();
        }
        if (m_dropping || byte == '\r')
            continue;
        if (m_partial.size() >= m_maxLine)
            return drop(Outcome::TooLong);
        m_partial.push_back(char(byte));
    }
    return Outcome::Waiting;
}

std::string LineAssembler::why(Outcome outcome) const
{
    switch (outcome) {
    case Outcome::TooLong: return "longer than " + std::to_string(m_maxLine) + " bytes";
    case Outcome::TooSlow: {
        const auto ms = m_lineTime.count();
        return "not finished within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }
    default: return {};
    }
}
