// The Ultralight layer against the Ultralight C card model: page reads and
// writes with the MIFARE layer's framing, and the three-pass 2K3DES
// authentication in software with keys from the software key store.
#include <gtest/gtest.h>

#include "Crypto.h"
#include "Iso14443a.h"
#include "KeyStore.h"
#include "Mifare.h"
#include "RigSuite.h"
#include "SoftwareServices.h"
#include "Ultralight.h"
#include "cards/UltralightCard.h"

using rigtest::Bytes;
using sim::UltralightCCard;

namespace {

const Bytes UID7 = {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6};
constexpr uint16_t KEY_ENTRY = 3;

// Stacks the software Ultralight layer on the MIFARE layer, with key store, cipher and random
// source from the software services. The card's default key is already in the store, so
// authentication succeeds unless a test changes one side.
class Ultralight : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig().hw()), 0);
        ASSERT_EQ(mifare_init(&mifare, sizeof mifare, rig().hw(), nullptr), 0);
        ASSERT_EQ(ultralight_init_sw(&layer, sizeof layer, &mifare, &store, &crypto, &random), 0);
        storeKey(KEY_TYPE_2K3DES, UltralightCCard::defaultKey);
    }
    // Replaces whatever the entry held. No length is passed on, so the key must be as long as its
    // type requires.
    void storeKey(uint16_t type, const Bytes& key) { services.storeKey(KEY_ENTRY, type, key.data()); }
    void activate(sim::ContactlessCard& card)
    {
        rig().field().add(card);
        select();
    }
    // Kept apart from activate so that a test can select again without adding the card to the
    // field twice.
    void select()
    {
        uint8_t sak = 0, more = 0;
        ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    }

    Iso14443a typeA{};
    Mifare mifare{};
    // Must stay above the three references below: members are initialised in declaration order,
    // and the references bind into this object.
    rigtest::SoftwareServices services;
    KeyStoreSw& store = services.store;
    Crypto& crypto = services.enc;
    RandomSource& random = services.random;
    UltralightSw layer{};
    UltralightCCard card{UID7};
};

} // namespace

RIG_SUITE_OVER(Ultralight, rigtest::classicRigs());

TEST_P(Ultralight, BlocksAndSizes)
{
    UltralightSw other{};
    // The size must match exactly: one byte less is refused here and one byte more below. A
    // refused initialisation leaves the id at 0.
    EXPECT_EQ(ultralight_init_sw(&other, sizeof other - 1, &mifare, &store, &crypto, &random), 0x1120);
    EXPECT_EQ(other.id, 0);
    UltralightSam sam{};
    EXPECT_EQ(ultralight_init_sam(&sam, sizeof sam + 1, nullptr, &mifare), 0x1120);
    uint8_t page[16];
    // A structure of the wrong kind still compiles as the layer argument, so the mismatch is
    // caught at run time with the same status as a wrong size.
    EXPECT_EQ(ultralight_read(&mifare, 4, page), 0x1120);
    EXPECT_EQ(ultralight_authenticate(&store, KEY_ENTRY, 0), 0x1120);
}

TEST_P(Ultralight, ReadsAndWritesPages)
{
    activate(card);
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(ultralight_write(&layer, 5, data), 0);
    EXPECT_EQ(card.page(5), (sim::Page{0xDE, 0xAD, 0xBE, 0xEF}));
    uint8_t read[16] = {};
    ASSERT_EQ(ultralight_read(&layer, 4, read), 0);
    // One read returns four pages of four bytes. Page 4 + i starts at offset 4 * i, so page 5,
    // just written, fills bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        const auto expected = card.page(uint8_t(4 + i));
        EXPECT_EQ(Bytes(read + 4 * i, read + 4 * i + 4), Bytes(expected.begin(), expected.end())) << i;
    }
}

TEST_P(Ultralight, CompatibilityWriteSendsTheDataAfterAnAckOrSilence)
{
    rigtest::PlainCard& plain = RigSuite::card(UID7);
    uint8_t sak = 0, more = 0;
    ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    uint8_t sixteen[16] = {0x11, 0x22, 0x33, 0x44};
    // Two acknowledgements are needed, one for the command frame and one for the data frame.
    plain.script({0x0A});
    plain.script({0x0A});
    ASSERT_EQ(ultralight_compat_write(&layer, 6, sixteen), 0);
    const auto& air = rig().field().onAir();
    ASSERT_GE(air.size(), 2u);
    // Frames on the air end in two CRC bytes, which are cut off before comparing. The last frame
    // is the data, the one before it the command with its page number.
    EXPECT_EQ(Bytes(air[air.size() - 2].begin(), air[air.size() - 2].end() - 2), (Bytes{0xA0, 0x06}));
    EXPECT_EQ(Bytes(air.back().begin(), air.back().end() - 2), Bytes(sixteen, sixteen + 16));
    plain.script({0x01}); // a NAK ends it
    EXPECT_EQ(ultralight_compat_write(&layer, 6, sixteen), 0x0781);
}

