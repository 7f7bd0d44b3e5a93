// The Ultralight C reader base and the KavrelLUC layout on a simulated
// Ultralight C card, with simulated MIFARE SAMs in slots 0 and 1; the card
// key and the signatures are recomputed by ultralight_oracle.py.
#include <gtest/gtest.h>

#include "Cards/KavrelLUC/CardReader.h"
#include "Cards/UltralightCCardReader.h"
#include "LogCapture.h"
#include "RFIDConfig.h"
#include "engine_fixture.h"
#include "ultralight_fixture.h"

namespace {

using testsupport::LogCapture;
using ultest::Bytes;
using CBench = ultest::Bench<sim::UltralightCCard>;
using Layout = KavrelLUC::CardReader;

const std::string SignKey = "91D4E6207AC35B88F01E2D4C6B7A8593";  // entry 0x61

std::string hex(const Bytes& bytes)
{
    return String::toHex(bytes);
}

std::string expectedSignature(const Bytes& message)
{
    return ultest::oracle("des-mac " + SignKey + " " + hex(message) + " 4");
}

Bytes expectedCardKey()
{
    return ultest::oracleBytes("ulc-key " + ultest::CardAuthKey + " " + hex(ultest::Uid), 16);
}

// The base with its operations only.
class BaseReader : public RFID::UltralightCCardReader {
public:
    using UltralightCCardReader::UltralightCCardReader;
    std::shared_ptr<RFID::Card> create() override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }
    const RFID::CardFields& fields() const override
    {
        static const RFID::CardFields none;
        return none;
    }
    std::shared_ptr<RFID::Card> writeData(const VariantMap&) override { return nullptr; }
};

std::shared_ptr<RFID::Card> created(CBench& bench, const RFID::CardReaderFactory::SAMList& sams)
{
    Layout reader(bench.tag, sams);
    auto card = reader.create();
    EXPECT_TRUE(card) << reader.error().what();
    return card;
}

TEST(UltralightCBase, ReadsFourPagesAnExchange)
{
    CBench bench(0);
    for (int p = 4; p < 20; ++p)
        bench.card->setPage(static_cast<uint8_t>(p), {static_cast<uint8_t>(p), 0, 0, 0});
    BaseReader reader("Base", bench.tag, nullptr);
    Bytes out{0xEE};
    ASSERT_TRUE(reader.normalReadPages(4, 12, out));
    EXPECT_EQ(bench.count(0x30), 3u);
    ASSERT_EQ(out.size(), 49u);
    EXPECT_EQ(out[0], 0xEE);  // what the buffer held stays in front
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[45], 15);
    bench.clearFrames();
    ASSERT_TRUE(reader.writePages(4, 12, Bytes(out.begin() + 1, out.end())));
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{});  // all cached and unchanged

    out.clear();
    ASSERT_TRUE(reader.normalReadPages(14, 1, out));
    EXPECT_EQ(bench.count(0x30), 1u);
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(out[12], 17);  // pages 14 to 17, all cached
    bench.clearFrames();
    ASSERT_TRUE(reader.writePages(16, 2, Bytes{16, 0, 0, 0, 17, 0, 0, 0}));
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{});
}

