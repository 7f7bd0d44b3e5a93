// Operation packets: the frame against the Z2151 codec as an independent
// oracle, reception from a scripted byte stream, item lookups.
#include <random>

#include <gtest/gtest.h>

#include "CProtocolExt.h"
#include "PlatformHooks.h"
#include "ScriptedTransport.h"
#include "Z2151/Message.h"

using nolvextest::Bytes;
using nolvextest::ScriptedTransport;

namespace {

// A frame around the payload, built by the oracle.
Bytes frame(const Bytes& payload)
{
    return Z2151::Frame::build(payload);
}

// Lays out one item as the tag, a two-byte length with the high byte first, then the data. item(6,
// {1, 2, 3}) gives 06 00 03 01 02 03.
Bytes item(uint8_t tag, const Bytes& data)
{
    Bytes b(3 + data.size());
    b[0] = tag;
    b[1] = uint8_t(data.size() >> 8);
    b[2] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 3);
    return b;
}

// Joins the parts in the order given, so tests can put several items into one payload or several
// byte runs into one receive group.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Collects the log lines written while it lives. The hook's lambda holds this object's address, so
// it must stay where it was built, and lines stands before hook so that it is built first and
// destroyed last.
struct LogLines {
    std::vector<std::pair<int, std::string>> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> hook{
        platform::hooks().logSink, [this](int level, const std::string& text) { lines.emplace_back(level, text); }};
};

} // namespace

TEST(ProtocolFrame, OperationZeroRequestAndOkAnswerAreExact)
{
    ScriptedTransport t;
    nfc::CProtocolExt p(t);
    p.clearPacket();
    ASSERT_TRUE(p.addOperationToPacket(0));
    ASSERT_TRUE(p.sendPacket());
    ASSERT_EQ(t.sent.size(), 1u);
    // Start byte 1A, payload length 0004, the item 01 0001 00 (operation 0), then the CRC, high
    // byte first.
    EXPECT_EQ(t.sent[0], (Bytes{0x1A, 0x00, 0x04, 0x01, 0x00, 0x01, 0x00, 0xF9, 0x78}));

    // The frame expected below holds item 2 alone, so clearPacket has to drop the operation item
    // of the first packet.
    p.clearPacket();
    const uint8_t zero = 0;
    ASSERT_TRUE(p.addToPacket(2, 1, &zero));
    ASSERT_TRUE(p.sendPacket());
    EXPECT_EQ(t.sent[1], (Bytes{0x1A, 0x00, 0x04, 0x02, 0x00, 0x01, 0x00, 0x62, 0xA4}));
}

// 0x29B1 is the published check value of the CRC with polynomial 0x1021 and start value 0xFFFF
// over these nine digits. Testing both implementations against it shows that they don't merely
// agree with one another.
TEST(ProtocolFrame, CrcCheckValue)
{
    const char* digits = "123456789";
    EXPECT_EQ(nfc::CProtocol::crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x29B1);
    EXPECT_EQ(Z2151::Frame::crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x29B1);
}

