// The Ultralight and MIFARE Plus layers through the SAM: the SAM model in a
// platform slot holds the keys and does the cryptography, the card models
// sit in the RC663 rig's field. The same operations run in software against
// a twin card must leave both cards in the same state.
#include <gtest/gtest.h>

#include "Crypto.h"
#include "Iso14443a.h"
#include "Iso14443p4.h"
#include "KeyStore.h"
#include "Mifare.h"
#include "MifarePlus.h"
#include "SamRig.h"
#include "SoftwareServices.h"
#include "Ultralight.h"
#include "cards/MifarePlusCard.h"
#include "cards/UltralightCard.h"

using samtest::Bytes;
using sim::MifarePlusCard;

namespace {

const Bytes UID7 = {0x04, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};
const MifarePlusCard::Key SECTOR_KEY = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                        0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr uint8_t SAM_PLUS_ENTRY = 20;
constexpr uint8_t SAM_UL_ENTRY = 21;

class SamLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.model().unlock();
        void* radio = rig.radio().hw();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, radio), 0);
        ASSERT_EQ(iso14443_4a_init(&activation, sizeof activation, radio), 0);
        ASSERT_EQ(iso14443_4_init(&protocol, sizeof protocol, radio), 0);
        ASSERT_EQ(mifare_init(&direct, sizeof direct, radio, &protocol), 0);
        ASSERT_EQ(mifare_init(&throughSam, sizeof throughSam, rig.sam(), &protocol), 0);
        ASSERT_EQ(mfp_init_sw(&plusSw, sizeof plusSw, &direct, &store, &enc, &mac, &random, nullptr), 0);
        ASSERT_EQ(mfp_init_sam(&plusSam, sizeof plusSam, rig.sam(), &throughSam), 0);
        ASSERT_EQ(ultralight_init_sw(&ulSw, sizeof ulSw, &direct, &store, &enc, &random), 0);
        ASSERT_EQ(ultralight_init_sam(&ulSam, sizeof ulSam, rig.sam(), &throughSam), 0);

        sim::MifareSamAV2::KeyEntry plusEntry;
        plusEntry.set = uint16_t(sim::MifareSamAV2::KeyType::AES128);
        for (int i = 0; i < 3; ++i)
            plusEntry.keys[size_t(i)] = {uint8_t(i), Bytes(SECTOR_KEY.begin(), SECTOR_KEY.end())};
        rig.model().setKeyEntry(SAM_PLUS_ENTRY, plusEntry);
        sim::MifareSamAV2::KeyEntry ulEntry;
        ulEntry.set = uint16_t(sim::MifareSamAV2::KeyType::ISO3DES);
        for (int i = 0; i < 3; ++i)
            ulEntry.keys[size_t(i)] = {uint8_t(i), sim::UltralightCCard::defaultKey};
        rig.model().setKeyEntry(SAM_UL_ENTRY, ulEntry);
    }
    void storeKey(uint16_t type, const uint8_t* key) { services.storeKey(0, type, key); }
    // Only this card in the field, selected, and with layer4 in ISO 14443-4.
    void enter(sim::ContactlessCard& card, bool layer4)
    {
        rig.radio().field().clear();
        rig.radio().field().add(card);
        uint8_t sak = 0, more = 0;
        ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        if (!layer4)
            return;
        ASSERT_EQ(iso14443_4a_rats(&activation, 8, 0, nullptr), 0);
        ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 7, 8, 8), 0);
    }
    static void prepare(MifarePlusCard& card) { rigtest::preparePlusCard(card, SECTOR_KEY); }

    samtest::SamRig rig;
    Iso14443a typeA{};
    Iso14443p4a activation{};
    Iso14443p4 protocol{};
    Mifare direct{}, throughSam{};
    rigtest::SoftwareServices services;
    KeyStoreSw& store = services.store;
    Crypto &enc = services.enc, &mac = services.mac;
    RandomSource& random = services.random;
    MifarePlusSw plusSw{};
    MifarePlusSam plusSam{};
    UltralightSw ulSw{};
    UltralightSam ulSam{};
};

} // namespace

