// MIFARE SAM AV2 client: SAM management, unlocking and host authentication.
#include "sam_fixture.h"

#include <deque>

using namespace samtest;
using NFC::MifareSAM;

namespace {

// A contact card answering from a script, for answers a real SAM would not give.
class ScriptedCard : public sim::ContactCard {
public:
    Bytes atr() const override { return MifareSAM::ExpectedATR; }
    // Hands out the scripted answers in order, whatever the command is. Once the script has run
    // out it returns status 6F00, so an unexpected extra command shows up as an error.
    Bytes apdu(const Bytes& command) override {
        received.push_back(command);
        if (answers.empty())
            return {0x6F, 0x00};
        Bytes a = answers.front();
        answers.pop_front();
        return a;
    }
    // Each entry is a complete answer that ends in its status word; withStatus builds them.
    std::deque<Bytes> answers;
    std::vector<Bytes> received;
};

// The status word goes high byte first, as ISO 7816-4 has it: 0x90AF becomes 90 AF.
Bytes withStatus(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

class ScriptedSam : public ::testing::Test {
protected:
    // The card has to be in the slot before power-on. It sits in slot 1, so the client must be
    // built for slot 1 as well.
    void SetUp() override {
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        driver->insert(1, card);
        ASSERT_TRUE(driver->ISO7816_powerOn(1, nullptr));
        // The ATR is passed as a constant, which is why the power-on above does not ask for it.
        sam = std::make_shared<MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 1), MifareSAM::ExpectedATR);
    }
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<ScriptedCard> card = std::make_shared<ScriptedCard>();
    std::shared_ptr<MifareSAM> sam;
};

// These have 16 and 24 bytes, the two key lengths that host authentication accepts.
const Bytes key128 = hex("000102030405060708090A0B0C0D0E0F");
const Bytes key192 = hex("00112233445566778899AABBCCDDEEFF0102030405060708");

} // namespace

TEST(MifareSamAtr, IsAWellFormedT1AnswerToReset) {
    const Bytes& atr = MifareSAM::ExpectedATR;
    // Fatal, because the fixed offsets below rely on the length: 15 text bytes at 12 to 26, then
    // the check byte at 27.
    ASSERT_EQ(atr.size(), 28u);
    uint8_t check = 0; // ISO/IEC 7816-3: T0 .. TCK XOR to zero
    // Starts at 1, since the initial byte TS is not part of the check sum.
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    EXPECT_EQ(check, 0);
    EXPECT_EQ(std::string(atr.begin() + 12, atr.begin() + 27), "MIFARE Plus SAM");
    // The simulator must present the same ATR that the client expects of a real SAM.
    EXPECT_EQ(sim::MifareSamAV2().atr(), atr);
}

TEST(MifareSamStatics, HostKeyDerivationMatchesReference) {
    const Bytes rnd1 = hex("101112131415161718191A1B");
    const Bytes rnd2 = hex("A0A1A2A3A4A5A6A7A8A9AAAB");
    // The result is cut to 8 bytes, half of an AES block.
    EXPECT_EQ(MifareSAM::MACt(rnd2, key128), hex("AC356B5E62A4C3F0"));
    // The session key is as long as the host key: 16 bytes here and 24 for the AES-192 key, both
    // from the same two 12-byte random numbers.
    EXPECT_EQ(MifareSAM::generateSessionKey(key128, rnd1, rnd2), hex("52CCFE9091E7448EF50D5D1B61A46E93"));
    EXPECT_EQ(MifareSAM::generateSessionKey(key192, rnd1, rnd2),
              hex("B9DA702F185527265B525DF16979977B01950086EB375284"));
}

TEST(MifareSamStatics, ErrorTexts) {
    EXPECT_EQ(MifareSAM::errorToStr(0x6A80),
              "(6a80) Incorrect parameters in the command data field or incorrect APDU framing.");
    EXPECT_EQ(MifareSAM::errorToStr(0xFF08),
              "(ff08) SAM authentication failed, received RndA does not match calculated RndA.");
    // Success has no text of its own, so callers should test for 0 before they ask for one.
    EXPECT_EQ(MifareSAM::errorToStr(0), "(0000) Unknown error code.");
    EXPECT_EQ(MifareSAM::errorToStr(0x6A81), "(6a81) Unknown error code.");
}

using MifareSamHost = SamFixture;

