// The MIFARE Plus layer in software against the MIFARE Plus card model:
// authentication at the three levels, secure messaging of reads and writes
// (checked against OpenSSL's CMAC where the bytes are visible at layer 4),
// value blocks, personalisation and the proximity check. There are no
// public numeric vectors for this secure messaging: the card model follows
// the data sheet's structure and the oracle recomputes the MACs.
#include <gtest/gtest.h>

#include "PlusFixture.h"

using rigtest::Bytes;
using rigtest::oracleMac8;
using sim::MifarePlusCard;

namespace {

class Plus : public rigtest::PlusSuite {};

} // namespace

RIG_SUITE_OVER(Plus, rigtest::plusRigs());

TEST(PlusStatus, CardAnswersMapToStatuses)
{
    struct Case {
        uint16_t length;
        uint8_t first, layer4;
        uint16_t status;
    };
    for (const Case& c : {Case{0, 0x90, 1, 0x1206}, Case{0, 0x90, 0, 0x1206}, Case{17, 0x90, 1, 0},
                          Case{17, 0x06, 1, 0x1206}, Case{2, 0x0A, 0, 0x1206}, Case{1, 0x90, 0, 0},
                          Case{1, 0x06, 1, 0x1280}, Case{1, 0x07, 1, 0x1281}, Case{1, 0x08, 1, 0x1282},
                          Case{1, 0x09, 1, 0x1283}, Case{1, 0x0A, 1, 0x1284}, Case{1, 0x0B, 1, 0x1285},
                          Case{1, 0x0C, 1, 0x1286}, Case{1, 0x0F, 1, 0x1287}, Case{1, 0x0D, 1, 0x1206},
                          Case{1, 0x00, 0, 0x0780}, Case{1, 0x01, 0, 0x0781}, Case{1, 0x04, 0, 0x0782},
                          Case{1, 0x05, 0, 0x0783}, Case{1, 0x0A, 0, 0}, Case{1, 0x0B, 0, 0x0706},
                          Case{1, 0x1A, 0, 0x0706}})
        EXPECT_EQ(mfp_map_status(c.length, c.first, c.layer4), c.status)
            << c.length << " " << int(c.first) << " " << int(c.layer4);
}

TEST(PlusStatus, ValueBlocks)
{
    const uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
    uint8_t block[16];
    mfp_make_value(value, 0x05, block);
    uint8_t out[4] = {}, address = 0;
    ASSERT_EQ(mfp_check_value(block, out, &address), 0);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(value, value + 4));
    EXPECT_EQ(address, 0x05);
    for (int i : {0, 5, 9, 12, 13, 14, 15}) {
        uint8_t broken[16];
        std::copy(block, block + 16, broken);
        broken[i] ^= 0x01;
        EXPECT_EQ(mfp_check_value(broken, out, &address), 0x1206) << i;
    }
}

TEST_P(Plus, BlocksAndArguments)
{
    MifarePlusSw other{};
    EXPECT_EQ(mfp_init_sw(&other, sizeof other + 1, &mifare, &store, &enc, &mac, &random, nullptr), 0x1220);
    MifarePlusSam sam{};
    EXPECT_EQ(mfp_init_sam(&sam, sizeof sam + 2, nullptr, &mifare), 0x1220);
    uint8_t data[16] = {};
    EXPECT_EQ(mfp_read(&mifare, 0, 0, 0, 1, 1, data), 0x1220);
    EXPECT_EQ(mfp_write_perso(&store, 1, 0x4000, data), 0x1220);
    EXPECT_EQ(mfp_write_perso(&plus, 1, 0x4000, nullptr), 0x1221);
    const uint8_t caps[7] = {};
    EXPECT_EQ(mfp_authenticate(&plus, 1, 1, 0x4000, KEY_ENTRY, 0, 0, nullptr, 7, caps, nullptr, nullptr), 0x1221);
    EXPECT_EQ(mfp_authenticate(&plus, 1, 1, 0x4000, KEY_ENTRY, 0, 0, nullptr, 2, nullptr, nullptr, nullptr), 0x1221);
    EXPECT_EQ(mfp_pc_rounds(&mifare, 0, data, data), 0x1221);
    EXPECT_EQ(mfp_pc_rounds(&mifare, 8, data, data), 0x1221);
    EXPECT_EQ(mfp_proximity_check(&plus, 0, nullptr, 0, 7, data), 0x1221);
}