TEST(UltralightCBase, KeysConfigurationAndAuthentication)
{
    CBench bench(1);
    BaseReader reader("Base", bench.tag, nullptr);
    ASSERT_TRUE(reader.authenticate(RFID::UltralightCCardReader::DefaultKey)) << reader.error().what();
    EXPECT_FALSE(reader.writeAuthKey(Bytes(24, 1)));
    EXPECT_EQ(reader.error().what(), "writeAuthKey: Incorrect key size");
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{});

    const Bytes key = String::fromHex("00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(reader.writeAuthKey(key));
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{44, 45, 46, 47}));
    EXPECT_EQ(hex(ultest::pages(*bench.card, 44, 47)), "7766554433221100FFEEDDCCBBAA9988");
    EXPECT_EQ(bench.card->key(), key);
    bench.clearFrames();
    ASSERT_TRUE(reader.writeConfig({5, 0}));
    ASSERT_TRUE(reader.writeConfig({5, 0}));
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{42, 43, 42, 43}));

    // A key that is not the card's: the card refuses part 2.
    bench.select();
    EXPECT_FALSE(reader.authenticate(RFID::UltralightCCardReader::DefaultKey));
    EXPECT_EQ(reader.error().what(), "authenticate: InvalidArgument");
    bench.select();
    ASSERT_TRUE(reader.authenticate(key)) << reader.error().what();

    // Without a MIFARE SAM the SAM path is refused before any card command.
    bench.select();
    EXPECT_FALSE(reader.authenticate(std::shared_ptr<NFC::SAM>(), 0x60, 0x11, ultest::Uid));
    EXPECT_EQ(reader.error().what(), "authenticate: Not a MIFARE SAM");
    EXPECT_TRUE(bench.frames().empty());

    // Through the SAM, whose diversified key is not the card's: the SAM gets
    // a part 2 of 8 zero bytes before the failure is reported.
    bench.select();
    EXPECT_FALSE(reader.authenticate(bench.sams[0], 0x160, 0x11, ultest::Uid));  // low 8 bits: entry 0x60
    EXPECT_EQ(reader.error().what(), "authenticate: InvalidArgument");
    Bytes last;
    bench.driver->withLock([&] { last = bench.simSams[0]->log().back(); });
    EXPECT_EQ(hex(last), "800A0000080000000000000000");
    EXPECT_EQ(bench.simSams[0]->log().at(bench.simSams[0]->log().size() - 2).at(5), 0x60);
}

TEST(UltralightCBase, SubkeysOfA64BitBlock)
{
    for (const char* L : {"8000000000000001", "0123456789ABCDEF", "FFFFFFFFFFFFFFFF", "0000000000000000"}) {
        SCOPED_TRACE(L);
        Bytes k1, k2;
        Layout::generateSubKeys(String::fromHex(L), k1, k2);
        EXPECT_EQ(hex(k1) + hex(k2), ultest::oracle(std::string("subkeys ") + L));
    }
    Bytes k1, k2;
    Layout::generateSubKeys(String::fromHex("8000000000000001"), k1, k2);
    EXPECT_EQ(hex(k1), "0000000000000019");  // shifted, top bit out: XOR 0x1B
    EXPECT_EQ(hex(k2), "0000000000000032");
}

