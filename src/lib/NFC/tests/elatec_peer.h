#pragma once
// Helpers of the Elatec tests: a one-shot scripted peer on the master side
// of a pty for byte-exact exchanges, and small scripted card models.
#include "PtyPair.h"
#include "common/SimCard.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace elatectest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Runs `call` while the peer waits for one request, then writes `reply`
// (nothing when empty). Returns the request as it came over the line.
template <typename Call>
Bytes answerOnce(const testsupport::PtyPair& pty, const Bytes& reply, Call&& call)
{
    Bytes request;
    std::thread peer([&] {
        request = pty.read(3000ms, 40ms);
        if (!request.empty() && !reply.empty())
            pty.write(reply);
    });
    call();
    peer.join();
    return request;
}

// Binary framing without CRC: length (16 bits, low byte first) + message.
inline Bytes binaryFrame(const Bytes& message)
{
    Bytes frame;
    frame.push_back(uint8_t(message.size() & 0xFF));
    frame.push_back(uint8_t(message.size() >> 8));
    for (uint8_t b : message)
        frame.push_back(b);
    return frame;
}

// A type A card with fixed identity; layer-4 frames answered from a table.
class ScriptedTag : public sim::ContactlessCard {
public:
    ScriptedTag(Bytes uid, uint16_t atqa, uint8_t sak, Bytes ats = {})
        : m_uid(std::move(uid)), m_atqa(atqa), m_sak(sak), m_ats(std::move(ats))
    {
    }

    sim::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    sim::Bytes ats() const override { return m_ats; }
    std::optional<sim::Bytes> transceive(const sim::Bytes&) override { return std::nullopt; }
    std::optional<sim::Bytes> exchange4(const sim::Bytes& frame) override
    {
        received.push_back(frame);
        const auto answer = answers.find(frame);
        if (answer == answers.end())
            return std::nullopt;
        return answer->second;
    }

    std::map<sim::Bytes, sim::Bytes> answers;
    std::vector<sim::Bytes> received;

private:
    Bytes m_uid;
    uint16_t m_atqa;
    uint8_t m_sak;
    Bytes m_ats;
};

// A contact card that answers every APDU with 90 00 and echoes PPS.
class EchoCard : public sim::ContactCard {
public:
    sim::Bytes atr() const override { return {0x3B, 0x02, 0x14, 0x50}; }
    sim::Bytes apdu(const sim::Bytes& command) override
    {
        commands.push_back(command);
        return {0x90, 0x00};
    }
    std::vector<sim::Bytes> commands;
};

} // namespace elatectest
