// The type A layer against type A cards in the field simulator, through the
// rig interface.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RigSuite.h"
#include "Iso14443a.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"

using rigtest::Bytes;
using rigtest::PlainCard;

namespace {

// Fixture with a freshly zeroed type A layer for the rig's hardware. GoogleTest builds a new
// object per test, so no UID or request mode carries over from one test to the next.
class TypeA : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&layer, sizeof layer, rig().hw()), 0);
    }
    struct Activation {
        uint16_t status;
        Bytes uid;
        uint8_t sak;
        uint8_t more;
    };
    // An empty given UID asks for whatever card answers; a filled one names the card to select.
    // The buffer has room for ten bytes, the longest type A UID, and the returned uid is cut to
    // the length the layer reports, so it stays empty while length is 0.
    Activation activate(const Bytes& given = {})
    {
        uint8_t uid[10] = {}, length = 0, sak = 0, more = 0;
        const uint16_t status =
            iso14443a_activate(&layer, given.data(), uint8_t(given.size()), uid, &length, &sak, &more);
        return {status, Bytes(uid, uid + length), sak, more};
    }

    Iso14443a layer{};
};

} // namespace

RIG_SUITE(TypeA);

TEST_P(TypeA, AtqaChecks)
{
    struct Case {
        uint16_t atqa;
        uint16_t status;
    };
    // The accepted values have one bit set among the low five (0x44 and 0x04: bit 2). 0x0000 has
    // none there, 0x0003 has two, and 0x00C4 has 11 in bits 7 and 6, a UID size that is not
    // defined. 0x0304 shows that bits in the high byte do no harm.
    for (const Case c : {Case{0x0044, 0}, Case{0x0000, 0x0306}, Case{0x0003, 0x0306}, Case{0x00C4, 0x0306},
                         Case{0x0304, 0}}) {
        rig().field().clear();
        PlainCard& plain = card({1, 2, 3, 4});
        // card() has already put the card in the field. It is taken out and added again by hand
        // because add() returns the type A side, where the ATQA can be changed.
        rig().field().clear();
        rig().field().add(plain).setAtqa(c.atqa);
        uint8_t atqa[2] = {};
        EXPECT_EQ(iso14443a_request(&layer, atqa), c.status) << std::hex << c.atqa;
        if (!c.status) {
            // The low byte arrives first: 0x0304 is received as 04 03.
            EXPECT_EQ(atqa[0] | atqa[1] << 8, c.atqa);
        }
    }
}

TEST_P(TypeA, EmptyFieldGivesTheHardwareTimeout)
{
    uint8_t atqa[2];
    EXPECT_EQ(iso14443a_request(&layer, atqa), 0x0201);
    EXPECT_EQ(activate().status, 0x0201);
    EXPECT_EQ(rig().option(CFG_TIMEOUT_US), 180);
    EXPECT_EQ(rig().option(CFG_RX_WAIT), 61);
}

