#pragma once
// A transport whose receive side plays a script of byte groups (one group,
// or its first part, per recv) and that keeps what is sent and the time-outs
// it is given.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "CTransport.h"

namespace nolvextest {

using Bytes = std::vector<uint8_t>;

class ScriptedTransport : public nfc::CTransport {
public:
    explicit ScriptedTransport(bool opened = true) { m_opened = opened; }

    void script(std::initializer_list<Bytes> groups) { m_groups.insert(m_groups.end(), groups); }
    void script(const Bytes& group) { m_groups.push_back(group); }

    bool send(const uint8_t* data, uint32_t length) override
    {
        if (failSend)
            return false;
        sent.emplace_back(data, data + length);
        return true;
    }
    uint32_t recv(uint8_t* buffer, uint32_t maximum) override
    {
        if (m_groups.empty())
            return 0;
        Bytes& group = m_groups.front();
        const size_t n = std::min<size_t>(maximum, group.size());
        std::memcpy(buffer, group.data(), n);
        group.erase(group.begin(), group.begin() + long(n));
        if (group.empty())
            m_groups.pop_front();
        return uint32_t(n);
    }
    bool setRecvTimeout(uint32_t ms) override
    {
        timeouts.push_back(ms);
        return true;
    }

    std::vector<Bytes> sent;
    std::vector<uint32_t> timeouts;
    bool failSend = false;

private:
    std::deque<Bytes> m_groups;
};

} // namespace nolvextest