TEST_F(SamLayers, UltralightCInSoftwareAndThroughTheSam)
{
    sim::UltralightCCard card{UID7};
    card.configure(0x10, true);
    storeKey(KEY_TYPE_2K3DES, sim::UltralightCCard::defaultKey.data());
    for (void* layer : {static_cast<void*>(&ulSw), static_cast<void*>(&ulSam)}) {
        enter(card, false);
        EXPECT_FALSE(card.authenticated());
        const uint16_t number = layer == &ulSw ? 0 : SAM_UL_ENTRY;
        ASSERT_EQ(ultralight_authenticate(layer, number, 0), 0);
        EXPECT_TRUE(card.authenticated());
        const uint8_t data[4] = {0x5A, uint8_t(layer == &ulSw ? 1 : 2), 0x00, 0xFF};
        ASSERT_EQ(ultralight_write(layer, 0x11, data), 0);
        uint8_t pages[16];
        ASSERT_EQ(ultralight_read(layer, 0x10, pages), 0);
        EXPECT_EQ(Bytes(pages + 4, pages + 8), Bytes(data, data + 4));
    }
    // The SAM refuses a card that answers with another key.
    card.setKey(Bytes(16, 0x33));
    enter(card, false);
    EXPECT_NE(ultralight_authenticate(&ulSam, SAM_UL_ENTRY, 0), 0);
    EXPECT_FALSE(card.authenticated());
}

TEST_F(SamLayers, PlusBlockAndArguments)
{
    MifarePlusSam other{};
    EXPECT_EQ(mfp_init_sam(&other, sizeof other - 1, rig.sam(), &throughSam), 0x1220);
    uint8_t kx[6] = {1, 1, 1, 1, 1, 1};
    MifarePlusCard card{UID7, 3};
    prepare(card);
    enter(card, true);
    EXPECT_EQ(mfp_authenticate_sl2(&plusSam, 1, 1, 0x4000, SAM_PLUS_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                   kx),
              0);
    EXPECT_EQ(Bytes(kx, kx + 6), Bytes(6, 0)); // the SAM keeps the level-2 key
    const uint8_t caps[7] = {};
    EXPECT_EQ(mfp_authenticate(&plusSam, 1, 1, 0x4000, SAM_PLUS_ENTRY, 0, 0, nullptr, 7, caps, nullptr, nullptr),
              0x1221);
    EXPECT_EQ(mfp_proximity_check(&plusSam, 0, nullptr, 0, 7, kx), 0x127F);
}

