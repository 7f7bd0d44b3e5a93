// The AS3911B front end against its model: probe, SPI frame limits,
// transmission and reception through the interrupt pin, timers and
// buffered exchanges.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "As3911Bench.h"
#include "RlConventions.h"
#include "../../readerlib/tests/PlainCard.h"

using as3911test::Bench;
using Bytes = std::vector<uint8_t>;

namespace {

class As3911 : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    bool loggedPrefix(const std::string& prefix) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // A card in the field; it lives as long as the test.
    rigtest::PlainCard& card(Bytes uid)
    {
        m_cards.push_back(std::make_unique<rigtest::PlainCard>(std::move(uid), 0x0044, 0x08));
        return *m_cards.back();
    }
    struct Answer {
        uint16_t status;
        Bytes bytes;
    };
    Answer exchange(CAs3911Protocol& p, uint16_t option, const Bytes& data)
    {
        uint8_t* rx = nullptr;
        uint16_t length = 0;
        const uint16_t status = p.exchange(option, data.data(), uint16_t(data.size()), &rx, &length);
        return {status, rx ? Bytes(rx, rx + length) : Bytes{}};
    }
    // Plain frames: no CRC either way.
    static void plainFrames(CAs3911Protocol& p)
    {
        p.setConfig(CFG_TX_CRC, 0);
        p.setConfig(CFG_RX_CRC, 0);
    }

    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
    std::vector<std::unique_ptr<rigtest::PlainCard>> m_cards;
};

} // namespace

TEST_F(As3911, ProbeAcceptsVersionsNineToTwelve)
{
    struct Case {
        uint8_t identity;
        const char* text; // null: refused
    };
    for (const Case c : {Case{9, "AS3911B version 2.0"}, Case{10, "AS3911B version 3.1"},
                         Case{11, "AS3911B version 3.3"}, Case{12, "AS3911B version 4.0"}, Case{13, nullptr},
                         Case{8, nullptr}}) {
        lines.clear();
        Bench bench(c.identity);
        CDevAs3911& device = bench.device();
        EXPECT_EQ(device.init(), c.text != nullptr) << int(c.identity);
        if (c.text) {
            EXPECT_TRUE(logged(c.text));
            EXPECT_TRUE(logged("AS3911B is detected"));
            EXPECT_EQ(device.status(), CReaderBase::INIT_DETECTED);
            EXPECT_EQ(bench.chip.peek(0x01) & 0x81, 0x81);
            EXPECT_EQ(bench.chip.peek(0x02), 0xC0);
            EXPECT_EQ(bench.chip.peek(0x00), 0x0F);
            EXPECT_EQ(bench.chip.peek(0x22), 0x80);
            const auto commands = bench.chip.commands();
            EXPECT_EQ(commands.front(), 0x01); // set default first
            EXPECT_NE(std::find(commands.begin(), commands.end(), 0x18), commands.end());
        } else {
            EXPECT_TRUE(logged("AS3911B: chip version mismatch"));
            EXPECT_EQ(device.status(), CReaderBase::INIT_FAILED);
            EXPECT_TRUE(bench.chip.commands().empty());
        }
    }
}

TEST_F(As3911, ProbeFailures)
{
    {
        Bench bench;
        bench.link.refuseMode = true;
        EXPECT_FALSE(bench.device().init());
        EXPECT_TRUE(loggedPrefix("SPI setMode error: "));
        EXPECT_TRUE(logged("AS3911B: config error"));
        EXPECT_EQ(bench.device().status(), CReaderBase::INIT_FAILED);
    }
    lines.clear();
    {
        Bench bench;
        bench.link.refuseSpeed = true;
        EXPECT_FALSE(bench.device().init());
        EXPECT_TRUE(loggedPrefix("SPI setSpeed error: "));
        EXPECT_TRUE(logged("AS3911B: config error"));
    }
    lines.clear();
    {
        Bench bench;
        bench.chip.failTransfers(true);
        EXPECT_FALSE(bench.device().init());
        EXPECT_TRUE(loggedPrefix("SPI transfer failed: "));
        EXPECT_TRUE(logged("AS3911B: No answer"));
    }
}

