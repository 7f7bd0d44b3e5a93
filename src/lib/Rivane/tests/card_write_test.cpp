// Card writes through the DESFire layouts on simulated cards without a SAM:
// numbers that do not fit their field, sections that cannot be built and a log
// header that does not fit the card are refused before anything is sent; a
// write that fails half-way leaves the card's money as it was and says what
// reached the card.
#include <gtest/gtest.h>

#include "Cards/Ombel/CardReader.h"
#include "Cards/UltralightFields.h"
#include "Cards/UlvoDESv1/CardReader.h"
#include "Cards/UlvoDESv2/CardReader.h"
#include "Cards/UlvoDESv3/CardReader.h"
#include "Cards/WritePlan.h"
#include "Common/NFCReader.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <tuple>
#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;
using Make = std::function<std::shared_ptr<RFID::CardReader>(std::shared_ptr<NFC::Tag>)>;

constexpr uint32_t V3App = 0xA9C003;
constexpr uint32_t V2App = 0xA9C002;
constexpr uint32_t V1App = 0x000003;
constexpr uint32_t OmbelApp = 0xF0EEF0;

// Commands that change a card: data and record writes, value changes, commit.
const Bytes Changing{0x3D, 0x3B, 0x0C, 0xDC, 0x1C, 0xC7};

// The value as it arrives from an MQTT payload: flattened from JSON.
Variant fromDocument(const std::string& json)
{
    VariantMap map;
    map.fromJson(nlohmann::json::parse(R"({"v":)" + json + "}"));
    return map["v"];
}

struct Layout {
    const char* name;
    const char* image;
    Make make;
};

const Layout V3{"UlvoDESv3", "ulvodesv3-purse.img",
                [](auto tag) { return std::make_shared<UlvoDESv3::CardReader>(tag, nullptr, V3App); }};
const Layout V2{"UlvoDESv2", "ulvodesv2-new.img", [](auto tag) { return UlvoDESv2::CardReader::make(tag, nullptr, V2App); }};
const Layout V1{"UlvoDESv1", "ulvodesv1-new.img", [](auto tag) { return UlvoDESv1::CardReader::make(tag, nullptr); }};
const Layout OmbelLayout{"Ombel", "ombel-new.img", [](auto tag) {
                             return std::make_shared<Ombel::CardReader>(tag, std::vector<std::shared_ptr<NFC::SAM>>{});
                         }};

class CardWrite : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(reader->open("sim", 115200));
        ASSERT_TRUE(reader->enableRF());
    }

    // A new card from the image in the field, and a layout reader that has read it.
    std::shared_ptr<RFID::CardReader> start(const Layout& layout)
    {
        card = std::make_shared<sim::DESFireCard>();
        EXPECT_EQ(card->loadImage(sim::imagePath(layout.image)), "");
        driver->enter(card);
        tag = reader->searchTag(0);
        EXPECT_TRUE(tag);
        auto r = layout.make(tag);
        read = r->read(0, 0);
        EXPECT_TRUE(read) << r->error().what();
        card->clearReceived();
        return r;
    }

    // Card-changing commands the card received since the last clear.
    size_t changes() const
    {
        return static_cast<size_t>(std::count_if(card->received().begin(), card->received().end(), [](const Bytes& f) {
            return std::find(Changing.begin(), Changing.end(), f.at(0)) != Changing.end();
        }));
    }

    int32_t value(uint32_t app, uint8_t file) const { return card->file(app, file)->value; }
    size_t records(uint32_t app, uint8_t file) const { return card->file(app, file)->records.size(); }
    const Bytes& bytes(uint32_t app, uint8_t file) const { return card->file(app, file)->data; }

    std::shared_ptr<sim::DESFireCard> card;
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(0);
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::shared_ptr<NFC::Tag> tag;
    std::shared_ptr<RFID::Card> read;
};

// --- numbers ------------------------------------------------------------------

