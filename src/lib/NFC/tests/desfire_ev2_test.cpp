// DESFire EV2: AuthenticateEV2First against NXP AN12196's worked example,
// MAC-mode secure messaging against the simulated EV2 card, through the SAM
// with a UID-diversified key, and the card's version.
#include "desfire_fixture.h"

#include "Log.h"
#include "StderrCapture.h"
#include "String.h"

using namespace desfiretest;

namespace {

// AN12196: AuthenticateEV2First with key 0 (all zero).
const Bytes An12196RndA = hex("13C5DB8A5930439FC3DEF9A4C675360F");
const Bytes An12196RndB = hex("B9E2FC789B64BF237CCCAA20EC7E6E48");
const Bytes An12196EncRndB = hex("A04C124213C186F22399D33AC2A30215");

// Each test starts with an EV2 card in the field that holds one application with three AES keys,
// and with a client that has filled file 1 in a session opened with key 0. Tests that compare
// frames, counters or keys authenticate again, which starts a new session at counter 0, and look
// into the simulated card directly to check what it stored.
class DESFireEV2Test : public DESFireFixture {
protected:
    // The file is created before the authentication because the inherited commands go out plain,
    // and written after it because the access rights 0x0000 ask for key 0. A fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        DESFireFixture::SetUp();
        makeApplication(*card, KeyType::AES, [&](uint8_t n) { return keyOf(n); });
        client = present<NFC::DESFireEV2>(card);
        ASSERT_EQ(client->selectApplication(aid), 0);
        // file 1: MAC mode, everything with key 0
        ASSERT_EQ(client->createDataFile(1, NFC::DESFire::MACed, 0x0000, 200), 0);
        ASSERT_EQ(client->authenticateEV2First(0, keyOf(0)), 0);
        ASSERT_EQ(client->writeData(1, 0, fileData), 0);
    }

    static Bytes keyOf(uint8_t n) { return n == 0 ? Bytes(16, 0) : counting(16, static_cast<uint8_t>(0x10 * n)); }

    // Byte i is 0x40 + i modulo 256: byte 192 wraps to 0x00 and the last one, byte 199, is 0x07.
    const Bytes fileData = counting(200, 0x40);
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV2);
    std::shared_ptr<NFC::DESFireEV2> client;
};

TEST(DESFireEV2Keys, SessionKeysOfAn12196) {
    const Bytes rndA = hex("B04D0787C93EE0CC8CACC8E86F16C6FE");
    const Bytes rndB = hex("FA659AD0DCA738DD65DC7DC38612AD81");
    EXPECT_EQ(NFC::DESFireEV2::sessionKeyEnc(Bytes(16, 0), rndA, rndB), hex("63DC07286289A7A6C0334CA31C314A04"));
    EXPECT_EQ(NFC::DESFireEV2::sessionKeyMac(Bytes(16, 0), rndA, rndB), hex("774F26743ECE6AF5033B6AE8522946F6"));

    // Without a SAM the default key (all zero unless set) derives them.
    NFC::DESFireEV2 d(nullptr, {}, {});
    EXPECT_EQ(d.generateSessionKeyMac(rndA, rndB), hex("774F26743ECE6AF5033B6AE8522946F6"));
    d.setDefaultKey(counting(16));
    EXPECT_EQ(d.generateSessionKeyMac(rndA, rndB), NFC::DESFireEV2::sessionKeyMac(counting(16), rndA, rndB));
}