TEST_F(As3911, MissingValueFileIsExportedFirst)
{
    Bench bench(10, false);
    EXPECT_TRUE(bench.device().init());
    EXPECT_EQ(bench.dir.read("gpio/export"), "12");
    EXPECT_TRUE(logged("AS3911B is detected"));
}

TEST_F(As3911, ExportThatNeverAppearsEnds)
{
    Bench bench(10, false);
    // An export file that nobody serves: the value file never appears.
    testsupport::TempDir other;
    other.write("export", "");
    platform::ScopedHook<std::function<std::string(const std::string&)>> files{
        platform::hooks().filePath, [&](const std::string& path) { return other.file(path.substr(path.rfind('/') + 1)); }};
    EXPECT_FALSE(bench.device().init());
    EXPECT_EQ(other.read("export"), "12");
    EXPECT_TRUE(logged("AS3911B: Can't export IRQ pin"));
    EXPECT_EQ(bench.device().status(), CReaderBase::INIT_NO_DEVICE);
}

TEST_F(As3911, FrameLimits)
{
    Bench bench;
    CDevAs3911& device = bench.device();
    ASSERT_TRUE(device.init());
    Bytes data(100, 0x5A);
    EXPECT_TRUE(device.writeFIFO(data.data(), 99));
    EXPECT_EQ(bench.chip.fifoLoads().back(), 99u);
    EXPECT_FALSE(device.writeFIFO(data.data(), 100));
    EXPECT_TRUE(logged("Requested too long FIFO write, req = 101, max = 100"));
    EXPECT_EQ(bench.chip.fifoLoads().size(), 1u);

    EXPECT_TRUE(device.directCommand(0x02));
    EXPECT_TRUE(device.writeFIFO(data.data(), 3));
    EXPECT_TRUE(device.readFIFO(data.data(), 99));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0x5A, 0x5A, 0x5A, 0x00}));
    EXPECT_FALSE(device.readFIFO(data.data(), 100));
    EXPECT_TRUE(logged("Requested too long FIFO read, req = 101, max = 100"));
    EXPECT_FALSE(device.writeRegs(0x00, data.data(), 100));
    EXPECT_TRUE(logged("Requested too long continuous write, req = 101, max = 100"));
    EXPECT_FALSE(device.readRegs(0x00, data.data(), 100));
    EXPECT_TRUE(logged("Requested too long continuous read, req = 101, max = 100"));

    const size_t before = bench.chip.commands().size();
    const uint8_t codes[11] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_FALSE(device.directCommands(codes, 11));
    EXPECT_TRUE(logged("Too many consequence commands requested, req = 11, max = 10"));
    EXPECT_TRUE(device.directCommands(codes, 10));
    EXPECT_EQ(bench.chip.commands().size(), before + 10);
    EXPECT_FALSE(device.reset());

    // Continuous register access and the read-modify-write.
    const uint8_t values[3] = {0x11, 0x22, 0x33};
    EXPECT_TRUE(device.writeRegs(0x12, values, 3));
    uint8_t back[3] = {};
    EXPECT_TRUE(device.readRegs(0x12, back, 3));
    EXPECT_EQ(Bytes(back, back + 3), Bytes(values, values + 3));
    EXPECT_TRUE(device.updateReg(0x12, 0x0F, 0x80));
    EXPECT_EQ(bench.chip.peek(0x12), 0x90);
}