TEST(ProtocolFrame, RandomPacketsMatchTheZ2151CodecBothWays)
{
    // A fixed seed gives the same packets on each run, so a failing round can be repeated.
    std::mt19937 rng(53);
    for (int round = 0; round < 50; ++round) {
        ScriptedTransport t;
        nfc::CProtocolExt p(t);
        p.clearPacket();
        Bytes payload;
        // Six items of at most 599 data bytes take 6 * (3 + 599) = 3612 bytes, which stays under
        // the 4091-byte payload limit.
        const int items = 1 + int(rng() % 6);
        for (int i = 0; i < items; ++i) {
            Bytes data(rng() % 600);
            for (auto& b : data)
                b = uint8_t(rng());
            const uint8_t tag = uint8_t(rng());
            // The expected payload grows after the packet has taken the item, so a refused item
            // would be missing from both sides of the comparison.
            if (!p.addToPacketBuf(tag, std::string(data.begin(), data.end())))
                break;
            const Bytes it = item(tag, data);
            payload.insert(payload.end(), it.begin(), it.end());
        }
        ASSERT_TRUE(p.sendPacket());
        ASSERT_EQ(t.sent.back(), frame(payload));

        Z2151::FrameScanner scanner;
        const Bytes& sent = t.sent.back();
        size_t pos = 0;
        Z2151::FrameScanner::Event event = Z2151::FrameScanner::Event::None;
        // Feeds no more than the scanner asks for and stops at its first event. The loop moves on
        // because wanted() is expected to be above zero until then.
        while (pos < sent.size() && event == Z2151::FrameScanner::Event::None) {
            const size_t n = std::min(scanner.wanted(), sent.size() - pos);
            event = scanner.feed(sent.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(event, Z2151::FrameScanner::Event::Frame);
        EXPECT_EQ(scanner.payload(), payload);

        // And the oracle's frame comes back through our reception.
        ScriptedTransport back;
        // The round trip needs no status item: peekPacket is expected to succeed on whatever
        // random tags the payload holds.
        back.script(frame(payload));
        nfc::CProtocolExt reader(back);
        ASSERT_TRUE(reader.peekPacket());
        EXPECT_EQ(reader.getLastError(), nfc::OK);
    }
}

TEST(ProtocolFrame, FullPayloadRefusesTheItemAndKeepsTheEarlierOnes)
{
    ScriptedTransport t;
    nfc::CProtocolExt p(t);
    p.clearPacket();
    ASSERT_TRUE(p.addToPacket(nfc::Tag::TIMEOUT, 1000u));
    // The time-out item takes 7 bytes (3 of header, 4 of value) and this item's own header 3,
    // which leaves 4081 bytes of data to fill the payload exactly.
    const std::string big(4091 - 7 - 3, 'x');
    ASSERT_TRUE(p.addToPacketBuf(nfc::Tag::TPDU, big)); // exactly 4091 bytes
    EXPECT_FALSE(p.addToPacket(nfc::Tag::STATUS, 22u));
    const uint8_t none = 0;
    // An item without data still needs its 3-byte header, so a full payload refuses it too.
    EXPECT_FALSE(p.addToPacket(nfc::Tag::TPDU, 0, &none));
    ASSERT_TRUE(p.sendPacket());
    // 4091 payload bytes plus start byte, two length bytes and two CRC bytes make 4096.
    EXPECT_EQ(t.sent[0].size(), 4096u);
    EXPECT_EQ(t.sent[0], frame(cat({item(4, {0, 0, 3, 0xE8}), item(6, Bytes(big.begin(), big.end()))})));
}

TEST(ProtocolFrame, SendFailuresSetTheirStatus)
{
    // A transport that is not open is noticed before its send is called, which is why nothing may
    // be recorded in sent. The second half has an open transport whose send fails, and expects a
    // different status.
    ScriptedTransport closed(false);
    nfc::CProtocol a(closed);
    a.clearPacket();
    a.addOperationToPacket(1);
    EXPECT_FALSE(a.sendPacket());
    EXPECT_EQ(a.getLastError(), nfc::NOT_OPENED);
    EXPECT_TRUE(closed.sent.empty());

    ScriptedTransport failing;
    failing.failSend = true;
    nfc::CProtocol b(failing);
    b.clearPacket();
    b.addOperationToPacket(1);
    EXPECT_FALSE(b.sendPacket());
    EXPECT_EQ(b.getLastError(), nfc::SEND_ERROR);
}

// One reception case: the byte groups the transport hands out and what the
// receive gives.
struct ReceptionCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // One recv hands out bytes of one group at most, so the group borders decide where the reads
    // are split.
    std::vector<Bytes> groups;
    bool received;
    // The complete item with its 3-byte header. Left empty where the receive is expected to fail.
    Bytes payload;
    // Null means that the log is not looked at, not that it must be empty.
    const char* logLine;
};

class Reception : public ::testing::TestWithParam<ReceptionCase> {};

TEST_P(Reception, ReadsTheFrameOrFails)
{
    const ReceptionCase& c = GetParam();
    LogLines log;
    ScriptedTransport t;
    for (const auto& g : c.groups)
        t.script(g);
    nfc::CProtocolExt p(t);
    EXPECT_EQ(p.recvPacket(nullptr, 100), c.received);
    EXPECT_EQ(p.getLastError(), c.received ? nfc::OK : nfc::RECEIVE_ERROR);
    if (c.received) {
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        // The successful cases all carry one item with tag 6, so this lookup fits each of them.
        ASSERT_TRUE(p.loadFromPacket(6, &data, &length));
        // The lookup returns a pointer into the received payload, so the three bytes before data
        // are the item's tag and length. Stepping back over them checks the header as well.
        EXPECT_EQ(Bytes(data - 3, data + length), c.payload);
    }
    if (c.logLine) {
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, 3);
        EXPECT_EQ(log.lines[0].second, c.logLine);
    }
}