TEST_P(Plus, FirstAuthenticationAndFirstRead)
{
    activate();
    const uint8_t pcdCaps[3] = {0xAA, 0xBB, 0xCC};
    uint8_t piccCaps[6] = {}, echoed[6] = {};
    card.setCapabilities({1, 2, 3, 4, 5, 6});
    ASSERT_EQ(mfp_authenticate_sl3(&plus, 1, 0x4000, KEY_ENTRY, 0, 0, nullptr, 3, pcdCaps, echoed, piccCaps), 0);
    EXPECT_EQ(Bytes(plus.ti, plus.ti + 4), ti());
    EXPECT_EQ(plus.readCounter, 0);
    EXPECT_EQ(plus.writeCounter, 0);
    EXPECT_EQ(Bytes(piccCaps, piccCaps + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Bytes(echoed, echoed + 6), (Bytes{0xAA, 0xBB, 0xCC, 0, 0, 0}));
    // The request carried the capabilities behind their length.
    EXPECT_EQ(tap.exchanges[0].first, (Bytes{0x70, 0x00, 0x40, 0x03, 0xAA, 0xBB, 0xCC}));

    // Encrypted read with MACs both ways: the command MAC uses R = 0.
    uint8_t data[16] = {};
    ASSERT_EQ(mfp_read(&plus, 1, 1, 1, 1, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(1));
    EXPECT_EQ(plus.readCounter, 1);
    EXPECT_EQ(card.session().readCounter, 1);
    const Bytes& request = tap.exchanges.back().first;
    ASSERT_EQ(request.size(), 12u);
    Bytes input{0x31};
    for (const Bytes& part : {rigtest::PlusSuite::u16(0), ti(), Bytes{0x01, 0x00, 0x01}})
        input.insert(input.end(), part.begin(), part.end());
    EXPECT_EQ(Bytes(request.begin() + 4, request.end()), oracleMac8(card.session().kmac.data(), input));
    // The response MAC covers 0x90, R = 1, TI, the block numbers and the ciphertext.
    const Bytes& answer = tap.exchanges.back().second;
    ASSERT_EQ(answer.size(), 1u + 16 + 8);
    Bytes responseInput{0x90};
    for (const Bytes& part : {rigtest::PlusSuite::u16(1), ti(), Bytes{0x01, 0x00, 0x01},
                              Bytes(answer.begin() + 1, answer.begin() + 17)})
        responseInput.insert(responseInput.end(), part.begin(), part.end());
    EXPECT_EQ(Bytes(answer.end() - 8, answer.end()), oracleMac8(card.session().kmac.data(), responseInput));
}

TEST_P(Plus, TwoBlockReadTakesExactlyItsLength)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4002), 0);
    uint8_t data[32] = {};
    ASSERT_EQ(mfp_read(&plus, 0, 1, 1, 4, 2, data), 0);
    EXPECT_EQ(tap.exchanges.back().second.size(), 1u + 32 + 8);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(4));
    EXPECT_EQ(Bytes(data + 16, data + 32), blockOf(5));

    // A peer answering one byte short or long: 0x1206; the right length with a bad MAC: 0x1207.
    const uint8_t key[16] = {};
    ASSERT_EQ(crypto_load_key_direct(&mac, key, KEY_TYPE_AES128), 0);
    struct Case {
        size_t length;
        uint16_t status;
    };
    for (const Case& c : {Case{1 + 32 + 7, 0x1206}, Case{1 + 32 + 9, 0x1206}, Case{1 + 32 + 8, 0x1207}}) {
        Bytes answer(c.length, 0x5A);
        answer[0] = 0x90;
        rigtest::ScriptedL4Card& peer = scripted();
        peer.replies.push_back(answer);
        plus.newMacChain = 1;
        EXPECT_EQ(mfp_read(&plus, 0, 1, 0, 4, 2, data), c.status) << c.length;
    }
}

