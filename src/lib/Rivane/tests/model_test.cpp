// Card, layout reader base, error and reader description.
#include <gtest/gtest.h>

#include "Common/NFCTag.h"
#include "RFIDCard.h"
#include "RFIDCardReader.h"
#include "RFIDError.h"
#include "RFIDInfo.h"
#include "LogCapture.h"

namespace {

using RFID::Error;

// A layout whose read fills a fixed data map.
class FixedReader : public RFID::CardReader {
public:
    // The name R comes back as the [R] prefix of the log lines the tests look for.
    FixedReader() : CardReader("R", NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, {0x04, 0xA2, 0x1F}, {}), nullptr)
    {
    }
    // The tests here call neither create() nor writeData(), so a null result is enough for both.
    std::shared_ptr<RFID::Card> create() override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override
    {
        // The card is kept in the base's m_card, which dataChanged() compares against later. The
        // caller gets a clone, so changes to the returned card don't reach the remembered one.
        m_card = RFID::Card::make(m_tag, m_name);
        // One value is a number and the other a text on purpose: the comparison test relies on the
        // difference in kind.
        m_card->data()["cardInfo/issuer"] = 7;
        m_card->data()["cardInfo/serial"] = "A1";
        return m_card->clone();
    }
    const RFID::CardFields& fields() const override
    {
        // It is static because the method returns a reference, which must outlive the call.
        static const RFID::CardFields none;
        return none;
    }
    std::shared_ptr<RFID::Card> writeData(const VariantMap&) override { return nullptr; }
};

// A detail given with the code replaces the code's own text in what(), as "x" does for
// UnknownCardTemplate. A code without a text of its own, even one outside the enumeration such as
// 12345, reads "Unknown error" and still counts as an error.
TEST(RFIDError, TextsAndJson)
{
    const struct {
        Error error;
        std::string what;
        bool present;
    } cases[] = {
        {Error(), "No error", false},
        {Error(Error::CardReadWriteError), "Card read/write error", true},
        {Error(Error::SAMError), "Unknown error", true},
        {Error(Error::UnknownCardTemplate, "x"), "x", true},
        {Error(Error::DeviceRFNotEnabled), "Device RF not enabled", true},
        {Error(Error::Code(12345)), "Unknown error", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.what(), c.what) << c.error.code();
        EXPECT_EQ(static_cast<bool>(c.error), c.present) << c.error.code();
    }
    // In the JSON, "what" carries the detail alone: without one it stays empty and the number has
    // to tell the error.
    EXPECT_EQ(Error(Error::DeviceNotInitialized).toJson().dump(), R"({"code":101,"what":""})");
    EXPECT_EQ(Error(Error::CardReadWriteError, "readData: timeout").toJson().dump(),
              R"({"code":202,"what":"readData: timeout"})");
    const auto copy = Error(Error::NoActiveSAM, "d").clone();
    EXPECT_EQ(copy->code(), Error::NoActiveSAM);
    EXPECT_EQ(copy->detail(), "d");
}

TEST(RFIDCard, MadeFromATagAndClonedIndependently)
{
    const auto tag = NFC::Tag::make(nullptr, NFC::Tag::MifareUltralight, {0x04, 0xA2, 0x1F, 0x0A}, {});
    const auto card = RFID::Card::make(tag, "UlvoLUC");
    EXPECT_EQ(card->type(), 0x40u);
    EXPECT_EQ(card->uidstr(), "04A21F0A");
    EXPECT_EQ(card->name(), "UlvoLUC");
    EXPECT_TRUE(card->data().empty());
    // A tag without UID bytes is accepted and gives an empty text.
    EXPECT_EQ(RFID::Card::make(NFC::Tag::make(nullptr, NFC::Tag::MifareDESFire, {}, {}), "x")->uidstr(), "");

    // The original is changed after the clone was taken. If both shared one map, the copy would
    // show 2 instead of 1.
    card->data()["a"] = 1;
    const auto copy = card->clone();
    card->data()["a"] = 2;
    EXPECT_EQ(copy->data()["a"].toInt(), 1);
    EXPECT_EQ(copy->uidstr(), "04A21F0A");
}

TEST(RFIDCardReader, SetErrorLogsAndRecords202)
{
    FixedReader reader;
    EXPECT_FALSE(reader.error());
    // The capture starts before setError(), which writes its log line during the call.
    testsupport::LogCapture capture;
    reader.setError("readData", "timeout");
    const auto lines = capture.messages();
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[R] ERROR: Operation 'readData' failed: timeout"));
    EXPECT_EQ(reader.error().code(), Error::CardReadWriteError);
    // The recorded detail joins operation and reason with a colon, and what() returns it in place
    // of the general text for code 202.
    EXPECT_EQ(reader.error().what(), "readData: timeout");
}

TEST(RFIDCardReader, DataChangedBeforeAndAfterARead)
{
    FixedReader reader;
    VariantMap none;
    // Before a read there is nothing to compare with, so even an empty map counts as changed and
    // the file would be written.
    EXPECT_TRUE(reader.dataChanged(1, 32, "cardInfo", none));  // nothing read yet

    // The returned card is dropped: what matters is that read() leaves m_card filled for the
    // comparisons below.
    reader.read(0, 0);
    VariantMap same;
    same["cardInfo/issuer"] = 7;
    same["cardInfo/serial"] = "A1";
    VariantMap changed = same;
    changed["cardInfo/serial"] = "A2";
    VariantMap retyped = same;
    retyped["cardInfo/issuer"] = "7";  // same text, other kind

    testsupport::LogCapture capture;
    // The same empty map now counts as unchanged, because it holds no value that differs from the
    // card read.
    EXPECT_FALSE(reader.dataChanged(1, 32, "cardInfo", none));
    EXPECT_FALSE(reader.dataChanged(2, 5, "cardInfo", same));
    // One differing value under the prefix is enough, although the issuer is still the same.
    EXPECT_TRUE(reader.dataChanged(1, 32, "cardInfo", changed));
    EXPECT_TRUE(reader.dataChanged(1, 32, "cardInfo", retyped));
    const auto lines = capture.messages();
    // The id is filled with zeros to two places and the size with blanks to four, so 32 gets two
    // blanks and 5 gets three. Both calls that returned false above leave such a line.
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[R] Skipping file         : id=01, size=  32"));
    EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[R] Skipping file         : id=02, size=   5"));
}

TEST(RFIDInfo, SixTexts)
{
    RFID::Info info;
    EXPECT_EQ(info.path(), "");
    // values() starts empty and holds six entries once the six setters have run, so a text that
    // was not set has no entry.
    EXPECT_TRUE(info.values().empty());
    info.setPath("/dev/rfid");
    info.setManufacturer("M");
    info.setModel("Mo");
    info.setFirmware("1.2");
    info.setType("serial");
    info.setDeviceUID("n/a");
    EXPECT_EQ(info.path(), "/dev/rfid");
    EXPECT_EQ(info.manufacturer(), "M");
    EXPECT_EQ(info.model(), "Mo");
    EXPECT_EQ(info.firmware(), "1.2");
    EXPECT_EQ(info.type(), "serial");
    EXPECT_EQ(info.deviceUID(), "n/a");
    EXPECT_EQ(info.values().size(), 6u);
}

} // namespace
