#pragma once
// The callback rig: a HwCallbacks block whose callbacks keep the options the
// layers set and exchange frames with the field simulator. Protocol suites
// use it through ReaderRig, which the RC663 and AS3911B rigs implement too.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HwCallbacks.h"
#include "field/FieldSimulator.h"

namespace rigtest {

using Bytes = std::vector<uint8_t>;

class ReaderRig {
public:
    virtual ~ReaderRig() = default;
    // The hardware layer block the protocol layers are given.
    virtual void* hw() = 0;
    virtual sim::FieldSimulator& field() = 0;
    // An option as the layers last set it (0 when never set).
    virtual uint16_t option(uint16_t id) const = 0;
    // A MIFARE Classic key pair held by the reader under a key number and
    // version, for authentications by key number.
    virtual void storeClassicKeys(uint16_t number, uint16_t version, const std::array<uint8_t, 6>& keyA,
                                  const std::array<uint8_t, 6>& keyB) = 0;
    // The answer timeout in force, in microseconds.
    virtual uint32_t timeoutUs() const = 0;
    // Every wait the layers asked for, in microseconds.
    virtual const std::vector<uint32_t>& waitsUs() const = 0;
};

// Makes a fresh rig; protocol suites are instantiated once per factory.
struct RigFactory {
    std::string name;
    std::function<std::unique_ptr<ReaderRig>()> make;
};
inline void PrintTo(const RigFactory& factory, std::ostream* os) { *os << factory.name; }
inline std::string rigName(const ::testing::TestParamInfo<RigFactory>& info) { return info.param.name; }

class CallbackRig : public ReaderRig {
public:
    CallbackRig();
    static RigFactory factory();

    void* hw() override { return &m_block; }
    sim::FieldSimulator& field() override { return m_field; }
    uint16_t option(uint16_t id) const override;
    uint32_t timeoutUs() const override { return m_timeoutUs; }
    const std::vector<uint32_t>& waitsUs() const override { return m_waitsUs; }
    void storeClassicKeys(uint16_t number, uint16_t version, const std::array<uint8_t, 6>& keyA,
                          const std::array<uint8_t, 6>& keyB) override;

    // Every exchange callback call: its option word and transmit bytes.
    std::vector<std::pair<uint16_t, Bytes>> exchanges;
    // The answer pointers the exchange callback was given.
    std::vector<std::pair<uint8_t**, uint16_t*>> outPointers;

private:
    static uint16_t exchange(uint16_t option, const uint8_t* tx, uint16_t txLength, uint8_t** rx,
                             uint16_t* rxLength, void* context);
    static uint16_t setConfig(uint16_t option, uint16_t value, void* context);
    static uint16_t getConfig(uint16_t option, uint16_t* value, void* context);
    static uint16_t fieldReset(void* context);
    static uint16_t protocolSettings(uint8_t cardType, void* context);
    static uint16_t wait(uint8_t unit, uint16_t duration, void* context);
    static uint16_t mfcAuthenticateKeyNo(uint8_t blockNumber, uint8_t keyType, uint16_t keyNumber, uint16_t keyVersion,
                                         const uint8_t* uid, void* context);
    static uint16_t mfcAuthenticate(uint8_t blockNumber, uint8_t keyType, const uint8_t* key, const uint8_t* uid,
                                    void* context);

    HwCallbacks m_block{};
    sim::FieldSimulator m_field;
    std::map<uint16_t, uint16_t> m_options;
    // Transmit and receive buffers as a chip driver keeps them: the transmit
    // bytes stay in place when the length is set back.
    static constexpr uint16_t BUFFER_SIZE = 1024;
    uint8_t m_tx[BUFFER_SIZE] = {};
    uint16_t m_txLength = 0;
    uint16_t m_txOffset = 0;
    uint8_t m_rx[BUFFER_SIZE] = {};
    uint16_t m_rxStart = 0;
    uint16_t m_rxLastBits = 0;
    uint32_t m_timeoutUs = 0;
    uint32_t m_timingUs = 0; // answer times measured while timing is on
    bool m_timeoutInMs = false;
    std::vector<uint32_t> m_waitsUs;
    std::map<std::pair<uint16_t, uint16_t>, std::array<uint8_t, 12>> m_classicKeys;
};

} // namespace rigtest
