// Calypso card commands and secure sessions against the card and SAM models,
// through an in-process coupler.
#include "calypso/tests/model_coupler.h"

#include "calypso/Trace.h"

#include "TempDir.h"

#include <gtest/gtest.h>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;
using sim::CalypsoSam;

class HalvikCommands : public halviktest::ModelTest {
protected:

    void start(CalypsoCard::Scenario card = CalypsoCard::defaultScenario(),
               CalypsoSam::Scenario sam = CalypsoSam::defaultScenario())
    {
        if (card.revision >= 3)
            card.applicationType = 0x07;
        m_card = std::make_shared<CalypsoCard>(card);
        m_sam = std::make_shared<CalypsoSam>(sam);
        ModelCoupler::install(m_card, m_sam);
        ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
        // The revision is the application type's range; the model answers
        // with type 7 so that detection types it, the revision comes after.
        if (card.revision >= 3)
            cfgCoupleur.CrdDetect.CrdAppliType = 0x27;
        m_card->clearLog();
    }

    std::vector<Bytes> samCommands(uint8_t ins) const
    {
        std::vector<Bytes> out;
        for (const Bytes& c : m_sam->commands())
            if (c.size() >= 2 && c[1] == ins)
                out.push_back(c);
        return out;
    }

    std::shared_ptr<CalypsoCard> m_card;
    std::shared_ptr<CalypsoSam> m_sam;
};

CalypsoCard::Scenario revision(int r)
{
    CalypsoCard::Scenario s = CalypsoCard::defaultScenario();
    s.revision = r;
    return s;
}

TEST_F(HalvikCommands, RevisionThreeCardsTakeClassZero)
{
    for (int r : {2, 3}) {
        SCOPED_TRACE(r);
        start(revision(r));
        const Bytes contract(29, 0x5A);
        m_card->setRecord(0x09, 2, contract);
        uint8_t out[64] = {};
        ASSERT_EQ(calReadRecord(0x09, 2, 29, out), 31);
        EXPECT_EQ(Bytes(out, out + 29), contract);
        ASSERT_GT(calUpdateRecord(0x09, 1, 29, contract.data()), 0);
        uint8_t value[3];
        ASSERT_EQ(calDecrease(0x19, 1, 0, nullptr, value), 5);
        const uint8_t wanted = r == 3 ? 0x00 : 0x94;
        for (const Bytes& apdu : m_card->apdus())
            EXPECT_EQ(apdu[0], wanted);
        EXPECT_EQ(m_card->apdus()[0], (Bytes{wanted, 0xB2, 0x02, 0x4C, 0x1D}));
    }
}

TEST_F(HalvikCommands, ReadBinaryGoesInChunksOf128)
{
    CalypsoCard::Scenario s = CalypsoCard::defaultScenario();
    Bytes content(300);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7);
    s.files[0x0A].binary = content;
    start(s);
    uint8_t out[300] = {};
    EXPECT_GT(calReadBinary(0x0A, 0, 300, out), 44);
    EXPECT_EQ(Bytes(out, out + 300), content);
    const auto apdus = m_card->apdus();
    ASSERT_EQ(apdus.size(), 3u);
    EXPECT_EQ(apdus[0], (Bytes{0x94, 0xB0, 0x8A, 0x00, 128}));
    EXPECT_EQ(apdus[1], (Bytes{0x94, 0xB0, 0x8A, 0x80, 128}));
    EXPECT_EQ(apdus[2], (Bytes{0x94, 0xB0, 0x01, 0x00, 44}));

    // From offset 256 on, a one-byte read through the identifier selects the file.
    m_card->clearLog();
    EXPECT_GT(calReadBinary(0x0A, 256, 44, out), 0);
    EXPECT_EQ(Bytes(out, out + 44), Bytes(content.begin() + 256, content.end()));
    ASSERT_EQ(m_card->apdus().size(), 2u);
    EXPECT_EQ(m_card->apdus()[0], (Bytes{0x94, 0xB0, 0x8A, 0x00, 1}));
}

TEST_F(HalvikCommands, TwoByteKeyReferenceStartsTheDigestWithIt)
{
    start();
    const int r = CalypsoOpenSecuredSession(2, 0, 0x3000);
    ASSERT_EQ(r, 5); // KVC, challenge and the ratification byte of the flagged open
    const Bytes open = m_card->apdus().at(0);
    EXPECT_EQ(open[2], 0x83); // key index 3 and the flag of a key reference without KVC
    const auto init = samCommands(0x8A);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0][3], 0xFF);
    EXPECT_EQ(init[0][5], 0x30);
    EXPECT_EQ(init[0][6], 0x79); // the card's KVC completes the reference
    EXPECT_EQ(init[0][7], 0x79); // then the card's answer
    EXPECT_EQ(cfgCoupleur.Ops.DigestActive, 3);
    EXPECT_GE(CalypsoCloseSession(), 0);
    EXPECT_EQ(cfgCoupleur.Ops.DigestActive, 0);
}

