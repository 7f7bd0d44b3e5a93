// Card detection and application selection: through the in-process coupler
// with scripted detection results, and end to end through the simulated
// reader on a pseudo-terminal with the card and SAM models.
#include "calypso/tests/model_coupler.h"

#include "calypso/Trace.h"
#include "coupler/DedadCore.h"
#include "dedad-reader/DedadReader.h"
#include "desfire/DESFireCard.h"

#include "PtyPair.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;
using sim::CalypsoSam;

class HalvikDetect : public ::testing::Test {
protected:
    void SetUp() override
    {
        CscTraceSetFolder(trace.path());
        trace.write("logfile", "");
        trace.write("morvask", "");
        card = std::make_shared<CalypsoCard>();
        ModelCoupler::install(card, std::make_shared<CalypsoSam>());
    }
    void TearDown() override
    {
        CscTraceSetFolder("");
        ModelCoupler::card.reset();
        ModelCoupler::sam.reset();
    }
    std::string log() const
    {
        std::ifstream in(trace.file("csc.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    testsupport::TempDir trace;
    std::shared_ptr<CalypsoCard> card;
};

TEST_F(HalvikDetect, SameCustomerCardTwiceIsDetectedAgain)
{
    EXPECT_EQ(CscCoupleurCardIsPresent(0), 1);
    EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectAgain);
    EXPECT_EQ(ModelCoupler::endCards, 1);
    // A driver search takes the same card again.
    EXPECT_EQ(CscCoupleurCardIsPresent(1), 1);
    EXPECT_EQ(ModelCoupler::endCards, 1);
}

TEST_F(HalvikDetect, FiveLostAnswersLoseTheCard)
{
    ASSERT_EQ(CscCoupleurCardIsPresent(0), 1);
    ModelCoupler::detectResults = {-1, -1, -1, -1, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectAgain) << i;
    EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectLost);
    EXPECT_TRUE(CscIdIsZero(cfgCoupleur.CrdDetect.LastAtrId));
    EXPECT_TRUE(CscIdIsZero(cfgCoupleur.CrdDetect.LastSerial));
    // The same card is then new again.
    EXPECT_EQ(CscCoupleurCardIsPresent(0), 1);
}

TEST_F(HalvikDetect, ReaderStatesAndFailures)
{
    ModelCoupler::detectResults = {-3};
    EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectReaderFailed);
    ModelCoupler::detectResults = {0};
    EXPECT_EQ(CscCoupleurCardIsPresent(0), 0);
    CscCoupleurSetInfo(9, 1);
    EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectStopped);
    CscCoupleurSetInfo(9, 0);
    ModelCoupler::cardType = 3;
    EXPECT_EQ(CscCoupleurCardIsPresent(0), -1);
    CscCoupleurClose();
    EXPECT_EQ(CscCoupleurCardIsPresent(0), CscDetectNotOpen);
}

TEST_F(HalvikDetect, CalypsoSelectionTypesTheCard)
{
    ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
    const CscCrdDetect& c = cfgCoupleur.CrdDetect;
    EXPECT_EQ(c.CrdAppliType, 7);
    EXPECT_EQ(c.CardName, 13); // CD21
    EXPECT_EQ(c.NbContracts, 8);
    EXPECT_EQ(c.NbStructure2, 6);
    EXPECT_EQ(c.cardType, 0x08);
    EXPECT_EQ(c.cardStatus, 0);
    uint32_t serial = 0;
    CscCoupleurGetInfo(2, &serial);
    EXPECT_EQ(serial, 0x12345678u); // the application serial number's last 4 bytes
    EXPECT_EQ(c.SessionParam[2], 0x3000);
    // The SAM took the serial as its diversifier.
    bool diversified = false;
    for (const Bytes& apdu : ModelCoupler::sam->commands())
        diversified |= apdu.size() == 13 && apdu[1] == 0x14 && apdu[12] == 0x78;
    EXPECT_TRUE(diversified);
}

TEST_F(HalvikDetect, InvalidatedAndUnknownApplications)
{
    CalypsoCard::Scenario s = CalypsoCard::defaultScenario();
    s.invalidated = true;
    ModelCoupler::install(std::make_shared<CalypsoCard>(s), std::make_shared<CalypsoSam>());
    ASSERT_EQ(ModelCoupler::detectAndSelect(), 0);
    EXPECT_EQ(cfgCoupleur.CrdDetect.cardStatus, 2);
    EXPECT_EQ(cfgCoupleur.CrdDetect.CardState, 2);

    s.invalidated = false;
    s.applicationType = 0x42;
    ModelCoupler::install(std::make_shared<CalypsoCard>(s), std::make_shared<CalypsoSam>());
    EXPECT_EQ(ModelCoupler::detectAndSelect(), -1);
    ModelCoupler::install(std::make_shared<CalypsoCard>(), std::make_shared<CalypsoSam>());
    EXPECT_EQ(ModelCoupler::detectAndSelect("2MPP.ICA", 2), -1); // not this card's application
}