TEST_F(DESFireEV2Test, FirstAuthenticationFollowsAn12196AndMacsTheRead) {
    Bytes iv(16, 0);
    ASSERT_EQ(sim::samcrypto::Cipher(Bytes(16, 0), false).cbcEncrypt(An12196RndB, iv), An12196EncRndB);
    card->queueRandom(An12196RndB + hex("01020304")); // RndB, then TI
    client->setRandomSource(pinned(An12196RndA));
    const size_t before = sent().size();
    ASSERT_EQ(client->authenticateEV2First(0, Bytes(16, 0)), 0);
    ASSERT_EQ(sent().size(), before + 2);
    EXPECT_EQ(sent()[before], hex("710000"));
    // 0xAF followed by 32 enciphered bytes: RndA and then RndB rotated left by one byte, which
    // proves to the card that the client could decipher RndB.
    EXPECT_EQ(sent()[before + 1],
              hex("AF35C3E05A752E0144BAC0DE51C1F22C56B34408A23D8AEA266CAB947EA8E0118D"));
    EXPECT_EQ(client->transactionIdentifier(), hex("01020304"));
    EXPECT_EQ(client->macSessionKey(), hex("4C6626F5E72EA694202139295C7A7FC7"));
    EXPECT_EQ(client->encSessionKey(), hex("1309C877509E5A215007FF0ED19CA564"));
    EXPECT_EQ(client->commandCounter(), 0);

    Bytes read;
    ASSERT_EQ(client->readData(1, 0, 32, read), 0);
    // Command 0xBD, file 1, offset 0 and length 0x20 in three bytes each, low byte first, then the
    // eight-byte MAC. The MAC depends on the session key, TI and the counter, so it is
    // reproducible only with the pinned values above.
    EXPECT_EQ(sent().back(), hex("BD01000000200000") + hex("20561A9A0257610F"));
    EXPECT_EQ(read, Bytes(fileData.begin(), fileData.begin() + 32));
    EXPECT_EQ(client->commandCounter(), 1);
}

TEST_F(DESFireEV2Test, MacedWriteRecordAndCommit) {
    ASSERT_EQ(client->authenticateEV2First(0, keyOf(0)), 0);
    const Bytes data = counting(100, 0x80);
    const size_t before = sent().size();
    ASSERT_EQ(client->writeData(1, 10, data), 0);
    ASSERT_EQ(sent().size(), before + 2);
    // The command byte, file number, offset and length take 1 + 1 + 3 + 3 = 8 bytes; with 100 data
    // bytes and an eight-byte MAC that makes 116. The first frame carries 60 of them and the
    // second the other 56 after its 0xAF.
    EXPECT_EQ(sent()[before].size(), 60u);
    EXPECT_EQ(sent()[before + 1].size(), 57u) << "AF and the last 56 of 116 bytes";
    EXPECT_EQ(Bytes(card->file(aid, 1)->data.begin() + 10, card->file(aid, 1)->data.begin() + 110), data);

    ASSERT_EQ(client->createBackupFile(2, NFC::DESFire::MACed, 0x0000, 16), 0);
    ASSERT_EQ(client->createCyclicRecordFile(3, NFC::DESFire::MACed, 0x0000, 8, 4), 0);
    ASSERT_EQ(client->authenticateEV2First(0, keyOf(0)), 0); // inherited commands run plain
    ASSERT_EQ(client->writeData(2, 0, counting(16)), 0);
    ASSERT_EQ(client->writeRecord(3, 0, counting(8, 1)), 0);
    // A backup file keeps its old content until the commit, so the 16 new bytes aren't visible
    // yet.
    EXPECT_EQ(card->file(aid, 2)->data, Bytes(16, 0));
    ASSERT_EQ(client->commitTransaction(), 0);
    EXPECT_EQ(card->file(aid, 2)->data, counting(16));
    Bytes records;
    ASSERT_EQ(client->readRecords(3, 0, 1, 8, records), 0);
    EXPECT_EQ(records, counting(8, 1));
    ASSERT_EQ(client->clearRecordFile(3), 0);
    // Clearing a record file also waits for a commit, so the abort takes it back and the record is
    // still there.
    ASSERT_EQ(client->abortTransaction(), 0);
    EXPECT_EQ(card->file(aid, 3)->records.size(), 1u);
    // Six commands since the last authentication: the write, the record write, the commit, the
    // read, the clear and the abort. The file creations came before the counter restarted.
    EXPECT_EQ(client->commandCounter(), 6);
}

TEST_F(DESFireEV2Test, ThousandAuthenticationsWithAHostKey) {
    card->setKey(aid, 2, {KeyType::AES, counting(16, 0xA0)});
    ASSERT_EQ(client->createDataFile(4, NFC::DESFire::MACed, 0x2222, 8), 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(client->authenticateEV2First(2, counting(16, 0xA0)), 0) << i;
        // Rounds 0, 100 and so on up to 900 also read, which shows that the new session keys work
        // and not just the handshake.
        if (i % 100 == 0) {
            Bytes read;
            ASSERT_EQ(client->readData(4, 0, 8, read), 0) << i;
        }
    }
    EXPECT_EQ(client->authenticateEV2First(2, Bytes(16, 0)), 0xAE);
    EXPECT_TRUE(client->authenticated()) << "a failed authentication keeps the previous session";
}