TEST_P(Plus, ResponseMacChainsOverReadsWithoutIt)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4002), 0);
    uint8_t data[16] = {};
    // Plain reads without MAC on command: two without MAC on response, one with it.
    ASSERT_EQ(mfp_read(&plus, 0, 0, 0, 4, 1, data), 0);
    ASSERT_EQ(mfp_read(&plus, 0, 0, 0, 5, 1, data), 0);
    EXPECT_EQ(plus.newMacChain, 0);
    ASSERT_EQ(mfp_read(&plus, 0, 1, 0, 6, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(6));
    EXPECT_EQ(plus.newMacChain, 1);
    Bytes chain{0x90};
    for (const Bytes& part : {rigtest::PlusSuite::u16(1), ti(), Bytes{0x04, 0x00, 0x01}, blockOf(4),
                              Bytes{0x05, 0x00, 0x01}, blockOf(5), Bytes{0x06, 0x00, 0x01}, blockOf(6)})
        chain.insert(chain.end(), part.begin(), part.end());
    const Bytes& answer = tap.exchanges.back().second;
    EXPECT_EQ(Bytes(answer.end() - 8, answer.end()), oracleMac8(card.session().kmac.data(), chain));
    EXPECT_EQ(plus.readCounter, 3);
    // A fresh chain opens with the header again.
    ASSERT_EQ(mfp_read(&plus, 1, 1, 1, 7, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(7));
}

TEST_P(Plus, WritesAndCounters)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4004), 0); // sector 2: blocks 8..11
    Bytes three(48);
    for (size_t i = 0; i < three.size(); ++i)
        three[i] = uint8_t(0xC0 ^ i);
    struct Case {
        uint8_t encrypted, macOnResponse;
        uint16_t block;
    };
    uint16_t writes = 0;
    for (const Case& c : {Case{1, 1, 8}, Case{1, 0, 8}, Case{0, 1, 8}, Case{0, 0, 9}}) {
        const uint8_t blocks = uint8_t(c.block == 8 ? 3 : 1);
        ASSERT_EQ(mfp_write(&plus, c.encrypted, c.macOnResponse, c.block, blocks, three.data()), 0)
            << int(c.encrypted) << int(c.macOnResponse);
        ++writes;
        EXPECT_EQ(tap.exchanges.back().first[0], 0xA0 | (c.encrypted ? 0 : 2) | (c.macOnResponse ? 1 : 0));
        EXPECT_EQ(tap.exchanges.back().second.size(), c.macOnResponse ? 9u : 1u);
        for (uint8_t i = 0; i < blocks; ++i)
            EXPECT_EQ(blockOf(uint16_t(c.block + i)), Bytes(three.begin() + 16 * i, three.begin() + 16 * i + 16));
        EXPECT_EQ(plus.writeCounter, writes);
        EXPECT_EQ(card.session().writeCounter, writes);
    }
    // Encrypted data travels as ciphertext; plain data as it is.
    EXPECT_NE(Bytes(tap.exchanges[tap.exchanges.size() - 4].first.begin() + 3,
                    tap.exchanges[tap.exchanges.size() - 4].first.begin() + 19),
              Bytes(three.begin(), three.begin() + 16));
    EXPECT_EQ(Bytes(tap.exchanges.back().first.begin() + 3, tap.exchanges.back().first.begin() + 19),
              Bytes(three.begin(), three.begin() + 16));
    // A block outside the session's sector: the card's 0x09, nothing counted.
    EXPECT_EQ(mfp_write(&plus, 1, 1, 12, 1, three.data()), 0x1283);
    EXPECT_EQ(plus.writeCounter, writes);
    EXPECT_EQ(mfp_write(&plus, 1, 1, 8, 0, three.data()), 0x1286); // no data: the card's length error
}

TEST_P(Plus, ValueBlocksOnTheCard)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4002), 0); // sector 1: blocks 4..7
    auto le = [](int32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)}; };
    ASSERT_EQ(mfp_write_value(&plus, 1, 1, 5, le(100).data(), 5), 0);
    ASSERT_EQ(mfp_write_value(&plus, 0, 0, 6, le(0).data(), 6), 0);
    ASSERT_EQ(mfp_increment(&plus, 1, 5, le(25).data()), 0);
    ASSERT_EQ(mfp_transfer(&plus, 0, 5), 0);
    uint8_t value[4] = {}, address = 0;
    ASSERT_EQ(mfp_read_value(&plus, 1, 1, 1, 5, value, &address), 0);
    EXPECT_EQ(Bytes(value, value + 4), le(125));
    EXPECT_EQ(address, 5);
    ASSERT_EQ(mfp_decrement_transfer(&plus, 1, 5, 6, le(20).data()), 0);
    uint8_t expected[16];
    mfp_make_value(le(105).data(), 5, expected);
    EXPECT_EQ(blockOf(6), Bytes(expected, expected + 16));
    ASSERT_EQ(mfp_increment_transfer(&plus, 0, 6, 6, le(1).data()), 0);
    ASSERT_EQ(mfp_read_value(&plus, 0, 0, 0, 6, value, &address), 0);
    EXPECT_EQ(Bytes(value, value + 4), le(106));
    ASSERT_EQ(mfp_restore(&plus, 1, 5), 0);
    ASSERT_EQ(mfp_transfer(&plus, 1, 6), 0);
    EXPECT_EQ(card.block(6), card.block(5));
    ASSERT_EQ(mfp_decrement(&plus, 0, 5, le(125).data()), 0);
    ASSERT_EQ(mfp_transfer(&plus, 0, 7 - 2), 0);
    ASSERT_EQ(mfp_read_value(&plus, 1, 0, 1, 5, value, &address), 0);
    EXPECT_EQ(Bytes(value, value + 4), le(0));
    // The increment's value travels encrypted and padded to one block.
    EXPECT_EQ(tap.exchanges[3].first.size(), 3u + 16 + 8);
    // A data block is not a value block.
    EXPECT_EQ(mfp_read_value(&plus, 0, 0, 0, 4, value, &address), 0x1206);
    EXPECT_EQ(mfp_increment(&plus, 0, 4, le(1).data()), 0x1287);
}

