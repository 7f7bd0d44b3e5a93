#include "Z2151/Transport.h"

#include "Common/NFCLog.h"
#include "Log.h"
#include "SerialPort.h"
#include "StderrCapture.h"
#include "Stopwatch.h"
#include "TimeFactor.h"
#include "z2151_peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace testsupport;
using namespace z2151test;
using namespace std::chrono_literals;
using Z2151::Message;
using Z2151::Transport;

namespace {

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port.open(pty.slavePath(), 115200, -1, 8, 1, 0)) << port.errorStr(); }

    Z2151::MessagePtr request(int command)
    {
        auto m = Message::make();
        m->pushInt(Z2151::TagCommand, 1, uint32_t(command));
        return m;
    }

    PtyPair pty;
    SerialPort port;
    Transport transport{port};
};

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST_F(TransportTest, TransmitSendsOneFrameAndLogsIt)
{
    Log::open("z2151test", true, false);
    StderrCapture capture;
    ASSERT_TRUE(transport.transmit(request(2)));
    EXPECT_EQ(pty.readExactly(9, 1s), frame({0x01, 0x00, 0x01, 0x02}));
    ASSERT_TRUE(transport.transmit(Message::make()));
    EXPECT_EQ(pty.readExactly(5, 1s), (Bytes{0x1A, 0x00, 0x00, 0x48, 0x3E}));
    EXPECT_TRUE(contains(capture.lines(), "[Z2151] TX (  9) : 1A000401000102D93A"));

    // A message too long for the length field is refused, not cut.
    auto huge = Message::make();
    huge->pushVec(Z2151::TagData, Bytes(70000));
    EXPECT_FALSE(transport.transmit(huge));
    EXPECT_TRUE(pty.read(100ms).empty());
}

TEST_F(TransportTest, ReceiveFindsTheFrameInTheStream)
{
    const Bytes reply = ok({item(21, Bytes{0xDE, 0xAD})});
    const struct {
        const char* name;
        Bytes stream;
        bool found;
        Bytes payload;
    } cases[] = {
        {"plain", frame(reply), true, reply},
        {"noise first", cat({Bytes{0x00, 0xFF, 0x1B, 'z'}, frame(reply)}), true, reply},
        {"frame right behind an r", cat({Bytes{'r'}, frame(reply)}), true, reply},
        {"r then x", cat({Bytes{'r', 'x'}, frame(reply)}), true, reply},
        {"empty payload", frame({}), true, {}},
        {"zmodem start", Bytes{'x', 'r', 'z', '\r'}, true, Bytes{0x01, 0x00, 0x01, 0x07}},
        {"bad crc", cat({frame(reply)}), false, {}},
        {"short frame", Bytes{0x1A, 0x00, 0x04, 0x02, 0x00}, false, {}},
        {"noise only", Bytes{'r', 'r', 0x00, 'x'}, false, {}},
        {"silence", Bytes{}, false, {}},
    };
    for (const auto& c : cases) {
        Bytes stream = c.stream;
        if (std::string(c.name) == "bad crc")
            stream.back() ^= 0x01;
        port.flush();
        pty.write(stream);
        const auto message = transport.receive(200);
        ASSERT_EQ(message != nullptr, c.found) << c.name;
        if (message) {
            EXPECT_TRUE(message->valid()) << c.name;
            EXPECT_EQ(message->serialize(), c.payload) << c.name;
        }
    }
    auto rz = (pty.write(std::string("rz\r")), transport.receive(200));
    ASSERT_TRUE(rz);
    EXPECT_EQ(rz->popInt(Z2151::TagCommand), int(Z2151::Command::UpdateFirmware));
}

TEST_F(TransportTest, DamagedPayloadComesBackInvalidWithItsLeadingItems)
{
    pty.write(frame({0x02, 0x00, 0x01, 0x00, 0x15, 0x00, 0x05, 0xAA}));
    const auto message = transport.receive(200);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->valid());
    EXPECT_EQ(message->tags(), (std::vector<int>{2}));
}

TEST_F(TransportTest, CrcErrorIsLoggedWithBothValues)
{
    Log::open("z2151test", true, false);
    StderrCapture capture;
    Bytes bad = frame(ok());
    bad.back() ^= 0x01;
    pty.write(bad);
    EXPECT_FALSE(transport.receive(200));
    const auto lines = capture.lines();
    EXPECT_TRUE(contains(lines, "[Z2151] CRC Error (exp=62A4, recv=62A5)"));
    EXPECT_TRUE(contains(lines, "[Z2151] RX (  9) : 1A000402000100"));
}

TEST_F(TransportTest, EndlessNoiseCannotHoldTheReceive)
{
    // The noise comes faster than the receive reads it (a byte at a time
    // while no frame has begun), so bytes are always waiting; it stops by
    // itself after 10 s, so a receive without a bound fails rather than hangs.
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        const Bytes chunk(64, 0x55);
        Stopwatch running;
        while (!stop && running.ms() < 10000) {
            // Once the receive has ended nobody reads: a full line drops the
            // chunk rather than hold this thread (the master never blocks).
            (void)!::write(pty.master(), chunk.data(), chunk.size());
            std::this_thread::yield();
        }
    });
    Stopwatch watch;
    EXPECT_FALSE(transport.receive(200));
    const long elapsed = watch.ms();
    stop = true;
    noise.join();
    EXPECT_LT(elapsed, testsupport::scaledMs(1500));
}