TEST_F(MifareSamHost, DefaultPpsSwitchesTheSlotToT1) {
    EXPECT_TRUE(sam->setDefaultPPS());
    auto settings = driver->commSettings(0);
    // Fatal, because the optional settings are dereferenced right after.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->protocol, 1);
    EXPECT_EQ(settings->clockFrequency, 5);
    // The array starts with 0x18, the same value that the next test passes to setPPS as TA1.
    const std::array<uint8_t, 7> t1{0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    EXPECT_EQ(settings->protocolData, t1);
}

TEST_F(MifareSamHost, OnlyAT1SelectionIsEchoed) {
    const uint8_t ta1 = 0x18;
    // TA1 is passed by pointer, so a caller can also leave it out with nullptr, as the T0 call
    // does.
    EXPECT_TRUE(sam->setPPS(NFC::SAM::T1, &ta1));
    EXPECT_FALSE(sam->setPPS(NFC::SAM::T0, nullptr));
}

TEST_F(MifareSamHost, FailedPpsLeavesTheSettingsAlone) {
    // Makes the very first exchange fail, which is the PPS request itself.
    driver->dropExchange(1);
    EXPECT_FALSE(sam->setDefaultPPS());
    // The reader settings change only after the SAM has answered; otherwise reader and card could
    // end up on different protocols.
    EXPECT_FALSE(driver->commSettings(0));
}

TEST_F(MifareSamHost, VersionAndCheck) {
    MifareSAM::Version v;
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.hardware.vendorID, 0x04);
    EXPECT_EQ(v.software.majorVersion, 0x02);
    EXPECT_EQ(v.uid, hex("045162738495A6"));
    EXPECT_EQ(v.batch, hex("1020304050"));
    EXPECT_EQ(v.production, (std::array<uint8_t, 4>{0x0E, 0x0C, 0x1A, 0x00}));
    EXPECT_EQ(v.mode, 0xA2);
    EXPECT_TRUE(sam->check());

    // With the card gone, getVersion reports the client's own transmission code and not a SAM
    // status, and check turns that into false.
    driver->eject(0);
    EXPECT_EQ(sam->getVersion(v), MifareSAM::TransmitFailed);
    EXPECT_FALSE(sam->check());
}

struct HostKeyCase {
    const char* name;
    KeyType type;
    Bytes key;
};

// Keeps key bytes out of the test output by printing the case name alone.
void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.name; }

class MifareSamHostKeys : public SamFixture, public ::testing::WithParamInterface<HostKeyCase> {};

TEST_P(MifareSamHostKeys, UnlockThenAuthenticate) {
    const HostKeyCase& c = GetParam();
    // Entry 3 and version 7 differ from each other and from zero, so swapped arguments would show
    // in the frames below.
    setKey(3, c.type, c.key, 7);
    EXPECT_FALSE(sam->unlocked());
    ASSERT_EQ(sam->lockUnlock(c.key, 3, 7), 0);
    // The client keeps its own flag beside the simulated card's state; the two are compared
    // because they could drift apart.
    EXPECT_TRUE(sam->unlocked());
    EXPECT_FALSE(card->locked());
    ASSERT_EQ(sam->authenticateHost(c.key, 3, 7), 0);
    EXPECT_TRUE(sam->unlocked());

    auto f = frames();
    // Three frames for the unlock and three for the host authentication. The log still holds both,
    // as the unlock helper with its clearLog is not used here.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].ins, 0x10);
    EXPECT_EQ(f[0].data, hex("0307"));
    // Twenty bytes have room for an 8-byte MACt and a 12-byte random number.
    EXPECT_EQ(f[1].data.size(), 20u);
    EXPECT_EQ(f[2].data.size(), 32u);
    EXPECT_EQ(f[3].ins, 0xA4);
    // The host authentication sends one byte more than the unlock does, after the key number and
    // version.
    EXPECT_EQ(f[3].data, hex("030700"));
    for (const Frame& x : f) {
        EXPECT_EQ(x.cla, 0x80);
        EXPECT_TRUE(x.hasLe);
        EXPECT_EQ(x.p1, 0x00);
        EXPECT_EQ(x.p2, 0x00);
    }
}

