// The Ultralight EV1 reader base and the UlvoLUC and UlvoLUCv2 layouts on a
// simulated Ultralight EV1 card, with the SAM simulator deriving passwords
// and MACs; expected passwords and MACs come from ultralight_oracle.py.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Cards/KavrelLUC/CardReader.h"
#include "Cards/UltralightEV1CardReader.h"
#include "Cards/UlvoLUC/CardReader.h"
#include "Cards/UlvoLUCv2/CardReader.h"
#include "LogCapture.h"
#include "RFIDConfig.h"
#include "RFIDMqttAdapter.h"
#include "engine_fixture.h"
#include "sam_fixture.h"
#include "ultralight_fixture.h"

namespace {

using testsupport::LogCapture;
using ultest::Bytes;
using EV1Bench = ultest::Bench<sim::UltralightEV1Card>;

std::string hex(const Bytes& bytes)
{
    return String::toHex(bytes);
}

// The password (4 bytes) and PACK (2 bytes) of the test card.
Bytes expectedSecrets()
{
    // When the oracle fails, oracleBytes records the failure and gives six zero bytes, so callers
    // may index up to [5] in either case.
    return ultest::oracleBytes("password " + ultest::PasswordKey + " " + hex(ultest::Uid), 6);
}

// The MAC over data for the test card's UID, cut to length bytes: 8 for UlvoLUC's two certificate
// pages, 4 for the single MAC page of an UlvoLUCv2 copy. It is hex text, so card pages go through
// hex() before the comparison.
std::string expectedMac(const Bytes& data, int length)
{
    return ultest::oracle("mac " + ultest::SignatureKey + " " + hex(ultest::Uid) + " " + hex(data) + " " +
                          std::to_string(length));
}

// The first log line holding the text, or nothing.
std::string logMentions(const std::vector<std::string>& lines, const std::string& text)
{
    // Returning the line itself makes a failed comparison with "" print what was logged. An empty
    // text is found in any line, so callers must pass a real one.
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            return line;
    return "";
}

// The base with its operations only.
class BaseReader : public RFID::UltralightEV1CardReader {
public:
    using UltralightEV1CardReader::UltralightEV1CardReader;
    // The layout hooks are stubs that make the abstract base constructible. Tests call the
    // inherited page, configuration, OTP and password operations directly.
    std::shared_ptr<RFID::Card> create() override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned, unsigned) override { return nullptr; }
    const RFID::CardFields& fields() const override
    {
        // The function returns a reference, so the empty field list has to outlive the call.
        static const RFID::CardFields none;
        return none;
    }
    std::shared_ptr<RFID::Card> writeData(const VariantMap&) override { return nullptr; }
};