// One table of values that no numeric field takes, across the layouts: each
// is refused with 202 naming the key, and nothing is sent to the card.
TEST_F(CardWrite, NumbersThatDoNotFitTheirFieldAreRefusedBeforeAnythingIsSent)
{
    struct Field {
        const Layout& layout;
        const char* key;
        const char* range;
        const char* writer;
    };
    const Field fields[] = {
        {V3, "balance", "0 to 2147483647", "writeBalanceValue"},
        {V3, "state/statusDeviceId", "0 to 65535", "writeCardState"},
        {V2, "balance", "0 to 2147483647", "writeBalanceValue"},
        {V2, "info/passengerId", "0 to 4294967295", "writeCardInfo"},
        {V1, "balance", "0 to 2147483647", "writeBalance"},
        {V1, "cardInfo/userGroup", "0 to 255", "writePassengerInfo"},
        {OmbelLayout, "profile2/department", "0 to 65535", "writeStudentProfile2"},
    };
    const char* const refused[] = {R"("abc")", "true", "null", R"("0x10")", R"("1e2")", "2.5", "-1", "4294967396",
                                   "-4294967196", R"(" 5")", R"({"x":1})"};
    for (const Field& field : fields) {
        for (const char* given : refused) {
            SCOPED_TRACE(std::string(field.layout.name) + " " + field.key + " = " + given);
            auto r = start(field.layout);
            ASSERT_TRUE(read);
            VariantMap data = read->data();
            const std::string json = given;
            if (json.front() == '{')
                data.set(field.key, fromDocument(json));  // an object where a number belongs
            else
                data[field.key] = fromDocument(json);
            EXPECT_FALSE(r->write(data));
            EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError);
            if (json.front() != '{') {
                EXPECT_EQ(r->error().what(), std::string(field.writer) + ": Invalid value of " + field.key +
                                                 ": not a whole number from " + field.range);
            }
            EXPECT_EQ(changes(), 0u);
        }
    }
}

// A field whose value has the wrong shape, as a JSON document brings it: a
// list or an object where the layout has a number or a text (flattened, the
// key itself then holds nothing and would be skipped as absent), or a number
// where the layout has a list. Each is refused with 202 naming the key, and
// nothing is sent to the card.
TEST_F(CardWrite, FieldsOfTheWrongShapeAreRefusedBeforeAnythingIsSent)
{
    const struct {
        const Layout& layout;
        const char* pointer;  // where the value goes in the card's document
        const char* given;
        const char* error;
    } cases[] = {
        {V3, "/balance", "[1]", "writeBalanceValue: Invalid value of balance: an object or a list"},
        {V3, "/balance", R"({"a":1})", "writeBalanceValue: Invalid value of balance: an object or a list"},
        {V3, "/transactionCounter", "[[1]]", "writeTransactionCounter: Invalid value of transactionCounter: an object"},
        {V3, "/info/issuerId", R"({"a":1})", "writeCardInfo: Invalid value of info/issuerId: an object or a list"},
        {V3, "/usageLog", "5", "writeUsageLog: Invalid value of usageLog: not a list of log entries"},
        {V2, "/balance", "[1]", "writeBalanceValue: Invalid value of balance: an object or a list"},
        {V2, "/state/passengerType", "[2]", "writeCardState: Invalid value of state/passengerType: an object"},
        {V2, "/usageLog/_size", R"({"n":1})", "writeUsageLog: Invalid value of usageLog/_size: an object"},
        {V1, "/balance", R"({"a":1})", "writeBalance: Invalid value of balance: an object or a list"},
        {V1, "/cardInfo/passengerName", R"(["Ana"])", "writePassengerInfo: Invalid value of cardInfo/passengerName"},
        {OmbelLayout, "/profile2/department", "[7]", "writeStudentProfile2: Invalid value of profile2/department"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout.name) + " " + c.pointer + " = " + c.given);
        auto r = start(c.layout);
        ASSERT_TRUE(read);
        nlohmann::json document = read->data().toJson();
        document[nlohmann::json::json_pointer(c.pointer)] = nlohmann::json::parse(c.given);
        VariantMap data;
        data.fromJson(document);
        EXPECT_FALSE(r->write(data));
        EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError);
        EXPECT_EQ(r->error().what().rfind(c.error, 0), 0u) << r->error().what();
        EXPECT_EQ(changes(), 0u);
    }
}

