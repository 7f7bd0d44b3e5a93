// ISO 14443 / ISO 7816 layers, the NFC frame log, tag and SAM base objects,
// and the simulated reader's fault scripting they are tested with.
#include "Common/ISO14443.h"
#include "Common/ISO7816.h"
#include "Common/NFCLog.h"
#include "Common/NFCSam.h"
#include "Common/NFCTag.h"
#include "Log.h"
#include "Protocols/Ultralight.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text)
{
    return String::fromHex(text);
}

// Contact card that records APDUs and PPS requests.
class RecordingCard : public sim::ContactCard {
public:
    Bytes atr() const override { return hex("3B8180018080"); }
    Bytes apdu(const Bytes& command) override
    {
        apdus.push_back(command);
        return reply;
    }
    Bytes pps(const Bytes& request) const override
    {
        ppsRequests.push_back(request);
        return echoPps ? request : Bytes{};
    }

    std::vector<Bytes> apdus;
    mutable std::vector<Bytes> ppsRequests;
    Bytes reply = hex("01029000");
    bool echoPps = true;
};

// Captures what the process log writes at debug level.
class LogCapture {
public:
    LogCapture()
    {
        ::Log::open("nfc-test", true, false);
        ::Log::setLevel(::Log::Debug);
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

TEST(NfcLog, ApduLinesCountHeaderDataAndLe)
{
    NFC::Driver::APDUHeader header;
    header.cla = 0x80;
    header.ins = 0x60;
    header.hasLe = true;
    LogCapture capture;
    NFC::Log::outgoingPDU(header, nullptr);
    const Bytes data = hex("AABB");
    header.lc = 2;
    header.hasLe = false;
    NFC::Log::outgoingPDU(header, &data);
    const Bytes response = hex("0102");
    NFC::Log::incomingPDU(&response, 0x9000);
    NFC::Log::incomingPDU(nullptr, 0x6A82);
    NFC::Log::print(static_cast<NFC::Log::Module>(64), "plain %d", 7);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[ISO7816]   > (  6) 806000000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ISO7816]   > (  7) 8060000002AABB\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ISO7816]   < (  4) 01029000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ISO7816]   < (  2) 6A82\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] plain 7\n"), std::string::npos) << log;
}

TEST(NfcLog, SecretScopeMasksDataButKeepsHeadersAndStatus)
{
    NFC::Driver::APDUHeader header;
    header.cla = 0x80;
    header.ins = 0x7C;
    header.lc = 2;
    const Bytes data = hex("C0DE");
    const Bytes key = hex("00112233");
    LogCapture capture;
    {
        NFC::Log::SecretScope secret;
        NFC::Log::outgoingPDU(header, &data);
        NFC::Log::incomingPDU(&key, 0x9000);
        NFC::Log::incomingPICC(key);
    }
    NFC::Log::incomingPDU(&key, 0x9000);
    const std::string log = capture.text();
    EXPECT_NE(log.find("> (  7) 807C000002****\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ISO7816]   < (  6) ********9000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ISO14443]  < (  4) ********\n"), std::string::npos) << log;
    // Outside the scope the data shows again.
    EXPECT_NE(log.find("< (  6) 001122339000\n"), std::string::npos) << log;
}

class Layers : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        driver->insert(0, card);
        ASSERT_TRUE(iso7816->powerOn(nullptr));
    }

    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<RecordingCard> card = std::make_shared<RecordingCard>();
    std::shared_ptr<NFC::ISO7816> iso7816 = std::make_shared<NFC::ISO7816>(driver, 0);
};

TEST_F(Layers, ApduFramingAndStatusWord)
{
    NFC::Driver::APDUHeader header;
    header.cla = 0x80;
    header.ins = 0x60;
    header.hasLe = true;
    header.le = 0;
    int sw = 0;
    Bytes response;
    ASSERT_TRUE(iso7816->exchangeAPDU(header, nullptr, &response, sw));
    EXPECT_EQ(card->apdus.back(), hex("8060000000"));
    EXPECT_EQ(response, hex("0102"));
    EXPECT_EQ(sw, 0x9000);

    header.hasLe = false;
    const Bytes data = hex("112233");
    header.lc = 3;
    card->reply = hex("6A82");
    ASSERT_TRUE(iso7816->exchangeAPDU(header, &data, nullptr, sw));
    EXPECT_EQ(card->apdus.back(), hex("8060000003112233"));
    EXPECT_EQ(sw, 0x6A82);

    // A failed exchange leaves the status word alone.
    driver->dropExchange(1);
    sw = 1234;
    EXPECT_FALSE(iso7816->exchangeAPDU(header, nullptr, nullptr, sw));
    EXPECT_EQ(sw, 1234);
}

