// The type B layer against type B cards in the field simulator, through the
// rig interface.
#include <algorithm>

#include <gtest/gtest.h>

#include "Hw.h"
#include "Iso14443b.h"
#include "RigSuite.h"

using rigtest::Bytes;
using rigtest::PlainCard;

namespace {

// Fixture for the type B layer. The hardware is switched to type B before the layer is set up, and
// a non-fatal path is not offered: a failed ASSERT in SetUp keeps the test body from running.
class TypeB : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(hwApplyProtocolSettings(rig().hw(), CARD_TYPE_ISO14443B), 0);
        ASSERT_EQ(iso14443b_init(&layer, sizeof layer, rig().hw()), 0);
    }
    sim::TypeBCard& cardB(sim::TypeBCard::Params params = {})
    {
        // The type B side refers to a card object behind it. Holding that object through a
        // unique_ptr keeps its address when the vector grows, and it lives until the fixture ends,
        // even after the field is cleared.
        m_backs.push_back(std::make_unique<PlainCard>(Bytes{}, 0, 0));
        return rig().field().addTypeB(*m_backs.back(), params);
    }
    struct Activation {
        uint16_t status;
        Bytes atqb;
        uint8_t more;
    };
    // An empty PUPI accepts whichever card answers. n is the exponent of the slot count, so 2
    // means four slots, and the fixed 8 is the FSDI that AttribTimeoutsAndCid reads back.
    Activation activate(const Bytes& pupi, uint8_t n, uint8_t cid = 0, uint8_t tx = 0, uint8_t rx = 0)
    {
        uint8_t atqb[13] = {}, length = 0, mbli = 0, more = 0;
        const uint16_t status = iso14443b_activate(&layer, pupi.data(), uint8_t(pupi.size()), n, 0, 0, 8, cid, tx, rx,
                                                   atqb, &length, &mbli, &more);
        return {status, Bytes(atqb, atqb + length), more};
    }

    Iso14443b layer{};
    std::vector<std::unique_ptr<PlainCard>> m_backs;
};

Bytes atqbWith(uint8_t byte10, size_t length = 12)
{
    // The layout is 0x50, four PUPI bytes, four of application data and three of protocol info:
    // bit rates, then FSCI with protocol type, then FWI. A length of 13 adds a zero byte at the
    // end; 11 cuts the FWI byte off.
    Bytes atqb = {0x50, 1, 2, 3, 4, 0, 0, 0, 0, 0x00, byte10, 0x41};
    atqb.resize(length, 0x00);
    return atqb;
}

} // namespace

RIG_SUITE(TypeB);

TEST_P(TypeB, AtqbChecks)
{
    struct Case {
        Bytes atqb;
        uint8_t extended;
        uint16_t status;
        uint8_t byte10Out;
    };
    // Thirteen bytes pass only when the extended ATQB was asked for, and eleven are too short. In
    // 0xB1 the FSCI nibble is B, above the largest value 8, so the layer hands it out as 8 and the
    // byte becomes 0x81.
    for (const Case& c : {Case{atqbWith(0x21), 0, 0, 0x21}, Case{atqbWith(0x21, 13), 0, 0x0406, 0},
                          Case{atqbWith(0x21, 13), 1, 0, 0x21}, Case{atqbWith(0xB1), 0, 0, 0x81},
                          Case{atqbWith(0x21, 11), 0, 0x0406, 0}}) {
        rig().field().clear();
        cardB().setAtqb(c.atqb);
        uint8_t atqb[13] = {}, length = 0;
        EXPECT_EQ(iso14443b_request(&layer, 0, 0, c.extended, atqb, &length), c.status);
        if (c.status == 0) {
            EXPECT_EQ(length, c.atqb.size());
            EXPECT_EQ(atqb[10], c.byte10Out);
            uint8_t pupi[4];
            EXPECT_EQ(iso14443b_get_serial(&layer, pupi), 0);
            EXPECT_EQ(Bytes(pupi, pupi + 4), (Bytes{1, 2, 3, 4}));
        } else {
            uint8_t pupi[4];
            // The case before this one may have stored a PUPI. A refused ATQB must clear it, as
            // the second case shows right after the first.
            EXPECT_EQ(iso14443b_get_serial(&layer, pupi), 0x0425);
        }
    }
    EXPECT_EQ(rig().timeoutUs(), 840u);
    EXPECT_EQ(rig().option(CFG_RX_WAIT), 64);
}

