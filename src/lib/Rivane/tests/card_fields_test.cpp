// Card data naming a field its layout does not hold, on every layout over a
// simulated card: a write or create of it is refused naming the field, before
// anything reaches the card, and the card holds what it held. The data a
// layout reads is taken back whole. What each layout says its fields hold
// (the truth of the README's card data tables) is what it reads and refuses.
#include <gtest/gtest.h>

#include "CardReaderFactory.h"
#include "CardWrites.h"
#include "Cards/KavrelDES/CardReader.h"
#include "Cards/KavrelLUC/CardReader.h"
#include "Cards/Ombel/CardReader.h"
#include "Cards/UlvoDESv1/CardReader.h"
#include "Cards/UlvoDESv2/CardReader.h"
#include "Cards/UlvoDESv3/CardReader.h"
#include "Cards/UlvoLUC/CardReader.h"
#include "Cards/UlvoLUCv2/CardReader.h"
#include "ultralight_fixture.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Make = std::function<std::shared_ptr<RFID::CardReader>(std::shared_ptr<NFC::Tag>)>;

// A card of one layout in a simulated reader's field, with the layout's
// reader that has read or made it.
class Stage {
public:
    virtual ~Stage() = default;
    // Everything the card holds, as the simulator keeps it.
    virtual std::string image() const = 0;
    // The card as a reader that saw nothing of this stage reads it.
    virtual VariantMap onCard() = 0;
    virtual Bytes uid() const = 0;

    std::shared_ptr<RFID::CardReader> reader;
    VariantMap held;  // what the reader read at the start
};

class DESFireStage : public Stage {
public:
    DESFireStage(const std::string& image, uint32_t aid, Make make, bool create) : m_aid(aid), m_make(std::move(make))
    {
        EXPECT_EQ(m_card->loadImage(sim::imagePath(image)), "");
        m_driver->enter(m_card);
        EXPECT_TRUE(m_reader->open("sim", 115200));
        EXPECT_TRUE(m_reader->enableRF());
        m_tag = m_reader->searchTag(0);
        reader = m_make(m_tag);
        if (create) {
            EXPECT_TRUE(reader->create()) << reader->error().what();
        }
        const auto card = reader->read(10, 10);
        EXPECT_TRUE(card) << reader->error().what();
        held = card ? card->data() : VariantMap();
    }

    std::string image() const override
    {
        std::string text;
        for (uint8_t fileNo = 0; fileNo < 32; ++fileNo) {
            const sim::desfire::File* f = m_card->file(m_aid, fileNo);
            if (!f)
                continue;
            text += std::to_string(fileNo) + ":" + String::toHex(f->data) + ":" + std::to_string(f->value);
            for (const Bytes& record : f->records)
                text += ":" + String::toHex(record);
            text += "\n";
        }
        return text;
    }

    VariantMap onCard() override
    {
        const auto card = m_make(m_tag)->read(10, 10);
        EXPECT_TRUE(card);
        return card ? card->data() : VariantMap();
    }

