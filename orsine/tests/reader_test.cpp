// Orsine's NFC::Reader on the simulated terminal: always the local driver,
// its slot layers, the TPDU trace and module mask, and a DESFire read
// authenticated through the SAM model down to the RC663 model.
#include <gtest/gtest.h>

#include "Common/NFCLog.h"
#include "Common/NFCReader.h"
#include "LocalTerminal.h"
#include "LogCapture.h"
#include "sam_read_body.h"

using orsinetest::Bytes;
using orsinetest::ScriptedCard;
using orsinetest::Terminal;

namespace {

const char* READER_EMPTY = R"({"boardType": 5, "chipKind": 1})";

std::vector<std::string> lines(testsupport::LogCapture& capture, const std::string& part)
{
    std::vector<std::string> found;
    for (const auto& line : capture.messages())
        if (line.find(part) != std::string::npos)
            found.push_back(line.substr(line.find(part)));
    return found;
}

} // namespace

TEST(OrsineReader, OpensTheLocalReaderEvenWhenItsChipDoesNotStart)
{
    // No front end at all: the driver's start fails, its beep does not.
    testsupport::TempDir dir;
    dir.write("nolvex.json", "{\"chipKind\": 1}");
    setenv("NOLVEX_SETTINGS", dir.file("nolvex.json").c_str(), 1);
    NFC::Reader reader;
    EXPECT_EQ(reader.numberOfLEDs(), 0);
    EXPECT_EQ(reader.numberOfSlots(), 0);
    EXPECT_TRUE(reader.closeDevice()); // nothing to close
    EXPECT_TRUE(reader.open("local", 115200));
    EXPECT_EQ(reader.numberOfLEDs(), 4);
    EXPECT_EQ(reader.numberOfSlots(), 4);
    EXPECT_EQ(reader.type(), "local");
    EXPECT_EQ(reader.model(), "V21ez");
    EXPECT_FALSE(reader.error());
    unsetenv("NOLVEX_SETTINGS");
}

TEST(OrsineReader, OpeningAgainReplacesDriverAndLayers)
{
    Terminal t(READER_EMPTY);
    NFC::Reader reader("/dev/ttyS1", 115200);
    ASSERT_NE(reader.iso14443(), nullptr);
    const auto firstLayer = reader.iso7816(3);
    ASSERT_NE(firstLayer, nullptr);
    EXPECT_EQ(firstLayer->slot(), 3);
    EXPECT_EQ(reader.iso7816(4), nullptr);
    EXPECT_EQ(reader.iso7816(-1), nullptr);
    // The liveness beep.
    EXPECT_EQ(t.eventCount("buzzer.beep 2600 70"), 1u);

    const auto firstDriver = reader.iso14443()->driver();
    ASSERT_TRUE(reader.openDevice("/dev/ttyS1", 115200));
    EXPECT_NE(reader.iso14443()->driver(), firstDriver);
    EXPECT_NE(reader.iso7816(3), firstLayer);
    EXPECT_EQ(reader.iso7816(3)->driver(), reader.iso14443()->driver());

    // Closing lets the driver and the contactless layer go; the slot layers
    // stay until the next opening.
    EXPECT_TRUE(reader.close());
    EXPECT_EQ(reader.iso14443(), nullptr);
    EXPECT_EQ(reader.numberOfLEDs(), 0);
    EXPECT_NE(reader.iso7816(3), nullptr);
}

TEST(OrsineReader, TurningSamsOnAndOff)
{
    Terminal t(READER_EMPTY);
    ScriptedCard& card = t.insert(5, ScriptedCard({0x3B, 0x00}));
    NFC::Reader reader("local", 0);
    ASSERT_NE(reader.turnOnSam(3), nullptr);
    EXPECT_TRUE(card.powered);
    {
        testsupport::LogCapture capture;
        EXPECT_TRUE(reader.turnOffSam(3));
        EXPECT_EQ(lines(capture, "[NFCReader]"), std::vector<std::string>{"[NFCReader] [Slot#3] Turning off SAM"});
    }
    EXPECT_FALSE(card.powered);
    EXPECT_FALSE(reader.turnOffSam(4));
    // An empty slot powers off without complaint.
    EXPECT_TRUE(reader.turnOffSam(1));
}

