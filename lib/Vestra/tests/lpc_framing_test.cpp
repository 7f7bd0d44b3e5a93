// Framing, message codec and link layer of the IO-board link. The board
// simulator's own encoder and check serve as the independent peer.
#include "api/api.h"
#include "api/api_serial.h"
#include "api/crc16.h"
#include "lpc/LpcBoard.h"

#include "ProcessCost.h"
#include "PtyPair.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The callback has no captures, so the output vector reaches it through the user pointer. The
// result is the whole line image: flags, escapes and check bytes included.
Bytes transmitted(const Bytes& data)
{
    Bytes out;
    HDLC_Context_t ctx{};
    HDLC_init(&ctx, [](uint8_t b, void* user) { static_cast<Bytes*>(user)->push_back(b); }, nullptr, &out);
    HDLC_transmit(&ctx, data.data(), uint16_t(data.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Builds a message body by hand, so that the codec is not tested against itself. The header is
// seven bytes: id, type, a byte left at zero, then sequence number and size, both high byte first;
// seq 0x1234 becomes 0x12, 0x34.
Bytes message(uint8_t id, uint8_t type, uint16_t seq, const Bytes& data)
{
    Bytes body(7 + data.size());
    body[0] = id;
    body[1] = type;
    body[3] = uint8_t(seq >> 8);
    body[4] = uint8_t(seq);
    body[5] = uint8_t(data.size() >> 8);
    body[6] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), body.begin() + 7);
    return body;
}

// A link context on a pty slave: what the link delivers and what it sends.
struct Link : ::testing::Test {
    // Members are destroyed in reverse order, so the port goes before the pty pair it is opened
    // on.
    testsupport::PtyPair line;
    SerialPort port;
    API_Context_t ctx{};
    // Holds copies of the messages, since the callback only gets a pointer. It grows until a test
    // clears it.
    std::vector<API_Message_t> delivered;

    void SetUp() override
    {
        ASSERT_EQ(API_init(
                      &ctx, &port, line.slavePath().c_str(), 115200,
                      [](API_Message_t* m, void* user) { static_cast<Link*>(user)->delivered.push_back(*m); }, this),
                  1);
    }
    void TearDown() override { API_uninit(&ctx); }

    // Hands bytes straight to the receiver without passing the pty, so delivery can be checked as
    // soon as the call returns.
    void feed(const Bytes& bytes) { API_receive(&ctx, bytes.data(), uint16_t(bytes.size())); }
    Bytes sent() { return line.read(50ms, 20ms); }
};

} // namespace

TEST(LpcCrc, X25CatalogueValues)
{
    const char* text = "123456789";
    const uint16_t crc = CRC16_update(0xFFFF, reinterpret_cast<const uint8_t*>(text), 9);
    // The complement is computed as int, so the cast back to 16 bits is needed for the comparison.
    EXPECT_EQ(uint16_t(~crc), 0x906E);
    const uint8_t check[] = {uint8_t(~crc), uint8_t(uint16_t(~crc) >> 8)};
    // Running the CRC on over its own complement, low byte first, ends in the fixed X.25 residue
    // 0xF0B8 whatever the data was. A receiver can therefore check a frame without separating the
    // check bytes.
    EXPECT_EQ(CRC16_update(crc, check, 2), 0xF0B8);
    // With length zero the running value comes back unchanged and the null pointer is not read.
    EXPECT_EQ(CRC16_update(0x1234, nullptr, 0), 0x1234);
}

TEST(LpcFraming, HeartbeatRequestOnTheLine)
{
    API_Message_t m{};
    m.SeqNo = 1;
    m.Size = 1;
    uint8_t buffer[256];
    ASSERT_EQ(API_message_serialise(&m, buffer), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0, 0, 0, 0, 1, 0, 1, 0}));
    // The check bytes 0x10, 0x86 follow the body low byte first. For an empty body the CRC stays
    // 0xFFFF, and its complement gives the two zero bytes expected below.
    EXPECT_EQ(transmitted(Bytes(buffer, buffer + 8)), (Bytes{0x7E, 0, 0, 0, 0, 1, 0, 1, 0, 0x10, 0x86, 0x7E}));
    EXPECT_EQ(transmitted({}), (Bytes{0x7E, 0, 0, 0x7E}));
}

