// Ultralight and Classic tag objects: framing, CRC_A and ACK/NAK mapping
// against a scripted card, then the real command flows against the simulated
// Ultralight EV1 (MF0UL21) and Ultralight C cards.
#include "Common/NFCCrypto.h"
#include "Common/ISO14443.h"
#include "Log.h"
#include "Protocols/Classic.h"
#include "Protocols/Ultralight.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using Bytes = std::vector<uint8_t>;
using NFC::Ultralight;
using Error = NFC::Ultralight::Error;

Bytes hex(const std::string& text)
{
    return String::fromHex(text);
}

// Appends the CRC_A the way a card would (the simulator's own CRC).
Bytes withCrc(Bytes data)
{
    const uint16_t crc = sim::UltralightCard::crcA(data);
    // The low byte goes first, as type A frames carry it: for 30 04 the CRC value is 0xEE26 and
    // the frame ends in 26 EE.
    data.push_back(static_cast<uint8_t>(crc));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    return data;
}

// A card that answers from a queue and records what it was sent.
class ScriptedCard : public sim::ContactlessCard {
public:
    Bytes uid() const override { return hex("04112233445566"); }
    // Field::select() asserts that the search reports MifareUltralight, so the ATQA and SAK here
    // must stay those of an Ultralight.
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x00; }
    std::optional<Bytes> transceive(const Bytes& frame) override
    {
        // Recorded before the queue is looked at, so a command that gets no answer can still be
        // checked.
        frames.push_back(frame);
        // An empty queue is silence, just like a queued nullopt. Tests that care only about the
        // request therefore need not queue anything.
        if (answers.empty())
            return std::nullopt;
        // Taken as a copy, because pop_front() destroys the element.
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    // A nullopt entry is a silent card and uses up one exchange. An empty Bytes is something else:
    // an answer of zero length, which maps to InvalidResponseSize instead of Timeout.
    std::deque<std::optional<Bytes>> answers;
    std::vector<Bytes> frames;
};

// Puts a card into the field of a simulated reader and keeps the tag object made from the search
// result. The reader has to be open and its RF on before the card enters and is searched for,
// which the constructor does in that order.
class Field {
public:
    explicit Field(std::shared_ptr<sim::ContactlessCard> card) : m_card(std::move(card))
    {
        driver->open("sim", 0, nullptr);
        driver->enableRF();
        driver->enter(m_card);
        select();
    }
    // Searches again and replaces the tag object. Tests call it to wake a card that went idle
    // after a NAK, or to drop an authentication. References to the old object dangle afterwards.
    // The checks sit here and not in the constructor because the ASSERT_ macros return from the
    // enclosing function, which must be void.
    void select()
    {
        int type = 0;
        Bytes uid;
        Bytes ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        ASSERT_EQ(type, NFC::Tag::MifareUltralight);
        tag = std::make_unique<Ultralight>(iso, uid, ats);
    }

    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>();
    // Members are initialised in the order of their declaration, so driver has to stay above iso.
    std::shared_ptr<NFC::ISO14443> iso = std::make_shared<NFC::ISO14443>(driver);
    std::unique_ptr<Ultralight> tag;

private:
    std::shared_ptr<sim::ContactlessCard> m_card;
};

// Framing tests against the scripted card. The order of the members matters: field needs card, and
// tag is bound to the object that field holds. As that reference is bound once, these tests must
// not call field.select().
class UltralightFraming : public testing::Test {
protected:
    std::shared_ptr<ScriptedCard> card = std::make_shared<ScriptedCard>();
    Field field{card};
    Ultralight& tag = *field.tag;
};

