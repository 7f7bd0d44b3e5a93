// The card reader factory: which layout each kind of card gets, with the log
// lines that say why.
#include <gtest/gtest.h>

#include "CardReaderFactory.h"
#include "Common/NFCReader.h"
#include "LogCapture.h"
#include "RFIDConfig.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"

namespace {

using testsupport::LogCapture;

// A MIFARE Classic card as far as selection goes.
class ClassicCard : public sim::ContactlessCard {
public:
    explicit ClassicCard(uint8_t sak) : m_sak(sak) {}
    sim::Bytes uid() const override { return {1, 2, 3, 4}; }
    uint16_t atqa() const override { return 0x0004; }
    uint8_t sak() const override { return m_sak; }
    std::optional<sim::Bytes> transceive(const sim::Bytes&) override { return std::nullopt; }

private:
    uint8_t m_sak;
};

std::shared_ptr<sim::ContactlessCard> desfire(std::vector<uint32_t> applications)
{
    auto card = std::make_shared<sim::DESFireCard>();
    for (uint32_t aid : applications)
        card->addApplication(aid, 0x0F, {sim::DESFireCard::Key{}});
    return card;
}

std::shared_ptr<sim::ContactlessCard> ultralightEV1(int pageThreeByte)
{
    auto card = std::make_shared<sim::UltralightEV1Card>(sim::Bytes{0x04, 1, 2, 3, 4, 5, 6});
    if (pageThreeByte >= 0)
        card->setPage(3, sim::Page{static_cast<uint8_t>(pageThreeByte), 0, 0, 0});
    return card;
}

TEST(CardReaderFactory, ChoosesTheLayoutOfEachCard)
{
    const struct {
        const char* what;
        std::shared_ptr<sim::ContactlessCard> card;
        nlohmann::json config;
        bool dropPageRead;
        const char* reader;  // nullptr: none
        std::vector<std::string> lines;
    } cases[] = {
        {"known application", desfire({0xA9C003, 0x123456}), nlohmann::json::object(), false, "UlvoDESv3",
         {"[RFIDCardReaderFactory] Application IDs found : 2", "[RFIDCardReaderFactory]    [1] 123456 : ",
          "[RFIDCardReaderFactory]    [2] a9c003 : UlvoDESv3", "[RFIDCardReaderFactory] Processing App ID   : a9c003",
          "[RFIDCardReaderFactory] Using template name : UlvoDESv3"}},
        // The first known application wins.
        {"first known wins", desfire({0xA9C002, 0xA9C003}), nlohmann::json::object(), false, "UlvoDESv2",
         {"[RFIDCardReaderFactory]    [1] a9c002 : UlvoDESv2", "[RFIDCardReaderFactory]    [2] a9c003 : UlvoDESv3",
          "[RFIDCardReaderFactory] Using template name : UlvoDESv2"}},
        {"unknown application", desfire({0x123456}), nlohmann::json::object(), false, nullptr,
         {"[RFIDCardReaderFactory] WARN: No supported applications found."}},
        {"empty card", desfire({}), nlohmann::json::object(), false, nullptr,
         {"[RFIDCardReaderFactory] ERROR: This is an empty card"}},
        // The NFC layer's Classic tags report type 8 whatever the search found.
        {"Classic 1K", std::make_shared<ClassicCard>(0x08), nlohmann::json::object(), false, nullptr,
         {"[RFIDCardReaderFactory] ERROR: Card type is not supported : 8"}},
        {"Classic 4K", std::make_shared<ClassicCard>(0x18), nlohmann::json::object(), false, nullptr,
         {"[RFIDCardReaderFactory] ERROR: Card type is not supported : 8"}},
        {"layout version 2", ultralightEV1(2), nlohmann::json::object(), false, "UlvoLUCv2",
         {"[RFIDCardReaderFactory] Detected Ultralight EV1 card.",
          "[RFIDCardReaderFactory] Using template name : UlvoLUCv2"}},
        {"layout version 1", ultralightEV1(1), nlohmann::json::object(), false, "UlvoLUC",
         {"[RFIDCardReaderFactory] Using template name : UlvoLUC"}},
        {"layout version 0", ultralightEV1(0), nlohmann::json::object(), false, "UlvoLUC",
         {"[RFIDCardReaderFactory] Using template name : UlvoLUC"}},
        {"page 3 unreadable", ultralightEV1(2), nlohmann::json::object(), true, "UlvoLUC",
         {"[RFIDCardReaderFactory] Using template name : UlvoLUC"}},
        {"template not allowed", ultralightEV1(2), nlohmann::json{{"cardTypes", {{"ultralight", "UlvoLUC"}}}}, false,
         nullptr, {"[RFIDCardReaderFactory] ERROR: Card template not allowed : UlvoLUCv2"}},
        {"no GET_VERSION", std::make_shared<sim::UltralightCCard>(sim::Bytes{0x04, 1, 2, 3, 4, 5, 6}),
         nlohmann::json::object(), false, nullptr,
         {"[RFIDCardReaderFactory] Detected Ultralight C card.",
          "[RFIDCardReaderFactory] ERROR: Card template not allowed : KavrelLUC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto driver = std::make_shared<sim::SimDriver>(0);
        NFC::Reader reader([driver] { return std::shared_ptr<NFC::Driver>(driver); });
        ASSERT_TRUE(reader.open("sim", 115200));
        ASSERT_TRUE(reader.enableRF());
        driver->enter(c.card);
        const auto tag = reader.searchTag(0);
        ASSERT_TRUE(tag);
        if (c.dropPageRead)
            driver->dropExchange(2);  // GET_VERSION answers, READ of page 3 does not
        const RFID::Config config(c.config);
        LogCapture capture;
        const auto made = RFID::CardReaderFactory::create(config, tag, {});
        const auto lines = capture.messages();
        EXPECT_EQ(made ? made->name() : std::string("none"), c.reader ? c.reader : "none");
        for (const auto& line : c.lines)
            EXPECT_TRUE(LogCapture::contains(lines, line)) << line << " in:\n" << testing::PrintToString(lines);
    }
}

TEST(CardReaderFactory, TemplateNamesAreExact)
{
    auto driver = std::make_shared<sim::SimDriver>(0);
    NFC::Reader reader([driver] { return std::shared_ptr<NFC::Driver>(driver); });
    ASSERT_TRUE(reader.open("sim", 115200));
    ASSERT_TRUE(reader.enableRF());
    driver->enter(desfire({}));
    const auto tag = reader.searchTag(0);
    EXPECT_TRUE(RFID::CardReaderFactory::createFromTemplateName("UlvoDESv3", tag, {}, 0));
    EXPECT_FALSE(RFID::CardReaderFactory::createFromTemplateName("ulvodesv3", tag, {}, 0));
    EXPECT_FALSE(RFID::CardReaderFactory::createFromTemplateName("Nothing", tag, {}, 0));
}

} // namespace