TEST(LpcFraming, EscapesFlagAndEscapeBytesOnlyAndAgreesWithTheBoard)
{
    const Bytes t = transmitted({0x7E, 0x7D, 0x11, 0x13, 0x03});
    // An escaped byte is sent as 0x7D and the byte XOR 0x20, so 0x7E becomes 0x7D 0x5E. 0x11, 0x13
    // and 0x03 pass unchanged. The slice ends before the check bytes.
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 8), (Bytes{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x11, 0x13, 0x03}));
    // Random bodies, many with check bytes 0x7E or 0x7D: byte-identical to
    // the board's own encoder.
    std::mt19937 random(7);
    // Counts the frames whose check holds a flag or escape byte, so that the loop cannot pass
    // without having met that case.
    int escapedChecks = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes body(1 + random() % 40);
        for (auto& b : body)
            b = uint8_t(random() % 4 == 0 ? 0x7D + random() % 2 : random());
        const Bytes expected = sim::LpcBoard::frame(body);
        ASSERT_EQ(transmitted(body), expected);
        const uint16_t fcs = sim::LpcBoard::fcs16(body.data(), body.size());
        escapedChecks += (fcs & 0xFF) == 0x7E || (fcs & 0xFF) == 0x7D || fcs >> 8 == 0x7E || fcs >> 8 == 0x7D;
    }
    EXPECT_GT(escapedChecks, 0);
}

TEST_F(Link, ReceiverCases)
{
    const Bytes good = sim::LpcBoard::frame(message(5, 1, 7, {4, 2}));
    const Bytes good2 = sim::LpcBoard::frame(message(6, 2, 8, {0x7E, 0x7D}));
    Bytes badCheck = good;
    // The byte before the closing flag belongs to the check, so the body stays intact and only the
    // check fails.
    badCheck[badCheck.size() - 2] ^= 0x01;
    Bytes aborted = good;
    aborted.insert(aborted.end() - 1, 0x7D);
    Bytes overlong{0x7E};
    // The values stay below 0x70, so no flag or escape ends the run early.
    for (int i = 0; i < 300; ++i)
        overlong.push_back(uint8_t(i % 0x70));
    overlong.push_back(0x7E);
    Bytes overlong256{0x7E};
    overlong256.insert(overlong256.end(), 256, 0x41);
    overlong256.push_back(0x7E);
    Bytes sizeTooLarge = message(5, 1, 7, {4, 2});
    // The frame is built after this change, so its check is right and only the size field, 3 for
    // two data bytes, is wrong.
    sizeTooLarge[6] = 3;
    // The reply to a frame shorter than the seven-byte header. Its third byte is 2, which
    // message() cannot set, so the body is written out.
    const Bytes shortReply = sim::LpcBoard::frame({0xFF, 1, 2, 0, 0, 0, 0});

    struct Case {
        const char* name;
        Bytes input;
        std::vector<uint8_t> deliveredIds;
        Bytes reply;
    };
    const Case cases[] = {
        {"good frame", good, {5}, {}},
        {"escaped payload", good2, {6}, {}},
        {"two flags", {0x7E, 0x7E}, {}, {}},
        {"short frame", sim::LpcBoard::frame({1, 2}), {}, shortReply},
        {"six-byte body", sim::LpcBoard::frame({1, 2, 3, 4, 5, 6}), {}, shortReply},
        {"bad check, then good", concat({badCheck, good}), {5}, {}},
        {"escape before flag aborts; the flag opens the next", concat({Bytes(aborted.begin(), aborted.end() - 1), {0x7E}, Bytes(good.begin() + 1, good.end())}), {5}, {}},
        {"overlong, then good", concat({overlong, good}), {5}, {}},
        {"256 bytes, then good", concat({overlong256, good}), {5}, {}},
        {"Size beyond the data", sim::LpcBoard::frame(sizeTooLarge), {}, {}},
    };
    // All cases run through the same context without a reset, so each one also shows that the
    // receiver recovered from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        feed(c.input);
        std::vector<uint8_t> ids;
        for (const auto& m : delivered)
            ids.push_back(m.ID);
        EXPECT_EQ(ids, c.deliveredIds);
        EXPECT_EQ(sent(), c.reply);
    }
    // The last case delivers nothing, so the list is empty here and the next message is the only
    // one in it.
    feed(good2);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].Type, 2);
    EXPECT_EQ(delivered[0].SeqNo, 8);
    ASSERT_EQ(delivered[0].Size, 2);
    EXPECT_EQ(delivered[0].Data[0], 0x7E);
    EXPECT_EQ(delivered[0].Data[1], 0x7D);
}

