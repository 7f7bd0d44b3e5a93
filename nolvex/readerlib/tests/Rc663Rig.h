#pragma once
// The RC663 rig: the RC663 hardware layer on the CLRC663 model behind the
// platform's contactless device, transceiving into the field simulator.
// The protocol layers reach it through a pass-through callback block that
// notes the waits they ask for (the layer's own guard waits stay unseen).
#include "CRC663Spi.h"
#include "CallbackRig.h"
#include "HwRc663.h"
#include "ModelDevice.h"
#include "rc663/Rc663.h"

namespace rigtest {

class Rc663Rig : public ReaderRig {
public:
    Rc663Rig();
    static RigFactory factory();

    void* hw() override { return &m_front; }
    sim::FieldSimulator& field() override { return m_field; }
    uint16_t option(uint16_t id) const override;
    uint32_t timeoutUs() const override;
    const std::vector<uint32_t>& waitsUs() const override { return m_waitsUs; }
    void storeClassicKeys(uint16_t number, uint16_t version, const std::array<uint8_t, 6>& keyA,
                          const std::array<uint8_t, 6>& keyB) override;

    // The RC663 block itself and the chip model.
    HwRc663& rc663() { return m_block; }
    sim::Rc663& model() { return m_model; }

private:
    sim::FieldSimulator m_field;
    sim::Rc663 m_model;
    ModelDevice m_device{m_model};
    platform::ScopedHook<platform::MifareBackend*> m_hook{platform::hooks().mifare, &m_device};
    CRC663Spi m_chip;
    HwRc663 m_block{};
    uint8_t m_tx[1024] = {};
    uint8_t m_rx[1024] = {};
    HwCallbacks m_front{};
    std::vector<uint32_t> m_waitsUs;
};

} // namespace rigtest
