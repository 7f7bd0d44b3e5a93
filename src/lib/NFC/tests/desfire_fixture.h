#pragma once
// A simulated DESFire card in the field of a simulated reader (a simulated
// SAM AV2 in slot 0), the DESFire client over the ISO 14443 layer, and small
// card doubles that answer from a script or alter a real card's answers.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Common/NFCCrypto.h"
#include "Protocols/DESFire.h"
#include "Protocols/DESFireEV2.h"
#include "Protocols/MifareSAM.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "sam/SamCrypto.h"
#include "sam_fixture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desfiretest {

using Bytes = std::vector<uint8_t>;
using Error = NFC::DESFire::Error;
using samtest::hex;
using samtest::operator+;

inline Bytes counting(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Random source that hands out the given bytes first.
inline NFC::DESFire::RandomSource pinned(Bytes bytes) {
    auto queue = std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end());
    return [queue](size_t n) {
        Bytes out = NFC::Crypto::random(n);
        for (size_t i = 0; i < n && !queue->empty(); ++i) {
            out[i] = queue->front();
            queue->pop_front();
        }
        return out;
    };
}

// A card that answers from a script (nothing when the script runs out).
class ScriptedCard : public sim::ContactlessCard {
public:
    explicit ScriptedCard(std::vector<Bytes> answers) : m_answers(answers.begin(), answers.end()) {}
    Bytes uid() const override { return {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}; }
    uint16_t atqa() const override { return 0x0344; }
    uint8_t sak() const override { return 0x20; }
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }
    std::optional<Bytes> exchange4(const Bytes&) override {
        if (m_answers.empty())
            return std::nullopt;
        Bytes a = m_answers.front();
        m_answers.pop_front();
        return a;
    }

private:
    std::deque<Bytes> m_answers;
};

// A real simulated card whose answers pass through `alter`.
class AlteredCard : public sim::ContactlessCard {
public:
    using Alter = std::function<void(const Bytes& command, Bytes& answer)>;
    AlteredCard(std::shared_ptr<sim::ContactlessCard> card, Alter alter) : m_card(card), m_alter(alter) {}
    Bytes uid() const override { return m_card->uid(); }
    uint16_t atqa() const override { return m_card->atqa(); }
    uint8_t sak() const override { return m_card->sak(); }
    std::optional<Bytes> transceive(const Bytes& f) override { return m_card->transceive(f); }
    std::optional<Bytes> exchange4(const Bytes& frame) override {
        auto answer = m_card->exchange4(frame);
        if (answer)
            m_alter(frame, *answer);
        return answer;
    }
    void reset() override { m_card->reset(); }

private:
    std::shared_ptr<sim::ContactlessCard> m_card;
    Alter m_alter;
};

class DESFireFixture : public ::testing::Test {
protected:
    using KeyType = sim::DESFireCard::KeyType;
    using SamKeyType = sim::MifareSamAV2::KeyType;

    void SetUp() override {
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        ASSERT_TRUE(driver->enableRF());
    }

    // Puts `c` in the field and makes a client of type T over it.
    template <typename T = NFC::DESFire>
    std::shared_ptr<T> present(std::shared_ptr<sim::ContactlessCard> c) {
        driver->enter(c);
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 0));
        EXPECT_EQ(type, NFC::Tag::MifareDESFire);
        return std::make_shared<T>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // Frames the reader sent since the card entered.
    const std::vector<Bytes>& sent() const { return driver->sentFrames(); }

    // A simulated SAM in slot 0, unlocked, and its client.
    std::shared_ptr<NFC::MifareSAM> insertSam() {
        driver->insert(0, samCard);
        Bytes atr;
        EXPECT_TRUE(driver->ISO7816_powerOn(0, &atr));
        auto sam = std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0), atr);
        setSamKey(0, SamKeyType::AES128, unlockKey);
        EXPECT_EQ(sam->lockUnlock(unlockKey, 0, 0), 0);
        return sam;
    }

    void setSamKey(uint8_t entry, SamKeyType type, const Bytes& key) {
        sim::MifareSamAV2::KeyEntry e;
        e.keys[0] = {0, key};
        e.set = static_cast<uint16_t>(type);
        samCard->setKeyEntry(entry, e);
    }

    // The card key that the SAM derives from `master` for this card (AN10922).
    static Bytes diversified(const Bytes& master, bool des, const Bytes& uid) {
        return sim::samcrypto::diversify(sim::samcrypto::Cipher(master, des), uid);
    }

    // Application `aid` (free create and delete) with three keys of `type`,
    // key n holding `keyOf(n)`.
    void makeApplication(sim::DESFireCard& c, KeyType type, const std::function<Bytes(uint8_t)>& keyOf) {
        std::vector<sim::DESFireCard::Key> keys;
        for (uint8_t n = 0; n < 3; ++n)
            keys.push_back({type, keyOf(n)});
        c.addApplication(aid, 0x0F, keys);
    }

    const uint32_t aid = 0x010203;
    const Bytes unlockKey = hex("000102030405060708090A0B0C0D0E0F");
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<sim::MifareSamAV2> samCard = std::make_shared<sim::MifareSamAV2>();
};

} // namespace desfiretest