TEST_P(MifareSamHostKeys, WrongKeyIsRefusedAndLeavesTheSamLocked) {
    const HostKeyCase& c = GetParam();
    setKey(3, c.type, c.key);
    // Only the last bit differs, so the key has a valid length and the refusal comes from the SAM
    // and not from the client's argument check.
    Bytes wrong = c.key;
    wrong.back() ^= 0x01;
    EXPECT_EQ(sam->lockUnlock(wrong, 3, 0), 0x6982);
    EXPECT_FALSE(sam->unlocked());
    EXPECT_TRUE(card->locked());
    EXPECT_EQ(sam->lockUnlock(c.key, 3, 1), 0x6A82); // no such key version
}

// Random numbers that end in 0x80 00.. look like padding; the authentication
// must not lose them. One in about a hundred authentications meets one.
TEST_P(MifareSamHostKeys, ThousandAuthenticationsInARow) {
    const HostKeyCase& c = GetParam();
    setKey(3, c.type, c.key);
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        // Failures are counted and not asserted one by one, so that a rare fault shows its
        // frequency.
        if (sam->authenticateHost(c.key, 3, 0) != 0)
            ++failures;
        // Keeps the log from growing by the frames of a thousand authentications.
        card->clearLog();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(sam->unlocked());
}

TEST_P(MifareSamHostKeys, RndBEndingLikePaddingIsKeptWhole) {
    const HostKeyCase& c = GetParam();
    setKey(3, c.type, c.key);
    // The queue is emptied in the order in which the SAM draws its numbers, so Rnd2 has to be
    // queued before RndB.
    card->queueRandom(Bytes(12, 0x5A));                      // Rnd2
    // Removing this tail as padding would leave 13 of the 16 bytes and the authentication would
    // fail. This meets in one run the case that the loop above finds by chance.
    card->queueRandom(hex("0102030405060708090A0B0C0D800000")); // RndB
    EXPECT_EQ(sam->authenticateHost(c.key, 3, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Aes, MifareSamHostKeys,
                         ::testing::Values(HostKeyCase{"AES128", KeyType::AES128, key128},
                                           HostKeyCase{"AES192", KeyType::AES192, key192}),
                         [](const auto& info) { return std::string(info.param.name); });

// A key of a bad length is refused here with the client's own code; the
// SAM's own 0x6A80 (a key entry that is no AES host key) comes back as sent.
TEST_F(MifareSamHost, LocalRefusalIsToldApartFromTheSamsAnswer) {
    // 15 and 17 lie directly beside the valid 16. 32 is a proper AES-256 key length, yet it is
    // refused too.
    for (size_t length : {0, 8, 15, 17, 32}) {
        EXPECT_EQ(sam->lockUnlock(Bytes(length, 0), 0, 0), MifareSAM::InvalidArgument) << length;
        EXPECT_EQ(sam->authenticateHost(Bytes(length, 0), 0, 0), MifareSAM::InvalidArgument) << length;
    }
    // The empty log proves that the refusal came before any exchange.
    EXPECT_TRUE(card->log().empty());
    EXPECT_EQ(MifareSAM::InvalidArgument, 0xFF09);
    EXPECT_EQ(MifareSAM::errorToStr(MifareSAM::InvalidArgument), "(ff09) Invalid argument, nothing sent to the SAM.");

    setKey(3, KeyType::DESFireNative, key128);
    EXPECT_EQ(sam->authenticateHost(key128, 3, 0), 0x6A80);
    // The SAM refuses at the first command, so the client must stop there and not go on to the
    // second step.
    EXPECT_EQ(card->log().size(), 1u);
    EXPECT_FALSE(sam->unlocked());
}

TEST_F(MifareSamHost, ExchangeFailureMidwayLeavesItLocked) {
    setKey(0, KeyType::AES128, key128);
    // The first command is answered and the second is lost, which leaves the unlock half done.
    driver->dropExchange(2);
    EXPECT_EQ(sam->lockUnlock(key128, 0, 0), MifareSAM::TransmitFailed);
    EXPECT_FALSE(sam->unlocked());
}

TEST_F(MifareSamHost, LockedSamRefusesKeyCommands) {
    // The SAM was not unlocked here, so even reading a key entry fails with 0x6985.
    MifareSAM::KeyEntry e;
    EXPECT_EQ(sam->getKeyEntry(0, e), 0x6985);
}

TEST_F(MifareSamHost, KeyEntryFields) {
    unlock();
    // Each field gets a value of its own, so that two fields mixed up in parsing cannot pass
    // unnoticed.
    sim::MifareSamAV2::KeyEntry e;
    e.keys[0] = {0x11, Bytes(16, 1)};
    e.keys[1] = {0x22, Bytes(16, 2)};
    e.keys[2] = {0x33, Bytes(16, 3)};
    e.dfAid = 0xA1B2C3;
    e.dfKeyNo = 4;
    e.keyNoCEK = 5;
    e.keyVCEK = 6;
    e.refNoKUC = 7;
    e.set = 0x0120;
    e.extSet = 0x09;
    card->setKeyEntry(42, e);

    MifareSAM::KeyEntry r;
    ASSERT_EQ(sam->getKeyEntry(42, r), 0);
    EXPECT_EQ(r.va, 0x11);
    EXPECT_EQ(r.vb, 0x22);
    EXPECT_EQ(r.vc, 0x33);
    EXPECT_EQ(r.DF_AID, 0xA1B2C3u);
    EXPECT_EQ(r.DF_KeyNo, 4);
    EXPECT_EQ(r.keyNoCEK, 5);
    EXPECT_EQ(r.keyVCEK, 6);
    EXPECT_EQ(r.refNoKUC, 7);
    EXPECT_EQ(r.SET, 0x0120);
    EXPECT_EQ(r.extSET, 0x09);
    // An entry number out of range gets a status of its own, 0x6A86, different from the 0x6985 of
    // a locked SAM.
    EXPECT_EQ(sam->getKeyEntry(200, r), 0x6A86);
}

TEST_F(MifareSamHost, KeyUsageCounterRoundTrip) {
    unlock();
    setKey(9, KeyType::AES192, key192, 2);
    // Limit 100, change key in entry 9 with version 2, and a current value of 17.
    card->setKucEntry(3, {100, 9, 2, 17});

    const MifareSAM::KUCEntry change{0x12345678, 0x0A, 0x0B, 0};
    // Being unlocked is not enough: the counter's change key, entry 9 in version 2, must be
    // authenticated first.
    EXPECT_EQ(sam->changeKUCEntry(3, change), 0x6982); // change key not authenticated
    ASSERT_EQ(sam->authenticateHost(key192, 9, 2), 0);
    card->clearLog();
    ASSERT_EQ(sam->changeKUCEntry(3, change), 0);

    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ins, 0xCC);
    EXPECT_EQ(f[0].p1, 3);
    EXPECT_EQ(f[0].p2, 0x80);
    // The limit goes low byte first, so 0x12345678 is sent as 78 56 34 12, followed by key number
    // and version. The current value is not sent.
    EXPECT_EQ(f[0].data, hex("785634120A0B"));
    EXPECT_FALSE(f[0].hasLe);

    MifareSAM::KUCEntry r;
    ASSERT_EQ(sam->getKUCEntry(0x13, r), 0); // the counter number is taken modulo 16
    EXPECT_EQ(r.limit, 0x12345678u);
    EXPECT_EQ(r.keyNoCKUC, 0x0A);
    EXPECT_EQ(r.keyVCKUC, 0x0B);
    // The count of 17 outlives the change, although the structure passed in held 0.
    EXPECT_EQ(r.curVal, 17u);
}

TEST_F(MifareSamHost, KillAuthenticationEndsTheHostSession) {
    unlock();
    setKey(9, KeyType::AES128, key128);
    // Names entry 9, version 0, as the change key, so the authentication below would permit the
    // change if it were still in force.
    card->setKucEntry(1, {100, 9, 0, 0});
    ASSERT_EQ(sam->authenticateHost(key128, 9, 0), 0);
    ASSERT_EQ(sam->killAuthentication(), 0);
    // Ending the host session does not lock the SAM again; the two states are separate.
    EXPECT_TRUE(sam->unlocked());
    EXPECT_EQ(sam->changeKUCEntry(1, MifareSAM::KUCEntry{1, 9, 0, 0}), 0x6982);
}

TEST_F(MifareSamHost, LogicalChannelGoesIntoTheClassByte) {
    sam->setLogicalChannel(6);
    MifareSAM::Version v;
    ASSERT_EQ(sam->getVersion(v), 0);
    // Only the low two bits of the channel are used: 6 is binary 110, which leaves 2, and 0x80
    // with 2 gives 0x82.
    EXPECT_EQ(frames().back().cla, 0x82);
}

TEST_F(MifareSamHost, RandomNumber) {
    int value = 0;
    card->queueRandom(hex("00000102"));
    ASSERT_EQ(sam->getRandom(value), 0);
    // The four bytes are read high byte first: 00 00 01 02 is 256 + 2 = 258.
    EXPECT_EQ(value, 258);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u); // a second challenge follows
    EXPECT_EQ(f[0].ins, 0x84);
    EXPECT_TRUE(f[0].hasLe);
    // Read from the raw log, because Frame records only that an Le is present and not its value.
    // Here it asks for 4 bytes.
    EXPECT_EQ(card->log()[0].back(), 4);
}

