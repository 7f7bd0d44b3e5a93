#pragma once
// The request sequence counter: 0, 1, ..., 65534, 0, ... (65535 is never
// sent). Drawing reads and advances it in one atomic step, so that no two
// callers get the same number.
#include <atomic>
#include <cstdint>

class LPCSequence {
public:
    explicit LPCSequence(uint16_t start = 0) : m_counter(start) {}

    uint16_t next()
    {
        uint16_t current = m_counter.load(std::memory_order_relaxed);
        uint16_t drawn;
        do {
            drawn = current < 65535 ? current : 0;
        } while (!m_counter.compare_exchange_weak(current, uint16_t(drawn + 1), std::memory_order_relaxed));
        return drawn;
    }

private:
    std::atomic<uint16_t> m_counter;
};
