// Orsine's card command sets on the simulated reader: the frames each
// command sends (seen by the driver) and how answers are judged, with the
// DESFire and SAM models where they exist and a scripted card for the rest.
#include <deque>

#include <gtest/gtest.h>

#include "Common/ISO14443.h"
#include "Protocols/Classic.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "sam_fixture.h"

using Bytes = std::vector<uint8_t>;
using Error = NFC::Ultralight::Error;

namespace {

Bytes hex(const std::string& text)
{
    return String::fromHex(text);
}

// CRC_A bit by bit, as ISO/IEC 14443-3 Annex B gives it.
uint16_t crcA(const Bytes& data)
{
    // 6363 is the start value of CRC_A. Two zero bytes take crc from 6363 through 51FE to 1EA0,
    // the first vector checked below.
    uint32_t crc = 0x6363;
    for (uint8_t b : data) {
        b = uint8_t(b ^ (crc & 0xFF));
        b = uint8_t(b ^ (b << 4));
        crc = (crc >> 8) ^ (uint32_t(b) << 8) ^ (uint32_t(b) << 3) ^ (uint32_t(b) >> 4);
    }
    return uint16_t(crc);
}

// Appends the CRC low byte first, as it goes over the air: 00 00 becomes 00 00 A0 1E.
Bytes withCrc(Bytes data)
{
    const uint16_t crc = crcA(data);
    data.push_back(uint8_t(crc));
    data.push_back(uint8_t(crc >> 8));
    return data;
}

// Answers from queues and records every frame.
class ScriptedCard : public sim::ContactlessCard {
public:
    // The defaults make a card without an ATS, for the Ultralight and Classic tests; the DESFire
    // tests pass SAK 20, which marks ISO 14443-4 support, and an ATS.
    explicit ScriptedCard(uint8_t sak = 0x00, Bytes ats = {}) : m_sak(sak), m_ats(std::move(ats)) {}
    Bytes uid() const override { return hex("04112233445566"); }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return m_sak; }
    Bytes ats() const override { return m_ats; }
    // Raw frames and ISO 14443-4 exchanges share one queue and one record, so a test need not care
    // which path a command takes.
    std::optional<Bytes> transceive(const Bytes& frame) override { return next(frame); }
    std::optional<Bytes> exchange4(const Bytes& frame) override { return next(frame); }

    // Front first. A nullopt entry, like an empty queue, is a card that stays silent; an empty
    // Bytes is an answer with no bytes in it. Tests assign the whole queue, which also drops
    // leftovers, while frames keeps growing through a test.
    std::deque<std::optional<Bytes>> answers;
    std::vector<Bytes> frames;

private:
    std::optional<Bytes> next(const Bytes& frame)
    {
        // Recorded before looking for an answer, so frames the card does not answer are counted
        // too.
        frames.push_back(frame);
        if (answers.empty())
            return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    uint8_t m_sak;
    Bytes m_ats;
};

// A reader with one card selected in its field.
class Field {
public:
    // The field must be on and the card in it before searchTag, which fills uid and ats for the
    // command sets built from this object. The frame counts in the tests rest on this search
    // leaving the card's frames empty.
    explicit Field(std::shared_ptr<sim::ContactlessCard> card)
    {
        driver->open("sim", 0, nullptr);
        driver->enableRF();
        driver->enter(std::move(card));
        int type = 0;
        driver->searchTag(type, uid, ats, 0);
    }
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>();
    std::shared_ptr<NFC::ISO14443> iso = std::make_shared<NFC::ISO14443>(driver);
    Bytes uid, ats;
};

// googletest builds a new fixture for each test, so queues and frame records start afresh. The
// members depend on one another in order: card, then the field that selects it, then the two
// command sets that take iso, uid and ats from the field.
class OrsineCards : public testing::Test {
protected:
    std::shared_ptr<ScriptedCard> card = std::make_shared<ScriptedCard>();
    Field field{card};
    std::shared_ptr<NFC::Ultralight> ultralight = NFC::Ultralight::make(field.iso, field.uid, field.ats);
    NFC::Classic classic{field.iso, field.uid, field.ats};
};

} // namespace