// Numbers as decimal texts keep working; a text is read in base 10 only.
TEST_F(CardWrite, DecimalTextsAreNumbers)
{
    const struct {
        const char* given;
        int32_t stored;
    } cases[] = {{R"("120")", 120}, {R"("010")", 10}, {"37", 37}, {"12.0", 12}, {R"("+7")", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto r = start(V3);
        VariantMap data;
        data["balance"] = fromDocument(c.given);
        ASSERT_TRUE(r->write(data)) << r->error().what();
        EXPECT_EQ(value(V3App, 8), c.stored);
    }
}

TEST(CardFields, UltralightNumbersThatDoNotFitTheirFieldAreRefused)
{
    using RFID::UltralightFields::Field;
    using RFID::UltralightFields::Kind;
    const std::vector<Field> fields{{"a", Kind::U8}, {"b", Kind::U16}, {"c", Kind::U32}};
    for (const char* given : {R"("abc")", "true", "null", R"("0x10")", "2.5", "-1", "4294967396"}) {
        for (const char* key : {"a", "b", "c"}) {
            SCOPED_TRACE(std::string(key) + " = " + given);
            VariantMap data;
            data["a"] = 1u;
            data["b"] = 2u;
            data["c"] = 3u;
            data[key] = fromDocument(given);
            Bytes record;
            EXPECT_THROW(RFID::UltralightFields::encode(record, 0, fields, data), std::invalid_argument);
        }
    }
    VariantMap data;
    data["a"] = fromDocument(R"("255")");
    data["b"] = fromDocument("65535");
    data["c"] = fromDocument("4294967295");
    Bytes record;
    RFID::UltralightFields::encode(record, 0, fields, data);
    EXPECT_EQ(record, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// --- dates --------------------------------------------------------------------

// A date or time a layout cannot hold (a day the calendar lacks, a second
// past 59, a year outside what the layout stores) is refused with 202 naming
// the member and the range, nothing sent: never stored as another date (the
// compact date once kept 1989 as 1990 and 2030-02-30 as 2030-03-02). The
// edges of each range are stored and read back as given.
TEST_F(CardWrite, DatesTheLayoutCannotHoldAreRefusedAndItsEdgesKept)
{
    struct Form {
        const char* range;
        std::vector<const char*> refused;
        std::vector<const char*> kept;
    };
    const Form compactDate{"1990-01-01 to 2117-12-31",
                           {"2030-02-30", "2031-02-29", "2030-04-31", "2118-01-01", "2200-06-15", "1989-12-31",
                            "1900-01-01"},
                           {"1990-01-01", "2117-12-31", "2028-02-29"}};
    const Form compactTime{"1990-01-01T00:00:00Z to 2117-12-31T23:59:59Z",
                           {"1980-01-01T00:00:00Z", "2030-02-30T10:00:00Z", "2118-01-01T00:00:00Z",
                            "2030-01-01T10:00:60Z"},
                           {"1990-01-01T00:00:00Z", "2117-12-31T23:59:58Z", "2028-02-29T13:45:30Z"}};
    const Form v1Date{"0000-01-01 to 9999-12-31", {"2030-02-30", "2031-02-29", "2030-04-31"},
                      {"2028-02-29", "2200-06-15", "1980-01-01"}};
    const Form v1Time{"00000101000000 to 99991231235959", {"20300230100000", "20310229000000", "20300101100060"},
                      {"20280229134531", "22000615000000"}};
    struct Field {
        const Layout& layout;
        const char* key;
        const char* writer;
        const Form& form;
        uint32_t app;
        uint8_t file;  // the file the member is in
    };
    const Field fields[] = {
        {V3, "info/passengerTypeExpiryDate", "writeCardInfo", compactDate, V3App, 1},
        {V3, "info/issueTimestamp", "writeCardInfo", compactTime, V3App, 1},
        {V3, "state/statusTimestamp", "writeCardState", compactTime, V3App, 0},
        {V2, "info/expiryDate", "writeCardInfo", compactDate, V2App, 1},
        {V2, "state/statusTimestamp", "writeCardState", compactTime, V2App, 0},
        {V1, "cardInfo/expiryDate", "writePassengerInfo", v1Date, V1App, 1},
        {V1, "blockInfo/date", "writeBlockInfo", v1Date, V1App, 3},
        {V1, "lastLog/timestamp", "writeLogEntry", v1Time, V1App, 2},
        {OmbelLayout, "profile1/validPeriodTo", "writeStudentProfile1", compactDate, OmbelApp, 0},
        {OmbelLayout, "profile3/entryDate", "writeStudentProfile3", compactDate, OmbelApp, 2},
    };
    const auto given = [](const Field& field, VariantMap& data, const char* value) {
        data[field.key] = value;
        if (std::string(field.key) == "lastLog/timestamp") {  // the rest of a new entry
            data["lastLog/terminalID"] = "T0001";
            data["lastLog/amount"] = 5;
        }
    };
    for (const Field& field : fields) {
        for (const char* value : field.form.refused) {
            SCOPED_TRACE(std::string(field.layout.name) + " " + field.key + " = " + value);
            auto r = start(field.layout);
            ASSERT_TRUE(read);
            const Bytes before = bytes(field.app, field.file);
            VariantMap data = read->data();
            given(field, data, value);
            EXPECT_FALSE(r->write(data));
            EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError);
            EXPECT_EQ(r->error().what(), std::string(field.writer) + ": Invalid value of " + field.key +
                                             ": not a date from " + field.form.range);
            EXPECT_EQ(changes(), 0u);
            EXPECT_EQ(bytes(field.app, field.file), before);
        }
        for (const char* value : field.form.kept) {
            SCOPED_TRACE(std::string(field.layout.name) + " " + field.key + " = " + value);
            auto r = start(field.layout);
            ASSERT_TRUE(read);
            VariantMap data = read->data();
            given(field, data, value);
            ASSERT_TRUE(r->write(data)) << r->error().what();
            const auto back = field.layout.make(tag)->read(0, 0);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->data()[field.key].toString(), value);
        }
    }
}

// --- sections built before anything is sent ------------------------------------------

// A section that cannot be built fails the write before any section is sent,
// whatever comes before it in the layout's order.
TEST_F(CardWrite, ASectionThatCannotBeBuiltLeavesTheCardUntouched)
{
    struct Case {
        const Layout& layout;
        std::function<void(VariantMap&)> change;
        const char* error;
        uint32_t app;
        uint8_t untouched;  // a data file the write would have changed first
    };
    const Case cases[] = {
        {V3,
         [](VariantMap& d) {
             d["info/issuerId"] = 77u;
             d["product0/productType"] = 1u;
         },
         "writeProductFile: Key not found: product0/productId", V3App, 1},
        {V2,
         [](VariantMap& d) {
             d["info/issuerId"] = 77u;
             d["periodPass/0/productId"] = 5u;
         },
         "writePeriodPassContract: Key not found: periodPass/0/status", V2App, 1},
        {OmbelLayout,
         [](VariantMap& d) {
             d["profile1/uniqueCode"] = "NEW";
             VariantMap kept;
             for (const auto& key : d.keys())
                 if (key != "profile3/erasmus")
                     kept[key] = d[key];
             kept["profile3/firstName"] = "Ana";
             d = kept;
         },
         "writeStudentProfile3: Key not found: profile3/erasmus", OmbelApp, 0},
        {V1,
         [](VariantMap& d) {
             d["cardInfo/passengerName"] = "Ana";
             d["lastLog/amount"] = 5u;  // the rest of the entry is missing
         },
         "writeLogEntry: Key not found: lastLog/timestamp", V1App, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.name);
        auto r = start(c.layout);
        ASSERT_TRUE(read);
        const Bytes before = bytes(c.app, c.untouched);
        VariantMap data = read->data();
        c.change(data);
        EXPECT_FALSE(r->write(data));
        EXPECT_EQ(r->error().what(), c.error);
        EXPECT_EQ(changes(), 0u);
        EXPECT_EQ(bytes(c.app, c.untouched), before);
    }
}

// --- UlvoDESv1's log header -------------------------------------------------------------

// A "logInfo" that does not fit the card's own log file would break every
// later log write: it is refused before anything is sent.
TEST_F(CardWrite, ALogHeaderThatDoesNotFitTheCardsLogIsRefused)
{
    struct Case {
        int capacity, size, next;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {5000, 1, 114, "Invalid value of logInfo/capacity: the card's log holds 115 entries"},
        {116, 0, 0, "Invalid value of logInfo/capacity: the card's log holds 115 entries"},
        {115, 116, 0, "Invalid value of logInfo/size: more than logInfo/capacity"},
        {115, 1, 115, "Invalid value of logInfo/next: not below logInfo/capacity"},
        {0, 0, 0, "Log capacity is 0: the card has no room for entries"},
        {70000, 0, 0, "Invalid value of logInfo/capacity: not a whole number from 0 to 65535"},
        {115, 3, 114, ""},
    };
    for (const bool withEntry : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.size) + "/" + std::to_string(c.next) +
                         (withEntry ? " with an entry" : " header only"));
            auto r = start(V1);
            ASSERT_TRUE(read);
            const Bytes before = bytes(V1App, 2);
            VariantMap data = read->data();
            data["logInfo/capacity"] = c.capacity;
            data["logInfo/size"] = c.size;
            data["logInfo/next"] = c.next;
            if (withEntry) {
                data["lastLog/terminalID"] = "T0001";
                data["lastLog/timestamp"] = "20261214102030";
                data["lastLog/amount"] = 5;
            }
            const bool written = r->write(data) != nullptr;
            if (*c.error) {
                EXPECT_FALSE(written);
                EXPECT_EQ(r->error().what(), std::string(withEntry ? "writeLogEntry: " : "writeLogHeader: ") + c.error);
                EXPECT_EQ(changes(), 0u);
                EXPECT_EQ(bytes(V1App, 2), before);
            } else {
                EXPECT_TRUE(written) << r->error().what();
                auto again = V1.make(tag);
                const auto card = again->read(0, 0);
                ASSERT_TRUE(card);
                EXPECT_EQ(card->data()["logInfo/next"].toInt(), withEntry ? 0 : 114);
                if (withEntry) {
                    EXPECT_EQ(card->data()["lastLog/terminalID"].toString(), "T0001");
                }
            }
        }
    }
}