TEST_F(SamLayers, PlusReadThroughTheSam)
{
    MifarePlusCard card{UID7, 3};
    prepare(card);
    enter(card, true);
    uint8_t picc[6] = {}, pcd[6] = {};
    const uint8_t pcdCaps[2] = {0x12, 0x34};
    ASSERT_EQ(mfp_authenticate_sl3(&plusSam, 1, 0x4002, SAM_PLUS_ENTRY, 1, 0, nullptr, 2, pcdCaps, pcd, picc), 0);
    EXPECT_EQ(Bytes(picc, picc + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Bytes(pcd, pcd + 2), (Bytes{0x12, 0x34}));
    // A plain one-block read with MAC on response: 16 bytes out, the MAC left to the SAM.
    uint8_t data[33];
    std::fill(data, data + sizeof data, 0xEE);
    ASSERT_EQ(mfp_read(&plusSam, 0, 1, 1, 4, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), Bytes(card.block(4).begin(), card.block(4).end()));
    EXPECT_EQ(data[16], 0xEE);
    for (const auto& [encrypted, macOnResponse, macOnCommand] :
         {std::tuple{1, 1, 1}, std::tuple{1, 0, 0}, std::tuple{0, 0, 1}, std::tuple{1, 1, 0}}) {
        ASSERT_EQ(mfp_read(&plusSam, uint8_t(encrypted), uint8_t(macOnResponse), uint8_t(macOnCommand), 5, 2, data), 0)
            << encrypted << macOnResponse << macOnCommand;
        EXPECT_EQ(Bytes(data, data + 16), Bytes(card.block(5).begin(), card.block(5).end()));
        EXPECT_EQ(Bytes(data + 16, data + 32), Bytes(card.block(6).begin(), card.block(6).end()));
    }
    EXPECT_EQ(card.session().readCounter, 5);
    // A block outside the sector: the card's error code.
    EXPECT_EQ(mfp_read(&plusSam, 1, 1, 1, 8, 1, data), 0x1283);
}

// Level 2 right after a MIFARE Classic authentication through the SAM: the
// AES authentication's frames run under the Classic session, the card's
// answers go to the SAM whole with their parity bits, and the SAM's
// cryptogram goes out as it comes.
TEST_F(SamLayers, PlusLevel2AfterClassicAuthenticationThroughTheSam)
{
    constexpr uint8_t SAM_CLASSIC_ENTRY = 22;
    const Bytes keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    sim::MifareSamAV2::KeyEntry classicEntry;
    classicEntry.set = uint16_t(sim::MifareSamAV2::KeyType::MIFARE);
    Bytes pair = keyA;
    pair.insert(pair.end(), keyB.begin(), keyB.end());
    pair.resize(16, 0);
    for (auto& k : classicEntry.keys)
        k.value = pair;
    rig.model().setKeyEntry(SAM_CLASSIC_ENTRY, classicEntry);

    MifarePlusCard card{UID7, 2};
    prepare(card);
    MifarePlusCard::Block trailer{};
    std::copy(keyA.begin(), keyA.end(), trailer.begin());
    std::copy(keyB.begin(), keyB.end(), trailer.begin() + 10);
    card.setBlock(7, trailer);
    for (const uint8_t first : {0, 1}) {
        enter(card, false);
        ASSERT_EQ(hwMfcAuthenticateKeyNo(rig.sam(), 4, 0x0A, SAM_CLASSIC_ENTRY, 0, UID7.data() + 3), 0);
        EXPECT_EQ(card.classicSector(), 1);
        rig.model().clearLog();
        uint8_t kx[6] = {1, 1, 1, 1, 1, 1};
        ASSERT_EQ(mfp_authenticate_sl2(&plusSam, 0, first, 0x4002, SAM_PLUS_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr,
                                       nullptr, kx),
                  0)
            << int(first);
        EXPECT_EQ(Bytes(kx, kx + 6), Bytes(6, 0)); // the SAM keeps the Crypto1 key
        EXPECT_EQ(card.session().keyAddress, 0x4002);
        EXPECT_NE(Bytes(card.session().kx.begin(), card.session().kx.end()), Bytes(6, 0));
        EXPECT_EQ(card.level(), 2);
        // Step 1 took the card's 22-byte answer whole (Lc: key number, version, 22 bytes).
        std::vector<Bytes> steps;
        for (const Bytes& apdu : rig.model().log())
            if (apdu.size() > 4 && apdu[1] == 0xA3)
                steps.push_back(apdu);
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0][4], 24);
        // Step 2: the card's answer under the session, 19 or 35 bytes with parity bits.
        EXPECT_EQ(steps[1][4], first ? 40 : 22);
        // The cryptogram: 0x72, 32 bytes and CRC_A with parity, 315 bits in 40 bytes.
        EXPECT_EQ(rig.radio().field().onAir().back().size(), 40u);
        ASSERT_EQ(hwSetConfig(rig.sam(), CFG_CRYPTO1_OFF, 1), 0);
    }

    // Another AES key in the SAM: the card refuses the cryptogram.
    sim::MifareSamAV2::KeyEntry wrong;
    wrong.set = uint16_t(sim::MifareSamAV2::KeyType::AES128);
    for (auto& k : wrong.keys)
        k.value = Bytes(16, 0x5C);
    rig.model().setKeyEntry(SAM_PLUS_ENTRY, wrong);
    enter(card, false);
    ASSERT_EQ(hwMfcAuthenticateKeyNo(rig.sam(), 4, 0x0A, SAM_CLASSIC_ENTRY, 0, UID7.data() + 3), 0);
    uint8_t kx[6] = {};
    EXPECT_NE(mfp_authenticate_sl2(&plusSam, 0, 0, 0x4002, SAM_PLUS_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                   kx),
              0);
}