TEST(CrcA, IsoExamplesAndCommandFrames)
{
    // The CRC helper is checked against fixed values, because the tests below build answers and
    // expected frames with it. An error shared by both sides would otherwise go unseen.
    EXPECT_EQ(withCrc(hex("0000")), hex("0000A01E"));
    EXPECT_EQ(withCrc(hex("1234")), hex("123426CF"));
    // The read of page 4 and the version request, which the framing tests expect as literal bytes
    // too.
    EXPECT_EQ(withCrc(hex("3004")), hex("300426EE"));
    EXPECT_EQ(withCrc(hex("60")), hex("60F832"));
}

TEST_F(UltralightFraming, ReadAppendsCrcAndChecksTheAnswer)
{
    // One read returns four pages of 4 bytes, so 16 data bytes and two CRC bytes make a full
    // answer of 18.
    const Bytes pages = hex("00112233445566778899AABBCCDDEEFF");
    card->answers.push_back(withCrc(pages));
    Bytes data;
    EXPECT_EQ(tag.read(4, data), Error::None);
    EXPECT_EQ(data, pages);
    EXPECT_EQ(card->frames.back(), hex("300426EE"));

    Bytes flipped = withCrc(pages);
    // One data bit changes while the CRC stays as computed, so the length is right and the CRC
    // check alone can refuse the answer.
    flipped[5] ^= 0x10;
    card->answers.push_back(flipped);
    // The marker byte shows that a failed read leaves the caller's buffer as it was.
    Bytes untouched{0xEE};
    EXPECT_EQ(tag.read(4, untouched), Error::InvalidCrc);
    EXPECT_EQ(untouched, Bytes{0xEE});
}

TEST_F(UltralightFraming, ShortAnswersMapToErrors)
{
    // One answer with the result it must give for a read and for a write. The two differ where an
    // answer is good for one command only.
    struct Case {
        std::optional<Bytes> answer;
        Error read;
        Error write;
    };
    // A read wants 18 bytes and a write wants an acknowledge, so 0x0A is success for the write but
    // a wrong size for the read. The 17 zero bytes are one short of a full read. Two bytes count
    // as a CRC over no data: withCrc({}) holds the right one and passes for the write, while 00 00
    // does not match and gives InvalidCrc.
    const Case cases[] = {
        {Bytes{0x0A}, Error::InvalidResponseSize, Error::None},
        {Bytes{0x00}, Error::InvalidArgument, Error::InvalidArgument},
        {Bytes{0x01}, Error::InvalidCrc, Error::InvalidCrc},
        {Bytes{0x04}, Error::CounterOverflow, Error::CounterOverflow},
        {Bytes{0x05}, Error::EEPROMWriteError, Error::EEPROMWriteError},
        {Bytes{0x06}, Error::OtherError, Error::OtherError},
        {Bytes{0x07}, Error::EEPROMWriteError, Error::EEPROMWriteError},
        {Bytes{0x09}, Error::OtherError, Error::OtherError},
        {Bytes{0x03}, Error::Unknown, Error::Unknown},
        {Bytes{}, Error::InvalidResponseSize, Error::InvalidResponseSize},
        {std::nullopt, Error::Timeout, Error::Timeout},
        {Bytes(17, 0), Error::InvalidResponseSize, Error::InvalidResponseSize},
        {withCrc({}), Error::InvalidResponseSize, Error::None},
        {hex("0000"), Error::InvalidResponseSize, Error::InvalidCrc},
    };
    for (const auto& c : cases) {
        const std::string label = c.answer ? String::toHex(*c.answer) : "silent";
        // Two copies, one for the read and one for the write. The assignment also discards
        // whatever an earlier case left in the queue.
        card->answers = {c.answer, c.answer};
        // The read succeeds in none of the cases, so the marker has to survive in every one.
        Bytes data{0x42};
        EXPECT_EQ(tag.read(0, data), c.read) << label;
        EXPECT_EQ(data, Bytes{0x42}) << label;
        EXPECT_EQ(tag.write(4, hex("01020304")), c.write) << label;
    }
    // The write was the last command of the loop: A2, page 04, the four data bytes, then the CRC.
    EXPECT_EQ(card->frames.back(), withCrc(hex("A20401020304")));
}