TEST_F(Layers, SlotStatesAndNumbers)
{
    EXPECT_EQ(iso7816->state(), NFC::Driver::SlotPoweredOn);
    EXPECT_EQ(driver->ISO7816_slotState(1), NFC::Driver::SlotEmpty);
    EXPECT_EQ(driver->ISO7816_slotState(driver->ISO7816_slots()), 0);
    EXPECT_EQ(driver->ISO7816_slotState(-1), 0);
    EXPECT_TRUE(driver->ISO7816_powerOff(0));
    EXPECT_EQ(iso7816->state(), NFC::Driver::SlotPoweredOff);
    Bytes atr;
    EXPECT_TRUE(driver->ISO7816_powerOn(0, &atr));
    EXPECT_EQ(atr, card->atr());
    NFC::Driver::CommSettings settings;
    settings.protocol = 1;
    settings.clockFrequency = 5;
    EXPECT_TRUE(iso7816->setCommSettings(settings));
    EXPECT_EQ(driver->commSettings(0)->clockFrequency, 5);
}

TEST_F(Layers, SamPpsRequestsAndEcho)
{
    auto sam = NFC::SAM::make(iso7816, card->atr(), NFC::SAM::Mifare);
    const uint8_t pps1 = 0x18;
    EXPECT_TRUE(sam->setPPS(NFC::SAM::T1, &pps1));
    EXPECT_EQ(card->ppsRequests.back(), hex("FF1118F6"));
    EXPECT_TRUE(sam->setPPS(NFC::SAM::T0, nullptr));
    EXPECT_EQ(card->ppsRequests.back(), hex("FF00FF"));

    card->echoPps = false;
    EXPECT_FALSE(sam->setPPS(NFC::SAM::T1, &pps1));

    // A card answering something else than the echo refuses.
    class Refusing : public RecordingCard {
        Bytes pps(const Bytes&) const override { return hex("FF00FF"); }
    };
    driver->insert(1, std::make_shared<Refusing>());
    auto other = NFC::SAM::make(std::make_shared<NFC::ISO7816>(driver, 1), {}, NFC::SAM::Unknown);
    ASSERT_TRUE(driver->ISO7816_powerOn(1, nullptr));
    EXPECT_FALSE(other->setPPS(NFC::SAM::T1, nullptr));
}

TEST_F(Layers, SamAndTagBaseObjects)
{
    auto sam = NFC::SAM::make(iso7816, hex("3B00"), NFC::SAM::Mifare);
    EXPECT_EQ(sam->slot(), 0);
    EXPECT_EQ(sam->type(), NFC::SAM::Mifare);
    EXPECT_EQ(sam->atr(), hex("3B00"));
    EXPECT_TRUE(sam->check());
    EXPECT_TRUE(sam->setDefaultPPS());
    EXPECT_EQ(sam->logicalChannel(), 0);
    sam->setLogicalChannel(5);
    EXPECT_EQ(sam->logicalChannel(), 1);

    auto iso14443 = std::make_shared<NFC::ISO14443>(driver);
    auto tag = NFC::Tag::make(iso14443, NFC::Tag::MifareDESFire, hex("04010203040506"), hex("0675"));
    EXPECT_EQ(tag->type(), 0x0100);
    EXPECT_EQ(tag->ats(), hex("0675"));
    EXPECT_EQ(tag->iso14443()->driver(), driver);
}

// --- the simulated reader itself -------------------------------------------