    Bytes uid() const override { return m_tag->uid(); }

private:
    uint32_t m_aid;
    Make m_make;
    std::shared_ptr<sim::DESFireCard> m_card = std::make_shared<sim::DESFireCard>(
        m_aid == KavrelDES::CardReader::Application ? sim::DESFireCard::Generation::EV2 : sim::DESFireCard::Generation::EV1);
    std::shared_ptr<sim::SimDriver> m_driver = std::make_shared<sim::SimDriver>(0);
    std::shared_ptr<NFC::Reader> m_reader =
        std::make_shared<NFC::Reader>([d = m_driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::shared_ptr<NFC::Tag> m_tag;
};

// An Ultralight layout's card, made by the layout with the key set-up's SAMs.
template <typename Card, typename Layout>
class UltralightStage : public Stage {
public:
    explicit UltralightStage(int slots) : m_bench(slots)
    {
        reader = std::make_shared<Layout>(m_bench.tag, m_bench.sams);
        const auto card = reader->create();
        EXPECT_TRUE(card) << reader->error().what();
        held = card ? card->data() : VariantMap();
    }

    std::string image() const override
    {
        return String::toHex(ultest::pages(*m_bench.card, 0, static_cast<int>(m_bench.card->pageCount()) - 1));
    }

    VariantMap onCard() override
    {
        m_bench.select();
        Layout other(m_bench.tag, m_bench.sams);
        const auto card = other.read(0, 0);
        EXPECT_TRUE(card) << other.error().what();
        return card ? card->data() : VariantMap();
    }

    Bytes uid() const override { return m_bench.tag->uid(); }

private:
    ultest::Bench<Card> m_bench;
};

struct Layout {
    const char* name;
    std::function<std::unique_ptr<Stage>()> stage;
    // Keys (with their values, as JSON) the layout's data does not hold,
    // each added to the data read, and the name the refusal gives.
    std::vector<std::tuple<const char*, const char*, const char*>> deeper;
};

std::unique_ptr<Stage> desfire(const char* image, uint32_t aid, Make make, bool create = false)
{
    return std::make_unique<DESFireStage>(image, aid, std::move(make), create);
}

const std::vector<std::shared_ptr<NFC::SAM>> NoSams;

const Layout Layouts[] = {
    {"UlvoDESv3",
     [] {
         return desfire("ulvodesv3-purse.img", UlvoDESv3::CardReader::DefaultApplication, [](auto tag) {
             return std::make_shared<UlvoDESv3::CardReader>(tag, nullptr, UlvoDESv3::CardReader::DefaultApplication);
         });
     },
     {{"info/issuerID", "7", "info/issuerID"},
      {"state/flags/hasEPurse2", "true", "state/flags/hasEPurse2"},
      {"product3/productId", "1", "product3"},
      {"usageLog", R"([{"transType":1,"transAmnt":5}])", "usageLog/0/transAmnt"}}},
    {"UlvoDESv2",
     [] {
         return desfire("ulvodesv2-new.img", UlvoDESv2::CardReader::DefaultApplication, [](auto tag) {
             return UlvoDESv2::CardReader::make(tag, nullptr, UlvoDESv2::CardReader::DefaultApplication);
         });
     },
     {{"storedJourneys/journey", "3", "storedJourneys/journey"},
      {"periodPass/2/days", "30", "periodPass/2"},
      {"topupLog", R"([{"balanceAftr":5}])", "topupLog/0/balanceAftr"}}},
    {"UlvoDESv1",
     [] { return desfire("ulvodesv1-new.img", 3, [](auto tag) { return UlvoDESv1::CardReader::make(tag, nullptr); }); },
     {{"cardInfo/name", R"("Ana")", "cardInfo/name"}, {"lastLog/route", "7", "lastLog/route"}}},
    {"Ombel",
     [] {
         return desfire("ombel-new.img", Ombel::CardReader::Application,
                        [](auto tag) { return std::make_shared<Ombel::CardReader>(tag, NoSams); });
     },
     {{"profile3/middleName", R"("B")", "profile3/middleName"}, {"profile4/uniqueCode", R"("X")", "profile4"}}},
    {"KavrelDES",
     [] {
         return desfire(
             "kavreldes-blank.img", KavrelDES::CardReader::Application,
             [](auto tag) { return KavrelDES::CardReader::make(tag, nullptr); }, true);
     },
     {{"counters/storedValu", "100", "counters/storedValu"},
      {"contract5/contractId", "1", "contract5"},
      {"usageLog", R"([{"journeyIdd":1}])", "usageLog/0/journeyIdd"}}},
    {"UlvoLUC", [] { return std::make_unique<UltralightStage<sim::UltralightEV1Card, UlvoLUC::CardReader>>(1); },
     {{"periodPass/day", "3", "periodPass/day"}, {"state/cardType/hasEPurse", "true", "state/cardType/hasEPurse"}}},
    {"UlvoLUCv2", [] { return std::make_unique<UltralightStage<sim::UltralightEV1Card, UlvoLUCv2::CardReader>>(1); },
     {{"product1/remaining", "3", "product1/remaining"}, {"product2/productId", "1", "product2"}}},
    {"KavrelLUC", [] { return std::make_unique<UltralightStage<sim::UltralightCCard, KavrelLUC::CardReader>>(2); },
     {{"counters/contractValu", "5", "counters/contractValu"}, {"usageLog/0/terminalId", "1", "usageLog/0"}}},
};

// Data as an MQTT payload brings it: the JSON document flattened.
VariantMap flattened(const nlohmann::json& document)
{
    VariantMap data;
    data.fromJson(document);
    return data;
}

// What a write through the service's path answers.
RFID::Error written(Stage& stage, const VariantMap& data)
{
    RFID::Error error;
    RFID::CardWrites writes;
    writes.write(*stage.reader, stage.uid(), data, [&](const RFID::Error& e, std::shared_ptr<RFID::Card>) {
        error = e;
        return true;
    });
    return error;
}

std::string number(double value)
{
    return std::to_string(static_cast<long long>(value));
}

// A member's path in a document: the first item of each list.
nlohmann::json::json_pointer pointer(const std::string& path)
{
    std::string text = "/" + path;
    for (size_t star = text.find("/*"); star != std::string::npos; star = text.find("/*", star))
        text.replace(star, 2, "/0");
    return nlohmann::json::json_pointer(text);
}

// A value of the member's kind and form: the least whole number, false, a
// text as its form gives it.
nlohmann::json valueOf(const MQTT::Member& member)
{
    static const std::map<std::string, std::string> forms{{"YYYY-MM-DDThh:mm:ssZ", "2024-05-06T07:08:09Z"},
                                                          {"YYYY-MM-DD", "2024-05-06"},
                                                          {"YYYYMMDDhhmmss", "20240506070809"}};
    switch (member.kind) {
    case MQTT::MemberKind::Integer:
        return static_cast<long long>(member.min);
    case MQTT::MemberKind::Boolean:
        return false;
    default:
        break;
    }
    if (const auto form = forms.find(member.unit); form != forms.end())
        return form->second;
    if (member.unit.rfind("hexadecimal, ", 0) == 0)
        return std::string(2 * std::stoul(member.unit.substr(13)), '0');
    return "A";
}

TEST(CardFields, EachLayoutReadsWhatItsFieldsSayAndTakesNoMoreThanTheySay)
{
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.name);
        const auto fields = RFID::CardReaderFactory::builtInFields().find(layout.name);
        ASSERT_NE(fields, RFID::CardReaderFactory::builtInFields().end());
        const auto stage = layout.stage();
        ASSERT_EQ(&stage->reader->fields(), fields->second);
        const MQTT::Members members = fields->second->members();
        const nlohmann::json held = stage->held.toJson();
        EXPECT_EQ(members.fault(held), std::nullopt) << held.dump();

        // Every member the table gives, what the card holds over it.
        nlohmann::json whole = nlohmann::json::object();
        for (const MQTT::Member& member : members.list())
            if (member.kind != MQTT::MemberKind::Object && member.kind != MQTT::MemberKind::List)
                whole[pointer(member.path)] = valueOf(member);
        whole.merge_patch(held);
        ASSERT_EQ(members.fault(whole), std::nullopt) << whole.dump();
        for (const MQTT::Member& member : members.list()) {
            if (member.kind != MQTT::MemberKind::Integer)
                continue;
            SCOPED_TRACE(member.path);
            nlohmann::json past = whole;
            past[pointer(member.path)] = static_cast<long long>(member.max) + 1;
            const std::string key = pointer(member.path).to_string().substr(1);
            const std::string what = written(*stage, flattened(past)).what();
            EXPECT_NE(what.find("Invalid value of " + key + ": not a whole number from " + number(member.min) + " to " +
                                number(member.max)),
                      std::string::npos)
                << what;
        }
        // A text longer than its "at most N bytes" is kept cut to N bytes.
        const std::string atMost = "at most ";
        for (const MQTT::Member& member : members.list()) {
            if (member.kind != MQTT::MemberKind::Text || member.unit.rfind(atMost, 0) != 0)
                continue;
            SCOPED_TRACE(member.path);
            const size_t bytes = std::stoul(member.unit.substr(atMost.size()));
            const auto fresh = layout.stage();
            nlohmann::json longer = whole;
            longer[pointer(member.path)] = std::string(bytes + 1, 'A');
            const RFID::Error error = written(*fresh, flattened(longer));
            EXPECT_FALSE(error) << error.what();
            EXPECT_EQ(fresh->onCard().toJson().value(pointer(member.path), ""), std::string(bytes, 'A'));
        }
    }
}