TEST_F(UltralightFraming, FastReadAndVersionFrames)
{
    card->answers.push_back(withCrc(Bytes(16, 0x5A)));
    Bytes data;
    // The frame carries a first and a last page, not a count: 4 pages from page 4 end at 4 + 4 - 1
    // = 7, hence 3A 04 07.
    EXPECT_EQ(tag.fastRead(4, 4, data), Error::None);
    EXPECT_EQ(card->frames.back(), hex("3A04071F43"));
    EXPECT_EQ(data, Bytes(16, 0x5A));

    // The end page wraps within one byte; the answer must have 2 pages.
    card->answers.push_back(withCrc(Bytes(16, 0)));
    // 0xFF + 2 - 1 = 0x100, which is sent as end page 0x00. Two pages need 8 data bytes, so the 16
    // queued here are refused although their CRC is right.
    EXPECT_EQ(tag.fastRead(0xFF, 2, data), Error::InvalidResponseSize);
    EXPECT_EQ(card->frames.back(), hex("3AFF0000AF"));

    // A count no frame can carry is refused here, not by the card.
    const size_t framesBefore = card->frames.size();
    // Cut to one byte, both counts would give an end page that looks valid: 0 - 1 becomes 0xFF,
    // and 257 - 1 = 0x100 becomes 0x00.
    EXPECT_EQ(tag.fastRead(0, 0, data), Error::ArgumentRefused);
    EXPECT_EQ(tag.fastRead(0, 257, data), Error::ArgumentRefused);
    EXPECT_EQ(card->frames.size(), framesBefore);
    EXPECT_STREQ(NFC::Ultralight::errorToStr(Error::ArgumentRefused), "ArgumentRefused");

    card->answers.push_back(withCrc(hex("0004030101000E03")));
    Bytes version;
    EXPECT_EQ(tag.getVersion(version), Error::None);
    EXPECT_EQ(card->frames.back(), hex("60F832"));
    EXPECT_EQ(version, hex("0004030101000E03"));
}

TEST_F(UltralightFraming, PasswordAuthenticationFrameAndPack)
{
    card->answers.push_back(withCrc(hex("ABCD")));
    uint16_t pack = 0;
    EXPECT_EQ(tag.authenticatePass(0x11223344, pack), Error::None);
    // The password follows the command byte with its high byte first.
    EXPECT_EQ(card->frames.back(), withCrc(hex("1B11223344")));
    // The first byte of the answer is the high byte of the PACK.
    EXPECT_EQ(pack, 0xABCD);

    Bytes bad = withCrc(hex("1234"));
    // Index 3 is the second CRC byte, so the PACK itself arrives intact and must still be thrown
    // away.
    bad[3] ^= 1;
    card->answers.push_back(bad);
    EXPECT_EQ(tag.authenticatePass(0x11223344, pack), Error::InvalidCrc);
    EXPECT_EQ(pack, 0xABCD);
}