TEST(OrsineCrcA, AnnexBVectorsAndTheLibrarysCrc)
{
    EXPECT_EQ(crcA({0x00, 0x00}), 0x1EA0);
    EXPECT_EQ(crcA({0x12, 0x34}), 0xCF26);
    for (const Bytes& frame : {Bytes{0x00, 0x00}, Bytes{0x12, 0x34}, Bytes{0x30, 0x04}, Bytes{0xC1, 0x05}})
        EXPECT_EQ(NFC::Ultralight::crcA(frame), crcA(frame));
    // A CRC run over a frame that ends in its own CRC, low byte first, comes to 0; that is how a
    // receiver can check it.
    EXPECT_EQ(NFC::Ultralight::crcA(withCrc({0x39, 0x02})), 0);
}

TEST_F(OrsineCards, AcknowledgementsMapAlikeForUltralightAndClassic)
{
    struct {
        uint8_t answer;
        Error result;
    } table[] = {{0x0A, Error::None},           {0x00, Error::InvalidArgument}, {0x01, Error::InvalidCrc},
                 {0x02, Error::EEPROMWriteError}, {0x04, Error::CounterOverflow}, {0x05, Error::EEPROMWriteError},
                 {0x06, Error::OtherError},     {0x07, Error::EEPROMWriteError}, {0x09, Error::OtherError},
                 {0x03, Error::Unknown},        {0x08, Error::Unknown}};
    for (const auto& c : table) {
        SCOPED_TRACE(int(c.answer));
        card->answers = {Bytes{c.answer}, Bytes{c.answer}};
        EXPECT_EQ(classic.transferValueBlock(4), c.result);
        EXPECT_EQ(ultralight->incrCounter(1, 5), c.result);
    }
    // Classic reads the low four bits, Ultralight the whole byte.
    card->answers = {Bytes{0xFA}, Bytes{0xFA}};
    EXPECT_EQ(classic.transferValueBlock(4), Error::None);
    EXPECT_EQ(ultralight->incrCounter(1, 5), Error::Unknown);
}

