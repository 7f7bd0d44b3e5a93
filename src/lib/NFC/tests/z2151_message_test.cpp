/*
 * Checks the Z2151 wire format against literal bytes, written as hex text. A message is a row of
 * items, each a tag, a two-byte length with the high byte first, and the value; a frame puts a
 * start byte and a length before such a payload and a CRC after it. The tests build and parse both
 * layers, then feed the scanner raw streams in which it has to find a frame or a ZMODEM start.
 */
#include "Z2151/Message.h"

#include <gtest/gtest.h>

using namespace Z2151;

namespace {

// Digits must come in pairs: the loop moves two characters per byte, so a lone last digit would
// carry it past the terminator.
Bytes hex(const char* text)
{
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

} // namespace

TEST(Z2151Frame, WorkedFramesByteForByte)
{
    // The second frame is 1A, length 00 04, four payload bytes, then CRC D9 3A. The CRC covers the
    // start byte and the length too, so an empty payload still has one.
    const struct {
        const char* payload;
        const char* frame;
    } cases[] = {
        {"", "1A 00 00 48 3E"},
        {"01 00 01 02", "1A 00 04 01 00 01 02 D9 3A"},
        {"02 00 01 00", "1A 00 04 02 00 01 00 62 A4"},
        {"01 00 01 09 15 00 04 DE AD BE EF", "1A 00 0B 01 00 01 09 15 00 04 DE AD BE EF 05 ED"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Frame::build(hex(c.payload)), hex(c.frame)) << c.payload;

    const std::string check = "123456789";
    EXPECT_EQ(Frame::crc16(Bytes(check.begin(), check.end())), 0x29B1);
    // The CRC continues over pieces.
    EXPECT_EQ(Frame::crc16(hex("00 01 02"), Frame::crc16(hex("1A 00 04 01"))), 0xD93A);

    // Five bytes surround the payload: one start, two length, two CRC. A payload one byte too long
    // gives an empty result, not a shortened frame.
    EXPECT_EQ(Frame::build(Bytes(Frame::MAX_PAYLOAD)).size(), Frame::MAX_PAYLOAD + 5);
    EXPECT_TRUE(Frame::build(Bytes(Frame::MAX_PAYLOAD + 1)).empty());
}

TEST(Z2151Message, BuildsTheWorkedPayloads)
{
    auto status = Message::make();
    // A message made without bytes is not valid() but can still be filled and serialized; one
    // parsed from an empty payload is valid.
    EXPECT_FALSE(status->valid());
    status->pushInt(TagCommand, 1, uint32_t(Command::GetStatus));
    EXPECT_EQ(status->serialize(), hex("01 00 01 02"));

    auto ping = Message::make();
    ping->pushInt(TagCommand, 1, uint32_t(Command::Ping));
    ping->pushVec(TagData, hex("DE AD BE EF"));
    EXPECT_EQ(ping->serialize(), hex("01 00 01 09 15 00 04 DE AD BE EF"));
}

TEST(Z2151Message, IntegerWidths)
{
    // Width 1 keeps the low byte, 34. Width 8 is cut to four bytes, and zero or a negative width
    // still writes the item, with length 0.
    const struct {
        int width;
        uint32_t value;
        const char* item;
    } cases[] = {
        {1, 0x1234, "05 00 01 34"},
        {2, 0x1234, "05 00 02 12 34"},
        {4, 0x1234, "05 00 04 00 00 12 34"},
        {8, 0x01020304, "05 00 04 01 02 03 04"},
        {0, 0x1234, "05 00 00"},
        {-3, 0x1234, "05 00 00"},
    };
    for (const auto& c : cases) {
        Message m;
        m.pushInt(5, c.width, c.value);
        EXPECT_EQ(m.serialize(), hex(c.item)) << c.width;
    }
    Message text;
    text.pushStr(TagVersion, "v1");
    EXPECT_EQ(text.serialize(), hex("05 00 02 76 31"));
}

TEST(Z2151Message, PopsReadTheFirstItemOfATag)
{
    auto m = Message::make(hex("0C 00 02 12 34  0D 00 05 01 02 03 04 05  0E 00 00  15 00 01 AA  15 00 02 BB CC  "
                               "05 00 03 61 62 63  10 00 04 FF FF FF FE"));
    ASSERT_TRUE(m->valid());
    EXPECT_EQ(m->tags(), (std::vector<int>{12, 13, 14, 21, 21, 5, 16}));
    EXPECT_TRUE(m->contains({12, 21, 5}));
    EXPECT_FALSE(m->contains({12, 99}));

    EXPECT_EQ(m->popInt(12), 0x1234);
    EXPECT_EQ(m->popInt(13), 0x02030405); // only the last four bytes count
    // An empty item reads as 0 just like a missing tag; contains() or tags() tells them apart.
    EXPECT_EQ(m->popInt(14), 0);
    EXPECT_EQ(m->popInt(16), -2); // four bytes wrap like the 32-bit int they are
    EXPECT_EQ(m->popVec(21), hex("AA"));
    EXPECT_EQ(m->popVec(21), hex("BB CC"));
    EXPECT_EQ(m->popStr(5), "abc");

    // Missing tags give empty values and remove nothing.
    m->pushInt(TagSlot, 1, 2);
    EXPECT_EQ(m->popInt(99), 0);
    EXPECT_TRUE(m->popVec(99).empty());
    EXPECT_EQ(m->popStr(99), "");
    EXPECT_EQ(m->tags(), (std::vector<int>{TagSlot}));
    m->clear();
    EXPECT_TRUE(m->tags().empty());
}

TEST(Z2151Message, ParseStopsAtDamage)
{
    // Items completed before the damage stay readable although valid() is false. The first damaged
    // case promises three bytes and has two, so nothing is kept; the last row ends in an item of
    // length 0, which is whole.
    const struct {
        const char* payload;
        bool valid;
        std::vector<int> tags;
    } cases[] = {
        {"", true, {}},
        {"05 00 03 AA BB", false, {}},
        {"05 00 01 AA 06 00", false, {5}},
        {"05 00 01 AA 06", false, {5}},
        {"05 00 01 AA 06 00 00", true, {5, 6}},
    };
    for (const auto& c : cases) {
        auto m = Message::make(hex(c.payload));
        EXPECT_EQ(m->valid(), c.valid) << c.payload;
        EXPECT_EQ(m->tags(), c.tags) << c.payload;
    }
    // A new parse replaces what was there.
    Message m;
    m.pushInt(1, 1, 1);
    EXPECT_TRUE(m.deserialize(hex("02 00 01 00")));
    EXPECT_EQ(m.tags(), (std::vector<int>{2}));
}

TEST(Z2151FrameScanner, FindsFramesBehindNoiseAndTheZmodemStart)
{
    // In 72 72 7A the second 'r' has to count as a new start. A wrong CRC (A5 for A4) still leaves
    // the payload readable, and a frame cut short raises no event.
    const struct {
        const char* stream;
        FrameScanner::Event event;
        const char* payload;
    } cases[] = {
        {"00 FF 1A 00 04 02 00 01 00 62 A4", FrameScanner::Event::Frame, "02 00 01 00"},
        // The byte after a lone 'r' is looked at again.
        {"72 1A 00 04 02 00 01 00 62 A4", FrameScanner::Event::Frame, "02 00 01 00"},
        {"72 72 7A", FrameScanner::Event::ZmodemStart, ""},
        {"72 78 72 7A", FrameScanner::Event::ZmodemStart, ""},
        {"1A 00 00 48 3E", FrameScanner::Event::Frame, ""},
        {"1A 00 04 02 00 01 00 62 A5", FrameScanner::Event::CrcError, "02 00 01 00"},
        {"1A 00 04 02 00 01", FrameScanner::Event::None, ""},
    };
    for (const auto& c : cases) {
        const Bytes stream = hex(c.stream);
        FrameScanner scanner;
        FrameScanner::Event event = FrameScanner::Event::None;
        size_t at = 0;
        while (at < stream.size() && event == FrameScanner::Event::None) {
            // Feeds no more than wanted() asks for or the stream still holds. The loop relies on
            // wanted() being above 0 until an event comes, or it would never advance.
            const size_t n = std::min(scanner.wanted(), stream.size() - at);
            event = scanner.feed(stream.data() + at, n);
            at += n;
        }
        EXPECT_EQ(event, c.event) << c.stream;
        if (event == FrameScanner::Event::Frame || event == FrameScanner::Event::CrcError) {
            EXPECT_EQ(scanner.payload(), hex(c.payload)) << c.stream;
        }
    }
    EXPECT_EQ(Message::make(zmodemStartPayload())->popInt(TagCommand), int(Command::UpdateFirmware));
}