TEST_P(TypeB, EmptyFieldWithFourSlots)
{
    const Activation a = activate({}, 2);
    EXPECT_EQ(a.status, 0x0201);
    // REQB ends in 02 for four slots and is itself the call for slot 1. It goes out three times in
    // silence, then one marker per remaining slot, built as (slot - 1) << 4 | 5: slot 2 gives
    // 0x15, slot 4 gives 0x35.
    const std::vector<Bytes> expected = {{0x05, 0x00, 0x02}, {0x05, 0x00, 0x02}, {0x05, 0x00, 0x02},
                                         {0x15},             {0x25},             {0x35}};
    EXPECT_EQ(framesSentB(), expected);
}

TEST_P(TypeB, CardsInSlotsAndCollisions)
{
    sim::TypeBCard::Params first, second, third;
    first.pupi = {0xA1, 0, 0, 1};
    second.pupi = {0xA2, 0, 0, 2};
    third.pupi = {0xA3, 0, 0, 3};
    cardB(first).setSlot(2);
    cardB(second).setSlot(2);
    cardB(third).setSlot(4);
    const Activation a = activate({}, 2);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.more, 1); // two cards answered in slot 2
    // The collision in slot 2 is noted in more and the search goes on, so the lone card in slot 4
    // is the one activated. The PUPI follows the 0x50 of the ATQB.
    EXPECT_EQ(Bytes(a.atqb.begin() + 1, a.atqb.begin() + 5), (Bytes{0xA3, 0, 0, 3}));
    uint8_t pupi[4];
    ASSERT_EQ(iso14443b_get_serial(&layer, pupi), 0);
    EXPECT_EQ(pupi[0], 0xA3);
    EXPECT_EQ(iso14443b_halt(&layer), 0);
    EXPECT_EQ(iso14443b_get_serial(&layer, pupi), 0x0425);
}

TEST_P(TypeB, WantedPupiAmongOtherCardsIsNotFound)
{
    cardB(); // PUPI 11 22 33 44 answers validly
    const Activation a = activate({0xAA, 0xBB, 0xCC, 0xDD}, 0);
    EXPECT_EQ(a.status, 0x0401);
    EXPECT_TRUE(a.atqb.empty());
    for (const Bytes& f : framesSentB())
        EXPECT_NE(f[0], 0x1D) << "no ATTRIB";
    uint8_t pupi[4];
    EXPECT_EQ(iso14443b_get_serial(&layer, pupi), 0x0425);
    // The card was passed over without ATTRIB or halt, so it still answers when its own PUPI is
    // asked for.
    EXPECT_EQ(activate({0x11, 0x22, 0x33, 0x44}, 0).status, 0);
}

TEST_P(TypeB, BitRateChoice)
{
    struct Case {
        uint8_t card, tx, rx, usedTx, usedRx;
    };
    // The low bits of the card byte offer rates towards the card, bits 4 to 6 rates back, and 0x80
    // demands equal rates. With 0x91 a wish of 2 and 1 therefore ends as 1 and 1. Rates not
    // offered step down: 0x22 turns 3 into 2. In 0x08 a reserved bit is set, which drops both to
    // 0. The 0x80 in a wished rate forces it, so 0x82 yields 2 though the card offers nothing.
    for (const Case c : {Case{0x91, 2, 1, 1, 1}, Case{0x00, 0x82, 0, 2, 0}, Case{0x08, 2, 2, 0, 0},
                         Case{0x22, 3, 3, 2, 2}, Case{0x80, 1, 2, 0, 0}, Case{0x31, 2, 0, 1, 0}}) {
        rig().field().clear();
        sim::TypeBCard::Params params;
        params.bitRates = c.card;
        sim::TypeBCard& card = cardB(params);
        ASSERT_EQ(activate({}, 0, 0, c.tx, c.rx).status, 0) << std::hex << int(c.card);
        ASSERT_GE(card.lastAttrib().size(), 9u);
        // Byte 6 of ATTRIB holds the FSDI in its low nibble, the rate to the card in bits 4 and 5
        // and the rate back in bits 6 and 7. For rates 1 and 1 that is 0x58.
        EXPECT_EQ(card.lastAttrib()[6], uint8_t(8 | c.usedTx << 4 | c.usedRx << 6)) << std::hex << int(c.card);
        EXPECT_EQ(rig().option(CFG_TX_RATE), c.usedTx);
        EXPECT_EQ(rig().option(CFG_RX_RATE), c.usedRx);
    }
}