TEST(OrsineReader, TpduTraceFollowsTheModuleMask)
{
    Terminal t(READER_EMPTY);
    t.insert(1, ScriptedCard({0x3B, 0x00}, {{0x12, 0x90, 0x00}}));
    NFC::Reader reader("local", 0);
    const auto layer = reader.iso7816(0);
    ASSERT_NE(layer, nullptr);
    const NFC::Driver::TPDUHeader header{0x00, 0xB0, 0x81, 0x02, 0x01};
    Bytes reply;
    int sw = 0;

    NFC::Log::disable(NFC::Log::ISO7816);
    EXPECT_EQ(NFC::Log::mask(), 0xFFu & ~16u);
    {
        testsupport::LogCapture capture;
        ASSERT_TRUE(layer->exchangeTPDU(header, nullptr, &reply, sw));
        EXPECT_TRUE(lines(capture, "[ISO7816]").empty());
    }
    NFC::Log::enable(NFC::Log::ISO7816);
    EXPECT_EQ(NFC::Log::mask(), 0xFFu);
    {
        testsupport::LogCapture capture;
        ASSERT_TRUE(layer->exchangeTPDU(header, nullptr, &reply, sw));
        EXPECT_EQ(lines(capture, "[ISO7816]"),
                  (std::vector<std::string>{"[ISO7816]   > (  5) 00B0810201", "[ISO7816]   < (  3) 129000"}));
    }
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(reply, Bytes{0x12});
    const Bytes data{0xAB, 0xCD};
    {
        testsupport::LogCapture capture;
        ASSERT_TRUE(layer->exchangeTPDU({0x00, 0xD6, 0x00, 0x00, 0x02}, &data, nullptr, sw));
        EXPECT_EQ(lines(capture, "> (").at(0), "> (  7) 00D6000002ABCD");
    }
    // A plain text line is written as it is.
    {
        testsupport::LogCapture capture;
        NFC::Log::print(NFC::Log::SAM, std::string("100% done"));
        EXPECT_EQ(lines(capture, "[SAM]"), std::vector<std::string>{"[SAM]       100% done"});
    }
}

TEST(OrsineReader, ErrorIsTrueOnlyForPositiveCodes)
{
    EXPECT_FALSE(NFC::Error());
    EXPECT_FALSE(NFC::Error("openDevice", -1, "Device not responding"));
    EXPECT_TRUE(NFC::Error("exchange", 3, "failed"));
}

TEST(OrsineReader, LayerGettersAreNotOffered)
{
    Terminal t(READER_EMPTY);
    NFC::Reader reader("local", 0);
    Bytes ats;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    EXPECT_FALSE(reader.iso14443()->getATS(ats));
    EXPECT_FALSE(reader.iso14443()->getATQA(atqa));
    EXPECT_FALSE(reader.iso14443()->getSAK(sak));
    EXPECT_FALSE(reader.iso14443()->getATQB(ats));
}

// The card manager's read, with the same steps as against the other
// peers of NFC::Reader: the SAM unlocked and authenticating the card, the
// file written and read back enciphered.
TEST(OrsineReader, DesfireReadThroughTheSam)
{
    using namespace readertest;
    // The card of readertest::SamAndCard before its file exists, and its SAM.
    Terminal t(R"({"boardType": 5, "chipKind": 1, "cards": [{"kind": "desfire", "image": "demo-desfire-blank.img"}],
                   "slots": {"0": "demo-sam.sam"}})");
    auto* card = t.rig->card<sim::DESFireCard>(0);
    ASSERT_NE(card, nullptr);
    NFC::Reader reader("local", 0);
    writeAndReadBack(reader, [&]() -> std::optional<Bytes> { return card->file(AID, FILE_NO)->data; });
    // The card resting in the field after its session is found again.
    EXPECT_NE(reader.searchTag(50), nullptr);
}