// Bytes that count up from seed and wrap after 255, four per page. For example, pattern(2, 10)
// gives 10 to 17, so its first page is 10, 11, 12, 13.
Bytes pattern(int pageCount, uint8_t seed)
{
    Bytes bytes(static_cast<size_t>(pageCount) * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

// The reader remembers pages it has read or written and skips those whose bytes would not change.
// A page it knows nothing about is sent even if the card already holds the same bytes, as page 10
// does in the first case. Configuration pages are exempt: an identical second writeConfig sends 37
// to 40 again.
TEST(UltralightEV1Base, PageCacheAndConfigurationWrites)
{
    const struct {
        const char* what;
        // Puts the card or the reader's page cache into the starting state. It may be null, as in
        // the count 0 case.
        std::function<void(EV1Bench&, BaseReader&)> before;  // not counted
        std::function<bool(BaseReader&)> act;
        // These are the WRITE frames the card received, whether or not it accepted them. With
        // protection starting at page 12, a write of pages 10 to 14 lists 10, 11 and the refused
        // 12; the loop stops there, so 13 and 14 are never sent.
        std::vector<int> written;
        const char* error;  // nullptr: success
    } cases[] = {
        {"never read: every page is sent", [](EV1Bench& b, BaseReader&) { b.card->setPage(10, {10, 11, 12, 13}); },
         [](BaseReader& r) { return r.writePages(10, 2, pattern(2, 10)); }, {10, 11}, nullptr},
        {"same bytes twice: nothing the second time",
         [](EV1Bench&, BaseReader& r) { ASSERT_TRUE(r.writePages(10, 3, pattern(3, 1))); },
         [](BaseReader& r) { return r.writePages(10, 3, pattern(3, 1)); }, {}, nullptr},
        {"after a read only the changed page",
         [](EV1Bench&, BaseReader& r) {
             // Reading pages 8 to 11 fills the cache that the following write is compared with.
             Bytes out;
             ASSERT_TRUE(r.fastReadPages(8, 4, out));
         },
         [](BaseReader& r) {
             // The blank card gave zeros for these four pages, so only byte 9 differs. 9 / 4 = 2,
             // and 8 + 2 = page 10.
             Bytes bytes(16, 0);
             bytes[9] = 0x55;  // page 10
             return r.writePages(8, 4, bytes);
         },
         {10}, nullptr},
        {"refused third page of five",
         [](EV1Bench& b, BaseReader&) { b.card->configure(12, false, 0x11223344, 0x5566); },
         [](BaseReader& r) { return r.writePages(10, 5, pattern(5, 1)); }, {10, 11, 12},
         "writePages: [0012] : ERROR InvalidArgument"},
        {"count 0", nullptr, [](BaseReader& r) { return r.writePages(10, 0, pattern(1, 1)); }, {}, nullptr},
        {"configuration twice: all four pages again",
         [](EV1Bench&, BaseReader& r) { ASSERT_TRUE(r.writeConfig({1, 4, 0x80, 5, 0xA1B2C3D4, 0xE5F6})); },
         [](BaseReader& r) { return r.writeConfig({1, 4, 0x80, 5, 0xA1B2C3D4, 0xE5F6}); }, {37, 38, 39, 40},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new card and a new reader for every case, because the page cache lives in the reader
        // and would carry over.
        EV1Bench bench(0);
        BaseReader reader("Base", bench.tag, nullptr);
        // An ASSERT inside one of these lambdas leaves only the lambda. The failure is recorded,
        // but the case still runs on.
        if (c.before)
            c.before(bench, reader);
        // Without this the frames sent by the preparation would be counted as well.
        bench.clearFrames();
        EXPECT_EQ(c.act(reader), c.error == nullptr);
        EXPECT_EQ(bench.writtenPages(), c.written);
        EXPECT_EQ(reader.error().what(), c.error ? c.error : "No error");
    }
}

TEST(UltralightEV1Base, ConfigurationOtpAndPassword)
{
    EV1Bench bench(0);
    BaseReader reader("Base", bench.tag, nullptr);
    ASSERT_TRUE(reader.writeConfig({0x11, 4, 0x80, 5, 0xA1B2C3D4, 0xE5F6}));
    // Page 37 starts with the first member and ends with the 4, page 38 starts with 0x80 and 5,
    // page 39 is the password with its high byte first, and page 40 is the PACK followed by two
    // zeros.
    EXPECT_EQ(ultest::pages(*bench.card, 37, 40), String::fromHex("11000004" "80050000" "A1B2C3D4" "E5F60000"));

    ASSERT_TRUE(reader.writeOTP({2, 0, 0, 0}));
    Bytes otp;
    ASSERT_TRUE(reader.readOTP(otp));
    EXPECT_EQ(otp, (Bytes{2, 0, 0, 0}));

    // The three attempts cover both places where a proof can fail. With the right password the
    // card answers E5F6, and it is the reader that compares this with the expected PACK. With a
    // wrong password the card itself refuses. That attempt comes last because a NAK halts the
    // card.
    EXPECT_TRUE(reader.verifyPassword(0xA1B2C3D4, 0xE5F6));
    EXPECT_FALSE(reader.verifyPassword(0xA1B2C3D4, 0x1234));
    EXPECT_EQ(reader.error().what(), "verifyPassword: Password ACK mismatch (exp=1234, recv=E5F6)");
    EXPECT_FALSE(reader.verifyPassword(0x01020304, 0xE5F6));
    EXPECT_EQ(reader.error().what(), "verifyPassword: Password mismatch : (1) InvalidArgument");
}

// --- UlvoLUC -----------------------------------------------------------------

// Creates the layout's card through a reader of its own.
template <typename Layout>
std::shared_ptr<RFID::Card> created(EV1Bench& bench)
{
    // This reader, with its page cache, is gone when the function returns. Callers select the card
    // again and build a new reader, which therefore has to work from the card's contents.
    Layout reader(bench.tag, bench.sams);
    auto card = reader.create();
    EXPECT_TRUE(card) << reader.error().what();
    return card;
}

// A complete UlvoLUC record. A write lacking a key is refused, so every member is present: numbers
// are 0, all times are equal, and only the version and the stored journeys flag stand out.
VariantMap lucRecord()
{
    VariantMap data;
    for (const char* key :
         {"state/status", "state/statusDeviceType", "state/statusDeviceId", "state/passengerType", "info/issuerId",
          "periodPass/productId", "periodPass/status", "periodPass/days", "storedJourneys/productId",
          "storedJourneys/status", "storedJourneys/journeys", "usageLog/deviceType", "usageLog/productType",
          "usageLog/journeysBefore", "usageLog/journeysAfter", "usageLog/deviceId", "usageLog/productId",
          "usageLog/routeId", "usageLog/routeExecutionId", "usageLog/fromStopId", "usageLog/toStopId",
          "usageLog/vehicleId", "info/carrierId", "topupLog/deviceType", "topupLog/productType",
          "topupLog/journeysBefore", "topupLog/journeysAfter", "topupLog/deviceId", "topupLog/productId"})
        data[key] = 0u;
    for (const char* key : {"state/statusTimestamp", "info/issueTimestamp", "periodPass/issueTimestamp",
                            "periodPass/activationTimestamp", "storedJourneys/issueTimestamp",
                            "storedJourneys/activationTimestamp", "usageLog/timestamp", "topupLog/timestamp"})
        data[key] = "2026-03-04T05:06:08Z";
    data["info/expiryDate"] = "2027-01-31";
    data["info/version"] = 1u;
    data["state/cardType/hasStoredJourneys"] = true;
    data["state/cardType/hasPeriodPass"] = false;
    return data;
}

TEST(UlvoLUC, CreateWithASamProtectsAndSignsTheCard)
{
    EV1Bench bench(1);
    UlvoLUC::CardReader reader(bench.tag, bench.sams);
    // The capture must begin before create(), since the checks on leaked secrets cover every line
    // logged while the card is being set up.
    LogCapture capture;
    const auto card = reader.create();
    const auto lines = capture.messages();
    ASSERT_TRUE(card) << reader.error().what() << testing::PrintToString(lines);

    // The record is 80 bytes, pages 4 to 23. Offset 8 is the first byte of page 6 (4 + 8 / 4) and
    // holds the version, 1; everything else is zero after creation.
    Bytes record(80, 0);
    record[8] = 1;
    EXPECT_EQ(hex(ultest::pages(*bench.card, 4, 23)), hex(record));
    // The 8-byte certificate covers the whole record and fills the two pages right behind it.
    EXPECT_EQ(hex(ultest::pages(*bench.card, 24, 25)), expectedMac(record, 8));
    const Bytes secrets = expectedSecrets();
    ASSERT_EQ(secrets.size(), 6u);
    // The last byte of page 37 is the first page under password protection, 4. The 0x80 at the
    // start of page 38 extends that protection from writing to reading, which the reads at the end
    // of this test depend on.
    EXPECT_EQ(ultest::page(*bench.card, 37), (Bytes{0, 0, 0, 4}));
    EXPECT_EQ(ultest::page(*bench.card, 38), (Bytes{0x80, 5, 0, 0}));
    EXPECT_EQ(ultest::page(*bench.card, 39), Bytes(secrets.begin(), secrets.begin() + 4));
    EXPECT_EQ(ultest::page(*bench.card, 40), (Bytes{secrets[4], secrets[5], 0, 0}));

    EXPECT_EQ(card->name(), "UlvoLUC");
    EXPECT_EQ(card->data()["info/version"].toUInt(), 1u);
    EXPECT_FALSE(card->data()["state/cardType/hasPeriodPass"].toBool());
    EXPECT_EQ(card->data()["usageLog/routeId"].toUInt(), 0u);
    // Neither the password nor the PACK reaches the log, frames included.
    EXPECT_EQ(logMentions(lines, hex(Bytes(secrets.begin(), secrets.begin() + 4))), "");
    EXPECT_EQ(logMentions(lines, hex(Bytes(secrets.begin() + 4, secrets.end()))), "");
    EXPECT_TRUE(LogCapture::contains(lines, "[UlvoLUC] Skipping password generation"));

    // The card now needs the password: without a SAM it cannot be read.
    bench.select();
    // With no SAM the reader has no way to derive the password, so the protected pages stay
    // closed. The card may be halted after the refusal, hence the new selection before the next
    // reader.
    UlvoLUC::CardReader withoutSam(bench.tag, {});
    EXPECT_FALSE(withoutSam.read(0, 0));
    bench.select();
    UlvoLUC::CardReader withSam(bench.tag, bench.sams);
    const auto again = withSam.read(0, 0);
    ASSERT_TRUE(again) << withSam.error().what();
    EXPECT_EQ(again->data()["info/version"].toUInt(), 1u);
}

TEST(UlvoLUC, CreateWithoutASamLeavesTheConfigurationAlone)
{
    EV1Bench bench(0);
    UlvoLUC::CardReader reader(bench.tag, {});
    ASSERT_TRUE(reader.create()) << reader.error().what();
    // No SAM means no certificate, so its pages keep their zeros while the record itself is still
    // written.
    EXPECT_EQ(ultest::pages(*bench.card, 24, 25), Bytes(8, 0));
    EXPECT_EQ(ultest::page(*bench.card, 6), (Bytes{1, 0, 0, 0}));
    // Setting a password that nobody present can derive again would lock the card, so the
    // configuration pages from 37 on must not be touched. Page 39 still holds its initial FF
    // bytes.
    for (int p : bench.writtenPages())
        EXPECT_LT(p, 37);
    EXPECT_EQ(ultest::page(*bench.card, 39), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(UlvoLUC, WritesSendOnlyChangedPagesAndTheCertificate)
{
    EV1Bench bench(1);
    ASSERT_TRUE(created<UlvoLUC::CardReader>(bench));
    bench.select();
    UlvoLUC::CardReader reader(bench.tag, bench.sams);
    ASSERT_TRUE(reader.read(0, 0));
    VariantMap data = lucRecord();
    // This first write brings the card to a known full record and fills the reader's cache. Only
    // the writes after it are measured.
    ASSERT_TRUE(reader.write(data)) << reader.error().what();

    data["usageLog/routeId"] = 0x1234u;  // record offsets 54 and 55: page 17
    bench.clearFrames();
    ASSERT_TRUE(reader.write(data)) << reader.error().what();
    // One changed page costs three writes, because the certificate covers the whole record and
    // both of its pages change with it. They go out after the data.
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{17, 24, 25}));
    bench.clearFrames();
    ASSERT_TRUE(reader.write(data));
    // The same data gives the same record and the same certificate, so every page matches the
    // cache and nothing is sent.
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{});

    const Bytes record = ultest::pages(*bench.card, 4, 23);
    // Numbers are stored low byte first: 0x1234 becomes 34 at offset 54 and 12 at offset 55.
    EXPECT_EQ(record[54], 0x34);
    EXPECT_EQ(record[55], 0x12);
    EXPECT_EQ(hex(ultest::pages(*bench.card, 24, 25)), expectedMac(record, 8));

    bench.select();
    // A reader with an empty cache and a check of the certificate, so these values are what the
    // card really holds.
    UlvoLUC::CardReader other(bench.tag, bench.sams);
    const auto card = other.read(0, 0);
    ASSERT_TRUE(card) << other.error().what();
    EXPECT_EQ(card->data()["usageLog/routeId"].toUInt(), 0x1234u);
    EXPECT_EQ(card->data()["info/expiryDate"].toString(), "2027-01-31");
    EXPECT_EQ(card->data()["usageLog/timestamp"].toString(), "2026-03-04T05:06:08Z");
    EXPECT_TRUE(card->data()["state/cardType/hasStoredJourneys"].toBool());
}

TEST(UlvoLUC, FlagsByteAndReadFallback)
{
    EV1Bench bench(0);
    // Written straight into the card's memory. The bench has no SAM, so there is no certificate
    // check that this change could break.
    bench.card->setPage(6, {0xFF, 0, 0, 0});
    UlvoLUC::CardReader reader(bench.tag, {});
    const auto card = reader.read(0, 0);
    ASSERT_TRUE(card) << reader.error().what();
    EXPECT_TRUE(card->data()["state/cardType/hasStoredJourneys"].toBool());
    EXPECT_TRUE(card->data()["state/cardType/hasPeriodPass"].toBool());
    // The low four bits of the byte are the version, so 0xFF reads as 15 with both flags set.
    EXPECT_EQ(card->data()["info/version"].toUInt(), 15u);
    ASSERT_TRUE(reader.write(card->data()));
    // 0xAF is 1010 1111: version 15 in the low half and the two flags in bits 7 and 5. Bits 6 and
    // 4 belong to no field, so they come back as 0 although the card held 1.
    EXPECT_EQ(ultest::page(*bench.card, 6)[0], 0xAF);

    // FAST_READ gets no answer: READ gives the same image.
    bench.select();
    UlvoLUC::CardReader fallback(bench.tag, {});
    // Only the next exchange is lost, which is the FAST_READ (0x3A). The card's record and
    // certificate, pages 4 to 25, are 22 pages; a READ (0x30) returns four, so the fallback needs
    // six.
    bench.driver->dropExchange(1);
    const auto same = fallback.read(0, 0);
    ASSERT_TRUE(same) << fallback.error().what();
    EXPECT_EQ(same->data()["info/version"].toUInt(), 15u);
    EXPECT_EQ(bench.count(0x3A), 1u);
    EXPECT_EQ(bench.count(0x30), 6u);  // pages 4, 8, ... 24
    EXPECT_EQ(same->data()["state/status"], card->data()["state/status"]);
}

TEST(UlvoLUC, ABadCertificateMakesTheCardUnreadableUntilAWriteRepairsIt)
{
    EV1Bench bench(1);
    ASSERT_TRUE(created<UlvoLUC::CardReader>(bench));
    // The record is changed behind the certificate's back, so the stored MAC no longer matches the
    // data.
    bench.card->setPage(10, {9, 9, 9, 9});
    bench.select();
    UlvoLUC::CardReader reader(bench.tag, bench.sams);
    EXPECT_FALSE(reader.read(0, 0));
    EXPECT_EQ(reader.error().code(), RFID::Error::CardReadWriteError);
    // Only the prefix is compared, because the text behind it comes from the SAM's answer.
    EXPECT_EQ(reader.error().what().rfind("verifyMac: ", 0), 0u) << reader.error().what();
    // A write does not depend on a valid certificate. It brings a complete record and a new MAC,
    // which is the way out for a card that cannot be read.
    ASSERT_TRUE(reader.write(lucRecord())) << reader.error().what();
    bench.select();
    UlvoLUC::CardReader other(bench.tag, bench.sams);
    EXPECT_TRUE(other.read(0, 0)) << other.error().what();
}

// --- UlvoLUCv2 -------------------------------------------------------------------

VariantMap v2Data(const std::shared_ptr<RFID::Card>& card)
{
    return card->data();
}

TEST(UlvoLUCv2, CreateOnABlankCard)
{
    EV1Bench bench(1);
    UlvoLUCv2::CardReader reader(bench.tag, bench.sams);
    LogCapture capture;
    const auto card = reader.create();
    const auto lines = capture.messages();
    ASSERT_TRUE(card) << reader.error().what() << testing::PrintToString(lines);
    // Page 3 is the one-time programmable page, whose bits can be set but not cleared. UlvoLUCv2
    // sets the 2 there during creation.
    EXPECT_EQ(ultest::page(*bench.card, 3), (Bytes{2, 0, 0, 0}));
    // The header is 32 bytes, pages 4 to 11. Offset 8 on page 6 holds version 2, and offset 28 is
    // the start of page 11, the selector, where 1 makes copy B current.
    Bytes header(32, 0);
    header[8] = 2;
    header[28] = 1;
    EXPECT_EQ(hex(ultest::pages(*bench.card, 4, 11)), hex(header));
    // Each copy is 11 pages of data (44 bytes) and one page with a 4-byte MAC: pages 12 to 23 for
    // copy A and 24 to 35 for copy B. Both are all zeros after creation, so they share one MAC.
    const std::string mac = expectedMac(Bytes(44, 0), 4);
    EXPECT_EQ(hex(ultest::pages(*bench.card, 12, 22)), hex(Bytes(44, 0)));
    EXPECT_EQ(hex(ultest::page(*bench.card, 23)), mac);
    EXPECT_EQ(hex(ultest::pages(*bench.card, 24, 34)), hex(Bytes(44, 0)));
    EXPECT_EQ(hex(ultest::page(*bench.card, 35)), mac);
    const Bytes secrets = expectedSecrets();
    EXPECT_EQ(ultest::pages(*bench.card, 37, 40),
              (Bytes{0, 0, 0, 4, 0x80, 5, 0, 0, secrets[0], secrets[1], secrets[2], secrets[3], secrets[4], secrets[5],
                     0, 0}));
    EXPECT_EQ(card->name(), "UlvoLUCv2");
    EXPECT_EQ(card->data()["info/version"].toUInt(), 2u);
    EXPECT_EQ(card->data()["state/statusDeviceType"].toUInt(), 0u);
    EXPECT_EQ(card->data()["product1/productId"].toUInt(), 0u);
    EXPECT_EQ(reader.currentLayout(), UlvoLUCv2::CardReader::CopyB);
    EXPECT_EQ(logMentions(lines, hex(Bytes(secrets.begin(), secrets.begin() + 4))), "");

    // Again on the same card: the password is proven, the configuration stays.
    bench.select();
    UlvoLUCv2::CardReader second(bench.tag, bench.sams);
    ASSERT_TRUE(second.create()) << second.error().what();
    // 0x1B is PWD_AUTH. The card is already protected by now, so creation has to prove the
    // password before it can write, and the reader that reads the result back proves it again.
    EXPECT_EQ(bench.count(0x1B), 2u);  // create and its read-back
    for (int p : bench.writtenPages())
        EXPECT_LT(p, 37);
}

TEST(UlvoLUCv2, CreateOnAUlvoLUCCardSucceedsTheSecondTime)
{
    EV1Bench bench(1);
    ASSERT_TRUE(created<UlvoLUC::CardReader>(bench));
    bench.select();
    UlvoLUCv2::CardReader first(bench.tag, bench.sams);
    // UlvoLUC protected the card from page 4 on. Page 3 lies below that, so it takes the 2, and
    // then the first header page is refused. The failed attempt thus leaves its mark in page 3,
    // and that is the state from which the second create succeeds.
    EXPECT_FALSE(first.create());
    EXPECT_EQ(first.error().what(), "writePages: [0004] : ERROR InvalidArgument");
    EXPECT_EQ(ultest::page(*bench.card, 3), (Bytes{2, 0, 0, 0}));
    bench.select();
    UlvoLUCv2::CardReader second(bench.tag, bench.sams);
    const auto card = second.create();
    ASSERT_TRUE(card) << second.error().what();
    EXPECT_EQ(card->data()["info/version"].toUInt(), 2u);
}

// A write goes to the copy that is not current and turns the selector as its last step, so the
// current copy stays whole until the new one is complete. Creation leaves B current; the three
// writes here therefore go to A, B and A.
TEST(UlvoLUCv2, WritesAlternateBetweenTheCopies)
{
    EV1Bench bench(1);
    UlvoLUCv2::CardReader reader(bench.tag, bench.sams);
    const auto created = reader.create();
    ASSERT_TRUE(created);
    VariantMap data = v2Data(created);
    data["product0/productId"] = 0x0102u;
    data["usageLog/routeId"] = 77u;

    bench.clearFrames();
    ASSERT_TRUE(reader.write(data)) << reader.error().what();
    std::vector<int> pages = bench.writtenPages();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 11);
    // Writing i + 1 on the left avoids size() - 1, which would wrap around for an empty list. The
    // last entry is left out because it is the selector page.
    for (size_t i = 0; i + 1 < pages.size(); ++i)
        EXPECT_TRUE(pages[i] >= 12 && pages[i] <= 23) << pages[i];
    // The MAC page of copy A comes after its data and before the selector, so the selector never
    // names a copy whose MAC is still missing.
    EXPECT_EQ(pages[pages.size() - 2], 23);
    EXPECT_EQ(ultest::page(*bench.card, 11), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(hex(ultest::page(*bench.card, 23)), expectedMac(ultest::pages(*bench.card, 12, 22), 4));

    bench.clearFrames();
    // The data is the same as before, yet pages are sent: the target is now copy B, which still
    // holds the zeros from creation.
    ASSERT_TRUE(reader.write(data)) << reader.error().what();
    pages = bench.writtenPages();
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages.back(), 11);
    EXPECT_EQ(pages[pages.size() - 2], 35);
    for (size_t i = 0; i + 1 < pages.size(); ++i)
        EXPECT_TRUE(pages[i] >= 24 && pages[i] <= 35) << pages[i];
    EXPECT_EQ(ultest::page(*bench.card, 11), (Bytes{1, 0, 0, 0}));

    // A changed top-up amount sends header page 9 first.
    data["topupLog/transactionAmount"] = 50u;
    bench.clearFrames();
    ASSERT_TRUE(reader.write(data));
    pages = bench.writtenPages();
    ASSERT_FALSE(pages.empty());
    // The top-up amount lives in the header that both copies share, not in a copy, so it has its
    // own page outside the alternation.
    EXPECT_EQ(pages.front(), 9);
    EXPECT_EQ(pages.back(), 11);

    bench.select();
    UlvoLUCv2::CardReader other(bench.tag, bench.sams);
    const auto card = other.read(0, 0);
    ASSERT_TRUE(card) << other.error().what();
    EXPECT_EQ(card->data()["product0/productId"].toUInt(), 0x0102u);
    EXPECT_EQ(card->data()["topupLog/transactionAmount"].toUInt(), 50u);
    EXPECT_EQ(other.currentLayout(), UlvoLUCv2::CardReader::CopyA);
}

TEST(UlvoLUCv2, ATornWriteLeavesTheOldCopyCurrent)
{
    EV1Bench bench(1);
    UlvoLUCv2::CardReader reader(bench.tag, bench.sams);
    const auto created = reader.create();
    ASSERT_TRUE(created);
    VariantMap data = v2Data(created);
    data["product0/productId"] = 0x0102u;
    data["product0/remainingValue"] = 9u;
    // The tear hits the first page of copy A, the target of the first write after creation. The
    // write stops there, so page 11 keeps its 1 and a new reader still finds copy B with product
    // 0.
    bench.driver->tearWriteAt(12);  // inside copy A
    EXPECT_FALSE(reader.write(data));

    bench.select();
    UlvoLUCv2::CardReader other(bench.tag, bench.sams);
    const auto card = other.read(0, 0);
    ASSERT_TRUE(card) << other.error().what();
    EXPECT_EQ(other.currentLayout(), UlvoLUCv2::CardReader::CopyB);
    EXPECT_EQ(card->data()["product0/productId"].toUInt(), 0u);
}

// A layout's card created by one reader, which then writes `changes` over
// the created data: the card's answer to the k-th exchange of that write is
// lost after the card carried the command out, for every k in turn. A lost
// answer to a page WRITE leaves the outcome unknown (203, read the card
// first); any other loss is 202. The same reader then writes again, either
// the same data or the data the card had before, and a reader that never saw
// the failure reads exactly what that one write gives.
template <typename Card, typename Layout>
void loseEachAnswerOfAWrite(int slots, const std::vector<std::pair<const char*, Variant>>& changes)
{
    using Bench = ultest::Bench<Card>;
    // The reader is handed back together with the data because the write under test must run on
    // the reader that created the card. Frames are cleared so that those seen later belong to that
    // write.
    const auto created = [](Bench& bench) {
        auto reader = std::make_unique<Layout>(bench.tag, bench.sams);
        const auto card = reader->create();
        EXPECT_TRUE(card) << reader->error().what();
        bench.clearFrames();
        return std::make_pair(std::move(reader), card ? card->data() : VariantMap{});
    };
    // The map is taken by value, so the caller's data stays as it was and can be reused as the
    // data from before.
    const auto changed = [&](VariantMap data) {
        for (const auto& [key, value] : changes)
            data[key] = value;
        return data;
    };
    // Selects the card again and reads with a new reader, so nothing remembered by the reader that
    // saw the failure can colour the result.
    const auto onCard = [](Bench& bench) {
        bench.select();
        Layout other(bench.tag, bench.sams);
        const auto card = other.read(0, 0);
        EXPECT_TRUE(card) << other.error().what();
        return card ? card->data() : VariantMap{};
    };

    // What one write gives, and what the card held before it.
    VariantMap before, once;
    {
        // The undisturbed reference run. Its two readings are what every disturbed run below has
        // to end up with.
        Bench bench(slots);
        auto [reader, data] = created(bench);
        before = onCard(bench);
        ASSERT_TRUE(reader->write(changed(data))) << reader->error().what();
        once = onCard(bench);
        // If the changes had no visible effect, the comparisons below would pass whatever
        // happened.
        ASSERT_FALSE(once == before);
    }

    size_t lostWrites = 0;
    for (const bool again : {true, false}) {
        SCOPED_TRACE(again ? "then the same write" : "then the data from before");
        bool through = false;
        // The number of exchanges is not fixed here: k rises until a write finishes before its
        // k-th exchange, which shows that every one has been lost once. 400 is only a bound
        // against an endless loop; reaching it leaves through false and fails the check below.
        for (size_t k = 1; !through && k < 400; ++k) {
            SCOPED_TRACE("answer lost at exchange " + std::to_string(k));
            Bench bench(slots);
            auto [reader, data] = created(bench);
            const VariantMap target = changed(data);
            // Set only after the card has been created, so that k counts from the first exchange
            // of the write.
            bench.driver->loseAnswer(k);
            if (reader->write(target)) {
                through = true;  // the write took fewer exchanges
                break;
            }
            const auto frames = bench.frames();
            // The card did receive the command whose answer was lost, so it is the last frame
            // recorded. 0xA2 is the page WRITE, the one command here that may have changed the
            // card.
            const bool pageWrite = !frames.empty() && !frames.back().empty() && frames.back()[0] == 0xA2;
            lostWrites += pageWrite;
            const std::string what = reader->error().what();
            if (pageWrite) {
                EXPECT_EQ(reader->error().code(), RFID::Error::CardWriteOutcomeUnknown) << what;
                EXPECT_NE(what.find("the write may have reached the card: read the card before any retry"),
                          std::string::npos)
                    << what;
            } else {
                EXPECT_EQ(reader->error().code(), RFID::Error::CardReadWriteError) << what;
                EXPECT_EQ(what.find("may have reached"), std::string::npos) << what;
            }

            // No new selection and no new reader: the same object has to cope with a page whose
            // content it no longer knows. Had its cache kept the old or the new bytes as certain,
            // one of the two retries could skip a page that needs writing.
            ASSERT_TRUE(reader->write(again ? target : before)) << reader->error().what();
            const VariantMap result = onCard(bench);
            EXPECT_TRUE(result == (again ? once : before)) << result.toJson().dump();
        }
        EXPECT_TRUE(through);
    }
    // Guards against a run in which the lost answers never fell on a page write, which would leave
    // the unknown outcome untested.
    EXPECT_GT(lostWrites, 2u);
}

TEST(UltralightLayouts, ALostAnswerToAPageWriteIsAnUnknownOutcomeAndARetryEqualsOneWrite)
{
    // Each entry wraps one instantiation of the template. An ASSERT that fails inside it returns
    // from that call only, so the remaining layouts are still checked.
    const struct {
        const char* layout;
        std::function<void()> check;
    } layouts[] = {
        {"UlvoLUC",
         [] {
             loseEachAnswerOfAWrite<sim::UltralightEV1Card, UlvoLUC::CardReader>(
                 1, {{"storedJourneys/journeys", Variant(5u)}, {"usageLog/routeId", Variant(0x1234u)}});
         }},
        {"UlvoLUCv2",
         [] {
             loseEachAnswerOfAWrite<sim::UltralightEV1Card, UlvoLUCv2::CardReader>(
                 1, {{"product0/productId", Variant(0x0102u)}, {"usageLog/routeId", Variant(77u)}});
         }},
        {"KavrelLUC",
         [] {
             // KavrelLUC runs on an Ultralight C card and gets two SAMs, unlike the two EV1
             // layouts above.
             loseEachAnswerOfAWrite<sim::UltralightCCard, KavrelLUC::CardReader>(
                 2, {{"counters/contractValue", Variant(5u)}, {"usageLog/boardingStopMachineId", Variant(0x01020304u)}});
         }},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        l.check();
    }
}

TEST(UlvoLUCv2, AnySelectorButZeroNamesCopyB)
{
    EV1Bench bench(1);
    // The leading :: is needed because the variable being declared has the same name and already
    // hides the function template in its own initialiser.
    const auto created = ::created<UlvoLUCv2::CardReader>(bench);
    ASSERT_TRUE(created);
    // The MAC covers only a copy's own data, so changing the selector page by hand does not make
    // the card unreadable.
    bench.card->setPage(11, {2, 0, 0, 0});
    bench.select();
    UlvoLUCv2::CardReader reader(bench.tag, bench.sams);
    ASSERT_TRUE(reader.read(0, 0)) << reader.error().what();
    EXPECT_EQ(reader.currentLayout(), UlvoLUCv2::CardReader::CopyB);
    bench.clearFrames();
    ASSERT_TRUE(reader.write(v2Data(created)));
    for (int p : bench.writtenPages())
        EXPECT_TRUE(p < 24) << p;  // copy B, the current one, is left alone
    // Whatever non-zero value stood there, the write replaces it with a plain 0 for copy A.
    EXPECT_EQ(ultest::page(*bench.card, 11), (Bytes{0, 0, 0, 0}));
}

TEST(UlvoLUCv2, HeaderNibbles)
{
    UlvoLUCv2::CardReader::CardData data{Bytes(32, 0), Bytes(44, 0)};
    // One byte carries two fields: the high half 0xA is the device type, 10, and the low half is
    // the version, 3.
    data.header[8] = 0xA3;
    const VariantMap map = UlvoLUCv2::CardReader::decodeData(data);
    EXPECT_EQ(map["state/statusDeviceType"].toUInt(), 10u);
    EXPECT_EQ(map["info/version"].toUInt(), 3u);
    EXPECT_EQ(UlvoLUCv2::CardReader::encodeData(map).header[8], 0xA3);
    // A value that does not fit its 4 bits is refused, not masked.
    VariantMap changed = map;
    // 26 is 0x1A, whose low four bits are again 10. Masking would silently store the old value, so
    // encodeData has to throw.
    changed["state/statusDeviceType"] = 26u;
    EXPECT_THROW(UlvoLUCv2::CardReader::encodeData(changed), std::invalid_argument);
}

// --- card images made independently (make_ultralight_images.py) -----------------------

TEST(UltralightEV1Images, PersonalisedCardsRead)
{
    {
        SCOPED_TRACE("UlvoLUC");
        EV1Bench bench(1);
        // Loading an image selects the card again and replaces bench.tag, so the reader must be
        // made after this line.
        bench.load("ulvoluc-personalised.pages");
        UlvoLUC::CardReader reader(bench.tag, bench.sams);
        const auto card = reader.read(0, 0);
        ASSERT_TRUE(card) << reader.error().what();
        EXPECT_EQ(card->data()["state/status"].toUInt(), 3u);
        EXPECT_EQ(card->data()["info/version"].toUInt(), 1u);
        EXPECT_TRUE(card->data()["state/cardType/hasStoredJourneys"].toBool());
        EXPECT_TRUE(card->data()["state/cardType/hasPeriodPass"].toBool());
        EXPECT_EQ(card->data()["storedJourneys/journeys"].toUInt(), 9u);
        EXPECT_EQ(card->data()["usageLog/routeId"].toUInt(), 0x1234u);
        EXPECT_EQ(card->data()["info/carrierId"].toUInt(), 7u);
    }
    const struct {
        const char* image;
        // The images store a different remaining value in what each copy shows, 4 through copy A
        // and 5 through copy B, so reading the wrong copy is noticed.
        unsigned remaining;
        uint32_t layout;
    } cases[] = {
        {"ulvolucv2-copy-a.pages", 4, UlvoLUCv2::CardReader::CopyA},
        {"ulvolucv2-copy-b.pages", 5, UlvoLUCv2::CardReader::CopyB},
        {"ulvolucv2-selector-2.pages", 5, UlvoLUCv2::CardReader::CopyB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EV1Bench bench(1);
        bench.load(c.image);
        UlvoLUCv2::CardReader reader(bench.tag, bench.sams);
        const auto card = reader.read(0, 0);
        ASSERT_TRUE(card) << reader.error().what();
        EXPECT_EQ(reader.currentLayout(), c.layout);
        EXPECT_EQ(card->data()["product0/remainingValue"].toUInt(), c.remaining);
        EXPECT_EQ(card->data()["product0/productId"].toUInt(), 0x0102u);
        EXPECT_EQ(card->data()["topupLog/transactionAmount"].toUInt(), 25u);
        EXPECT_EQ(card->data()["state/statusDeviceType"].toUInt(), 3u);
        EXPECT_EQ(card->data()["info/version"].toUInt(), 2u);
        // The next write goes to the other copy and turns the selector to it.
        VariantMap data = card->data();
        data["product0/remainingValue"] = c.remaining - 1;
        ASSERT_TRUE(reader.write(data)) << reader.error().what();
        // From copy A the selector goes to 1 and from copy B to 0. The image with selector 2
        // counts as copy B, so it goes to 0 as well.
        EXPECT_EQ(ultest::page(*bench.card, 11)[0], c.layout == UlvoLUCv2::CardReader::CopyA ? 1 : 0);
    }
}

// --- exchanges per read -------------------------------------------------------------

TEST(UltralightEV1Reads, ExchangesAndSamOperationsPerRead)
{
    const struct {
        const char* what;
        std::function<std::shared_ptr<RFID::CardReader>(EV1Bench&)> make;
        // FAST_READ commands (0x3A) that a first read needs. The second half of the test also uses
        // it to tell the two layouts apart.
        size_t fastReads;
    } layouts[] = {
        {"UlvoLUC", [](EV1Bench& b) { return std::make_shared<UlvoLUC::CardReader>(b.tag, b.sams); }, 1},
        {"UlvoLUCv2", [](EV1Bench& b) { return std::make_shared<UlvoLUCv2::CardReader>(b.tag, b.sams); }, 2},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        EV1Bench bench(1);
        // Created through a temporary reader, so the reader measured below starts with no
        // password, no activated keys and no cached pages.
        ASSERT_TRUE(layout.make(bench)->create());
        bench.select();
        const auto reader = layout.make(bench);
        const auto samApdus = [&](uint8_t ins) { return bench.samCommands(0, ins); };
        bench.driver->withLock([&] { bench.simSams[0]->clearLog(); });
        ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
        // A fresh reader: the password proof, the page reads, two key
        // activations, the password's encipherment and one MAC check.
        EXPECT_EQ(bench.count(0x1B), 1u);
        EXPECT_EQ(bench.count(0x3A), layout.fastReads);
        // The total leaves no room for any other card command: 1 + 1 = 2 frames for UlvoLUC and 1
        // + 2 = 3 for UlvoLUCv2.
        EXPECT_EQ(bench.frames().size(), 1 + layout.fastReads);
        EXPECT_EQ(samApdus(0x01), 2u);
        EXPECT_EQ(samApdus(0x0E), 1u);
        EXPECT_EQ(samApdus(0x5C), 1u);
        // 2 + 1 + 1 = 4, so the SAM received nothing beyond the three kinds of command counted
        // above.
        EXPECT_EQ(bench.simSams[0]->log().size(), 4u);

        // The same reader again: password and keys are known; UlvoLUC's image
        // comes from its page cache.
        bench.clearFrames();
        bench.driver->withLock([&] { bench.simSams[0]->clearLog(); });
        ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
        // The card is sent the password again even on the second read. What is saved is the SAM's
        // work: the reader has kept the password, so only the MAC check is left in the SAM's log.
        EXPECT_EQ(bench.count(0x1B), 1u);
        EXPECT_EQ(bench.count(0x3A), layout.fastReads == 1 ? 0u : 2u);
        EXPECT_EQ(bench.simSams[0]->log().size(), 1u);
        EXPECT_EQ(samApdus(0x5C), 1u);
    }
}

// --- another instance's SAM --------------------------------------------------------

// Another instance's SAM as the layouts see it (an RFID::MqttAdapter), whose
// offline-key commands reach a local simulated SAM on the adapter's channel.
class RemoteSam : public RFID::MqttAdapter {
public:
    // The SAM passed in must be an NFC::MifareSAM. For any other type the cast gives null, and the
    // first forwarded command would dereference it.
    explicit RemoteSam(std::shared_ptr<NFC::SAM> local)
        : MqttAdapter({}, "ulvo/bus1/rfid", {{"slot", 0}, {"type", 1}}),
          m_local(std::dynamic_pointer_cast<NFC::MifareSAM>(std::move(local)))
    {
    }
    ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) override
    {
        // Only activations are counted, because the number of times a key is activated is what
        // separates a remote SAM from a local one.
        ++activations;
        return local().activateOfflineKey(keyNo, keyVer, divInput);
    }
    ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher) override
    {
        return local().encipherOfflineData(plain, cipher);
    }
    ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t length) override
    {
        return local().generateMAC(data, mac, length);
    }
    ErrorCode verifyMAC(const Bytes& data, uint8_t length) override { return local().verifyMAC(data, length); }

    int activations = 0;