TEST_F(As3911, ShortFramesUseTheirOwnCommands)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    bench.field.add(card({1, 2, 3, 4}));
    CAs3911Protocol& p = bench.protocol();
    plainFrames(p);
    p.setConfig(CFG_TIMEOUT_US, 1000);
    bench.chip.clearLog();
    const Answer a = exchange(p, XCHG_DEFAULT, {0x26});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.bytes, (Bytes{0x44, 0x00}));
    const auto commands = bench.chip.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), 0x06), commands.end());
    EXPECT_TRUE(bench.chip.fifoLoads().empty());
    EXPECT_EQ(bench.field.onAir().back(), Bytes{0x26});

    // WUPA wakes a halted card as well.
    bench.chip.clearLog();
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x52}).status, 0);
    const auto wupa = bench.chip.commands();
    EXPECT_NE(std::find(wupa.begin(), wupa.end(), 0x07), wupa.end());

    // The same byte with a CRC (an ST slot marker) is an ordinary frame.
    bench.chip.clearLog();
    p.setConfig(CFG_TX_CRC, 1);
    exchange(p, XCHG_DEFAULT, {0x26});
    EXPECT_EQ(bench.chip.fifoLoads(), std::vector<size_t>{1});
    EXPECT_EQ(bench.field.onAir().back().size(), 3u);
}

TEST_F(As3911, BufferedPiecesGoOutAsOneFrame)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    bench.field.add(card({0x11, 0x22, 0x33, 0x44}));
    CAs3911Protocol& p = bench.protocol();
    plainFrames(p);
    p.setConfig(CFG_TIMEOUT_US, 1000);
    ASSERT_EQ(exchange(p, XCHG_DEFAULT, {0x26}).status, 0);
    bench.chip.clearLog();
    EXPECT_EQ(exchange(p, XCHG_BUFFER_FIRST, {0x93}).status, 0);
    EXPECT_TRUE(bench.chip.framesSent().empty());
    uint16_t buffered = 0;
    EXPECT_EQ(p.getConfig(CFG_TXBUF_LENGTH, &buffered), 0);
    EXPECT_EQ(buffered, 1);
    const Answer a = exchange(p, XCHG_BUFFER_LAST, {0x20});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.bytes, (Bytes{0x11, 0x22, 0x33, 0x44, 0x11 ^ 0x22 ^ 0x33 ^ 0x44}));
    EXPECT_EQ(bench.chip.framesSent(), (std::vector<Bytes>{{0x93, 0x20}}));
    // A plain exchange starts a new frame.
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x93, 0x20}).status, 0);
    EXPECT_EQ(bench.chip.framesSent().back(), (Bytes{0x93, 0x20}));

    EXPECT_EQ(exchange(p, 0x0010, {0x26}).status, RL_INTERNAL);
    EXPECT_TRUE(logged("Unsupport wOption: 0x10"));
}

TEST_F(As3911, LongFrameIsFedAtTheWaterLevel)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    CAs3911Protocol& p = bench.protocol();
    p.setConfig(CFG_TIMEOUT_US, 500);
    p.setConfig(CFG_TX_CRC, 1);
    Bytes frame(200);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i);
    bench.chip.clearLog();
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, frame).status, RL_NO_RESPONSE);
    EXPECT_EQ(bench.chip.fifoLoads(), (std::vector<size_t>{96, 64, 40}));
    ASSERT_EQ(bench.chip.framesSent().size(), 1u);
    EXPECT_EQ(bench.chip.framesSent()[0], frame);
    EXPECT_EQ(bench.field.onAir().back().size(), 202u); // sent with CRC
}

TEST_F(As3911, NoCardEndsWithTheNoResponseTimer)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    CAs3911Protocol& p = bench.protocol();
    plainFrames(p);
    p.setConfig(CFG_TIMEOUT_US, 1000);
    const Answer a = exchange(p, XCHG_DEFAULT, {0x26});
    EXPECT_EQ(a.status, RL_NO_RESPONSE);
    EXPECT_TRUE(a.bytes.empty());
    // 1000 µs are 13,560 carrier cycles: 212 steps of 64.
    EXPECT_EQ(bench.chip.peek(0x0F) << 8 | bench.chip.peek(0x10), 212);
    EXPECT_EQ(bench.chip.peek(0x11) & 3, 2);
    EXPECT_FALSE(loggedPrefix("Sanity timeout"));

    uint32_t received = 7;
    uint8_t buffer[4];
    EXPECT_EQ(p.receive(nullptr, 4, &received), RL_INTERNAL);
    EXPECT_EQ(p.receive(buffer, 0, &received), RL_INTERNAL);
    EXPECT_TRUE(logged("No response is expected"));
}

