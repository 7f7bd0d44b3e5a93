#pragma once
// Base of the protocol suites: each test runs once over every rig that
// allRigs() lists, through the ReaderRig interface only.
#include <memory>

#include <gtest/gtest.h>

#include "CallbackRig.h"
#include "PlainCard.h"

namespace rigtest {

// The rigs the protocol suites run over.
std::vector<RigFactory> allRigs();
// Those whose chip sends bit-level frames of any length and holds the
// MIFARE Classic cipher (the AS3911B does neither).
std::vector<RigFactory> classicRigs();

class RigSuite : public ::testing::TestWithParam<RigFactory> {
protected:
    void SetUp() override { m_rig = GetParam().make(); }
    ReaderRig& rig() { return *m_rig; }
    // A select-only card put into the field; it lives as long as the test.
    PlainCard& card(Bytes uid, uint16_t atqa = 0x0044, uint8_t sak = 0x08)
    {
        m_cards.push_back(std::make_unique<PlainCard>(std::move(uid), atqa, sak));
        rig().field().add(*m_cards.back());
        return *m_cards.back();
    }

    // Every type B frame sent, its CRC_B removed.
    std::vector<Bytes> framesSentB()
    {
        std::vector<Bytes> frames;
        for (const Bytes& f : rig().field().onAir())
            frames.emplace_back(f.begin(), f.end() - 2);
        return frames;
    }

    std::vector<std::unique_ptr<PlainCard>> m_cards;

private:
    std::unique_ptr<ReaderRig> m_rig;
};

} // namespace rigtest

#define RIG_SUITE_OVER(suite, rigs) INSTANTIATE_TEST_SUITE_P(Rigs, suite, ::testing::ValuesIn(rigs), rigtest::rigName)
#define RIG_SUITE(suite) RIG_SUITE_OVER(suite, rigtest::allRigs())