// The data holds 0x1A, the start byte, twice, so a receiver that looked for a start inside a
// payload would lose the frame.
const Bytes GOOD_PAYLOAD = item(6, {0xA0, 0x1A, 0x00, 0x1A});
// Built from GOOD_PAYLOAD during static initialization, so it must stay below it in this file.
const Bytes GOOD = frame(GOOD_PAYLOAD);
Bytes badCrc()
{
    Bytes b = frame(item(6, {1, 2, 3}));
    // Flips the low CRC byte alone. The length stays right, so the receiver can take the whole bad
    // frame and find the next one behind it.
    b.back() ^= 0xFF;
    return b;
}
Bytes part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// The noise case ends in 1A 00 00, a header with length zero, which must be skipped like the stray
// bytes before it. In split_start the start byte closes the first group, so GOOD follows from
// index 1. Overflow announces 0x0FFC = 4092 bytes, one above the limit, while largest has 3 + 4088
// = 4091. Truncated gives 6 of the 12 bytes of GOOD.
INSTANTIATE_TEST_SUITE_P(
    Stream, Reception,
    ::testing::Values(
        ReceptionCase{"alone", {GOOD}, true, GOOD_PAYLOAD, nullptr},
        ReceptionCase{"noise", {Bytes{0x00, 0xFF, 0x55, 0x13, 0x1A, 0x00, 0x00}, GOOD}, true, GOOD_PAYLOAD, nullptr},
        ReceptionCase{"zero_length", {cat({{0x1A, 0x00, 0x00}, GOOD})}, true, GOOD_PAYLOAD, nullptr},
        ReceptionCase{"split_start", {Bytes{0x33, 0x1A}, part(GOOD, 1, 2), part(GOOD, 2, GOOD.size())}, true,
                      GOOD_PAYLOAD, nullptr},
        ReceptionCase{"one_byte_reads", [] {
                          std::vector<Bytes> g;
                          for (uint8_t b : GOOD)
                              g.push_back({b});
                          return g;
                      }(), true, GOOD_PAYLOAD, nullptr},
        ReceptionCase{"bad_crc_then_good", {badCrc(), GOOD}, true, GOOD_PAYLOAD, nullptr},
        ReceptionCase{"overflow", {Bytes{0x1A, 0x0F, 0xFC}, Bytes(4092, 0)}, false, {},
                      "Input packet is overflowed input buffer"},
        ReceptionCase{"largest", {frame(item(6, Bytes(4088, 0x1A)))}, true, item(6, Bytes(4088, 0x1A)), nullptr},
        ReceptionCase{"truncated", {part(GOOD, 0, 6)}, false, {}, nullptr},
        ReceptionCase{"nothing", {}, false, {}, nullptr}),
    [](const ::testing::TestParamInfo<ReceptionCase>& info) { return std::string(info.param.name); });

