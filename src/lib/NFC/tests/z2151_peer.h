#pragma once
// A scripted Z2151 terminal on the master side of a pseudo-terminal. It
// frames and checks its bytes with its own CRC code, hands each request's
// payload to the script and sends back what the script asks for: a reply,
// a reply after a delay, nothing, a reply with a broken CRC, noise, or any
// raw bytes.
#include "PtyPair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace z2151test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Bit by bit, independent of the table-driven code under test.
inline uint16_t crc(const Bytes& data)
{
    uint16_t c = 0xFFFF;
    for (uint8_t byte : data) {
        c ^= uint16_t(byte << 8);
        for (int i = 0; i < 8; ++i)
            c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    }
    return c;
}

// Three header bytes, then the body.
inline Bytes withHeader(uint8_t first, const Bytes& body)
{
    Bytes out;
    out.reserve(body.size() + 5);
    out.push_back(first);
    out.push_back(uint8_t(body.size() >> 8));
    out.push_back(uint8_t(body.size()));
    for (uint8_t b : body)
        out.push_back(b);
    return out;
}

inline Bytes frame(const Bytes& payload)
{
    Bytes f = withHeader(0x1A, payload);
    const uint16_t c = crc(f);
    f.push_back(uint8_t(c >> 8));
    f.push_back(uint8_t(c));
    return f;
}

// TLV items.
inline Bytes item(uint8_t tag, const Bytes& value)
{
    return withHeader(tag, value);
}
inline Bytes item(uint8_t tag, const std::string& text)
{
    return item(tag, Bytes(text.begin(), text.end()));
}
inline Bytes u8(uint8_t tag, uint32_t v) { return item(tag, Bytes{uint8_t(v)}); }
inline Bytes u16(uint8_t tag, uint32_t v) { return item(tag, Bytes{uint8_t(v >> 8), uint8_t(v)}); }
inline Bytes u32(uint8_t tag, uint32_t v)
{
    return item(tag, Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes ok(std::initializer_list<Bytes> items = {})
{
    Bytes out = u8(2, 0);
    for (const auto& i : items)
        out.insert(out.end(), i.begin(), i.end());
    return out;
}

struct Answer {
    enum Kind { Reply, Silence, BadCrc, Raw } kind = Reply;
    Bytes payload;                        // Reply, BadCrc
    Bytes raw;                            // Raw: sent as it is
    std::chrono::milliseconds delay{0};   // before the answer
    Bytes noise;                          // sent before the answer
    std::chrono::milliseconds gap{0};     // between noise bytes

    static Answer reply(Bytes p, std::chrono::milliseconds d = 0ms) { return {Reply, std::move(p), {}, d, {}, 0ms}; }
    static Answer silence() { return {Silence, {}, {}, 0ms, {}, 0ms}; }
    static Answer badCrc(Bytes p) { return {BadCrc, std::move(p), {}, 0ms, {}, 0ms}; }
    static Answer bytes(Bytes r) { return {Raw, {}, std::move(r), 0ms, {}, 0ms}; }
};

class Peer {
public:
    using Script = std::function<Answer(const Bytes& request)>;

    Peer(testsupport::PtyPair& pty, Script script) : m_pty(pty), m_script(std::move(script))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
    }

    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    Bytes lastRequest() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.empty() ? Bytes{} : m_requests.back();
    }

    // How the last byte-by-byte noise went: its longest pause between two
    // bytes and its whole length. A loaded machine can stall this thread, and
    // a test about a busy line must know whether the line really was busy.
    struct NoiseTiming {
        std::chrono::milliseconds longestGap{0};
        std::chrono::milliseconds total{0};
    };
    NoiseTiming noiseTiming() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_noiseTiming;
    }

private:
    void run()
    {
        Bytes buffer;
        while (!m_stop) {
            const Bytes got = m_pty.read(20ms, 5ms);
            buffer.insert(buffer.end(), got.begin(), got.end());
            Bytes payload;
            while (takeFrame(buffer, payload)) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(payload);
                }
                answer(m_script(payload));
            }
        }
    }

    // Takes the first whole, correct frame out of the buffer.
    static bool takeFrame(Bytes& buffer, Bytes& payload)
    {
        for (;;) {
            size_t start = 0;
            while (start < buffer.size() && buffer[start] != 0x1A)
                ++start;
            buffer.erase(buffer.begin(), buffer.begin() + long(start));
            if (buffer.size() < 5)
                return false;
            const size_t n = size_t(buffer[1]) << 8 | buffer[2];
            if (buffer.size() < n + 5)
                return false;
            const Bytes body(buffer.begin(), buffer.begin() + long(n + 3));
            const uint16_t received = uint16_t(buffer[n + 3] << 8 | buffer[n + 4]);
            if (crc(body) == received) {
                payload.assign(body.begin() + 3, body.end());
                buffer.erase(buffer.begin(), buffer.begin() + long(n + 5));
                return true;
            }
            buffer.erase(buffer.begin());
        }
    }

    void answer(const Answer& a)
    {
        if (a.delay.count() > 0)
            std::this_thread::sleep_for(a.delay);
        if (a.gap.count() == 0 && !a.noise.empty())
            m_pty.write(a.noise);
        using Clock = std::chrono::steady_clock;
        const auto noiseStart = Clock::now();
        auto lastWrite = noiseStart;
        NoiseTiming timing;
        for (size_t i = 0; a.gap.count() > 0 && i < a.noise.size(); ++i) {
            m_pty.write(Bytes{a.noise[i]});
            const auto now = Clock::now();
            timing.longestGap = std::max(timing.longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastWrite));
            lastWrite = now;
            std::this_thread::sleep_for(a.gap);
        }
        timing.total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - noiseStart);
        if (a.gap.count() > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_noiseTiming = timing;
        }
        switch (a.kind) {
        case Answer::Reply:
            m_pty.write(frame(a.payload));
            break;
        case Answer::BadCrc: {
            Bytes f = frame(a.payload);
            f.back() ^= 0x01;
            m_pty.write(f);
            break;
        }
        case Answer::Raw:
            m_pty.write(a.raw);
            break;
        case Answer::Silence:
            break;
        }
    }

    testsupport::PtyPair& m_pty;
    Script m_script;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_requests;
    NoiseTiming m_noiseTiming;
    std::thread m_thread;
};

} // namespace z2151test