TEST_F(DESFireEV2Test, UnauthenticatedReadGoesWithoutMacAndAdvancesTheCounter) {
    auto fresh = present<NFC::DESFireEV2>(card);
    ASSERT_EQ(fresh->selectApplication(aid), 0);
    ASSERT_EQ(fresh->createDataFile(5, NFC::DESFire::MACed, 0xEEEE, 4), 0);
    Bytes read;
    ASSERT_EQ(fresh->readData(5, 0, 4, read), 0);
    EXPECT_EQ(sent().back(), hex("BD05000000040000"));
    EXPECT_EQ(read, Bytes(4, 0));
    // The select and the create aren't counted, the read is.
    EXPECT_EQ(fresh->commandCounter(), 1);
    EXPECT_FALSE(fresh->authenticated());
}

// Spoils the card's answer to one command per case and checks that the client reports an error
// instead of success: 0xFFFB for a MAC that doesn't match, 0xFFFE for an answer too short to hold
// its eight MAC bytes.
TEST_F(DESFireEV2Test, BadOrShortMacsAreRejected) {
    struct Case {
        const char* name;
        uint8_t command;
        std::function<void(Bytes&)> alter;
        std::function<Error(NFC::DESFireEV2&)> run;
        Error expected;
    };
    auto readOne = [](NFC::DESFireEV2& c) {
        Bytes out;
        const Error e = c.readData(1, 0, 32, out);
        EXPECT_TRUE(out.empty()) << "no data reach the caller";
        return e;
    };
    const Case cases[] = {
        {"flipped MAC", 0xBD, [](Bytes& a) { a.back() ^= 1; }, readOne, 0xFFFB},
        {"five bytes", 0xBD, [](Bytes& a) { a.resize(6); }, readOne, 0xFFFE},
        {"status only", 0xC7, [](Bytes& a) { a.resize(1); }, [](NFC::DESFireEV2& c) {
             // Something pending: a commit of nothing is answered 0x0C, without MAC.
             EXPECT_EQ(c.writeRecord(3, 0, {1, 2, 3, 4}), 0);
             return c.commitTransaction();
         },
         0xFFFE},
        {"status only", 0xA7, [](Bytes& a) { a.resize(1); }, [](NFC::DESFireEV2& c) { return c.abortTransaction(); },
         0xFFFE},
        {"status only", 0xEB, [](Bytes& a) { a.resize(1); }, [](NFC::DESFireEV2& c) { return c.clearRecordFile(3); },
         0xFFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto real = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV2);
        makeApplication(*real, KeyType::AES, [&](uint8_t n) { return keyOf(n); });
        const uint8_t command = c.command;
        auto altered = std::make_shared<AlteredCard>(real, [&c, command](const Bytes& frame, Bytes& answer) {
            // The select, the creations and the authentication pass unaltered, or the session
            // would fail before the call under test is made.
            if (!frame.empty() && frame[0] == command)
                c.alter(answer);
        });
        auto ev2 = present<NFC::DESFireEV2>(altered);
        ASSERT_EQ(ev2->selectApplication(aid), 0);
        ASSERT_EQ(ev2->createDataFile(1, NFC::DESFire::MACed, 0x0000, 32), 0);
        ASSERT_EQ(ev2->createLinearRecordFile(3, NFC::DESFire::MACed, 0x0000, 4, 2), 0);
        ASSERT_EQ(ev2->authenticateEV2First(0, keyOf(0)), 0);
        EXPECT_EQ(c.run(*ev2), c.expected);
    }
}