// --- failures half-way ------------------------------------------------------------------

// A debit with three usage entries needs three transactions (one record per
// file each): the debit goes into the last. Losing the card's answer at any
// command of the write leaves the balance as it was, and the error says how
// many entries the card kept; a retry then moves the money once.
TEST_F(CardWrite, AWriteThatFailsHalfWayLeavesTheBalanceAndSaysWhatReachedTheCard)
{
    const auto prepare = [this] {
        auto r = start(V3);
        VariantMap data;
        data["balance"] = 250u;
        EXPECT_TRUE(r->write(data)) << r->error().what();
        EXPECT_EQ(value(V3App, 8), 250);
        card->clearReceived();
        return r;
    };
    VariantMap debit;
    debit["balance"] = 150u;
    for (unsigned i = 0; i < 3; ++i) {
        VariantMap entry;
        entry["transType"] = 1u;
        entry["transCounter"] = 10 + i;
        entry["transAmount"] = 100u;
        debit.set(String::format("usageLog/%u", i), Variant(entry));
    }
    debit["usageLog/_size"] = 3u;

    // The commands of the write when nothing fails.
    std::vector<Bytes> sent;
    {
        auto r = prepare();
        ASSERT_TRUE(r->write(debit)) << r->error().what();
        EXPECT_EQ(value(V3App, 8), 150);
        EXPECT_EQ(records(V3App, 10), 3u);
        sent = card->received();
    }
    std::vector<uint8_t> codes;
    for (const Bytes& frame : sent)
        codes.push_back(frame.at(0));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xC7), 3);
    // The debit comes after the second commit.
    const auto debitAt = std::find(codes.begin(), codes.end(), 0xDC);
    ASSERT_NE(debitAt, codes.end());
    EXPECT_EQ(std::count(codes.begin(), debitAt, 0xC7), 2);

    size_t cases = 0;
    for (size_t at = 0; at < codes.size(); ++at) {
        if (codes[at] != 0x3B && codes[at] != 0xC7 && codes[at] != 0xDC)
            continue;
        ++cases;
        SCOPED_TRACE("no answer to command " + std::to_string(at) + " (" + String::toHex(Bytes{codes[at]}) + ")");
        auto r = prepare();
        driver->dropExchange(at + 1);
        EXPECT_FALSE(r->write(debit));
        const auto committed = static_cast<size_t>(std::count(codes.begin(), codes.begin() + static_cast<long>(at), 0xC7));
        EXPECT_EQ(value(V3App, 8), 250);
        EXPECT_EQ(records(V3App, 10), committed);
        const std::string what = r->error().what();
        // A commit without an answer may have taken effect: the reader cannot
        // tell a lost command from a lost answer.
        const bool commit = codes[at] == 0xC7;
        EXPECT_EQ(r->error().code(), commit ? RFID::Error::CardWriteOutcomeUnknown : RFID::Error::CardReadWriteError);
        const std::string account = commit ? "; on the card at least: " : "; already on the card: ";
        if (committed) {
            EXPECT_NE(what.find(account + std::to_string(committed) + " of 3 usage-log entries"), std::string::npos)
                << what;
        } else {
            EXPECT_EQ(what.find(account), std::string::npos) << what;
        }

        // A retry of the money alone moves it once.
        VariantMap retry;
        retry["balance"] = 150u;
        ASSERT_TRUE(r->write(retry)) << r->error().what();
        EXPECT_EQ(value(V3App, 8), 150);
    }
    EXPECT_EQ(cases, 7u);
}