TEST_F(ScriptedSam, KeyEntryAnswerSizes) {
    // Twelve bytes is the short form without extSET. The versions come first, then the three AID
    // bytes, and SET stands last.
    const Bytes twelve = hex("010203A1B2C3040506070809");
    MifareSAM::KeyEntry e;
    card->answers = {withStatus(twelve, 0x9000), withStatus(hex("010203A1B2C30405060708090A"), 0x9000),
                     withStatus(hex("0A0B0C0D0E0F0102030405"), 0x9000)};
    ASSERT_EQ(sam->getKeyEntry(1, e), 0);
    EXPECT_EQ(e.extSET, 0);
    // SET is read low byte first, so the bytes 08 09 give 0x0908.
    EXPECT_EQ(e.SET, 0x0908);
    ASSERT_EQ(sam->getKeyEntry(1, e), 0);
    // The second answer has 13 bytes, and the extra one at the end is extSET.
    EXPECT_EQ(e.extSET, 0x0A);
    EXPECT_EQ(sam->getKeyEntry(1, e), MifareSAM::WrongResponseSize);
    // The refused 11-byte answer starts with 0x0A, so a parser that filled the structure before
    // checking the size would be caught here.
    EXPECT_EQ(e.va, 0x01); // unchanged
}

TEST_F(ScriptedSam, ShortRecordAnswers) {
    MifareSAM::KUCEntry k;
    MifareSAM::Version v;
    int value = 7;
    // A counter record needs 4 + 1 + 1 + 4 = 10 bytes and a random number 4, so answers of 9 and 3
    // bytes fall one short even though their status is good.
    card->answers = {withStatus(Bytes(9, 0), 0x9000), withStatus(Bytes(30, 0), 0x9000),
                     withStatus(Bytes(3, 0), 0x9000)};
    EXPECT_EQ(sam->getKUCEntry(0, k), MifareSAM::WrongResponseSize);
    EXPECT_EQ(sam->getVersion(v), MifareSAM::WrongResponseSize);
    EXPECT_EQ(sam->getRandom(value), MifareSAM::WrongResponseSize);
    EXPECT_EQ(value, 7);
}