TEST(ProtocolReceive, TimeoutGetsHalfASecondUnlessItWouldOverflow)
{
    // The 500 ms are added while the sum stays below 0xFFFFFFFF. 0xFFFFFE0A + 500 is 0xFFFFFFFE
    // and passes; 0xFFFFFE0B + 500 would be 0xFFFFFFFF itself, so that value is handed on
    // unchanged.
    for (const auto& [given, expected] : std::vector<std::pair<uint32_t, uint32_t>>{
             {1000, 1500}, {0, 500}, {0xFFFFFE0A, 0xFFFFFFFE}, {0xFFFFFE0B, 0xFFFFFE0B}, {0xFFFFFFFF, 0xFFFFFFFF}}) {
        ScriptedTransport t;
        nfc::CProtocol p(t);
        // Nothing is scripted, so the receive fails; what counts is the time-out given to the
        // transport before it.
        p.recvPacket(nullptr, given);
        ASSERT_EQ(t.timeouts.size(), 1u);
        EXPECT_EQ(t.timeouts[0], expected) << given;
    }
    ScriptedTransport t;
    nfc::CProtocol p(t);
    p.peekPacket();
    EXPECT_EQ(t.timeouts, std::vector<uint32_t>{1});
}

TEST(ProtocolReceive, StatusItem)
{
    const Bytes withStatus = frame(cat({item(3, {0, 0, 0, 31}), item(26, {1, 2, 3, 4})}));
    const Bytes withoutStatus = frame(item(26, {1, 2, 3, 4}));
    ScriptedTransport t;
    // Three frames for the first three receives. The fourth finds the script empty.
    t.script({withStatus, withoutStatus, withoutStatus});
    nfc::CProtocolExt p(t);

    nfc::Status status = nfc::OK;
    // The card status in the answer goes to the output argument, while getLastError tells how the
    // receive itself went. The two differ here.
    ASSERT_TRUE(p.recvPacket(&status, 10));
    EXPECT_EQ(status, nfc::NO_CARD);
    EXPECT_EQ(p.getLastError(), nfc::OK);

    EXPECT_TRUE(p.recvPacket(nullptr, 10));
    EXPECT_EQ(p.getLastError(), nfc::OK);

    // Reset because the first receive left NO_CARD here. The check after the call then shows that
    // a missing status item leaves the output untouched.
    status = nfc::OK;
    EXPECT_FALSE(p.recvPacket(&status, 10));
    EXPECT_EQ(p.getLastError(), nfc::NO_STATUS);
    EXPECT_EQ(status, nfc::OK);

    // A failed receive leaves nothing to look up.
    EXPECT_FALSE(p.recvPacket(nullptr, 10));
    EXPECT_EQ(p.getLastError(), nfc::RECEIVE_ERROR);
    std::string uid;
    EXPECT_FALSE(p.loadFromPacketBuf(26, &uid));
}