TEST_F(UltralightFraming, PasswordsAndKeysStayOutOfTheFrameLog)
{
    ::Log::open("nfc-test", true, false);
    ::Log::setLevel(::Log::Debug);
    // No answers are queued, so the commands below get no reply. Their results are ignored because
    // this test looks at the logged requests alone.
    testing::internal::CaptureStderr();
    uint16_t pack = 0;
    tag.authenticatePass(0xC0FFEE42, pack);
    tag.write(0x2C, hex("DEADBEEF"));
    tag.write(0x04, hex("CAFEBABE"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("C0FFEE42"), std::string::npos) << log;
    // 7 is the length of the real frame: one command byte, four password bytes and two CRC bytes.
    // The command stays readable and what follows is masked.
    EXPECT_NE(log.find("[ISO14443]  > (  7) 1B**"), std::string::npos) << log;
    EXPECT_EQ(log.find("DEADBEEF"), std::string::npos) << log;
    // 0x2C is the first key page of the Ultralight C, so the data of a write there is masked while
    // command and page stay visible.
    EXPECT_NE(log.find("A22C****"), std::string::npos) << log;
    // Page 4 is ordinary memory. Its data must stay in the log, which also shows that masking goes
    // by page and does not cover all writes.
    EXPECT_NE(log.find("A204CAFEBABE"), std::string::npos) << log;
}

TEST(UltralightErrors, Texts)
{
    EXPECT_STREQ(Ultralight::errorToStr(Error::None), "None");
    EXPECT_STREQ(Ultralight::errorToStr(Error::EEPROMWriteError), "EEPROMWriteError");
    EXPECT_STREQ(Ultralight::errorToStr(Error::InvalidResponseSize), "InvalidResponseSize");
    EXPECT_STREQ(Ultralight::errorToStr(Error::Unknown), "Unknown");
    EXPECT_STREQ(Ultralight::errorToStr(static_cast<Error>(6)), "Unkown");
    EXPECT_EQ(Ultralight::checkACK(0x0A), Error::None);
    // 0xFF is no code that the mapping knows, so it falls to Unknown.
    EXPECT_EQ(Ultralight::checkACK(0xFF), Error::Unknown);
}

TEST(ClassicTag, ReportsTypeEightWhateverTheSearchSaid)
{
    auto driver = std::make_shared<sim::SimDriver>();
    auto iso = std::make_shared<NFC::ISO14443>(driver);
    const auto classic = NFC::Classic::make(iso, hex("01020304"), {});
    // make() gets a UID and an empty third argument, nothing that tells the size of the card, and
    // the type is still the 4K one.
    EXPECT_EQ(classic->type(), NFC::Tag::MifareClassic4K);
    EXPECT_EQ(classic->uid(), hex("01020304"));
    EXPECT_EQ(classic->iso14443(), iso);
}

// --- against the simulated Ultralight EV1 ----------------------------------

const Bytes uidEV1 = hex("04A1B2C3D4E5F6");

class UltralightEV1 : public testing::Test {
protected:
    std::shared_ptr<sim::UltralightEV1Card> card = std::make_shared<sim::UltralightEV1Card>(uidEV1);
    Field field{card};
    // Fetched anew on each call, since field.select() replaces the tag object in the middle of a
    // test.
    Ultralight& tag() { return *field.tag; }
};

TEST_F(UltralightEV1, WriteReadWrapFastReadAndVersion)
{
    EXPECT_EQ(field.tag->uid(), uidEV1);
    // Each page is filled with its own number, so the data read back shows which pages came and in
    // what order.
    for (uint8_t p = 4; p < 8; ++p)
        ASSERT_EQ(tag().write(p, {p, p, p, p}), Error::None);
    Bytes data;
    ASSERT_EQ(tag().read(4, data), Error::None);
    EXPECT_EQ(data, hex("04040404050505050606060607070707"));

    // Reading from the last page wraps to page 0 (UID, check bytes).
    ASSERT_EQ(tag().read(0x28, data), Error::None);
    // The answer holds pages 0x28, 0, 1 and 2, so page 0 starts at offset 4. Three bytes are
    // compared because the fourth byte of page 0 is a check byte and not part of the UID.
    EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 7), Bytes(uidEV1.begin(), uidEV1.begin() + 3));

    // Pages 5 to 7 give 12 bytes, where a plain read would return 16.
    ASSERT_EQ(tag().fastRead(5, 3, data), Error::None);
    EXPECT_EQ(data, hex("050505050606060607070707"));

    Bytes version;
    ASSERT_EQ(tag().getVersion(version), Error::None);
    EXPECT_EQ(version, hex("0004030101000E03"));
}