// The card carries out a command of a write and its answer is lost, at each
// changing command of the write in turn, for every layout. A lost answer to
// a command that takes effect by itself (a commit, a standard data file) is
// answered 203 "may have reached the card"; any other is 202 and the card
// kept nothing of its transaction. Either way a retry of the same write
// leaves the card exactly as one write does: money moved once, each log
// entry once.
TEST_F(CardWrite, ALostAnswerNeverMovesMoneyTwiceAndARetryEqualsOneWrite)
{
    using Target = std::function<VariantMap(const VariantMap& read)>;
    struct Case {
        const Layout& layout;
        uint32_t app;
        int balanceFile;  // -1: no purse
        Target prepare;   // the data written first, from the card's data
        Target debit;     // the write under test
    };
    const auto purse = [](uint32_t balance) {
        return [balance](const VariantMap&) {
            VariantMap data;
            data["balance"] = balance;
            return data;
        };
    };
    const auto withLogs = [](const char* counter, const char* amount, uint32_t balance) {
        return [=](const VariantMap&) {
            VariantMap data;
            data["balance"] = balance;
            for (unsigned i = 0; i < 3; ++i) {
                VariantMap entry;
                entry[counter] = 10 + i;
                entry[amount] = 100u;
                data.set(String::format("usageLog/%u", i), Variant(entry));
            }
            data["usageLog/_size"] = 3u;
            return data;
        };
    };
    const auto v1Write = [](uint32_t balance, bool entry) {
        return [=](const VariantMap& read) {
            VariantMap data = read;
            data["balance"] = balance;
            data["cardInfo/passengerName"] = "Ana";
            if (entry) {
                data["lastLog/terminalID"] = "T0001";
                data["lastLog/timestamp"] = "20261214102030";
                data["lastLog/amount"] = 100;
            }
            return data;
        };
    };
    const auto ombelWrite = [](const VariantMap& read) {
        VariantMap data = read;
        data["profile1/uniqueCode"] = "NEW";
        data["profile2/department"] = 7u;
        return data;
    };
    const Case cases[] = {
        {V3, V3App, 8, purse(250), withLogs("transCounter", "transAmount", 150)},
        {V2, V2App, 6, purse(250), withLogs("transactionCounter", "balanceAfter", 150)},
        {V1, V1App, 0, v1Write(250, false), v1Write(150, true)},
        {OmbelLayout, OmbelApp, -1, [](const VariantMap& read) { return read; }, ombelWrite},
    };

    // Every file of the application as the simulated card holds it.
    const auto snapshot = [this](uint32_t app) {
        std::vector<std::tuple<int, Bytes, int32_t, std::deque<Bytes>>> files;
        for (unsigned no = 0; no < 32; ++no)
            if (const auto* f = card->file(app, static_cast<uint8_t>(no)))
                files.emplace_back(no, f->data, f->value, f->records);
        return files;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.name);
        // The card with the first write done, and the reader that did it.
        VariantMap target;
        const auto prepare = [&] {
            auto r = start(c.layout);
            EXPECT_TRUE(r->write(c.prepare(read->data()))) << r->error().what();
            target = c.debit(c.layout.make(tag)->read(0, 0)->data());
            card->clearReceived();
            return r;
        };
        auto r = prepare();
        const auto before = snapshot(c.app);
        ASSERT_TRUE(r->write(target)) << r->error().what();
        const auto once = snapshot(c.app);
        ASSERT_NE(once, before);
        const std::vector<Bytes> sent = card->received();

        size_t steps = 0;
        for (size_t at = 0; at < sent.size(); ++at) {
            const uint8_t code = sent[at].at(0);
            if (std::find(Changing.begin(), Changing.end(), code) == Changing.end())
                continue;
            ++steps;
            SCOPED_TRACE("answer lost at command " + std::to_string(at) + " (" + String::toHex(Bytes{code}) + ")");
            r = prepare();
            driver->loseAnswer(at + 1);
            EXPECT_FALSE(r->write(target));
            const bool standardFile = code == 0x3D && card->file(c.app, sent[at].at(1))->type ==
                                                          sim::desfire::FileType::Standard;
            const bool unknown = code == 0xC7 || standardFile;
            const std::string what = r->error().what();
            if (unknown) {
                EXPECT_EQ(r->error().code(), RFID::Error::CardWriteOutcomeUnknown) << what;
                EXPECT_NE(what.find("the write may have reached the card: read the card before any retry"),
                          std::string::npos)
                    << what;
            } else {
                EXPECT_EQ(r->error().code(), RFID::Error::CardReadWriteError) << what;
                EXPECT_EQ(what.find("may have reached"), std::string::npos) << what;
            }
            // Without a commit the debit never took effect.
            if (c.balanceFile >= 0 && code != 0xC7) {
                EXPECT_EQ(value(c.app, static_cast<uint8_t>(c.balanceFile)), 250);
            }

            ASSERT_TRUE(r->write(target)) << r->error().what();
            EXPECT_TRUE(snapshot(c.app) == once);
            // And a reader that never saw the failure agrees.
            ASSERT_TRUE(c.layout.make(tag)->read(5, 0));
        }
        EXPECT_GT(steps, 1u);
    }
}