TEST_F(TransportTest, AFrameThatHasBegunMayOutlastTheTimeLimit)
{
    // A long frame on a slow line: its bytes keep coming past the limit, at
    // about 12000 baud, a little faster than the slowest line the transport
    // allows for (its 507 bytes take 400 ms against an allowance of 625 ms).
    const Bytes payload = ok({item(21, Bytes(500, 0x42))});
    const Bytes whole = frame(payload);
    std::thread slowLine([&] {
        std::this_thread::sleep_for(30ms);
        const size_t piece = 50;
        for (size_t at = 0; at < whole.size(); at += piece) {
            pty.write(Bytes(whole.begin() + long(at), whole.begin() + long(std::min(at + piece, whole.size()))));
            std::this_thread::sleep_for(40ms);
        }
    });
    Stopwatch watch;
    const auto message = transport.receive(300);
    const long elapsed = watch.ms();
    slowLine.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->serialize(), payload);
    EXPECT_GT(elapsed, 300);
}

TEST_F(TransportTest, AFrameWhoseBytesStopEndsAfterOneWait)
{
    // A length field hit by noise announces 65535 bytes that never come: the
    // receive gives up one limit after the last byte, not after the time the
    // announced length would take on the line (about a minute).
    pty.write(Bytes{0x1A, 0xFF, 0xFF, 0x02, 0x00, 0x01, 0x00});
    Stopwatch watch;
    EXPECT_FALSE(transport.receive(200));
    EXPECT_LT(watch.ms(), 2000);
    EXPECT_GE(watch.ms(), 150);
}

TEST_F(TransportTest, ShortLimitsWaitOneTickOfThePort)
{
    // The port counts in tenths of a second: a 20 ms limit waits 100 ms.
    Stopwatch watch;
    EXPECT_FALSE(transport.receive(20));
    EXPECT_GE(watch.ms(), 90);
    EXPECT_LT(watch.ms(), 1000);
    // 0 looks once and does not wait.
    EXPECT_LT(fastestMs([&] { EXPECT_FALSE(transport.receive(0)); }), 90);
}

TEST_F(TransportTest, SecretScopeMasksTheFrameData)
{
    Log::open("z2151test", true, false);
    Log::setLevel(Log::Debug);
    StderrCapture capture;
    const Bytes reply = ok({item(21, Bytes{0xC0, 0xFF, 0xEE})});
    {
        NFC::Log::SecretScope secret;
        auto request = Message::make();
        request->pushVec(Z2151::TagData, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
        ASSERT_TRUE(transport.transmit(request));
        pty.write(frame(reply));
        ASSERT_TRUE(transport.receive(500));
    }
    pty.write(frame(reply));
    ASSERT_TRUE(transport.receive(500));
    const auto lines = capture.lines();
    std::string tx = "[Z2151] TX ( 12) : 1A0007";
    tx.append(18, '*');
    std::string rx = "[Z2151] RX ( 15) : 1A000A";
    rx.append(24, '*');
    EXPECT_TRUE(contains(lines, tx)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, rx)) << ::testing::PrintToString(lines);
    // Outside the scope the data show again.
    EXPECT_TRUE(contains(lines, "[Z2151] RX ( 15) : 1A000A0200010015000" "3C0FFEE"));
    int masked = 0;
    for (const auto& l : lines)
        masked += l.find("DEADBEEF") != std::string::npos;
    EXPECT_EQ(masked, 0);
}

TEST_F(TransportTest, BytesFromBeforeTheRequestAreNotItsReply)
{
    pty.write(frame(ok()));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(transport.transmit(request(2)));
    EXPECT_FALSE(transport.receive(200));
}

TEST_F(TransportTest, ALateReplyIsNotTakenForTheNextRequest)
{
    const Bytes lateReply = ok({u8(3, 1)});
    const Bytes rightReply = ok({u8(3, 2)});
    Peer peer(pty, [&](const Bytes& request) {
        if (request == Bytes{0x01, 0x00, 0x01, 0x01}) {
            // Answers long after the client gave up, the line busy meanwhile.
            Answer late = Answer::reply(lateReply);
            late.noise = Bytes(60, 0x00);
            late.gap = 5ms;
            return late;
        }
        return Answer::reply(rightReply);
    });
    EXPECT_FALSE(transport.transceive(request(1), 100));
    const auto reply = transport.transceive(request(2), 2000);
    // The transport waits for 50 ms of quiet, 500 ms at most, before sending
    // again; a peer thread stalled longer than that by the machine's load left
    // the line quiet, and then no transport could tell the replies apart.
    const auto timing = peer.noiseTiming();
    if (timing.longestGap >= 45ms || timing.total >= 550ms)
        GTEST_SKIP() << "the peer was stalled (" << timing.longestGap.count() << " ms gap, " << timing.total.count()
                     << " ms of noise): the line was not kept busy";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serialize(), rightReply);
    EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(TransportTest, TransceiveWaitsOnlyAfterASuccessfulSend)
{
    Peer peer(pty, [](const Bytes&) { return Answer::reply(ok({item(21, Bytes{1, 2, 3})})); });
    const auto reply = transport.transceive(request(9), 1000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->popInt(Z2151::TagResult), 0);
    EXPECT_EQ(reply->popVec(Z2151::TagData), (Bytes{1, 2, 3}));

    port.close();
    Stopwatch watch;
    EXPECT_FALSE(transport.transceive(request(9), 1000));
    EXPECT_LT(watch.ms(), 500);
}