TEST(CardFields, DataNamingAFieldTheLayoutDoesNotHoldIsRefusedAndTheCardKeepsWhatItHeld)
{
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.name);
        // The slip of the pen for "balance" and a name no layout has, alone,
        // then each deeper one beside the data the card holds.
        std::vector<std::pair<std::string, std::function<VariantMap(const VariantMap&)>>> cases{
            {"balanse", [](const VariantMap&) { return flattened({{"balanse", 9}}); }},
            {"nosuchfield", [](const VariantMap&) { return flattened({{"nosuchfield", 7}}); }},
        };
        for (const auto& [key, value, named] : layout.deeper)
            cases.emplace_back(named, [key = std::string(key), value = std::string(value)](const VariantMap& held) {
                nlohmann::json document = held.toJson();
                document[nlohmann::json::json_pointer("/" + key)] = nlohmann::json::parse(value);
                return flattened(document);
            });
        for (const auto& [named, make] : cases) {
            for (const char* operation : {"write", "create"}) {
                SCOPED_TRACE(std::string(operation) + " naming " + named);
                const auto stage = layout.stage();
                ASSERT_FALSE(stage->held.empty());
                const std::string before = stage->image();
                const VariantMap data = make(stage->held);
                RFID::Error error;
                std::shared_ptr<RFID::Card> answer;
                const auto deliver = [&](const RFID::Error& e, std::shared_ptr<RFID::Card> card) {
                    error = e;
                    answer = std::move(card);
                    return true;
                };
                RFID::CardWrites writes;
                if (std::string(operation) == "write")
                    writes.write(*stage->reader, stage->uid(), data, deliver);
                else
                    writes.create(*stage->reader, stage->uid(), data, deliver);
                EXPECT_FALSE(answer) << answer->data().toJson().dump();
                EXPECT_EQ(error.code(), RFID::Error::CardReadWriteError);
                EXPECT_EQ(error.what(), std::string(operation) + ": " + named + " is not a field of the " + layout.name +
                                            " card");
                EXPECT_EQ(stage->image(), before);
                EXPECT_TRUE(stage->onCard() == stage->held) << stage->onCard().toJson().dump();
            }
        }
        // What the layout reads, it takes back.
        const auto stage = layout.stage();
        EXPECT_TRUE(stage->reader->write(stage->held)) << stage->reader->error().what();
    }
}

} // namespace