// The SAM holds the master key and derives the card's key from the UID; the client is given only
// the number of the SAM entry, yet ends up with a working session.
TEST_F(DESFireEV2Test, AuthenticationThroughTheSamWithADiversifiedKey) {
    const Bytes master = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    auto sam = insertSam();
    setSamKey(7, SamKeyType::AES128, master);
    card->setKey(aid, 1, {KeyType::AES, diversified(master, false, card->uid())});
    ASSERT_EQ(client->createDataFile(6, NFC::DESFire::MACed, 0x1111, 40), 0);
    ASSERT_EQ(client->authenticateEV2First(1, 7, sam), 0);
    ASSERT_EQ(client->writeData(6, 0, counting(40)), 0);
    Bytes read;
    // Length 0 reads to the end of the file, here all 40 bytes.
    ASSERT_EQ(client->readData(6, 0, 0, read), 0);
    EXPECT_EQ(read, counting(40));

    // An entry without a key of version 0 fails in the SAM.
    sim::MifareSamAV2::KeyEntry e;
    // Version 3 sits where setSamKey puts version 0, so entry 8 exists but has no key the
    // authentication can select.
    e.keys[0] = {3, master};
    e.set = static_cast<uint16_t>(SamKeyType::AES128);
    samCard->setKeyEntry(8, e);
    // 0xFFFC says that the SAM step failed; the SAM's own status word 0x6A82 stays in samError(),
    // and errorstr() gives the text for it.
    EXPECT_EQ(client->authenticateEV2First(1, 8, sam), 0xFFFC);
    EXPECT_EQ(client->samError(), 0x6A82);
    EXPECT_EQ(client->errorstr(0xFFFC), NFC::MifareSAM::errorToStr(0x6A82));
    EXPECT_EQ(client->authenticateEV2First(1, 7, nullptr), 0xFFFC);
}

TEST_F(DESFireEV2Test, NumbersThatLookPaddedAreDecipheredWhole) {
    // RndB ending 80 00, and an answer whose plain text ends with RndA's first
    // byte 80 and twelve zero bytes: both decipher whole, by host and by SAM.
    const Bytes master = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    auto sam = insertSam();
    setSamKey(7, SamKeyType::AES128, master);
    card->setKey(aid, 1, {KeyType::AES, diversified(master, false, card->uid())});
    const Bytes rndB = counting(14, 1) + hex("8000");
    // The answer holds TI (4 bytes), RndA rotated left (16) and 12 capability bytes. The rotation
    // moves 0x80 to the end of RndA, in front of the zeros, so stripping it as padding would cut
    // 13 of the 32 bytes and leave 19.
    const Bytes rndA = hex("80") + counting(15, 1);
    for (bool throughSam : {false, true}) {
        SCOPED_TRACE(throughSam ? "SAM" : "host key");
        // One authentication uses up the chosen bytes on both sides, so they are queued again for
        // each pass.
        card->queueRandom(rndB);
        client->setRandomSource(pinned(rndA));
        EXPECT_EQ(throughSam ? client->authenticateEV2First(1, 7, sam) : client->authenticateEV2First(0, keyOf(0)), 0);
    }
}

// Through the SAM, RndA and RndB travel in the clear in its APDUs and the
// session keys are its answers: none of them may show in a debug log, in any
// of the forms the authentication handles them.
TEST_F(DESFireEV2Test, SecretsOfTheSamAuthenticationNeverReachTheLog) {
    const Bytes master = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    auto sam = insertSam();
    setSamKey(7, SamKeyType::AES128, master);
    card->setKey(aid, 1, {KeyType::AES, diversified(master, false, card->uid())});
    const Bytes rndA = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    const Bytes rndB = hex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
    card->queueRandom(rndB + hex("01020304"));
    client->setRandomSource(pinned(rndA));
    ::Log::open("desfire-test", true, false);
    ::Log::setLevel(::Log::Debug);
    std::string log;
    {
        testsupport::StderrCapture capture;
        ASSERT_EQ(client->authenticateEV2First(1, 7, sam), 0);
        for (const auto& line : capture.lines())
            log += line + "\n";
    }
    // An empty key would make the search loop below run zero times and pass without looking for
    // anything.
    ASSERT_EQ(client->macSessionKey().size(), 16u);
    EXPECT_NE(log.find("[ISO7816]"), std::string::npos) << "SAM exchanges are logged";
    const Bytes rndBRot = NFC::Crypto::rotateLeft(rndB, 1);
    // The rotated forms count too: the handshake sends RndB rotated to the card and gets RndA
    // rotated back, so either could be logged in that shape.
    const std::pair<const char*, Bytes> secrets[] = {
        {"RndA", rndA},
        {"RndB", rndB},
        {"RndB rotated", rndBRot},
        {"RndA rotated", NFC::Crypto::rotateLeft(rndA, 1)},
        {"MAC session key", client->macSessionKey()},
        {"ENC session key", client->encSessionKey()},
    };
    for (const auto& [name, bytes] : secrets) {
        // Any eight bytes of it in a row would give it away.
        for (size_t at = 0; at + 8 <= bytes.size(); at += 4)
            EXPECT_EQ(log.find(String::toHex(Bytes(bytes.begin() + long(at), bytes.begin() + long(at + 8)))),
                      std::string::npos)
                << name << " at " << at << "\n" << log;
    }
}