TEST_F(As3911, LongWaitingTimesAreKept)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    bench.field.add(card({1, 2, 3, 4}));
    CAs3911Protocol& p = bench.protocol();
    plainFrames(p);
    bench.chip.setAnswerDelayUs(85000);

    // An 85 ms answer within a 100 ms waiting time is heard...
    EXPECT_EQ(p.setConfig(CFG_TIMEOUT_MS, 100), 0);
    const Answer a = exchange(p, XCHG_DEFAULT, {0x26});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.bytes, (Bytes{0x44, 0x00}));
    EXPECT_GE(bench.chip.lastNoResponseUs(), 99000u);

    // ...and the time-out reads back in milliseconds, not cut to 16 bits.
    uint16_t value = 0;
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_US, &value), RL_PARAMETER_OVERFLOW);
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_MS, &value), 0);
    EXPECT_EQ(value, 100);

    // A shorter waiting time gives up on it.
    EXPECT_EQ(p.setConfig(CFG_TIMEOUT_MS, 40), 0);
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x52}).status, RL_NO_RESPONSE);
}

TEST_F(As3911, TimeoutUnits)
{
    Bench bench;
    CAs3911Protocol& p = bench.protocol();
    uint16_t value = 99;
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_US, &value), 0); // never set reads 0
    EXPECT_EQ(value, 0);
    EXPECT_EQ(p.setConfig(CFG_TIMEOUT_US, 65535), 0);
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_US, &value), 0);
    EXPECT_EQ(value, 65535);
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_MS, &value), 0);
    EXPECT_EQ(value, 65);
    EXPECT_EQ(p.setConfig(CFG_TIMEOUT_MS, 65), 0);
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_US, &value), 0);
    EXPECT_EQ(value, 65000);
    EXPECT_EQ(p.setConfig(CFG_TIMEOUT_MS, 66), 0);
    EXPECT_EQ(p.getConfig(CFG_TIMEOUT_US, &value), RL_PARAMETER_OVERFLOW);
}

TEST_F(As3911, OversizedExchangesAreRefused)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    CAs3911Protocol& p = bench.protocol();
    p.setConfig(CFG_TIMEOUT_US, 500);
    bench.chip.clearLog();
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, Bytes(1025, 0xEE)).status, RL_BUFFER_OVERFLOW);
    EXPECT_EQ(exchange(p, XCHG_BUFFER_FIRST, Bytes(10, 0x01)).status, 0);
    EXPECT_EQ(exchange(p, XCHG_BUFFER_CONT, Bytes(1015, 0x02)).status, RL_BUFFER_OVERFLOW);
    EXPECT_EQ(exchange(p, XCHG_BUFFER_LAST, Bytes(1015, 0x02)).status, RL_BUFFER_OVERFLOW);
    uint16_t value = 0;
    EXPECT_EQ(p.getConfig(CFG_TXBUF_LENGTH, &value), 0);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(p.setConfig(CFG_TXBUF_OFFSET, 9), 0);
    EXPECT_EQ(p.getConfig(CFG_TXBUF_BYTE, &value), 0);
    EXPECT_EQ(value, 0x01);
    EXPECT_TRUE(bench.chip.framesSent().empty());
    // The 1024 bytes that fit go out.
    EXPECT_EQ(exchange(p, XCHG_BUFFER_LAST, Bytes(1014, 0x02)).status, RL_NO_RESPONSE);
    ASSERT_EQ(bench.chip.framesSent().size(), 1u);
    EXPECT_EQ(bench.chip.framesSent()[0].size(), 1024u);
    // A byte position past the buffer is refused.
    EXPECT_EQ(p.setConfig(CFG_TXBUF_OFFSET, 1024), 0);
    EXPECT_EQ(p.setConfig(CFG_TXBUF_BYTE, 0x33), RL_PARAMETER_OVERFLOW);
    EXPECT_EQ(p.getConfig(CFG_TXBUF_BYTE, &value), RL_PARAMETER_OVERFLOW);
}