private:
    NFC::MifareSAM& local()
    {
        // The channel is set before every forwarded command, since the local object keeps its own
        // channel setting and is also reachable through the bench's SAM list.
        m_local->setLogicalChannel(logicalChannel());
        return *m_local;
    }
    std::shared_ptr<NFC::MifareSAM> m_local;
};

TEST(UlvoLUCv2, ARemoteSamIsGivenItsKeysBeforeEachUse)
{
    EV1Bench bench(1);
    const auto remote = std::make_shared<RemoteSam>(bench.sams[0]);
    const RFID::CardReaderFactory::SAMList sams{remote};
    UlvoLUCv2::CardReader reader(bench.tag, sams);
    const auto card = reader.create();
    ASSERT_TRUE(card) << reader.error().what();
    VariantMap data = card->data();
    data["product1/remainingValue"] = 3u;
    ASSERT_TRUE(reader.write(data)) << reader.error().what();

    // Other instances use that SAM in between: a remembered activation counts
    // for nothing, so each signature check activates its key again.
    bench.select();
    UlvoLUCv2::CardReader other(bench.tag, sams);
    ASSERT_TRUE(other.read(0, 0)) << other.error().what();
    // The first read also had to derive the password. Resetting here leaves only the second read,
    // where the password is known and the signature key is the one key still needed.
    remote->activations = 0;
    const auto again = other.read(0, 0);
    ASSERT_TRUE(again) << other.error().what();
    EXPECT_EQ(again->data()["product1/remainingValue"].toUInt(), 3u);
    EXPECT_EQ(remote->activations, 1);

    // A local SAM keeps its activations: the second read activates nothing.
    bench.select();
    // The same simulated SAM, now used directly and not through the adapter, so the layout may
    // rely on what it activated before.
    UlvoLUCv2::CardReader local(bench.tag, bench.sams);
    ASSERT_TRUE(local.read(0, 0));
    bench.driver->withLock([&] { bench.simSams[0]->clearLog(); });
    ASSERT_TRUE(local.read(0, 0));
    EXPECT_EQ(bench.samCommands(0, 0x01), 0u);
}