// Both answers have the right length, 16 bytes after 0xAF and 32 after 0x00, but the second
// doesn't decipher to RndA rotated. The card hasn't proved that it knows the key, so no session
// state may remain.
TEST_F(DESFireEV2Test, AnswerWithoutRndAIsRefused) {
    auto scripted = present<NFC::DESFireEV2>(std::make_shared<ScriptedCard>(
        std::vector<Bytes>{Bytes{0xAF} + counting(16), Bytes{0x00} + counting(32)}));
    EXPECT_EQ(scripted->authenticateEV2First(0, keyOf(0)), 0xFFFA);
    EXPECT_FALSE(scripted->authenticated());
    EXPECT_TRUE(scripted->transactionIdentifier().empty());
    EXPECT_TRUE(scripted->macSessionKey().empty());
}

TEST_F(DESFireEV2Test, KeyOfABadLengthIsRefusedUnsentAndTheCardsRefusalPassesThrough) {
    const size_t before = sent().size();
    for (size_t length : {0, 8, 24})
        EXPECT_EQ(client->authenticateEV2First(0, Bytes(length, 0)), NFC::DESFire::InvalidArgument) << length;
    // Compared before the next card enters the field, as sent() covers only the frames since a
    // card entered.
    EXPECT_EQ(sent().size(), before);

    auto refusing = present<NFC::DESFireEV2>(std::make_shared<ScriptedCard>(std::vector<Bytes>{{0x9E}}));
    EXPECT_EQ(refusing->authenticateEV2First(0, keyOf(0)), 0x9E);
    EXPECT_FALSE(refusing->authenticated());
}

TEST_F(DESFireEV2Test, VersionOfAnEv2CardAndOfACardThatRefuses) {
    const auto v = NFC::DESFireEV2::version(std::make_shared<NFC::ISO14443>(driver));
    EXPECT_EQ(v.software.majorVersion, 2);
    // The upper seven bits are an exponent: 0x1A >> 1 = 13, and 2^13 = 8192 bytes, the 8K of the
    // text below.
    EXPECT_EQ(v.hardware.storageSize, 0x1A);
    EXPECT_EQ(v.uid, card->uid());
    EXPECT_EQ(v.batch.size(), 5u);
    EXPECT_EQ(v.productionYear, 0x19);
    EXPECT_EQ(v.toString().substr(0, 20), "--- DESFire EV2 (8K)");

    // Only the card's entry into the field matters here, so the returned client is dropped. An OK
    // status without data leaves the fields at zero or empty.
    present(std::make_shared<ScriptedCard>(std::vector<Bytes>{{0x00}}));
    const auto none = NFC::DESFireEV2::version(std::make_shared<NFC::ISO14443>(driver));
    EXPECT_EQ(none.hardware.vendorID, 0);
    EXPECT_TRUE(none.uid.empty());

    // A bare status byte is no frame of data: the reading stops there
    // instead of taking fields from past the answer's end.
    present(std::make_shared<ScriptedCard>(std::vector<Bytes>{{0xAF}}));
    const auto bare = NFC::DESFireEV2::version(std::make_shared<NFC::ISO14443>(driver));
    EXPECT_EQ(bare.hardware.vendorID, 0);
    EXPECT_EQ(bare.hardware.protocol, 0);

    const Bytes hardware = hex("AF04010102011A05");
    const Bytes software = hex("AF04010102011A05");
    // The first two frames are complete and the third is a status alone: what was read stays, and
    // the UID, batch and production date remain empty or zero.
    present(std::make_shared<ScriptedCard>(std::vector<Bytes>{hardware, software, {0x00}}));
    const auto cut = NFC::DESFireEV2::version(std::make_shared<NFC::ISO14443>(driver));
    EXPECT_EQ(cut.hardware.storageSize, 0x1A);
    EXPECT_EQ(cut.software.protocol, 0x05);
    EXPECT_TRUE(cut.uid.empty());
    EXPECT_TRUE(cut.batch.empty());
    EXPECT_EQ(cut.productionWeek, 0);
    EXPECT_EQ(cut.productionYear, 0);
}

} // namespace
