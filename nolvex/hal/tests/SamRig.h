#pragma once
// The SAM rig: the SAM hardware layer over the SAM bus and the SAM slots,
// with the SAM model (or a scripted card) in platform slot 1, a software key
// store for host keys, and the RC663 rig as the radio-side layer.
#include <deque>
#include <vector>

#include "CDevSam.h"
#include "HwSam.h"
#include "KeyStore.h"
#include "Rc663Rig.h"
#include "ScriptedSlot.h"
#include "sam/MifareSamAV2.h"

namespace samtest {

using Bytes = std::vector<uint8_t>;

// A contact card that answers from a queue (90 00 when it runs dry) and
// keeps every command.
class ScriptCard : public sim::ContactCard {
public:
    sim::Bytes atr() const override { return {0x3B, 0x00}; }
    sim::Bytes apdu(const sim::Bytes& command) override
    {
        commands.push_back(command);
        if (answers.empty())
            return {0x90, 0x00};
        sim::Bytes a = answers.front();
        answers.pop_front();
        return a;
    }
    std::deque<sim::Bytes> answers;
    std::vector<sim::Bytes> commands;
};

class SamRig {
public:
    explicit SamRig(sim::ContactCard* card = nullptr);
    ~SamRig();
    SamRig(const SamRig&) = delete;
    SamRig& operator=(const SamRig&) = delete;

    HwSam* sam() { return &m_sam; }
    sim::MifareSamAV2& model() { return m_model; }
    rigtest::Rc663Rig& radio() { return m_radio; }
    Crypto* enc() { return &m_enc; }
    Crypto* mac() { return &m_mac; }
    // A host key in the software store (number, version 0) and, for the
    // SAM model, the same key in its entry of that number.
    void setHostKey(uint16_t number, uint16_t keyType, const Bytes& key);
    // The key loaded in a crypto block (empty when none).
    static Bytes loadedKey(const Crypto* crypto);

private:
    sim::MifareSamAV2 m_model;
    ScriptedSlot m_slot;
    platform::ScopedEntry<int, platform::SmartCardBackend*> m_entry;
    CDevSam m_dev;
    SamBus m_bus{};
    KeyEntry m_entries[8]{};
    KeyVersionSlot m_versions[8]{};
    KeyStoreSw m_keys{};
    Crypto m_enc{}, m_mac{}, m_randomCrypto{};
    RandomSource m_random{};
    uint8_t m_buffer[1024]{};
    rigtest::Rc663Rig m_radio;
    HwSam m_sam{};
};

} // namespace samtest