TEST_F(Link, SendsOnlyWhatTheReceiverTakes)
{
    // Every size the sender accepts is delivered by a receiver of the same
    // framing; larger ones are refused before anything reaches the line.
    const struct {
        // The limit follows from the receiver: 246 data bytes, 7 of header and 2 of check make
        // 255, while 247 would make 256, a length it drops.
        uint16_t size;
        bool sent;
    } cases[] = {{0, true}, {1, true}, {245, true}, {246, true}, {247, false}, {249, false}, {252, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        API_Message_t m{};
        m.ID = 8;
        m.Size = c.size;
        std::memset(m.Data, 0x41, sizeof m.Data);
        delivered.clear();
        const uint16_t length = API_send(&ctx, &m);
        const Bytes onLine = sent();
        if (!c.sent) {
            EXPECT_EQ(length, 0);
            EXPECT_TRUE(onLine.empty());
            continue;
        }
        // The returned length counts header and data, not flags, escapes or check bytes.
        EXPECT_EQ(length, 7 + c.size);
        EXPECT_EQ(onLine, sim::LpcBoard::frame(message(8, 0, 0, Bytes(c.size, 0x41))));
        feed(onLine);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].Size, c.size);
    }
    // One byte more than the largest message: the receiver drops the frame.
    feed(sim::LpcBoard::frame(message(8, 0, 0, Bytes(247, 0x41))));
    EXPECT_TRUE(delivered.empty());
}

TEST(LpcMessage, DecodesHeaderAndIgnoresTrailingBytes)
{
    const Bytes body = concat({message(9, 2, 0x1234, {1, 2, 3}), {0xAA, 0xBB}});
    API_Message_t m{};
    // The result is the length used, 7 + 3 = 10 of the 12 bytes given. Six bytes, less than a
    // header, give 0 below.
    ASSERT_EQ(API_message_deserialise(&m, body.data(), uint16_t(body.size())), 10);
    EXPECT_EQ(m.ID, 9);
    EXPECT_EQ(m.Type, 2);
    EXPECT_EQ(m.SeqNo, 0x1234);
    EXPECT_EQ(m.Size, 3);
    EXPECT_EQ(m.Data[2], 3);
    EXPECT_EQ(API_message_deserialise(&m, body.data(), 6), 0);
}

TEST_F(Link, EachFrameGoesToTheLineInOneWrite)
{
    // The largest message, with bytes that are escaped, and the reply to a
    // short frame, which the receive path sends.
    API_Message_t m{};
    m.ID = 8;
    m.Size = API_MAX_SEND_SIZE;
    // Two bytes of every three need an escape, which makes the frame on the line far longer than
    // the message.
    for (uint16_t i = 0; i < m.Size; ++i)
        m.Data[i] = uint8_t(i % 3 == 0 ? 0x7E : i % 3 == 1 ? 0x7D : i);
    const long before = testsupport::threadWriteCalls();
    // A negative count would make the differences below meaningless, so the test ends here.
    ASSERT_GE(before, 0);
    ASSERT_EQ(API_send(&ctx, &m), 7 + API_MAX_SEND_SIZE);
    EXPECT_EQ(testsupport::threadWriteCalls() - before, 1);
    EXPECT_EQ(sent(), sim::LpcBoard::frame(message(8, 0, 0, Bytes(m.Data, m.Data + m.Size))));

    const long beforeReply = testsupport::threadWriteCalls();
    feed(sim::LpcBoard::frame({1, 2}));
    EXPECT_EQ(testsupport::threadWriteCalls() - beforeReply, 1);
    EXPECT_EQ(sent(), sim::LpcBoard::frame({0xFF, 1, 2, 0, 0, 0, 0}));
}

TEST_F(Link, TickReadsUntilTheLineIsQuiet)
{
    line.write(sim::LpcBoard::frame(message(3, 1, 1, {0})));
    // One call reads and delivers the waiting frame, and still returns -1 once nothing more
    // arrives.
    EXPECT_EQ(API_tick(&ctx), -1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].ID, 3);
}