// --- through the card engine -------------------------------------------------------

TEST(UltralightEngine, AWriteLackingAKeyEndsWithTheEnginesErrorBeforeAnyPage)
{
    for (const char* layout : {"UlvoLUC", "UlvoLUCv2"}) {
        SCOPED_TRACE(layout);
        rivane_test::Engine engine(rivane_test::testConfig(false));
        auto card = std::make_shared<sim::UltralightEV1Card>(ultest::Uid);
        engine.startWithCard(card);
        const auto created = engine.manager->createCard(layout, VariantMap());
        ASSERT_TRUE(created) << engine.manager->error().what();
        // The data returned by creation is complete, so removing this one key is the only reason
        // left for a refusal.
        const VariantMap lacking = ultest::without(created->data(), "usageLog/routeId");
        const Bytes before = ultest::pages(*card, 4, 40);
        EXPECT_FALSE(engine.manager->writeCard(lacking, layout));
        EXPECT_EQ(engine.manager->error().code(), RFID::Error::CardReadWriteError);
        // The text has no method name in front, unlike errors raised inside a layout's own
        // operations.
        EXPECT_EQ(engine.manager->error().what(), "Key not found: usageLog/routeId");
        EXPECT_EQ(ultest::pages(*card, 4, 40), before);
    }
}