TEST_P(Plus, FollowingAuthenticationKeepsTheSession)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4000), 0);
    uint8_t data[16];
    ASSERT_EQ(mfp_read(&plus, 1, 1, 1, 1, 1, data), 0);
    ASSERT_EQ(mfp_write(&plus, 1, 0, 2, 1, data), 0);
    const Bytes before = ti();
    ASSERT_EQ(authenticateSl3(0x4002, false), 0);
    EXPECT_EQ(tap.exchanges[tap.exchanges.size() - 2].first, (Bytes{0x76, 0x02, 0x40}));
    EXPECT_EQ(ti(), before);
    EXPECT_EQ(Bytes(plus.ti, plus.ti + 4), before);
    EXPECT_EQ(plus.readCounter, 1);
    EXPECT_EQ(plus.writeCounter, 1);
    ASSERT_EQ(mfp_read(&plus, 1, 1, 1, 4, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(4));
    // Sector 0 is no longer open.
    EXPECT_EQ(mfp_read(&plus, 1, 1, 1, 1, 1, data), 0x1283);
}

TEST_P(Plus, AuthenticationFailures)
{
    activate();
    // The reader's key differs from the card's: the card refuses part 2.
    sim::MifarePlusCard::Key other = SECTOR_KEY;
    other[0] ^= 1;
    storeKey(other);
    EXPECT_EQ(authenticateSl3(0x4000), 0x1280);
    storeKey(SECTOR_KEY, KEY_TYPE_AES128);
    // No key at that address on the card.
    EXPECT_EQ(authenticateSl3(0x4FFF), 0x1284);
    // A key of another type, and diversification without a diversification block.
    ASSERT_EQ(keystore_format_entry(&store, 1, KEY_TYPE_2K3DES), 0);
    EXPECT_EQ(mfp_authenticate_sl3(&plus, 1, 0x4000, 1, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0x1221);
    const uint8_t longKey[24] = {};
    services.storeKey(2, KEY_TYPE_AES192, longKey);
    EXPECT_EQ(mfp_authenticate_sl3(&plus, 1, 0x4000, 2, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0x1221);
    const uint8_t input[4] = {1, 2, 3, 4};
    EXPECT_EQ(mfp_authenticate_sl3(&plus, 1, 0x4000, KEY_ENTRY, 0, 4, input, 0, nullptr, nullptr, nullptr), 0x1224);
    // A forged part-2 answer fails the RndA check.
    rigtest::ScriptedL4Card& peer = scripted();
    peer.replies.push_back(Bytes(17, 0x90));
    peer.replies.push_back(Bytes(33, 0x90));
    EXPECT_EQ(authenticateSl3(0x4000), 0x1207);
    peer.replies.push_back(Bytes(16, 0x90));
    EXPECT_EQ(authenticateSl3(0x4000), 0x1206);
    peer.replies.push_back({0x0B});
    EXPECT_EQ(authenticateSl3(0x4000), 0x1285);
}

TEST_P(Plus, ProximityCheckRounds)
{
    activate();
    ASSERT_EQ(authenticateSl3(0x4000), 0);
    const uint8_t rndC[7] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    card.setPps1(0x00);
    for (uint8_t rounds : {7, 1, 3}) {
        tap.rounds.clear();
        uint8_t rndRC[14] = {};
        ASSERT_EQ(mfp_proximity_check(&plus, 0, rndC, 0x00, rounds, rndRC), 0) << int(rounds);
        EXPECT_TRUE(card.proximityChecked());
        ASSERT_EQ(tap.rounds.size(), rounds);
        size_t sent = 0, at = 0;
        for (size_t i = 0; i < rounds; ++i) {
            const Bytes& frame = tap.rounds[i];
            const size_t part = i + 1 == rounds ? 7 - sent : 1;
            ASSERT_EQ(frame.size(), 3 + part);
            EXPECT_EQ(frame[1], 0xF2);
            EXPECT_EQ(frame[2], part);
            EXPECT_EQ(Bytes(frame.begin() + 3, frame.end()), Bytes(rndC + sent, rndC + sent + part));
            // RndRC interleaves the card's parts and RndC's.
            EXPECT_EQ(Bytes(rndRC + at + part, rndRC + at + 2 * part), Bytes(rndC + sent, rndC + sent + part));
            sent += part;
            at += 2 * part;
        }
    }
    uint8_t rndRC[14];
    ASSERT_EQ(mfp_proximity_check(&plus, 1, nullptr, 0x00, 2, rndRC), 0);
    // Another PPS1 than the card's changes the MACs.
    EXPECT_EQ(mfp_proximity_check(&plus, 0, rndC, 0x01, 7, rndRC), 0x1280);
    card.setRoundTimeUs(91);
    EXPECT_EQ(mfp_proximity_check(&plus, 0, rndC, 0x00, 7, rndRC), 0x120A);
    card.setRoundTimeUs(90);
    EXPECT_EQ(mfp_proximity_check(&plus, 0, rndC, 0x00, 7, rndRC), 0);
    EXPECT_EQ(rig().option(CFG_TIMING_MODE), 0);
}

TEST_P(Plus, PersonalisationAndLevels)
{
    sim::MifarePlusCard fresh{UID7, 0};
    card = fresh; // a level-0 card
    for (uint16_t k = 0x9000; k <= 0x9004; ++k)
        card.setKey(k, {}); // not yet personalised
    card.setLevelAfterCommit(1);
    activate();
    ASSERT_EQ(mfp_write_perso(&plus, 1, 0x4000, SECTOR_KEY.data()), 0);
    for (uint16_t k : {0x9002, 0x9003, 0x9004})
        ASSERT_EQ(mfp_write_perso(&plus, 1, k, SECTOR_KEY.data()), 0);
    const uint8_t block4[16] = {4, 4, 4, 4};
    ASSERT_EQ(mfp_write_perso(&plus, 1, 4, block4), 0);
    EXPECT_EQ(blockOf(4), Bytes(block4, block4 + 16));
    EXPECT_EQ(card.key(0x9004), SECTOR_KEY);
    EXPECT_EQ(tap.exchanges[0].first.size(), 19u);
    EXPECT_EQ(mfp_authenticate_sl3(&plus, 1, 0x4000, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0x1285);
    ASSERT_EQ(mfp_commit_perso(&plus, 1), 0);
    EXPECT_EQ(card.level(), 1);

    // Level 1 over MIFARE framing: the level-1 card key, then the level-2 switch.
    rig().field().fieldReset();
    activate(false);
    ASSERT_EQ(mfp_authenticate(&plus, 0, 0, 0x9004, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tap.layer3.back().size(), 1u + 32 + 2);
    ASSERT_EQ(mfp_authenticate(&plus, 0, 0, 0x9002, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(card.level(), 2);

    // Level 2: the Crypto1 key Kx derived on both sides.
    rig().field().fieldReset();
    activate(false);
    uint8_t kx[6] = {};
    ASSERT_EQ(mfp_authenticate_sl2(&plus, 0, 0, 0x4000, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, kx), 0);
    EXPECT_EQ(Bytes(kx, kx + 6), Bytes(card.session().kx.begin(), card.session().kx.end()));
    EXPECT_EQ(Bytes(plus.kx, plus.kx + 6), Bytes(kx, kx + 6));
    // A refused key on MIFARE framing comes back as the card's NAK.
    EXPECT_EQ(mfp_authenticate(&plus, 0, 0, 0x4FFF, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0x0782);
    ASSERT_EQ(mfp_authenticate(&plus, 0, 0, 0x9003, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(card.level(), 3);

    // Level 3 over ISO 14443-4.
    rig().field().fieldReset();
    activate();
    ASSERT_EQ(authenticateSl3(0x4000), 0);
    uint8_t data[16];
    ASSERT_EQ(mfp_read(&plus, 1, 1, 1, 1, 1, data), 0);
    EXPECT_EQ(Bytes(data, data + 16), blockOf(1));
}
