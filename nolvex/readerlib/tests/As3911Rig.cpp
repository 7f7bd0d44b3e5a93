#include "As3911Rig.h"

#include <map>

namespace rigtest {
namespace {

// The rig of each protocol object, for the wait observer.
std::map<void*, As3911Rig*>& rigs()
{
    static std::map<void*, As3911Rig*> byProtocol;
    return byProtocol;
}

} // namespace

As3911Rig::As3911Rig()
{
    EXPECT_TRUE(m_bench.ready());
    as3911::bind(&m_block, &m_bench.protocol());
    // Waits are observed on their way to the protocol object.
    rigs()[&m_bench.protocol()] = this;
    m_block.wait = recordedWait;
}

As3911Rig::~As3911Rig() { rigs().erase(&m_bench.protocol()); }

RigFactory As3911Rig::factory()
{
    return {"As3911", [] { return std::unique_ptr<ReaderRig>(new As3911Rig); }};
}

uint16_t As3911Rig::recordedWait(uint8_t unit, uint16_t duration, void* protocol)
{
    if (const auto it = rigs().find(protocol); it != rigs().end())
        it->second->m_waitsUs.push_back(unit == HW_UNIT_MS ? uint32_t(duration) * 1000 : duration);
    return as3911::wait(unit, duration, protocol);
}

uint16_t As3911Rig::option(uint16_t id) const
{
    uint16_t value = 0;
    return m_bench.protocol().getConfig(id, &value) == 0 ? value : 0;
}

uint32_t As3911Rig::timeoutUs() const
{
    uint16_t value = 0;
    if (m_bench.protocol().getConfig(CFG_TIMEOUT_US, &value) == 0)
        return value;
    m_bench.protocol().getConfig(CFG_TIMEOUT_MS, &value);
    return uint32_t(value) * 1000;
}

} // namespace rigtest