TEST_F(UltralightEV1, InvalidAddressesAreNakedAndTheCardMustBeSelectedAgain)
{
    Bytes data;
    // 0x29 is one past the last page, 0x28. A read that starts inside the memory wraps, but one
    // that starts outside is refused.
    EXPECT_EQ(tag().read(0x29, data), Error::InvalidArgument);
    // After a NAK the card is idle and answers nothing.
    EXPECT_EQ(tag().read(4, data), Error::Timeout);
    field.select();
    // 0x20 + 10 - 1 = 0x29, so the end page alone is out of range. The fast read does not wrap as
    // the plain read does.
    EXPECT_EQ(tag().fastRead(0x20, 10, data), Error::InvalidArgument);
    field.select();
    EXPECT_EQ(tag().write(0x01, hex("00000000")), Error::InvalidArgument);
    field.select();
    EXPECT_EQ(tag().read(4, data), Error::None);
}

TEST_F(UltralightEV1, OtpAndLockBytesOnlySetBits)
{
    ASSERT_EQ(tag().write(3, hex("F0000001")), Error::None);
    ASSERT_EQ(tag().write(3, hex("0F000000")), Error::None);
    // The card ORs new data into page 3: F0 | 0F = FF in the first byte, and the 01 in the last
    // byte survives the second write of 00.
    EXPECT_EQ(card->page(3), (sim::Page{0xFF, 0x00, 0x00, 0x01}));

    // Lock bit of page 4 set: the page is read-only from now on.
    ASSERT_EQ(tag().write(2, hex("00001000")), Error::None);
    // The 0x10 written to the third byte of page 2 is bit 4 of the first lock byte, which stands
    // for page 4.
    EXPECT_EQ(tag().write(4, hex("01020304")), Error::InvalidArgument);
    field.select();
    // Page 8 has no lock bit set and stays writable.
    EXPECT_EQ(tag().write(8, hex("01020304")), Error::None);
}

TEST_F(UltralightEV1, PasswordProtection)
{
    card->setPage(0x10, {1, 2, 3, 4});
    // Protection starts at page 0x10 and covers reads as well as writes (true). Then come the
    // password, the PACK and the limit of failed attempts. The single wrong password below stays
    // under that limit of 3.
    card->configure(0x10, true, 0x12345678, 0xBEEF, 3);
    Bytes data;
    EXPECT_EQ(tag().read(0x04, data), Error::None);
    // Unprotected start: the read rolls over at AUTH0.
    ASSERT_EQ(tag().read(0x0E, data), Error::None);
    // Pages 0x0E and 0x0F are open, so the third page of the answer, at offset 8, is page 0 and
    // not the protected 0x10.
    EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 11), Bytes(uidEV1.begin(), uidEV1.begin() + 3));
    EXPECT_EQ(tag().read(0x10, data), Error::InvalidArgument);
    field.select();
    // Pages 0x0E to 0x11 reach into the protected area. A fast read is refused as a whole where
    // the plain read rolls over.
    EXPECT_EQ(tag().fastRead(0x0E, 4, data), Error::InvalidArgument);
    field.select();

    uint16_t pack = 0;
    EXPECT_EQ(tag().authenticatePass(0x12345679, pack), Error::InvalidArgument);
    // A refused password leaves the caller's PACK alone.
    EXPECT_EQ(pack, 0);
    field.select();
    ASSERT_EQ(tag().authenticatePass(0x12345678, pack), Error::None);
    EXPECT_EQ(pack, 0xBEEF);
    ASSERT_EQ(tag().read(0x10, data), Error::None);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), hex("01020304"));
    EXPECT_EQ(tag().write(0x10, hex("0A0B0C0D")), Error::None);
    // Password and PACK read back as zeros even when authenticated.
    ASSERT_EQ(tag().fastRead(0x27, 2, data), Error::None);
    EXPECT_EQ(data, Bytes(8, 0));

    // Selecting again drops the authentication.
    field.select();
    EXPECT_EQ(tag().write(0x10, hex("00000000")), Error::InvalidArgument);
}