TEST_F(OrsineCards, UltralightFramesAndAnswers)
{
    // Starts at a value no answer holds, so a read that stored nothing would show.
    uint32_t value = 99;
    card->answers = {withCrc({0x05, 0x00, 0x00})};
    EXPECT_EQ(ultralight->readCounter(2, value), Error::None);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(card->frames.back(), withCrc({0x39, 0x02}));

    Bytes bad = withCrc({0x07, 0x00, 0x00});
    // Only the CRC is spoiled; the length stays right, so the error cannot come from the size
    // check.
    bad.back() ^= 0xFF;
    card->answers = {bad};
    EXPECT_EQ(ultralight->readCounter(2, value), Error::InvalidCrc);
    card->answers = {Bytes{0x05, 0x00}};
    EXPECT_EQ(ultralight->readCounter(2, value), Error::InvalidResponseSize);
    card->answers = {Bytes{}};
    EXPECT_EQ(ultralight->readCounter(2, value), Error::InvalidResponseSize);
    card->answers = {std::nullopt};
    EXPECT_EQ(ultralight->readCounter(2, value), Error::Timeout);
    // Still the 5 of the first read: the four failed reads, the 07 with the bad CRC among them,
    // left it alone.
    EXPECT_EQ(value, 5u);

    card->answers = {Bytes{0x0A}};
    EXPECT_EQ(ultralight->incrCounter(1, 0x030201), Error::None);
    // The amount goes low byte first in three bytes, then a 00 to fill four.
    EXPECT_EQ(card->frames.back(), withCrc({0xA5, 0x01, 0x01, 0x02, 0x03, 0x00}));

    card->answers = {Bytes{0x0A}, Bytes{0x0A}};
    EXPECT_EQ(ultralight->compWrite(6, {1, 2, 3, 4}), Error::None);
    // Five counter reads, one increment and two frames for compWrite make eight, so a failed read
    // is not sent again.
    ASSERT_EQ(card->frames.size(), 8u);
    EXPECT_EQ(card->frames[6], withCrc({0xA0, 0x06}));
    EXPECT_EQ(card->frames[7], withCrc({1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    Bytes signature;
    card->answers = {withCrc(Bytes(32, 0x5A))};
    EXPECT_EQ(ultralight->readSignature(signature), Error::None);
    EXPECT_EQ(signature, Bytes(32, 0x5A));
    EXPECT_EQ(card->frames.back(), withCrc({0x3C, 0x00}));

    Bytes pack;
    card->answers = {withCrc({0xAB, 0xCD})};
    EXPECT_EQ(ultralight->authenticatePass({1, 2, 3, 4}, pack), Error::None);
    EXPECT_EQ(pack, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(card->frames.back(), withCrc({0x1B, 1, 2, 3, 4}));

    uint8_t flag = 0, id = 0;
    card->answers = {withCrc({0xBD}), withCrc({0x42})};
    EXPECT_EQ(ultralight->checkTearingEvent(0, flag), Error::None);
    EXPECT_EQ(flag, 0xBD);
    EXPECT_EQ(ultralight->vcsl({9, 9}, 0x04030201, id), Error::None);
    EXPECT_EQ(id, 0x42);
    // The two given bytes are filled with zeros to sixteen, which with the command byte makes 17;
    // then 0x04030201 follows low byte first.
    Bytes vcsl = {0x4B, 9, 9};
    vcsl.resize(17, 0);
    vcsl.insert(vcsl.end(), {1, 2, 3, 4});
    EXPECT_EQ(card->frames.back(), withCrc(vcsl));

    // Authentications this build cannot run are not reported as done.
    const size_t sent = card->frames.size();
    EXPECT_EQ(ultralight->authenticate(Bytes(16, 0)), Error::Unknown);
    EXPECT_EQ(ultralight->authenticateSAM(0, 1, {}), Error::Unknown);
    EXPECT_EQ(card->frames.size(), sent);
}

TEST_F(OrsineCards, ClassicValueAndDataBlocks)
{
    // The command is acknowledged and the operand meets silence, which is how a Classic card
    // accepts it; here a missing answer is success, not a timeout.
    card->answers = {Bytes{0x0A}, std::nullopt};
    EXPECT_EQ(classic.incrementValueBlock(5, 0x01020304), Error::None);
    ASSERT_EQ(card->frames.size(), 2u);
    EXPECT_EQ(card->frames[0], withCrc({0xC1, 0x05}));
    EXPECT_EQ(card->frames[1], withCrc({0x04, 0x03, 0x02, 0x01}));
    // The driver saw the same frames.
    const auto sent = field.driver->sentFrames();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], withCrc({0xC1, 0x05}));

    card->answers = {Bytes{0x04}};
    EXPECT_EQ(classic.decrementValueBlock(5, 1), Error::CounterOverflow);
    EXPECT_EQ(card->frames.size(), 3u);  // no operand after a refusal

    // A copy is three steps: load block 5, send an operand of zero, store into block 6. Unlike in
    // the increment above, the operand gets an acknowledgement here, and that passes too.
    card->answers = {Bytes{0x0A}, Bytes{0x0A}, Bytes{0x0A}};
    EXPECT_EQ(classic.copyValueBlock(5, 6), Error::None);
    EXPECT_EQ(card->frames[3], withCrc({0xC2, 0x05}));
    EXPECT_EQ(card->frames[4], withCrc({0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(card->frames[5], withCrc({0xB0, 0x06}));

    Bytes data;
    card->answers = {withCrc(Bytes(16, 0x11))};
    EXPECT_EQ(classic.readDataBlock(8, data), Error::None);
    EXPECT_EQ(data, Bytes(16, 0x11));
    card->answers = {Bytes{0x0A}, Bytes{0x0A}};
    // Twenty bytes are given and the first sixteen are sent, one block.
    EXPECT_EQ(classic.writeDataBlock(8, Bytes(20, 0x22)), Error::None);
    EXPECT_EQ(card->frames.back(), withCrc(Bytes(16, 0x22)));

    int32_t value = 0;
    EXPECT_EQ(classic.login(Bytes(6, 0xFF), 0x60, 4), Error::Unknown);
    EXPECT_EQ(classic.readValueBlock(4, value), Error::Unknown);
    EXPECT_EQ(classic.writeValueBlock(4, 1), Error::Unknown);
}

TEST(OrsineDESFire, VersionFromTheCardModel)
{
    auto model = std::make_shared<sim::DESFireCard>();
    Field field(model);
    auto desfire = NFC::DESFire::make(field.iso, field.uid, field.ats);
    NFC::DESFire::Version version;
    ASSERT_EQ(desfire->getVersion(version), 0);
    EXPECT_EQ(version.uid, model->uid());
    EXPECT_EQ(version.hardware.vendorID, 0x04);
    EXPECT_EQ(version.batch.size(), 5u);
    EXPECT_EQ(model->received().front(), Bytes{0x60});
}

TEST(OrsineDESFire, CommandsAgainstAScriptedCard)
{
    auto card = std::make_shared<ScriptedCard>(0x20, Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
    Field field(card);
    auto desfire = NFC::DESFire::make(field.iso, field.uid, field.ats);

    NFC::DESFire::Version version;
    // AF announces another part and 00 ends the answer. Behind that status byte minorVersion is
    // the fifth byte and storageSize the sixth; the last part holds seven UID bytes, five batch
    // bytes, then week and year.
    card->answers = {hex("AF0401010100160501"), hex("AF0401010104160501"), hex("00" "04112233445566" "BA5E0000AA" "2319")};
    ASSERT_EQ(desfire->getVersion(version), 0);
    EXPECT_EQ(version.hardware.storageSize, 0x16);
    EXPECT_EQ(version.software.minorVersion, 0x04);
    EXPECT_EQ(version.uid, hex("04112233445566"));
    EXPECT_EQ(version.batch, hex("BA5E0000AA"));
    // Kept as the card's raw byte, 0x23, not turned into the number 23.
    EXPECT_EQ(version.productionWeek, 0x23);
    EXPECT_EQ(version.productionYear, 0x19);
    EXPECT_EQ(card->frames, (std::vector<Bytes>{{0x60}, {0xAF}, {0xAF}}));

    card->answers = {hex("AF0401010100160501"), hex("AF0401010104160501"), hex("0004112233")};
    EXPECT_EQ(desfire->getVersion(version), NFC::DESFire::InvalidResponseSize);
    card->answers = {hex("00")};  // a 00 at the first step is no version
    EXPECT_EQ(desfire->getVersion(version), NFC::DESFire::InvalidResponseSize);
    card->answers = {hex("AF0401010100160501"), hex("000401010104160501")};
    EXPECT_EQ(desfire->getVersion(version), NFC::DESFire::InvalidResponseSize);
    card->answers = {hex("AE")};
    EXPECT_EQ(desfire->getVersion(version), NFC::DESFire::PermissionDenied);
    card->answers = {std::nullopt};
    EXPECT_EQ(desfire->getVersion(version), NFC::DESFire::Timeout);

    uint32_t free = 0;
    // Three bytes, low first: 00 10 00 is 0x001000, 4096.
    card->answers = {hex("00001000")};
    EXPECT_EQ(desfire->freeMem(free), 0);
    EXPECT_EQ(free, 4096u);
    card->answers = {hex("0000")};
    EXPECT_EQ(desfire->freeMem(free), NFC::DESFire::InvalidResponseSize);

    NFC::DESFire::KeySettings1 s1;
    NFC::DESFire::KeySettings2 s2;
    // 2B is 0010 1011: bits 0, 1 and 3 are set and bit 2, create and delete, is clear; the high
    // half, 2, is changeKeyAccessRights. 0E gives 14 keys.
    card->answers = {hex("002B0E")};
    EXPECT_EQ(desfire->getKeySettings(s1, s2), 0);
    EXPECT_TRUE(s1.allowChangeMasterKey);
    EXPECT_TRUE(s1.freeDirectoryList);
    EXPECT_FALSE(s1.freeCreateDelete);
    EXPECT_TRUE(s1.configurationChangeable);
    EXPECT_EQ(s1.changeKeyAccessRights, 2);
    EXPECT_EQ(s2.numberOfKeys, 14u);

    // One answer for each of the four calls below, in their order; the frames are then read back
    // from the end.
    card->answers = {hex("00"), hex("00" "04112233445566"), hex("00010203"), hex("00")};
    EXPECT_EQ(desfire->deleteApplication(0x112233), 0);
    Bytes uid, ids;
    EXPECT_EQ(desfire->getCardUID(uid), 0);
    EXPECT_EQ(uid, hex("04112233445566"));
    EXPECT_EQ(desfire->getFileIDs(ids), 0);
    EXPECT_EQ(ids, hex("010203"));
    EXPECT_EQ(desfire->changeKey(1, hex("AABB")), 0);
    const size_t n = card->frames.size();
    EXPECT_EQ(card->frames[n - 4], hex("DA332211"));
    EXPECT_EQ(card->frames[n - 3], hex("51"));
    EXPECT_EQ(card->frames[n - 2], hex("6F"));
    EXPECT_EQ(card->frames[n - 1], hex("C401AABB"));
}

TEST(OrsineDESFire, SamForwardersWithoutASamFail)
{
    auto card = std::make_shared<ScriptedCard>(0x20, Bytes{0x06, 0x75});
    Field field(card);
    NFC::DESFire desfire(field.iso, field.uid, field.ats);
    Bytes data = {1, 2, 3}, mac;
    EXPECT_EQ(desfire.verifyMAC(data), NFC::DESFire::SAMError);
    EXPECT_EQ(desfire.samError(), NFC::MifareSAM::NoSAM);
    EXPECT_NE(desfire.errorstr(NFC::DESFire::SAMError).find("No SAM assigned"), std::string::npos);
    EXPECT_EQ(desfire.generateMAC(data, mac), NFC::DESFire::SAMError);
    EXPECT_EQ(desfire.encipherData(data, 0), NFC::DESFire::SAMError);
    // A failed encipherData must leave the caller's bytes as they were.
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(card->frames.empty());
}

class OrsineSam : public samtest::SamFixture {};

TEST_F(OrsineSam, MacAndEncipherCommandsAreSingleApdus)
{
    unlock();
    const Bytes data(40, 0x33);
    Bytes mac, cipher;
    // Without a card authentication the SAM refuses: its status comes back.
    const int generated = sam->generateMAC(data, mac);
    const int verified = sam->verifyMAC(data);
    const int enciphered = sam->encipherData(data, cipher, 0x13);
    const auto sent = frames();
    // One APDU for each call: the 40 bytes are not split into a chain.
    ASSERT_EQ(sent.size(), 3u);
    // The logical channel sits in the low bits of the class byte: channel 1 gives 81.
    const uint8_t cla = uint8_t(0x80 | sam->logicalChannel());
    // The offset 0x13 arrives as P2 03: the low half alone is passed on. verifyMAC asks for no
    // data back, hence no Le.
    struct {
        uint8_t ins, p2;
        bool hasLe;
    } expected[] = {{0x7C, 0x00, true}, {0x5C, 0x00, false}, {0xED, 0x03, true}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].cla, cla);
        EXPECT_EQ(sent[i].ins, expected[i].ins);
        EXPECT_EQ(sent[i].p1, 0x00);
        EXPECT_EQ(sent[i].p2, expected[i].p2);
        EXPECT_EQ(sent[i].data, data);
        EXPECT_EQ(sent[i].hasLe, expected[i].hasLe);
    }
    // Either outcome passes: 0 or a status word from 6000 to 9FFF. What counts is that no other
    // kind of error code comes back.
    for (const int rc : {generated, verified, enciphered})
        EXPECT_TRUE(rc == 0 || (rc >= 0x6000 && rc <= 0x9FFF)) << std::hex << rc;

    // The DESFire forwarders pass the SAM's status on.
    auto card = std::make_shared<ScriptedCard>(0x20, Bytes{0x06, 0x75});
    Field field(card);
    NFC::DESFire desfire(field.iso, field.uid, field.ats);
    desfire.assignSAM(sam);
    const int rc = desfire.verifyMAC(data);
    // The forwarder folds a SAM status into SAMError and keeps the status itself in samError().
    if (verified != 0) {
        EXPECT_EQ(rc, NFC::DESFire::SAMError);
        EXPECT_EQ(desfire.samError(), verified);
    } else {
        EXPECT_EQ(rc, 0);
    }
}

TEST(OrsineSamBytes, PaddingXorAndRotation)
{
    Bytes eight = {1, 2, 3, 4, 5, 6, 0x80, 0x00};
    // The zeros at the end go first, then the 80 before them.
    EXPECT_EQ(NFC::MifareSAM::unpad(eight, 8), (Bytes{1, 2, 3, 4, 5, 6}));
    Bytes plain = {1, 2, 3, 4, 5, 6, 7, 0x41};
    EXPECT_EQ(NFC::MifareSAM::unpad(plain, 8), plain);
    EXPECT_EQ(NFC::MifareSAM::pad({1, 2, 3}, 8), (Bytes{1, 2, 3, 0x80, 0, 0, 0, 0}));
    // A length that is already a multiple of 8 gets no padding added.
    EXPECT_EQ(NFC::MifareSAM::pad(plain, 8), plain);
    const Bytes a = {0x0F, 0xF0}, b = {0xFF, 0xFF};
    EXPECT_EQ(NFC::MifareSAM::XOR(a.data(), b.data(), 2), (Bytes{0xF0, 0x0F}));
    Bytes r = {1, 2, 3, 4};
    NFC::MifareSAM::rotateLeft(r, 1);
    EXPECT_EQ(r, (Bytes{2, 3, 4, 1}));
    NFC::MifareSAM::rotateRight(r, 2);
    EXPECT_EQ(r, (Bytes{4, 1, 2, 3}));
    EXPECT_EQ(NFC::MifareSAM::ExpectedATR.size(), 28u);
    // The character ';' is 3B, the TCK that ends this ATR.
    EXPECT_EQ(NFC::MifareSAM::ExpectedATR.back(), ';');
}