TEST_F(HalvikDetect, TypeACardIsNotACustomerCard)
{
    auto desfire = std::make_shared<sim::DESFireCard>();
    ModelCoupler::install(desfire, std::make_shared<CalypsoSam>());
    ModelCoupler::cardType = 1;
    EXPECT_EQ(ModelCoupler::detectAndSelect("1TIC.ICA", 1), -1);
    EXPECT_EQ(ModelCoupler::detectAndSelect("2MPP.ICA", 2), -1);
    CscCoupleurEndCard();
    EXPECT_NE(log().find("default CscCoupleur EndCard UNKNOW CARD"), std::string::npos);
    EXPECT_EQ(ModelCoupler::endCards, 0);
}

// End to end: the reader simulator carries the card and the SAM; a reader
// of the 1.x line leaves the Calypso commands to the host.
TEST(HalvikDetectReader, SessionThroughTheReaderSimulator)
{
    testsupport::TempDir trace;
    CscTraceSetFolder(trace.path());
    testsupport::PtyPair pty;
    sim::DedadReader reader(pty, {115200, std::string("\"1.9-2\"")});
    auto card = std::make_shared<CalypsoCard>();
    auto sam = std::make_shared<CalypsoSam>();
    reader.insert(1, sam);
    reader.place(card, sim::DedadReader::KindIsoB);
    halviktest::resetCoupler(pty.slavePath());
    calInstallCommands();
    ASSERT_EQ(DedadCoreRegister(), 0);
    ASSERT_EQ(CscCoupleurOpen(4), 0);
    uint8_t version[128];
    ASSERT_GT(DedadGetVersion(version), 4);
    uint32_t one = 1, four = 4;
    CscCoupleurSetSamInfo(0, 31, &one, sizeof one);
    CscCoupleurSetSamInfo(0, 33, &four, sizeof four);
    ASSERT_EQ(CscCoupleurOpenSam(0), 1);

    int found = 0;
    for (int i = 0; i < 100 && found != 1; ++i)
        found = CscCoupleurCardIsPresent(0);
    ASSERT_EQ(found, 1);
    CscCoupleurSetAppliKind(1);
    ASSERT_EQ(CscCoupleurSelectApplication(reinterpret_cast<const uint8_t*>("1TIC.ICA"), 8), 0);
    EXPECT_EQ(cfgCoupleur.CrdDetect.CardName, 13);

    // 94 B2 01 0C with length 1D travels as 02 00 05 94 B2 01 0C 1D.
    uint8_t record[64];
    ASSERT_EQ(CscCoupleurInnoRead(0x01, 1, 0x1D, record), -1); // no file 01: 6A 82
    const auto frames = reader.frames();
    EXPECT_EQ(frames.back().command, 0x02);
    EXPECT_EQ(frames.back().parameter, 0x00);
    EXPECT_EQ(frames.back().data, (Bytes{0x94, 0xB2, 0x01, 0x0C, 0x1D}));

    const Bytes contract(29, 0x33);
    ASSERT_GT(CscCoupleurInnoOpenSession(2), 0);
    ASSERT_GT(CscCoupleurInnoUpdate(0x09, 3, 29, contract.data()), 0);
    EXPECT_EQ(card->record(0x09, 3), Bytes(29, 0x00));
    ASSERT_GE(CscCoupleurInnoCloseSession(), 0);
    EXPECT_EQ(card->record(0x09, 3), contract);
    EXPECT_EQ(CscCoupleurInnoRead(0x09, 3, 0x1D, record), 31);
    EXPECT_EQ(Bytes(record, record + 29), contract);

    // An answer of the reader's header alone carries nothing.
    reader.replaceNextReply(Bytes{0x02, 0x00, 0x00});
    ASSERT_GT(CscCoupleurCardSend(0x94, 0xB2, 0x01, 0x4C, 0x1D, nullptr), 0);
    uint8_t sw[2] = {0xAA, 0xAA};
    int swLength = 0, length = 0;
    EXPECT_EQ(CscCoupleurCardReceive(sw, &swLength, record, &length), -1);
    EXPECT_EQ(sw[0], 0);
    EXPECT_EQ(sw[1], 0);
    CscCoupleurCloseSam();
    CscCoupleurClose();
    CscTraceSetFolder("");
}

} // namespace