TEST_F(ScriptedSam, HostAuthenticationAnswers) {
    card->answers = {withStatus({}, 0x9000)};
    // The first step has to answer 0x90AF. An early 0x9000 is returned as it is, which is not 0,
    // so the caller does not take it for success.
    EXPECT_EQ(sam->lockUnlock(key128, 0, 0), 0x9000);

    // One byte short of the 12-byte random number. Each assignment replaces the whole script, so
    // nothing is left over from the case before.
    card->answers = {withStatus(Bytes(11, 0), 0x90AF)};
    EXPECT_EQ(sam->lockUnlock(key128, 0, 0), MifareSAM::WrongResponseSize);

    // The second answer needs 24 bytes, and 23 must be refused before any of it is used.
    card->answers = {withStatus(Bytes(12, 0), 0x90AF), withStatus(Bytes(23, 0), 0x90AF)};
    EXPECT_EQ(sam->lockUnlock(key128, 0, 0), MifareSAM::WrongResponseSize);

    // A third answer that does not carry RndA.
    card->answers = {withStatus(Bytes(12, 0), 0x90AF), withStatus(Bytes(24, 0), 0x90AF),
                     withStatus(Bytes(16, 0x33), 0x9000)};
    // The last status is 0x9000, yet the SAM has not proved that it knows the key. The client has
    // to compare RndA itself and stay locked when it differs.
    EXPECT_EQ(sam->lockUnlock(key128, 0, 0), MifareSAM::RndAMismatch);
    EXPECT_FALSE(sam->unlocked());
}