TEST_F(As3911, TimerThatNeverStopsEndsTheExchange)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    CAs3911Protocol& p = bench.protocol();
    p.setConfig(CFG_TIMEOUT_US, 500);
    bench.chip.holdTimerRunning(true);
    bench.chip.clearLog();
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x26}).status, RL_INTERFACE);
    EXPECT_TRUE(bench.chip.framesSent().empty());
}

TEST_F(As3911, ConfigurationValues)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    CAs3911Protocol& p = bench.protocol();
    uint16_t value = 0;
    EXPECT_EQ(p.getConfig(CFG_PARITY, &value), RL_INTERNAL);
    EXPECT_TRUE(logged("Unset config 0x00"));
    EXPECT_EQ(p.setConfig(0x1234, 0xBEEF), 0);
    EXPECT_EQ(p.getConfig(0x1234, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
    // Byte access to the transmit buffer.
    EXPECT_EQ(p.setConfig(CFG_TXBUF_BYTE, 0xA5), 0); // position 0 when never set
    EXPECT_EQ(p.getConfig(CFG_TXBUF_BYTE, &value), 0);
    EXPECT_EQ(value, 0xA5);
    // Buffer options are set before every exchange.
    p.setConfig(CFG_TIMEOUT_US, 300);
    p.setConfig(CFG_RXBUF_START, 7);
    exchange(p, XCHG_DEFAULT, {0x26});
    EXPECT_EQ(p.getConfig(CFG_RXBUF_START, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(p.getConfig(CFG_TXBUF_SIZE, &value), 0);
    EXPECT_EQ(value, 1024);

    EXPECT_EQ(p.applyProtocolSettings(5), RL_INTERNAL);
    EXPECT_TRUE(logged("applyProtocolSettings for Unknown Type"));
    EXPECT_EQ(p.applyProtocolSettings(2), 0);
    EXPECT_EQ(bench.chip.peek(0x03), 0x10);
    EXPECT_EQ(bench.chip.peek(0x24), 0x1C);
    EXPECT_EQ(bench.chip.peek(0x0E), 604 >> 6);
    EXPECT_EQ(bench.chip.peek(0x12) << 8 | bench.chip.peek(0x13), 6780 >> 3);
    EXPECT_EQ(p.applyProtocolSettings(1), 0);
    EXPECT_EQ(bench.chip.peek(0x03), 0x08);
    EXPECT_EQ(bench.chip.peek(0x0E), 768 >> 6);
    EXPECT_EQ(bench.chip.commands().back(), 12); // analog preset
    EXPECT_EQ(p.wait(HW_UNIT_US, 10), 0);
}

TEST_F(As3911, CollisionAndFieldControl)
{
    Bench bench;
    ASSERT_TRUE(bench.ready());
    // The UIDs differ first in bit 3 of byte 1.
    bench.field.add(card({0x11, 0x20, 0x33, 0x44}));
    bench.field.add(card({0x11, 0x28, 0x33, 0x44}));
    CAs3911Protocol& p = bench.protocol();
    plainFrames(p);
    p.setConfig(CFG_TIMEOUT_US, 1000);
    ASSERT_EQ(exchange(p, XCHG_DEFAULT, {0x26}).status, 0);
    const Answer a = exchange(p, XCHG_DEFAULT, {0x93, 0x20});
    EXPECT_EQ(a.status, RL_COLLISION);
    EXPECT_EQ(a.bytes, (Bytes{0x11, 0x08}));
    uint16_t bits = 0;
    EXPECT_EQ(p.getConfig(CFG_RX_LAST_BITS, &bits), 0);
    EXPECT_EQ(bits, 3);

    // Field off silences the cards until they are woken again.
    EXPECT_EQ(p.fieldOff(), 0);
    EXPECT_EQ(bench.chip.peek(0x02) & 0x08, 0);
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x26}).status, RL_NO_RESPONSE);
    EXPECT_EQ(p.fieldReset(), 0);
    EXPECT_EQ(bench.chip.peek(0x02) & 0x08, 0x08);
    EXPECT_EQ(exchange(p, XCHG_DEFAULT, {0x26}).bytes, (Bytes{0x44, 0x00}));
}