TEST_F(UltralightEV1, WriteOnlyProtectionLeavesReadsOpen)
{
    // With false, protection from page 8 on applies to writes, and reads need no password.
    card->configure(0x08, false, 0xAABBCCDD, 0x0102);
    Bytes data;
    EXPECT_EQ(tag().read(0x08, data), Error::None);
    EXPECT_EQ(tag().write(0x08, hex("01020304")), Error::InvalidArgument);
}

TEST_F(UltralightEV1, AuthenticationLimitBlocksFurtherAttempts)
{
    card->configure(0x04, true, 0x01020304, 0x9999, 2);
    uint16_t pack = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tag().authenticatePass(0, pack), Error::InvalidArgument);
        // The card must be selected again after each NAK. The count of failed attempts outlives
        // this, or the limit would not be reached.
        field.select();
    }
    // This is the right password: after two failures with a limit of 2 the card refuses it too.
    EXPECT_EQ(tag().authenticatePass(0x01020304, pack), Error::InvalidArgument);
}

// --- against the simulated Ultralight C -------------------------------------

const Bytes uidC = hex("04C0C1C2C3C4C5");

class UltralightC : public testing::Test {
protected:
    std::shared_ptr<sim::UltralightCCard> card = std::make_shared<sim::UltralightCCard>(uidC);
    Field field{card};
    Ultralight& tag() { return *field.tag; }

    // The three-pass authentication as a card format runs it: one 3DES
    // cipher object whose chain runs through all three steps.
    Error authenticate(const Bytes& key, const Bytes& rndA, Bytes* rndBSeen = nullptr)
    {
        // The object keeps the CBC chaining value between calls, so the three cipher operations
        // below must run on it in exactly this order.
        NFC::Crypto cipher(NFC::Crypto::CBC_3DES, key);
        Bytes encRndB;
        if (const Error e = tag().authenticatePart1(encRndB); e != Error::None)
            return e;
        // The raw variant strips no padding. RndB is random and may end in bytes that look like
        // padding.
        const Bytes rndB = cipher.decryptRaw(encRndB);
        if (rndBSeen)
            *rndBSeen = rndB;
        // RndA and the rotated RndB, 8 bytes each, make a token of 16 bytes. The rotated RndB
        // proves to the card that the key is known here.
        const Bytes token = cipher.encrypt(NFC::Crypto::concat(rndA, NFC::Crypto::rotateLeft(rndB, 1)));
        Bytes encRndA;
        if (const Error e = tag().authenticatePart2(token, encRndA); e != Error::None)
            return e;
        // The card proves its key in turn by returning RndA rotated. A mismatch gives Unknown,
        // which keeps it apart from the InvalidArgument of a NAK.
        return cipher.decryptRaw(encRndA) == NFC::Crypto::rotateLeft(rndA, 1) ? Error::None : Error::Unknown;
    }
};

TEST_F(UltralightC, DataSheetDefaultKeyStorage)
{
    // The data sheet's default key pages read "IEMKAERB!NACUOYF".
    EXPECT_EQ(card->page(0x2C), (sim::Page{'I', 'E', 'M', 'K'}));
    EXPECT_EQ(card->page(0x2F), (sim::Page{'U', 'O', 'Y', 'F'}));
    // Memory holds each 8-byte half of the key in reverse byte order, while key() gives it in the
    // order the cipher uses.
    EXPECT_EQ(card->key(), sim::UltralightCCard::defaultKey);
}

TEST_F(UltralightC, ThreePassAuthenticationFrames)
{
    // Values computed independently (Python cryptography) for the default key.
    card->setNextRndB(hex("0102030405060780"));
    Bytes encRndB;
    ASSERT_EQ(tag().authenticatePart1(encRndB), Error::None);
    EXPECT_EQ(field.driver->sentFrames().back(), withCrc(hex("1A00")));
    EXPECT_EQ(encRndB, hex("9E9965A2A99E3757"));
    Bytes encRndA;
    // A ready-made token is sent, so NFC::Crypto is not involved and an error there cannot cancel
    // out one in the simulated card.
    ASSERT_EQ(tag().authenticatePart2(hex("1C2A46C2694508DE8DDA4F6F847F5ED6"), encRndA), Error::None);
    EXPECT_EQ(encRndA, hex("569C4103779385CB"));
    EXPECT_TRUE(card->authenticated());
}