TEST_F(SamLayers, SameOperationsLeaveTwinCardsAlike)
{
    MifarePlusCard software{UID7, 3}, sam{UID7, 3};
    prepare(software);
    prepare(sam);
    storeKey(KEY_TYPE_AES128, SECTOR_KEY.data());
    auto run = [&](void* layer, MifarePlusCard& card, uint16_t keyNumber) {
        enter(card, true);
        ASSERT_EQ(mfp_authenticate_sl3(layer, 1, 0x4002, keyNumber, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
        uint8_t three[48];
        for (int i = 0; i < 48; ++i)
            three[i] = uint8_t(0x30 + i);
        ASSERT_EQ(mfp_write(layer, 1, 1, 4, 2, three), 0);
        ASSERT_EQ(mfp_write(layer, 0, 0, 6, 1, three + 32), 0);
        const uint8_t hundred[4] = {100, 0, 0, 0}, seven[4] = {7, 0, 0, 0};
        ASSERT_EQ(mfp_write_value(layer, 1, 1, 5, hundred, 5), 0);
        ASSERT_EQ(mfp_increment(layer, 1, 5, seven), 0);
        ASSERT_EQ(mfp_transfer(layer, 0, 5), 0);
        ASSERT_EQ(mfp_decrement_transfer(layer, 1, 5, 7, seven), 0);
        ASSERT_EQ(mfp_restore(layer, 0, 7), 0);
        ASSERT_EQ(mfp_transfer(layer, 1, 6), 0);
        uint8_t value[4] = {}, address = 0;
        ASSERT_EQ(mfp_read_value(layer, 1, 1, 1, 5, value, &address), 0);
        EXPECT_EQ(value[0], 107);
        ASSERT_EQ(mfp_read_value(layer, 0, 1, 0, 6, value, &address), 0);
        EXPECT_EQ(value[0], 100);
        ASSERT_EQ(mfp_authenticate_sl3(layer, 0, 0x4004, keyNumber, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(mfp_write(layer, 1, 0, 8, 1, three), 0);
        ASSERT_EQ(mfp_increment_transfer(layer, 0, 9, 9, seven), 0x1287); // block 9 holds no value
    };
    run(&plusSw, software, 0);
    run(&plusSam, sam, SAM_PLUS_ENTRY);
    for (uint16_t b = 0; b < 16; ++b)
        EXPECT_EQ(software.block(b), sam.block(b)) << b;
    EXPECT_EQ(software.session().readCounter, sam.session().readCounter);
    EXPECT_EQ(software.session().writeCounter, sam.session().writeCounter);
}

TEST_F(SamLayers, PlusProximityCheckThroughTheSam)
{
    MifarePlusCard card{UID7, 3};
    prepare(card);
    enter(card, true);
    ASSERT_EQ(mfp_authenticate_sl3(&plusSam, 1, 0x4000, SAM_PLUS_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    const uint8_t rndC[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t out[14] = {};
    ASSERT_EQ(mfp_proximity_check(&plusSam, 0, rndC, 0x00, 7, out), 0);
    EXPECT_TRUE(card.proximityChecked());
    EXPECT_EQ(Bytes(out, out + 7), Bytes(rndC, rndC + 7));
    ASSERT_EQ(mfp_proximity_check(&plusSam, 1, nullptr, 0x00, 1, out), 0);
    EXPECT_EQ(mfp_proximity_check(&plusSam, 0, rndC, 0x02, 3, out), 0x1280); // PPS1 other than the card's
}
