#pragma once
// The AS3911B rig: the callback block bound to the AS3911B protocol object
// on the chip model, with the field simulator behind it.
#include "../../devices/tests/As3911Bench.h"
#include "As3911Binding.h"
#include "CallbackRig.h"

namespace rigtest {

class As3911Rig : public ReaderRig {
public:
    As3911Rig();
    ~As3911Rig() override;
    static RigFactory factory();

    void* hw() override { return &m_block; }
    sim::FieldSimulator& field() override { return m_bench.field; }
    uint16_t option(uint16_t id) const override;
    // The chip has no Classic cipher: keys are not kept.
    void storeClassicKeys(uint16_t, uint16_t, const std::array<uint8_t, 6>&, const std::array<uint8_t, 6>&) override {}
    uint32_t timeoutUs() const override;
    const std::vector<uint32_t>& waitsUs() const override { return m_waitsUs; }

    as3911test::Bench& bench() { return m_bench; }

private:
    static uint16_t recordedWait(uint8_t unit, uint16_t duration, void* protocol);

    mutable as3911test::Bench m_bench;
    HwCallbacks m_block{};
    std::vector<uint32_t> m_waitsUs;
};

} // namespace rigtest
