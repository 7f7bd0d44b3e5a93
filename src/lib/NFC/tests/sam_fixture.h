#pragma once
// A simulated MIFARE SAM AV2 in slot 0 of a simulated reader, and the
// MifareSAM client talking to it through the ISO 7816 layer.
#include "Common/ISO7816.h"
#include "Protocols/MifareSAM.h"
#include "cards/SimDriver.h"
#include "sam/MifareSamAV2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace samtest {

using Bytes = std::vector<uint8_t>;
using KeyType = sim::MifareSamAV2::KeyType;

inline Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An APDU as the simulated SAM received it.
struct Frame {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;

    explicit Frame(const Bytes& b) : cla(b.at(0)), ins(b.at(1)), p1(b.at(2)), p2(b.at(3)) {
        if (b.size() == 5) {
            hasLe = true;
        } else if (b.size() > 5) {
            data.assign(b.begin() + 5, b.begin() + 5 + b[4]);
            hasLe = b.size() == 6u + b[4];
        }
    }
};

class SamFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        driver->insert(0, card);
        Bytes atr;
        ASSERT_TRUE(driver->ISO7816_powerOn(0, &atr));
        sam = std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0), atr);
    }

    // Key entry n holding one key (version 0 unless given) of the type.
    void setKey(uint8_t n, KeyType type, const Bytes& key, uint8_t version = 0) {
        sim::MifareSamAV2::KeyEntry e;
        e.keys[0] = {version, key};
        e.set = static_cast<uint16_t>(type);
        card->setKeyEntry(n, e);
    }

    // Unlocks the SAM with an AES-128 key in entry 0 and clears the log.
    void unlock() {
        setKey(0, KeyType::AES128, unlockKey);
        ASSERT_EQ(sam->lockUnlock(unlockKey, 0, 0), 0);
        card->clearLog();
    }

    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (const Bytes& b : card->log())
            out.emplace_back(b);
        return out;
    }

    const Bytes unlockKey = hex("000102030405060708090A0B0C0D0E0F");
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<sim::MifareSamAV2> card = std::make_shared<sim::MifareSamAV2>();
    std::shared_ptr<NFC::MifareSAM> sam;
};

} // namespace samtest