TEST_P(TypeA, HaltAnsweredOrNot)
{
    card({0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(activate().status, 0);
    EXPECT_EQ(iso14443a_halt(&layer), 0); // a halted card is silent
    // HLTA is 50 00, followed by its CRC_A 57 CD, so onAir() records frames with their CRC.
    EXPECT_EQ(rig().field().onAir().back(), (Bytes{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_EQ(rig().option(CFG_TIMEOUT_US), 1160);

    // A card that answers HLTA.
    rig().field().clear();
    rig().field().add(*m_cards.back()).answerHalt(true);
    ASSERT_EQ(activate().status, 0);
    // The success rule is turned round for HLTA: the timeout means 0, and an answer becomes the
    // protocol error.
    EXPECT_EQ(iso14443a_halt(&layer), 0x0306);
}

TEST_P(TypeA, CardsWithFourSevenAndTenByteUidsOneAfterTheOther)
{
    const std::vector<Bytes> uids = {{0x11, 0x22, 0x33, 0x44},
                                     {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6},
                                     {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};
    // Bits 7 and 6 of the ATQA give the UID size: 00 in 0x0004 for four bytes, 01 in 0x0044 for
    // seven, 10 in 0x0084 for ten.
    card(uids[0], 0x0004);
    card(uids[1], 0x0044);
    card(uids[2], 0x0084);
    layer.requestMode = 0;
    std::vector<Bytes> found;
    for (int i = 0; i < 3; ++i) {
        const Activation a = activate();
        ASSERT_EQ(a.status, 0) << i;
        EXPECT_EQ(a.sak, 0x08);
        EXPECT_EQ(a.more, i < 2 ? 1 : 0) << i; // ATQAs differ until one card is left
        found.push_back(a.uid);
        uint8_t serial[10], length = 0;
        ASSERT_EQ(iso14443a_get_serial(&layer, serial, &length), 0);
        EXPECT_EQ(Bytes(serial, serial + length), a.uid);
        // Without the halt the card just found would answer the next request again, and the loop
        // would not reach the other two.
        ASSERT_EQ(iso14443a_halt(&layer), 0);
    }
    // Which card wins a round depends on the collisions between the UIDs and not on the order of
    // adding, so the order is left open.
    EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(uids));
    EXPECT_EQ(activate().status, 0x0201); // all halted
}

TEST_P(TypeA, GivenSevenByteUidIsSelectedWithoutAnticollision)
{
    // The two UIDs differ in their fourth byte alone (0x33 and 0x99), which belongs to the second
    // cascade level. The first SELECT therefore fits both cards and the second one decides.
    card({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    card({0x04, 0x11, 0x22, 0x99, 0x44, 0x55, 0x66});
    const Activation a = activate({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.uid, (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    const auto& air = rig().field().onAir();
    ASSERT_EQ(air.size(), 3u);
    EXPECT_EQ(air[0], Bytes{0x52});
    // Level one carries the cascade tag 0x88, three UID bytes and their XOR: 88 ^ 04 ^ 11 ^ 22 =
    // BF. Seven bytes are compared, which leaves the CRC out.
    EXPECT_EQ(Bytes(air[1].begin(), air[1].begin() + 7), (Bytes{0x93, 0x70, 0x88, 0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22}));
    EXPECT_EQ(Bytes(air[2].begin(), air[2].begin() + 7), (Bytes{0x95, 0x70, 0x33, 0x44, 0x55, 0x66, 0x33 ^ 0x44 ^ 0x55 ^ 0x66}));
    EXPECT_EQ(rig().option(CFG_TIMEOUT_MS), 10);
}

TEST_P(TypeA, TwoCardsInRequestModeZeroAndOne)
{
    // Same ATQA; the UIDs differ first in bit 3 of byte 1 (0x08 there).
    card({0x11, 0x20, 0x33, 0x44});
    card({0x11, 0x28, 0x33, 0x44});
    layer.requestMode = 0;
    const Activation a = activate();
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.more, 1);
    EXPECT_EQ(a.uid, (Bytes{0x11, 0x28, 0x33, 0x44})); // the collided bit is stored as 1

    // The first activation left a card selected; the reset makes both cards answer from the start
    // again.
    rig().field().fieldReset();
    layer.requestMode = 1;
    const Activation b = activate();
    EXPECT_EQ(b.status, 0x0203);
    uint8_t serial[10], length = 0;
    // The UID of the first, successful activation is gone too: a failed activation leaves no
    // serial to read.
    EXPECT_EQ(iso14443a_get_serial(&layer, serial, &length), 0x0325);
}

TEST_P(TypeA, CascadeBitAtTheThirdLevelIsAProtocolError)
{
    PlainCard& c = card({0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, 0x0084);
    rig().field().clear();
    // Ten bytes fill three levels: 88 04 01 02, 88 03 04 05 and 06 07 08 09. A cascade bit in the
    // third SAK would ask for a fourth level, which does not exist.
    rig().field().add(c).cascadeBitAtLastLevel(true);
    EXPECT_EQ(activate().status, 0x0306);
    uint8_t serial[10], length = 0;
    EXPECT_EQ(iso14443a_get_serial(&layer, serial, &length), 0x0325);
}

TEST_P(TypeA, SerialBeforeActivationAndArgumentChecks)
{
    uint8_t serial[10], length = 0;
    EXPECT_EQ(iso14443a_get_serial(&layer, serial, &length), 0x0325);
    // UIDs have four, seven or ten bytes, so three are refused as an argument error.
    EXPECT_EQ(activate({1, 2, 3}).status, 0x0321);
    uint8_t out[5], bits = 0;
    EXPECT_EQ(iso14443a_anticollision(&layer, 0x92, serial, 0, out, &bits), 0x0321);
    // The count is built like the NVB byte, whole bytes in the high nibble and single bits in the
    // low one. 0x41 is 33 bits, more than the 32 of a level, and 0x08 has eight single bits where
    // seven is the limit.
    EXPECT_EQ(iso14443a_anticollision(&layer, 0x93, serial, 0x41, out, &bits), 0x0321);
    EXPECT_EQ(iso14443a_anticollision(&layer, 0x93, serial, 0x08, out, &bits), 0x0321);
}

TEST_P(TypeA, SelectAnswerWithBadCrcIsTheHardwareIntegrityError)
{
    PlainCard& c = card({0x11, 0x22, 0x33, 0x44});
    rig().field().clear();
    rig().field().add(c).corruptCrc(true);
    EXPECT_EQ(activate().status, 0x0202);
}

TEST_P(TypeA, CardModelsOfTheSimulatorAreActivated)
{
    sim::DESFireCard desfire;
    sim::UltralightCCard ultralight({0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    rig().field().add(desfire);
    Activation a = activate(desfire.uid());
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.uid, desfire.uid());
    // SAK 0x20 announces ISO 14443-4, while the 0x00 of the Ultralight C further down says that
    // the UID is complete and there is no layer 4.
    EXPECT_EQ(a.sak, 0x20);
    ASSERT_EQ(iso14443a_halt(&layer), 0);

    rig().field().clear();
    rig().field().add(ultralight);
    a = activate();
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.uid, ultralight.uid());
    EXPECT_EQ(a.sak, 0x00);
    // Selected: its frames reach the card model with CRC_A (READ page 0).
    hwSetConfig(rig().hw(), CFG_TX_CRC, 1);
    hwSetConfig(rig().hw(), CFG_RX_CRC, 1);
    const uint8_t read[2] = {0x30, 0x00};
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(iso14443a_exchange(&layer, XCHG_DEFAULT, read, 2, &rx, &length), 0);
    // READ returns four pages of four bytes. The CRC has been checked and removed by then, or the
    // length would be 18.
    ASSERT_EQ(length, 16);
    EXPECT_EQ(Bytes(rx, rx + 3), (Bytes{0x04, 0x10, 0x20}));
}