TEST_P(TypeB, AttribTimeoutsAndCid)
{
    struct Case {
        uint8_t fwiAdcFo;
        uint32_t timeoutUs;
    };
    // The values fit 332 us * 2^FWI + 240 us. FWI 4 gives 5312 + 240 = 5552. FWI 14 gives 5439728,
    // which shows up in whole milliseconds. FWI 15 is reserved and is treated as 4.
    for (const Case c : {Case{0x41, 5552}, Case{0xE1, 5439000}, Case{0xF1, 5552}}) {
        rig().field().clear();
        sim::TypeBCard::Params params;
        params.fwiAdcFo = c.fwiAdcFo;
        cardB(params);
        ASSERT_EQ(activate({}, 0, 3).status, 0);
        EXPECT_EQ(rig().timeoutUs(), c.timeoutUs);
        uint8_t cidSupported, cid, nad, fwi, fsdi, fsci;
        ASSERT_EQ(iso14443b_get_protocol_params(&layer, &cidSupported, &cid, &nad, &fwi, &fsdi, &fsci), 0);
        EXPECT_EQ(cidSupported, 1);
        EXPECT_EQ(cid, 3);
        EXPECT_EQ(fsci, 2);
        EXPECT_EQ(fsdi, 8);
    }
    // The card confirms another CID.
    rig().field().clear();
    // The low nibble of the answer is the CID, here 3 where 2 was assigned. The activation fails
    // and leaves no PUPI behind.
    cardB().setAttribAnswer(0x13);
    EXPECT_EQ(activate({}, 0, 2).status, 0x0406);
    uint8_t pupi[4];
    EXPECT_EQ(iso14443b_get_serial(&layer, pupi), 0x0425);
}

TEST_P(TypeB, HigherLayerDataWithAttrib)
{
    sim::TypeBCard& card = cardB();
    card.setHigherLayerAnswer({0xCA, 0xFE});
    const uint8_t inf[3] = {0x01, 0x02, 0x03};
    uint8_t answer[1];
    ASSERT_EQ(iso14443b_set_higher_layer(&layer, inf, 3, answer, sizeof answer), 0);
    EXPECT_EQ(activate({}, 0).status, 0x0404); // two bytes do not fit
    // ATTRIB had gone out before the answer proved too long, with the higher layer bytes behind
    // its nine fixed ones.
    EXPECT_EQ(Bytes(card.lastAttrib().begin() + 9, card.lastAttrib().end()), (Bytes{1, 2, 3}));

    // The card already accepted ATTRIB in the failed attempt and would not answer a new REQB
    // without a field reset.
    rig().field().fieldReset();
    uint8_t bigger[4];
    ASSERT_EQ(iso14443b_set_higher_layer(&layer, inf, 3, bigger, sizeof bigger), 0);
    ASSERT_EQ(activate({}, 0).status, 0);
    uint8_t* got = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(iso14443b_get_higher_layer_answer(&layer, &got, &length), 0);
    EXPECT_EQ(Bytes(got, got + length), (Bytes{0xCA, 0xFE}));
}

TEST_P(TypeB, ArgumentsAndOptions)
{
    uint8_t atqb[13], length;
    // The exponent ends at 4, for 16 slots. Slot markers run from 2 to 16, because REQB covers
    // slot 1. A PUPI has four bytes or is left out, and CID 15 is reserved.
    EXPECT_EQ(iso14443b_request(&layer, 5, 0, 0, atqb, &length), 0x0421);
    EXPECT_EQ(iso14443b_slot_marker(&layer, 1, atqb, &length), 0x0421);
    EXPECT_EQ(iso14443b_slot_marker(&layer, 17, atqb, &length), 0x0421);
    EXPECT_EQ(activate({1, 2}, 0).status, 0x0421);
    EXPECT_EQ(activate({}, 0, 15).status, 0x0421);
    uint16_t value = 0;
    EXPECT_EQ(iso14443b_set_config(&layer, 0, 0x42), 0);
    EXPECT_EQ(iso14443b_get_config(&layer, 0, &value), 0);
    EXPECT_EQ(value, 0x42);
    // An unknown option has its own code, 0x0423, apart from the 0x0421 for bad arguments.
    EXPECT_EQ(iso14443b_set_config(&layer, 1, 0), 0x0423);
}