// A date or time the layout cannot hold is refused with 202 naming the
// member and the range, before any page is written (it was stored as another
// date: 1989 as 1990, 2030-02-30 as 2030-03-02); the range's edges are kept.
TEST(UltralightEngine, DatesTheLayoutCannotHoldAreRefusedBeforeAnyPage)
{
    const char* const dates = "1990-01-01 to 2117-12-31";
    const char* const times = "1990-01-01T00:00:00Z to 2117-12-31T23:59:59Z";
    const struct {
        const char* layout;
        const char* key;
        const char* range;
        // The range text expected in the error. Days missing from the calendar get the same
        // message as days outside the range: 2031-02-29 is refused, while 2028-02-29 in a leap
        // year is kept.
        std::vector<const char*> refused;
        std::vector<const char*> kept;
    } fields[] = {
        {"UlvoLUC", "info/expiryDate", dates, {"2030-02-30", "1989-12-31", "2118-01-01", "x"}, {"2117-12-31", "1990-01-01"}},
        {"UlvoLUC", "usageLog/timestamp", times, {"1980-01-01T00:00:00Z", "2030-04-31T08:00:00Z"}, {"2117-12-31T23:59:58Z"}},
        {"UlvoLUCv2", "info/issueTimestamp", times, {"2031-02-29T12:00:00Z", "2118-01-01T00:00:00Z"}, {"2028-02-29T12:00:00Z"}},
        {"UlvoLUCv2", "usageLog/initialTimestamp", times, {"1989-12-31T23:59:58Z", "2030-01-01T00:00:60Z"}, {"1990-01-01T00:00:00Z"}},
    };
    for (const auto& field : fields) {
        rivane_test::Engine engine(rivane_test::testConfig(false));
        auto card = std::make_shared<sim::UltralightEV1Card>(ultest::Uid);
        engine.startWithCard(card);
        const auto created = engine.manager->createCard(field.layout, VariantMap());
        ASSERT_TRUE(created) << engine.manager->error().what();
        for (const char* value : field.refused) {
            SCOPED_TRACE(std::string(field.layout) + " " + field.key + " = " + value);
            // Each value starts again from the data of the created card, so a refused or stored
            // value never carries over into the next attempt.
            VariantMap data = created->data();
            data[field.key] = value;
            const Bytes before = ultest::pages(*card, 4, 40);
            EXPECT_FALSE(engine.manager->writeCard(data, field.layout));
            EXPECT_EQ(engine.manager->error().code(), RFID::Error::CardReadWriteError);
            // Text that cannot be parsed at all gets a message about the expected form. Everything
            // that looks like a date but is not acceptable gets the range.
            const std::string form = std::string(value) == "x" ? "not a date in the form %Y-%m-%d"
                                                               : std::string("not a date from ") + field.range;
            EXPECT_EQ(engine.manager->error().what(), std::string("Invalid value of ") + field.key + ": " + form);
            EXPECT_EQ(ultest::pages(*card, 4, 40), before);
        }
        for (const char* value : field.kept) {
            SCOPED_TRACE(std::string(field.layout) + " " + field.key + " = " + value);
            VariantMap data = created->data();
            data[field.key] = value;
            ASSERT_TRUE(engine.manager->writeCard(data, field.layout)) << engine.manager->error().what();
            const auto read = engine.manager->readCard(field.layout, 0, 0);
            ASSERT_TRUE(read) << engine.manager->error().what();
            // The value has to come back as exactly the same text, so an edge date that was
            // shifted or cut off while being stored would show here.
            EXPECT_EQ(read->data()[field.key].toString(), value);
        }
    }
}