TEST(KavrelLUC, CreateWithTwoSamsGivesTheCardItsOwnKey)
{
    CBench bench(2);
    Layout reader(bench.tag, bench.sams);
    LogCapture capture;
    const auto card = reader.create();
    const auto lines = capture.messages();
    ASSERT_TRUE(card) << reader.error().what();

    const Bytes key = expectedCardKey();
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(bench.card->key(), key);
    EXPECT_EQ(ultest::page(*bench.card, 44), (Bytes{key[7], key[6], key[5], key[4]}));
    EXPECT_EQ(ultest::page(*bench.card, 47), (Bytes{key[11], key[10], key[9], key[8]}));
    EXPECT_EQ(ultest::page(*bench.card, 42), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(ultest::page(*bench.card, 43), (Bytes{0, 0, 0, 0}));

    const std::string infoSignature = expectedSignature(Bytes(28, 0));
    const Bytes header = ultest::pages(*bench.card, 4, 15);
    EXPECT_EQ(hex(Bytes(header.begin() + 30, header.begin() + 34)), infoSignature);
    EXPECT_EQ(ultest::page(*bench.card, 13), (Bytes{0, 0, 0, 1}));
    Bytes message(30, 0);
    const Bytes sig = String::fromHex(infoSignature);
    message.insert(message.end(), sig.begin(), sig.end());
    for (uint8_t b : {0, 0, 0, 0, 0, 1})
        message.push_back(b);
    message.resize(72, 0);
    EXPECT_EQ(hex(ultest::page(*bench.card, 14)), expectedSignature(message));
    EXPECT_EQ(ultest::page(*bench.card, 15), ultest::page(*bench.card, 14));
    EXPECT_EQ(ultest::pages(*bench.card, 16, 31), Bytes(64, 0));

    EXPECT_EQ(card->name(), "KavrelLUC");
    EXPECT_EQ(card->data().keys().size(), 28u);
    EXPECT_EQ(card->data()["info/cardElectronicId"].toString(), "00000000000000");
    EXPECT_EQ(card->data()["usageLog/boardingStopMachineId"].toUInt(), 0u);
    EXPECT_EQ(card->data()["info/merchantShorthNumber"].toUInt(), 0u);
    // The key appears in no log line, frames and SAM answers included.
    for (const auto& line : lines)
        for (const std::string& part : {hex(Bytes(key.begin(), key.begin() + 8)), hex(Bytes(key.begin() + 8, key.end()))})
            EXPECT_EQ(line.find(part), std::string::npos) << line;

    // The default key no longer opens the card; the SAM path does.
    bench.select();
    Layout withoutSams(bench.tag, {});
    EXPECT_FALSE(withoutSams.read(0, 0));
    EXPECT_EQ(withoutSams.error().what(), "authenticate: InvalidArgument");
    bench.select();
    Layout withSam(bench.tag, {bench.sams[0]});
    const auto again = withSam.read(0, 0);
    ASSERT_TRUE(again) << withSam.error().what();
    EXPECT_EQ(withSam.layout(), 1u);
}

TEST(KavrelLUC, CreateRefusals)
{
    {
        SCOPED_TRACE("one MIFARE SAM");
        CBench bench(1);
        Layout reader(bench.tag, bench.sams);
        EXPECT_FALSE(reader.create());
        EXPECT_EQ(reader.error().what(), "generateAuthKey: SAM missing: minimum required is 2");
        EXPECT_EQ(bench.count(0x1A), 1u);  // after the default-key authentication
        EXPECT_EQ(bench.writtenPages(), std::vector<int>{});
    }
    {
        SCOPED_TRACE("two SAMs, none in slot 1");
        CBench bench(1);
        Layout reader(bench.tag, {bench.sams[0], bench.sams[0]});
        EXPECT_FALSE(reader.create());
        EXPECT_EQ(reader.error().what(), "generateAuthKey: No active Accrediation SAM");
        EXPECT_EQ(bench.writtenPages(), std::vector<int>{});
    }
    {
        SCOPED_TRACE("no SAM");
        CBench bench(0);
        ASSERT_TRUE(created(bench, {}));
        EXPECT_EQ(bench.card->key(), RFID::UltralightCCardReader::DefaultKey);
        EXPECT_EQ(ultest::page(*bench.card, 42), (Bytes{0x30, 0, 0, 0}));
        EXPECT_EQ(ultest::pages(*bench.card, 4, 15), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    {
        SCOPED_TRACE("card with another key");
        CBench bench(2);
        bench.card->setKey(Bytes(16, 0x42));
        Layout reader(bench.tag, bench.sams);
        EXPECT_FALSE(reader.create());
        EXPECT_EQ(reader.error().what(), "create: Card already initialized");
    }
}

VariantMap someData(unsigned value)
{
    VariantMap data;
    for (const char* key :
         {"blockStatusShortNumber", "info/cardExpirationTimestamp", "info/contractId", "info/contractCategory",
          "info/cardType", "info/cardVersion", "info/issuerId", "info/terminalId", "info/terminalTypeShortNumber",
          "info/merchantShorthNumber", "info/ptoReference", "contract/contractExpirationDateTime",
          "counters/transactionCounterShort", "counters/alicShort", "counters/contractValue",
          "usageLog/transactionDate", "usageLog/fareItemCategoryShortNumber", "usageLog/fareItemTypeShortNumber",
          "usageLog/activityTypeShortNumber", "usageLog/boardingActivityShortNumber", "usageLog/boardingStopMachineId",
          "usageLog/routeMachineId", "usageLog/terminalId", "usageLog/transactionIdShort",
          "usageLog/merchantShortNumber", "usageLog/terminalTypeShortNumber", "usageLog/ptoReference"})
        data[key] = 0u;
    data["info/cardElectronicId"] = "04516273849586";
    data["counters/contractValue"] = value;
    data["usageLog/boardingStopMachineId"] = 0x01020304u;
    return data;
}

TEST(KavrelLUC, WritesAlternateAndTheControlPageGoesLast)
{
    CBench bench(2);
    ASSERT_TRUE(created(bench, bench.sams));
    bench.select();
    Layout reader(bench.tag, {bench.sams[0]});
    ASSERT_TRUE(reader.write(someData(5))) << reader.error().what();  // reads first
    const auto frames = bench.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(bench.count(0x30), 5u);  // the read: header in three, copy B in two
    std::vector<int> pages = bench.writtenPages();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 13);
    EXPECT_EQ(pages[pages.size() - 2], 14);  // copy A's signature
    EXPECT_EQ(ultest::page(*bench.card, 13), (Bytes{0, 0, 0, 0}));

    bench.clearFrames();
    ASSERT_TRUE(reader.write(someData(6))) << reader.error().what();
    pages = bench.writtenPages();
    for (int p : pages)
        EXPECT_TRUE(p >= 13) << p;  // header unchanged: not sent again
    EXPECT_EQ(pages.back(), 13);
    EXPECT_EQ(pages[pages.size() - 2], 15);
    EXPECT_EQ(ultest::page(*bench.card, 13), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(bench.count(0x1A), 0u);  // still authenticated

    bench.clearFrames();
    const VariantMap lacking = ultest::without(someData(7), "usageLog/ptoReference");
    EXPECT_THROW(reader.write(lacking), std::out_of_range);
    EXPECT_TRUE(bench.frames().empty());

    // The card left the field and came back: the next read authenticates again.
    reader.resetCardState();
    bench.select();
    const auto card = reader.read(0, 0);
    ASSERT_TRUE(card) << reader.error().what();
    EXPECT_EQ(bench.count(0x1A), 1u);
    EXPECT_EQ(card->data()["counters/contractValue"].toUInt(), 6u);
    EXPECT_EQ(card->data()["usageLog/boardingStopMachineId"].toUInt(), 0x01020304u);
    EXPECT_EQ(card->data()["info/cardElectronicId"].toString(), "04516273849586");
}

TEST(KavrelLUC, SignaturesAndTheControlBit)
{
    {
        SCOPED_TRACE("changed information block");
        CBench bench(2);
        ASSERT_TRUE(created(bench, bench.sams));
        bench.card->setPage(6, {1, 2, 3, 4});
        bench.select();
        Layout reader(bench.tag, {bench.sams[0]});
        EXPECT_FALSE(reader.read(0, 0));
        EXPECT_EQ(reader.error().what().rfind("verifySignature: ", 0), 0u) << reader.error().what();
        // Without a MIFARE SAM nothing is checked (the card given the default key back).
        bench.card->setKey(RFID::UltralightCCardReader::DefaultKey);
        bench.select();
        Layout unchecked(bench.tag, {});
        EXPECT_TRUE(unchecked.read(0, 0)) << unchecked.error().what();
    }
    {
        SCOPED_TRACE("bit 0 of the control byte");
        CBench bench(0);
        ASSERT_TRUE(created(bench, {}));
        bench.card->setPage(16, {7, 0, 0, 0});  // copy A's contractExpirationDateTime
        bench.card->setPage(24, {9, 0, 0, 0});  // copy B's
        for (const auto& [control, value] : {std::pair<uint8_t, unsigned>{0x00, 7}, {0x01, 9}, {0x03, 9}, {0x02, 7}}) {
            bench.card->setPage(13, {0, 0, 0, control});
            bench.select();
            Layout reader(bench.tag, {});
            const auto card = reader.read(0, 0);
            ASSERT_TRUE(card) << reader.error().what();
            EXPECT_EQ(card->data()["contract/contractExpirationDateTime"].toUInt(), value) << int(control);
        }
    }
}

TEST(KavrelLUC, ExchangesAndSamOperationsPerRead)
{
    CBench bench(2);
    ASSERT_TRUE(created(bench, bench.sams));
    bench.select();
    Layout reader(bench.tag, {bench.sams[0]});
    bench.driver->withLock([&] { bench.simSams[0]->clearLog(); });
    ASSERT_TRUE(reader.read(0, 0)) << reader.error().what();
    // Five READs and the two authentication steps; on the SAM the two
    // authentication steps and two MAC checks, each after its key activation.
    EXPECT_EQ(bench.count(0x30), 5u);
    EXPECT_EQ(bench.count(0x1A), 1u);
    EXPECT_EQ(bench.count(0xAF), 1u);
    EXPECT_EQ(bench.frames().size(), 7u);
    EXPECT_EQ(bench.samCommands(0, 0x0A), 2u);
    EXPECT_EQ(bench.samCommands(0, 0x01), 2u);
    EXPECT_EQ(bench.samCommands(0, 0x5C), 2u);
    EXPECT_EQ(bench.simSams[0]->log().size(), 6u);

    // The same reader again, still authenticated.
    bench.clearFrames();
    bench.driver->withLock([&] { bench.simSams[0]->clearLog(); });
    ASSERT_TRUE(reader.read(0, 0)) << reader.error().what();
    EXPECT_EQ(bench.frames().size(), 5u);
    EXPECT_EQ(bench.simSams[0]->log().size(), 4u);
}

TEST(KavrelLUCImages, IndependentlyMadeCards)
{
    const struct {
        const char* image;
        unsigned value;     // 0: unreadable
        const char* error;  // the beginning of the error text
    } cases[] = {
        {"kavrelluc-copy-a.pages", 11, ""},
        {"kavrelluc-copy-b.pages", 12, ""},
        {"kavrelluc-info-changed.pages", 0, "verifySignature: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        CBench bench(1);
        bench.load(c.image);
        Layout reader(bench.tag, bench.sams);
        const auto card = reader.read(0, 0);
        ASSERT_EQ(card != nullptr, c.value != 0) << reader.error().what();
        if (!card) {
            EXPECT_EQ(reader.error().what().rfind(c.error, 0), 0u) << reader.error().what();
            continue;
        }
        EXPECT_EQ(card->data()["counters/contractValue"].toUInt(), c.value);
        EXPECT_EQ(card->data()["info/contractId"].toUInt(), 0xC0FFEEu);
        EXPECT_EQ(card->data()["info/cardElectronicId"].toString(), "04516273849586");
        EXPECT_EQ(card->data()["blockStatusShortNumber"].toUInt(), 1u);
    }
    CBench bench(2);
    bench.load("ultralightc-foreign-key.pages");
    Layout reader(bench.tag, bench.sams);
    EXPECT_FALSE(reader.create());
    EXPECT_EQ(reader.error().what(), "create: Card already initialized");
}

TEST(KavrelLUC, TheFactoryPicksItForACardWithoutGetVersion)
{
    CBench bench(0);
    const RFID::Config config(nlohmann::json{{"cardTypes", {{"ultralight", {"UlvoLUC", "KavrelLUC"}}}}});
    const auto reader = RFID::CardReaderFactory::create(config, bench.tag, {});
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "KavrelLUC");
    const auto card = reader->read(0, 0);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(card->name(), "KavrelLUC");
}

TEST(KavrelLUCEngine, AWriteLackingAKeyEndsWithTheEnginesErrorBeforeAnything)
{
    rivane_test::Engine engine(rivane_test::testConfig(false));
    auto card = std::make_shared<sim::UltralightCCard>(ultest::Uid);
    engine.startWithCard(card);
    const auto made = engine.manager->createCard("KavrelLUC", VariantMap());
    ASSERT_TRUE(made) << engine.manager->error().what();
    const VariantMap lacking = ultest::without(made->data(), "usageLog/ptoReference");
    size_t before = 0;
    engine.driver->withLock([&] { before = engine.driver->sentFrames().size(); });
    EXPECT_FALSE(engine.manager->writeCard(lacking, "KavrelLUC"));
    EXPECT_EQ(engine.manager->error().code(), RFID::Error::CardReadWriteError);
    EXPECT_EQ(engine.manager->error().what(), "Key not found: usageLog/ptoReference");
    size_t after = 0;
    engine.driver->withLock([&] { after = engine.driver->sentFrames().size(); });
    EXPECT_EQ(after, before);
}

} // namespace