TEST_F(HalvikCommands, SessionsCommitOnlyWithBothSignaturesRight)
{
    const Bytes record(29, 0x42);
    for (int r : {2, 3}) {
        for (bool rightKey : {true, false}) {
            SCOPED_TRACE(testing::Message() << "revision " << r << " right key " << rightKey);
            CalypsoSam::Scenario sam = CalypsoSam::defaultScenario();
            if (!rightKey)
                for (auto& k : sam.keys)
                    k.secret = "another";
            start(revision(r), sam);
            ASSERT_GT(calOpenSecuredSession(2, 0, 0, 0x3000), 0);
            ASSERT_GT(calUpdateRecord(0x09, 1, 29, record.data()), 0);
            uint8_t value[3];
            ASSERT_GT(calDecrease(0x19, 1, 0, nullptr, value), 0);
            uint8_t out[32];
            ASSERT_EQ(calReadRecord(0x09, 1, 29, out), 31); // the session sees its own change
            EXPECT_EQ(Bytes(out, out + 29), record);
            EXPECT_TRUE(m_card->sessionOpen());
            const int closed = calCloseSecuredSession();
            if (rightKey) {
                EXPECT_GE(closed, 0);
                EXPECT_EQ(m_card->record(0x09, 1), record);
            } else {
                EXPECT_EQ(closed, -1);
                EXPECT_EQ(m_card->record(0x09, 1), Bytes(29, 0x00));
            }
            EXPECT_FALSE(m_card->sessionOpen());
            // Every command and good answer of the session reached the SAM's digest.
            EXPECT_EQ(samCommands(0x8C).size(), 6u);
        }
    }
}

TEST_F(HalvikCommands, SamIsActivatedAgainAfter6985)
{
    start();
    const int resets = ModelCoupler::samResets;
    uint8_t sw[2], out[16];
    // A digest update without a session is refused with 69 85, twice.
    EXPECT_EQ(calSamExchange(0x94, 0x8C, 0, 0, 1, out, sw, out, sizeof out), 2);
    EXPECT_EQ(sw[0], 0x69);
    EXPECT_EQ(sw[1], 0x85);
    EXPECT_EQ(samCommands(0x8C).size(), 2u);
    EXPECT_EQ(ModelCoupler::samResets, resets + 1);
}

TEST_F(HalvikCommands, InvalidationWithSignatureAndRehabilitation)
{
    start();
    EXPECT_GE(CalypsoInvalidate(0x3079, 1), 0);
    EXPECT_TRUE(m_card->invalidated());
    uint8_t answer[64];
    const int selected = calSelectFile(4, 0, reinterpret_cast<const uint8_t*>("1TIC.ICA"), 8, answer);
    ASSERT_GT(selected, 0);
    EXPECT_TRUE(selected & 0x8000); // 62 83
    EXPECT_EQ(answer[(selected & 0x7FFF) - 2], 0x62);

    ASSERT_GT(calOpenSecuredSession(2, 0, 0, 0x3000), 0);
    EXPECT_GE(CalypsoInvalidate(0, 3), 0);
    EXPECT_GE(calCloseSecuredSession(), 0);
    EXPECT_FALSE(m_card->invalidated());

    // A signature from another key leaves the card as it was.
    CalypsoSam::Scenario sam = CalypsoSam::defaultScenario();
    for (auto& k : sam.keys)
        k.secret = "another";
    start(CalypsoCard::defaultScenario(), sam);
    EXPECT_EQ(CalypsoInvalidate(0x3079, 1), -1);
    EXPECT_FALSE(m_card->invalidated());
}

TEST_F(HalvikCommands, AppendAndRefusedDecrease)
{
    start();
    const Bytes event(29, 0x11);
    ASSERT_GT(calAppendRecord(0x08, 29, event.data()), 0);
    EXPECT_EQ(m_card->record(0x08, 1), event);
    m_card->setRecord(0x19, 1, Bytes{0x00, 0x00, 0x05});
    uint8_t value[3];
    EXPECT_EQ(calDecrease(0x19, 1, 6, nullptr, value), -1); // below zero
    EXPECT_EQ(calDecrease(0x19, 1, 3, nullptr, value), 5);
    EXPECT_EQ(m_card->counter(1), 2u);
    EXPECT_EQ(calReadRecord(0x05, 1, 29, value), -1); // no such file
}

} // namespace