TEST(UltralightEngine, UlvoLUCv2ThroughTheEnginesOwnSam)
{
    samtest::InFolder folder;  // the key store's file
    // Here the engine has to unlock the SAM itself, unlike the bench, which unlocks it directly.
    // The key's position 2 matches the host key entry in the SAM image.
    rivane_test::Engine engine(RFID::Config(nlohmann::json{
        {"device", "/dev/sim-rfid"},
        {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", ultest::HostKey}}}}}}));
    // The SAM is in its slot before the engine starts, so that it is there when the engine sets up
    // its SAMs.
    engine.driver->insert(0, ultest::ultralightSam());
    auto card = std::make_shared<sim::UltralightEV1Card>(ultest::Uid);
    engine.startWithCard(card);
    const auto created = engine.manager->createCard("UlvoLUCv2", VariantMap());
    ASSERT_TRUE(created) << engine.manager->error().what();
    // Only a SAM that was unlocked and holds the signature key can produce this MAC, so a match
    // shows that the engine's own SAM was used.
    EXPECT_EQ(hex(ultest::page(*card, 23)), expectedMac(Bytes(44, 0), 4));
    VariantMap data = created->data();
    data["usageLog/vehicleId"] = 4711u;
    // With "auto" the write names no layout and the engine has to find it; the read that follows
    // names UlvoLUCv2 and must see the same card.
    ASSERT_TRUE(engine.manager->writeCard(data, "auto")) << engine.manager->error().what();
    const auto read = engine.manager->readCard("UlvoLUCv2", 0, 0);
    ASSERT_TRUE(read) << engine.manager->error().what();
    EXPECT_EQ(read->data()["usageLog/vehicleId"].toUInt(), 4711u);
}

} // namespace