// The order a plan goes out in: a record file takes one new record per
// transaction, every change goes into the last; a failure names what the
// card keeps.
TEST(WritePlan, RecordsNeedingTransactionsOfTheirOwnGoFirstAndChangesLast)
{
    std::vector<std::string> sent;
    std::string failing;
    const auto step = [&](const std::string& name) {
        return [&, name] {
            sent.push_back(name);
            return name != failing;
        };
    };
    RFID::WritePlan plan;
    plan.change("balance", step("balance"));
    plan.change("the info section", step("info"), true);
    for (const char* name : {"u0", "u1", "u2"})
        plan.record(10, "usage-log entries", step(name));
    for (const char* name : {"t0", "t1"})
        plan.record(11, "top-up-log entries", step(name));

    RFID::WritePlan::Outcome outcome = plan.send(step("C"));
    EXPECT_TRUE(outcome.sent);
    EXPECT_EQ(sent, (std::vector<std::string>{"u0", "C", "u1", "C", "u2", "t0", "C", "balance", "info", "t1", "C"}));

    const struct {
        std::string failing;
        const char* onCard;
        bool pending;
    } cases[] = {
        {"u0", "", true},
        {"u1", "1 of 3 usage-log entries", true},
        {"t0", "2 of 3 usage-log entries", true},
        {"balance", "1 of 2 top-up-log entries, 3 of 3 usage-log entries", true},
        {"info", "1 of 2 top-up-log entries, 3 of 3 usage-log entries", true},
        {"t1", "1 of 2 top-up-log entries, 3 of 3 usage-log entries, the info section", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        sent.clear();
        failing = c.failing;
        outcome = plan.send(step("C"));
        EXPECT_FALSE(outcome.sent);
        EXPECT_EQ(outcome.onCard, c.onCard);
        EXPECT_EQ(outcome.pending, c.pending);
        EXPECT_EQ(sent.back(), c.failing);
    }

    // Only changes: one transaction; nothing pending before the first send.
    RFID::WritePlan changes;
    sent.clear();
    failing = "C";
    changes.change("the state section", step("state"));
    outcome = changes.send(step("C"));
    EXPECT_EQ(sent, (std::vector<std::string>{"state", "C"}));
    EXPECT_EQ(outcome.onCard, "");
    EXPECT_TRUE(outcome.pending);
}

} // namespace