TEST_F(UltralightC, AuthenticationWithCryptoAndProtectedPages)
{
    card->configure(0x10, true);
    Bytes data;
    EXPECT_EQ(tag().read(0x10, data), Error::InvalidArgument);
    field.select();

    // A RndB ending in 0x80 00 must survive the decipherment.
    card->setNextRndB(hex("1122334455668000"));
    Bytes rndB;
    ASSERT_EQ(authenticate(sim::UltralightCCard::defaultKey, hex("0011223344556677"), &rndB), Error::None);
    EXPECT_EQ(rndB, hex("1122334455668000"));
    EXPECT_EQ(tag().read(0x10, data), Error::None);
    EXPECT_EQ(tag().write(0x10, hex("01020304")), Error::None);

    // New key through the write-only key pages; they never read back.
    const Bytes newKey = hex("00112233445566778899AABBCCDDEEFF");
    // Each 8-byte half is written backwards: 00 11 .. 77 becomes 77 66 55 44 in page 0x2C and 33
    // 22 11 00 in page 0x2D. The second half fills pages 0x2E and 0x2F in the same way.
    const uint8_t pages[4][4] = {{0x77, 0x66, 0x55, 0x44}, {0x33, 0x22, 0x11, 0x00},
                                 {0xFF, 0xEE, 0xDD, 0xCC}, {0xBB, 0xAA, 0x99, 0x88}};
    for (uint8_t i = 0; i < 4; ++i)
        ASSERT_EQ(tag().write(static_cast<uint8_t>(0x2C + i), Bytes(pages[i], pages[i] + 4)), Error::None);
    EXPECT_EQ(card->key(), newKey);
    // Refused even though the session is authenticated.
    EXPECT_EQ(tag().read(0x2C, data), Error::InvalidArgument);

    // Needed twice over: the NAK left the card idle, and the old session must end before the keys
    // are tried.
    field.select();
    EXPECT_NE(authenticate(sim::UltralightCCard::defaultKey, hex("0011223344556677")), Error::None);
    field.select();
    EXPECT_EQ(authenticate(newKey, hex("8877665544332211")), Error::None);
}

TEST_F(UltralightC, WrongKeyIsRejectedAndVersionRefused)
{
    // The card does not find its rotated RndB in a token made with another key, so the NAK comes
    // in the second pass.
    EXPECT_EQ(authenticate(hex("000102030405060708090A0B0C0D0E0F"), hex("0102030405060708")),
              Error::InvalidArgument);
    EXPECT_FALSE(card->authenticated());
    field.select();
    // A second pass without the first one is refused.
    Bytes out;
    // The length of 16 is right, so this token does reach the card and the refusal is the card's
    // own.
    EXPECT_EQ(tag().authenticatePart2(Bytes(16, 0), out), Error::InvalidArgument);
    field.select();
    // A token of the wrong length is refused here: the card's NAK above and
    // this refusal are told apart.
    EXPECT_EQ(tag().authenticatePart2(Bytes(15, 0), out), Error::ArgumentRefused);
    // No new select is needed before this, as the refused token was not sent and the card is still
    // active.
    Bytes version;
    EXPECT_EQ(tag().getVersion(version), Error::InvalidArgument);
}

TEST_F(UltralightC, ReadRollsOverBeforeTheKeyPages)
{
    Bytes data;
    ASSERT_EQ(tag().read(0x2B, data), Error::None);
    // Page 0x2B is the last one before the keys, so page 0 follows it at offset 4.
    EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 7), Bytes(uidC.begin(), uidC.begin() + 3));
}

} // namespace