TEST(ProtocolLookup, IntegersBytesAndLists)
{
    // Items 19 have lengths no integer has, items 21 are a pair of integers, and items 20 a pair
    // of byte strings of different length.
    const Bytes payload = cat({item(1, {33}), item(19, {0, 0, 7}), item(19, {0, 0, 0, 0, 9}), item(21, {0, 0, 0, 5}),
                               item(21, {0, 0, 0, 6}), item(20, {0xAA}), item(20, {0xBB, 0xCC}), item(4, {0, 1, 0, 0})});
    ScriptedTransport t;
    t.script(frame(payload));
    nfc::CProtocolExt p(t);
    ASSERT_TRUE(p.recvPacket(nullptr, 10));

    uint8_t operation = 0;
    EXPECT_TRUE(p.loadOperationFromPacket(&operation));
    EXPECT_EQ(operation, 33);

    // 3- and 5-byte items are not integers, though bytes are found.
    uint32_t value = 0;
    EXPECT_FALSE(p.loadFromPacket(19, &value));
    std::vector<uint32_t> ints;
    EXPECT_FALSE(p.loadFromPacketListOfInt(19, &ints));
    std::string bytes;
    ASSERT_TRUE(p.loadFromPacketBuf(19, &bytes));
    // The length is given because the bytes start with zeros, at which a plain literal would end.
    EXPECT_EQ(bytes, std::string("\0\0\7", 3));

    // Two items of one tag: the single lookups give the first, lists both.
    ASSERT_TRUE(p.loadFromPacket(21, &value));
    EXPECT_EQ(value, 5u);
    // The earlier 99 shows that the list lookup appends and does not clear its output.
    ints = {99};
    ASSERT_TRUE(p.loadFromPacketListOfInt(21, &ints));
    EXPECT_EQ(ints, (std::vector<uint32_t>{99, 5, 6}));
    ASSERT_TRUE(p.loadFromPacketBuf(20, &bytes));
    EXPECT_EQ(bytes, "\xAA");
    std::vector<std::string> list;
    ASSERT_TRUE(p.loadFromPacketListOfBuf(20, &list));
    EXPECT_EQ(list, (std::vector<std::string>{"\xAA", "\xBB\xCC"}));

    // Scanning on from behind an item.
    const uint8_t* next = nullptr;
    // A null start means the beginning of the payload. next receives the place behind the item
    // found, and passing it back in finds the second item 21, then none.
    ASSERT_TRUE(p.loadFromPacketAt(21, nullptr, &value, &next));
    ASSERT_TRUE(p.loadFromPacketAt(21, next, &value, &next));
    EXPECT_EQ(value, 6u);
    EXPECT_FALSE(p.loadFromPacketAt(21, next, &value, &next));
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    // The form that returns pointer and length treats a null start differently: it finds nothing,
    // although two items 20 are present.
    EXPECT_FALSE(p.loadFromPacketAt(20, nullptr, &data, &length));

    // Absent tags and null outputs.
    EXPECT_FALSE(p.loadFromPacket(44, &value));
    EXPECT_FALSE(p.loadFromPacketListOfBuf(44, &list));
    EXPECT_FALSE(p.loadFromPacket(21, static_cast<uint32_t*>(nullptr)));
    EXPECT_FALSE(p.loadOperationFromPacket(nullptr));
}

TEST(ProtocolLookup, ItemRunningPastThePayloadIsNotFound)
{
    // The second item announces 9 bytes but only 2 follow.
    const Bytes payload = cat({item(21, {0, 0, 0, 1}), Bytes{20, 0, 9, 1, 2}});
    ScriptedTransport t;
    t.script(frame(payload));
    nfc::CProtocolExt p(t);
    // The CRC covers the payload bytes whatever they mean, so the frame is received, and the bad
    // length shows up in the lookup alone.
    ASSERT_TRUE(p.recvPacket(nullptr, 10));
    std::string bytes;
    EXPECT_FALSE(p.loadFromPacketBuf(20, &bytes));
    uint32_t value = 0;
    EXPECT_TRUE(p.loadFromPacket(21, &value));
}

TEST(ProtocolLookup, AssignCopiesTheReceivedPacket)
{
    ScriptedTransport t;
    t.script(frame(item(21, {0, 0, 1, 2})));
    nfc::CProtocolExt a(t);
    ASSERT_TRUE(a.recvPacket(nullptr, 10));
    // b has a transport of its own with nothing scripted, so the value it finds later can come
    // from the assignment alone.
    ScriptedTransport other;
    nfc::CProtocolExt b(other);
    b.assign(a);
    a.recvPacket(nullptr, 10); // fails, and must not change b
    uint32_t value = 0;
    ASSERT_TRUE(b.loadFromPacket(21, &value));
    EXPECT_EQ(value, 0x102u);
    EXPECT_EQ(b.getLastError(), nfc::OK);
}