TEST_P(Ultralight, ShortReadAndNakedWrite)
{
    rigtest::PlainCard& plain = RigSuite::card(UID7);
    uint8_t sak = 0, more = 0;
    ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
    // The CRC is valid, so the status can only come from the length: 4 bytes instead of 16.
    plain.script(sim::withCrcA({1, 2, 3, 4}));
    uint8_t page[16];
    EXPECT_EQ(ultralight_read(&layer, 4, page), 0x1106);
    // The statuses are a mapping and not an offset from the NAK value: NAK 4 becomes 0x0782, not
    // 0x0784.
    for (const auto& [nak, status] : {std::pair<uint8_t, uint16_t>{0x0, 0x0780}, {0x1, 0x0781}, {0x4, 0x0782},
                                      {0x5, 0x0783}}) {
        plain.script({nak});
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(ultralight_write(&layer, 4, data), status) << int(nak);
    }
}

TEST_P(Ultralight, WriteBeyondTheMemoryIsNaked)
{
    activate(card);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ultralight_write(&layer, 0x40, data), 0x0780);
}

TEST_P(Ultralight, SoftwareAuthenticationOpensProtectedPages)
{
    card.configure(0x10, true); // pages from 0x10 on need the key
    activate(card);
    uint8_t page[16];
    EXPECT_NE(ultralight_read(&layer, 0x10, page), 0);
    // The card drops out of its active state after refusing the read, so it has to be selected
    // again before authentication.
    select();
    card.setNextRndB({0x51, 0xE7, 0x64, 0x60, 0x26, 0x78, 0xDF, 0x2B});
    ASSERT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 0), 0);
    EXPECT_TRUE(card.authenticated());
    const uint8_t data[4] = {0xCA, 0xFE, 0x00, 0x01};
    ASSERT_EQ(ultralight_write(&layer, 0x12, data), 0);
    ASSERT_EQ(ultralight_read(&layer, 0x10, page), 0);
    // The read starts at page 0x10, so page 0x12 is the third page and begins at byte 8.
    EXPECT_EQ(Bytes(page + 8, page + 12), Bytes(data, data + 4));
}

TEST_P(Ultralight, RefusedOrForgedAuthentication)
{
    activate(card);
    // Changes the key on the card's side only; the store keeps the default one, so the card cannot
    // verify part 2.
    card.setKey(Bytes(16, 0x42));
    EXPECT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 0), 0x0780); // the card NAKs part 2
    EXPECT_FALSE(card.authenticated());

    // A peer that answers part 2 without knowing RndA.
    rig().field().clear();
    rigtest::PlainCard& plain = RigSuite::card(UID7);
    select();
    // The leading bytes are the ones the layer expects, 0xAF for a further step and 0x00 for the
    // last. Part 1 passes because eight arbitrary bytes still decipher to some RndB; only the
    // check of RndA in part 2 exposes the peer.
    Bytes part1{0xAF}, part2{0x00};
    for (int i = 0; i < 8; ++i) {
        part1.push_back(uint8_t(i));
        part2.push_back(uint8_t(0x80 + i));
    }
    plain.script(sim::withCrcA(part1));
    plain.script(sim::withCrcA(part2));
    EXPECT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 0), 0x1107);
    // With a wrong leading byte the exchange ends on the first answer, as a protocol error and not
    // as a failed authentication.
    plain.script(sim::withCrcA({0xAE, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 0), 0x1106);
}

TEST_P(Ultralight, KeyOfAnotherTypeNeverReachesTheCard)
{
    activate(card);
    storeKey(KEY_TYPE_AES128, Bytes(16, 0x01));
    const size_t framesBefore = rig().field().onAir().size();
    EXPECT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 0), 0x1126);
    EXPECT_EQ(ultralight_authenticate(&layer, KEY_ENTRY, 7), 0x1126); // no such version
    // The frame count is unchanged, so both refusals happened before anything was sent.
    EXPECT_EQ(rig().field().onAir().size(), framesBefore);
    UltralightSw bare{};
    // A missing random source is accepted here and reported at authentication. The entry still
    // holds the AES key, so getting 0x1125 and not 0x1126 also shows that the random source is
    // checked first.
    ASSERT_EQ(ultralight_init_sw(&bare, sizeof bare, &mifare, &store, &crypto, nullptr), 0);
    EXPECT_EQ(ultralight_authenticate(&bare, KEY_ENTRY, 0), 0x1125);
}
