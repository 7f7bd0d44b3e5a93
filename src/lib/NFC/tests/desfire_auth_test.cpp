// DESFire EV1 authentication: ISO (0x1A) with 2- and 3-key 3DES host keys,
// the default-key fall-back without a SAM, and native (0x0A) through the SAM
// with UID-diversified keys and SAM-enciphered data.
#include "desfire_fixture.h"

#include "Log.h"
#include "StderrCapture.h"
#include "String.h"

using namespace desfiretest;

namespace {

const Bytes Key2K = hex("00112233445566778899AABBCCDDEEFF");
// 24 bytes are three DES keys and the 16 of Key2K are two. The first 16 bytes are the same in
// both.
const Bytes Key3K = hex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF");

class DESFireAuthentication : public DESFireFixture {
protected:
    // Creates an application in which every key number has the same key, puts the card in the
    // field and selects the application. It uses EXPECT_EQ because ASSERT_EQ cannot stand in a
    // function that returns a value.
    std::shared_ptr<NFC::DESFire> open(KeyType type, const Bytes& key) {
        makeApplication(*card, type, [&](uint8_t) { return key; });
        auto client = present(card);
        EXPECT_EQ(client->selectApplication(aid), 0);
        return client;
    }

    // Tests may put another card here, but must do so before open(), which builds the application
    // on it.
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
};

// Pinned random numbers; the expected cryptograms come from desfire_vectors.py
// (one CBC chain over the three steps, first IV zero).
struct IsoCase {
    const char* name;
    sim::DESFireCard::KeyType type;
    // The random numbers have 8 bytes for a 2-key and 16 for a 3-key key, so the token of RndA and
    // the rotated RndB has 16 or 32.
    Bytes key, rndB, rndA, token;
};

TEST_F(DESFireAuthentication, IsoAuthenticationChainsTheIvWithTwoAndThreeKeyKeys) {
    const IsoCase cases[] = {
        {"2K", KeyType::TDES, Key2K, hex("1122334455667788"), hex("A1A2A3A4A5A6A7A8"),
         hex("C982D404DE4FFC1AFC5D2D6450797A65")},
        {"3K", KeyType::TDES3K, Key3K, hex("1122334455667788992B3C4D5E6F7081"),
         hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8"),
         hex("4A9CEFDAE891F3B2729309EDBD6A54B9C2115AD21FB027F1FB475B094022654F")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each case, so that the application can be created again with the other
        // key type.
        card = std::make_shared<sim::DESFireCard>();
        auto client = open(c.type, c.key);
        // Both random numbers must be fixed before authenticate() runs, as the token depends on
        // the two of them.
        card->queueRandom(c.rndB);
        client->setRandomSource(pinned(c.rndA));
        ASSERT_EQ(client->authenticate(1, c.key), 0);
        // The first frame of the authentication: the ISO command and key number 1. The token
        // follows in the frame after it.
        EXPECT_EQ(sent()[sent().size() - 2], hex("1A01"));
        EXPECT_EQ(sent().back(), Bytes{0xAF} + c.token);
        // The first four bytes of RndA, then the first four of RndB: in the 2K case A1 A2 A3 A4 11
        // 22 33 44.
        EXPECT_EQ(client->sessionKey(), Bytes(c.rndA.begin(), c.rndA.begin() + 4) + Bytes(c.rndB.begin(), c.rndB.begin() + 4));
        EXPECT_EQ(card->session().keyNo(), 1);
    }
}

TEST_F(DESFireAuthentication, ThreeKeyAuthenticationNeverFailsOnTheRandomNumbers) {
    auto client = open(KeyType::TDES3K, Key3K);
    // Nothing is pinned here, so the rounds run with numbers the test does not choose. From the
    // second round on, the card is already authenticated when the next authentication starts.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(client->authenticate(2, Key3K), 0) << i;
}

TEST_F(DESFireAuthentication, WrongKeyIsRefusedAndKeepsTheSessionKey) {
    auto client = open(KeyType::TDES, Key2K);
    ASSERT_EQ(client->authenticate(0, Key2K), 0);
    const Bytes before = client->sessionKey();
    Bytes wrong = Key2K;
    // The flipped bit must not be the lowest one of the byte. DES ignores that parity bit, and the
    // changed key would still be accepted.
    wrong[3] ^= 0x10;
    EXPECT_EQ(client->authenticate(0, wrong), 0xAE);
    // The session key is replaced after a complete authentication, so a refused one leaves the
    // former value in place.
    EXPECT_EQ(client->sessionKey(), before);
    // 0x40 says that there is no key with this number, unlike 0xAE for a key that does not match.
    EXPECT_EQ(client->authenticate(7, Key2K), 0x40);
}

// A key that no 3DES takes is refused before anything is sent, with the
// layer's own code; the card's 0x9E for a bad parameter still comes through.
TEST_F(DESFireAuthentication, LocalRefusalIsToldApartFromTheCardsAnswer) {
    auto client = open(KeyType::TDES, Key2K);
    const size_t before = sent().size();
    // 16 and 24 bytes are the lengths in use. The list has an empty key, a single DES key of 8
    // bytes, odd lengths and one that is too long.
    for (size_t length : {0, 8, 10, 17, 32})
        EXPECT_EQ(client->authenticate(0, Bytes(length, 0)), NFC::DESFire::InvalidArgument) << length;
    EXPECT_EQ(sent().size(), before);
    // A card status is a single byte, so the layer's own codes at 0xFFxx cannot be mistaken for
    // one.
    EXPECT_EQ(NFC::DESFire::InvalidArgument, 0xFFF9);
    EXPECT_EQ(client->errorstr(0xFFF9), "Invalid argument, nothing sent to PICC");

    auto refusing = present(std::make_shared<ScriptedCard>(std::vector<Bytes>{{0x9E}}));
    EXPECT_EQ(refusing->authenticate(0, Key2K), 0x9E);
    EXPECT_EQ(refusing->errorstr(0x9E), "Value of the parameter(s) invalid");
}

TEST_F(DESFireAuthentication, AccessRightsFollowTheAuthenticatedKey) {
    auto client = open(KeyType::TDES, Key2K);
    // read key 1, write key 2, read&write and change key 0
    ASSERT_EQ(client->createDataFile(1, NFC::DESFire::Plain, 0x1200, 8), 0);
    Bytes read;
    // The application is selected but no key is authenticated, so even the read is refused.
    EXPECT_EQ(client->readData(1, 0, 8, read), 0xAE);
    ASSERT_EQ(client->authenticate(2, Key2K), 0);
    // Key 2 may write but not read this file.
    EXPECT_EQ(client->readData(1, 0, 8, read), 0xAE);
    // An error status ends the authentication, as on the chip.
    ASSERT_EQ(client->authenticate(2, Key2K), 0);
    EXPECT_EQ(client->writeData(1, 0, {9, 9}), 0);
    ASSERT_EQ(client->authenticate(1, Key2K), 0);
    EXPECT_EQ(client->writeData(1, 0, {9, 9}), 0xAE);
    // The refused write has just ended the session of key 1, so it is opened again for the read.
    ASSERT_EQ(client->authenticate(1, Key2K), 0);
    EXPECT_EQ(client->readData(1, 0, 2, read), 0);
    EXPECT_EQ(read, (Bytes{9, 9}));
}

TEST_F(DESFireAuthentication, WithoutSamOnlyTheMasterKeyFallsBackToTheDefaultKey) {
    auto client = open(KeyType::TDES, NFC::DESFire::FactoryKey);
    // The casts choose the overload that takes a SAM key entry instead of key bytes. No SAM is
    // assigned, so entry 5 plays no part and key 0 is tried with the default key.
    EXPECT_EQ(client->authenticate(uint8_t(0), uint8_t(5)), 0);
    EXPECT_EQ(card->session().keyNo(), 0);
    const size_t before = sent().size();
    // Key 2 has the factory key on the card too and would match, but the fall-back is kept to key
    // 0.
    EXPECT_EQ(client->authenticate(uint8_t(2), uint8_t(5)), 0xFFFC);
    EXPECT_EQ(sent().size(), before) << "nothing is asked of the card";
    // The direct SAM call has no fall-back, not even for key 0.
    EXPECT_EQ(client->authenticate_SAM(0, 5), 0xFFFC);

    // The default key is a setting.
    card->setKey(aid, 0, {KeyType::TDES, Key2K});
    // The key on the card has changed and the client still tries its old default key.
    EXPECT_EQ(client->authenticate(uint8_t(0), uint8_t(5)), 0xAE);
    client->setDefaultKey(Key2K);
    EXPECT_EQ(client->authenticate(uint8_t(0), uint8_t(5)), 0);
}

TEST_F(DESFireAuthentication, AnswerThatIsNotRndARotatedIsRefused) {
    auto client = present(std::make_shared<ScriptedCard>(std::vector<Bytes>{hex("AF1122334455667788"), hex("00A1A2A3A4A5A6A7A8")}));
    // The card reports success with status 00, but its 8 bytes do not decipher to the rotated
    // RndA. The client itself turns this into 0xAE, so a card that does not know the key is not
    // accepted.
    EXPECT_EQ(client->authenticate(0, Key2K), 0xAE);
    EXPECT_TRUE(client->sessionKey().empty());
}

// --- through the SAM --------------------------------------------------------------

class DESFireSam : public DESFireAuthentication {
protected:
    // The SAM gets the master key in entry 5, and the application gets keys derived from that
    // master and the UID of this card. An authentication through entry 5 works only if the SAM
    // derives the same key for the same UID.
    void SetUp() override {
        DESFireAuthentication::SetUp();
        sam = insertSam();
        setSamKey(5, SamKeyType::DESFireNative, master);
        client = open(KeyType::TDES, diversified(master, true, card->uid()));
        client->assignSAM(sam);
    }

    const Bytes master = hex("404142434445464748494A4B4C4D4E4F");
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<NFC::DESFire> client;
};

TEST_F(DESFireSam, NativeAuthenticationWithDiversifiedKeyAndEncipheredData) {
    ASSERT_EQ(client->authenticate(uint8_t(1), uint8_t(5)), 0);
    EXPECT_EQ(card->session().kind(), sim::desfire::AuthKind::Native);
    EXPECT_TRUE(client->sessionKey().empty()) << "the session stays in the SAM";

    // key 1 for everything, enciphered
    ASSERT_EQ(client->createDataFile(1, NFC::DESFire::Enciphered, 0x1111, 100), 0);
    const Bytes data = counting(100, 0x30);
    ASSERT_EQ(client->writeData(1, 0, data), 0);
    // Looks at the plain data inside the simulated card, so an error in enciphering cannot be
    // hidden by the same error in the read below.
    EXPECT_EQ(card->file(aid, 1)->data, data);
    Bytes read;
    ASSERT_EQ(client->readData(1, 0, 100, read), 0);
    EXPECT_EQ(read, data);

    // The limits are 0 and 1000 and the value starts at 100, so the committed credit of 25 gives
    // 125.
    ASSERT_EQ(client->createValueFile(2, NFC::DESFire::Enciphered, 0x1111, 0, 1000, 100, false, false), 0);
    ASSERT_EQ(client->credit(2, 25), 0);
    ASSERT_EQ(client->commitTransaction(), 0);
    uint32_t value = 0;
    ASSERT_EQ(client->getValue(2, value), 0);
    EXPECT_EQ(value, 125u);

    ASSERT_EQ(client->createLinearRecordFile(3, NFC::DESFire::Enciphered, 0x1111, 12, 4), 0);
    ASSERT_EQ(client->writeRecord(3, 0, counting(12)), 0);
    ASSERT_EQ(client->commitTransaction(), 0);
    // Reads append to the buffer, so the earlier file data has to go first.
    read.clear();
    ASSERT_EQ(client->readRecords(3, 0, 1, 12, read), 0);
    EXPECT_EQ(read, counting(12));
}

// The card's and the SAM's cryptograms of the authentication are logged
// masked: the frames' lengths and status words stay, their data do not.
TEST_F(DESFireSam, AuthenticationFramesAreLoggedMasked) {
    ::Log::open("desfire-test", true, false);
    ::Log::setLevel(::Log::Debug);
    // Declared outside the block so that the lines outlive the capture, which ends with the block
    // and gives stderr back before the checks can fail and print.
    std::vector<std::string> lines;
    {
        testsupport::StderrCapture capture;
        ASSERT_EQ(client->authenticate(uint8_t(1), uint8_t(5)), 0);
        lines = capture.lines();
    }
    ::Log::setLevel(::Log::Info);
    ASSERT_GE(sent().size(), 2u);
    const Bytes token = sent().back(); // AF, then the SAM's ek(RndA || RndB')
    // One AF byte and 16 bytes of cryptogram, which the slices below rely on.
    ASSERT_EQ(token.size(), 17u);
    std::string log;
    for (const auto& line : lines)
        log += line + "\n";
    // Makes sure that the ISO7816 exchanges were logged at all. On an empty log the checks for
    // absent data would pass without meaning anything.
    EXPECT_NE(log.find("[ISO7816]"), std::string::npos) << log;
    EXPECT_NE(log.find("****************"), std::string::npos) << log;
    // The two 8-byte halves are looked for one by one, so a log that shows just one of them fails
    // as well.
    EXPECT_EQ(log.find(String::toHex(Bytes(token.begin() + 1, token.begin() + 9))), std::string::npos) << log;
    EXPECT_EQ(log.find(String::toHex(Bytes(token.begin() + 9, token.end()))), std::string::npos) << log;
}

TEST_F(DESFireSam, CardRefusalClosesTheSamAuthentication) {
    card->setKey(aid, 1, {KeyType::TDES, Key2K}); // not the diversified key
    // Leaves in the log only what the next authentication sends to the SAM.
    samCard->clearLog();
    EXPECT_EQ(client->authenticate(uint8_t(1), uint8_t(5)), 0xAE);
    ASSERT_FALSE(samCard->log().empty());
    // The SAM still waits for the card's cryptogram when the card has refused. The client sends it
    // eight zero bytes in that place, which closes the open authentication.
    EXPECT_EQ(samCard->log().back(), hex("800A000008") + Bytes(8, 0));
}

TEST_F(DESFireSam, SamFailureIsReportedWithTheSamText) {
    EXPECT_EQ(client->authenticate(uint8_t(1), uint8_t(9)), 0xFFFC) << "no key in entry 9";
    EXPECT_NE(client->samError(), 0);
    // For 0xFFFC the client looks up the text of the last SAM error, so the cause is reported and
    // not just the fact.
    EXPECT_EQ(client->errorstr(0xFFFC), NFC::MifareSAM::errorToStr(client->samError()));
    EXPECT_NE(client->errorstr(0xFFFC), "Error occured during SAM operation");
}

} // namespace