TEST(SimDriver, ClosedDriverFailsAndOpenCanBeMadeToFail)
{
    auto driver = std::make_shared<sim::SimDriver>(4);
    int type = 0;
    Bytes uid;
    Bytes ats;
    EXPECT_FALSE(driver->isOpen());
    EXPECT_FALSE(driver->status());
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 1000));
    EXPECT_FALSE(driver->beep(50, 2600, 70, 0));
    EXPECT_EQ(driver->ISO7816_slots(), 4);
    EXPECT_EQ(driver->info().slots, 4);
    EXPECT_TRUE(driver->close());
    EXPECT_TRUE(driver->close());

    driver->setOpenFails(true);
    std::string error;
    EXPECT_FALSE(driver->open("sim", 0, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(driver->open("sim", 0, nullptr));
    driver->setOpenFails(false);
    EXPECT_TRUE(driver->open("sim", 0, nullptr));
    EXPECT_TRUE(driver->beep(50, 2600, 70, 0));
    EXPECT_TRUE(driver->setLEDs(3));
    EXPECT_EQ(driver->leds(), 3);
}

class SimField : public testing::Test {
protected:
    void SetUp() override
    {
        driver->open("sim", 0, nullptr);
        driver->enableRF();
    }
    bool search()
    {
        uid.clear();
        return driver->searchTag(type, uid, ats, 0);
    }

    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>();
    std::shared_ptr<NFC::ISO14443> iso = std::make_shared<NFC::ISO14443>(driver);
    std::shared_ptr<sim::UltralightEV1Card> card =
        std::make_shared<sim::UltralightEV1Card>(hex("04010203040506"));
    int type = 0;
    Bytes uid;
    Bytes ats;
};

TEST_F(SimField, TagEntersLeavesAndChangesUid)
{
    EXPECT_FALSE(search());
    driver->enter(card);
    ASSERT_TRUE(search());
    EXPECT_EQ(type, NFC::Tag::MifareUltralight);
    EXPECT_EQ(uid, hex("04010203040506"));
    EXPECT_TRUE(ats.empty());
    EXPECT_TRUE(iso->checkPresence());

    driver->changeUid(hex("04AABBCCDDEEFF"));
    ASSERT_TRUE(search());
    EXPECT_EQ(uid, hex("04AABBCCDDEEFF"));
    // The check bytes follow the new UID.
    EXPECT_EQ(card->page(0)[3], 0x88 ^ 0x04 ^ 0xAA ^ 0xBB);

    driver->leave();
    EXPECT_FALSE(iso->checkPresence());
    EXPECT_FALSE(search());

    driver->enter(card);
    driver->disableRF();
    EXPECT_FALSE(search());
}

// A card that notes whether frames reached it while the log was masking.
class SecretProbeCard : public sim::ContactlessCard {
public:
    Bytes uid() const override { return hex("04010203040506"); }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x00; }
    std::optional<Bytes> transceive(const Bytes&) override
    {
        masked.push_back(NFC::Log::secretActive());
        return Bytes{0x0A};
    }
    std::vector<bool> masked;
};

TEST(Iso14443Log, DriverSeesTheMaskForPartlyHiddenFramesOnly)
{
    auto driver = std::make_shared<sim::SimDriver>(0);
    ASSERT_TRUE(driver->open("sim", 0, nullptr));
    driver->enableRF();
    auto card = std::make_shared<SecretProbeCard>();
    driver->enter(card);
    int type = 0;
    Bytes uid, ats, received;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
    NFC::ISO14443 iso(driver);
    iso.TDX3(hex("1BFFFFFFFF"), received, 1); // password hidden
    iso.TDX3(hex("3004"), received);
    EXPECT_EQ(card->masked, (std::vector<bool>{true, false}));
    EXPECT_FALSE(NFC::Log::secretActive());
}

TEST_F(SimField, ExchangeDropsAtTheScriptedCommand)
{
    driver->enter(card);
    ASSERT_TRUE(search());
    NFC::Ultralight tag(iso, uid, ats);
    Bytes data;
    driver->dropExchange(3);
    EXPECT_EQ(tag.read(4, data), NFC::Ultralight::Error::None);
    EXPECT_EQ(tag.read(4, data), NFC::Ultralight::Error::None);
    LogCapture capture;
    EXPECT_EQ(tag.read(4, data), NFC::Ultralight::Error::Timeout);
    const std::string log = capture.text();
    // The failed exchange is logged both ways.
    EXPECT_NE(log.find("> (  4) 300426EE"), std::string::npos) << log;
    EXPECT_NE(log.find("< (  0) \n"), std::string::npos) << log;
    EXPECT_EQ(tag.read(4, data), NFC::Ultralight::Error::None);
}

TEST_F(SimField, WriteTearsAtTheScriptedPage)
{
    driver->enter(card);
    ASSERT_TRUE(search());
    NFC::Ultralight tag(iso, uid, ats);
    ASSERT_EQ(tag.write(6, hex("11111111")), NFC::Ultralight::Error::None);
    driver->tearWriteAt(6);
    EXPECT_EQ(tag.write(5, hex("22222222")), NFC::Ultralight::Error::None);
    EXPECT_EQ(tag.write(6, hex("33333333")), NFC::Ultralight::Error::Timeout);
    EXPECT_EQ(card->page(6), (sim::Page{0x33, 0x33, 0x11, 0x11}));
    // The field broke down: the tag must be selected again.
    EXPECT_FALSE(iso->checkPresence());
    ASSERT_TRUE(search());
    EXPECT_EQ(tag.write(6, hex("33333333")), NFC::Ultralight::Error::None);
    EXPECT_EQ(card->page(6), (sim::Page{0x33, 0x33, 0x33, 0x33}));
}

TEST_F(SimField, CardNaksCorruptedFrames)
{
    driver->enter(card);
    ASSERT_TRUE(search());
    Bytes answer;
    ASSERT_TRUE(driver->ISO14443_TDX3(hex("300426EF"), answer));
    EXPECT_EQ(answer, hex("01"));
}

} // namespace
