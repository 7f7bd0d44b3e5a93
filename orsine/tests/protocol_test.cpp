// The server's Z2151 framing: exact bytes on a pseudo-terminal, and the
// client's Transport and Reader talking to it through a second one.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Protocol.h"
#include "PtyPair.h"
#include "SerialPort.h"
#include "String.h"
#include "Z2151/Reader.h"
#include "Z2151/Transport.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Spaces are removed before conversion, so expected frames can be written byte by byte as they
// appear on the line.
Bytes hex(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return String::fromHex(text);
}

// Runs the server's Protocol on the slave side of a pseudo-terminal, while the test plays the
// client by reading and writing raw bytes through pty.
class ProtocolTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running on a port that is not open.
    void SetUp() override { ASSERT_TRUE(port.open(pty.slavePath(), 115200, 500, 8, 1, 0)) << port.errorStr(); }

    testsupport::PtyPair pty;
    SerialPort port;
    // Built from port, so it has to stay declared after it.
    Protocol protocol{port};
};

// Copies bytes between the master sides of two pseudo-terminals, so that
// two programs opening the slave sides share one line.
class Line {
public:
    // The thread starts within the initializer list and uses both pseudo-terminals and the stop
    // flag at once, so all three must already be constructed.
    Line()
        : m_thread([this] {
              while (!m_stop) {
                  pollfd fds[] = {{m_a.master(), POLLIN, 0}, {m_b.master(), POLLIN, 0}};
                  // The 20 ms limit lets the loop look at the stop flag on an idle line, and so
                  // bounds how long the destructor waits. Timeouts and poll errors both just lead
                  // to another round.
                  if (poll(fds, 2, 20) <= 0)
                      continue;
                  copy(fds[0], m_b);
                  copy(fds[1], m_a);
              }
          })
    {
    }
    // The flag has to be set before joining, or the thread would never end. Joining here also ends
    // all copying before the pseudo-terminals are destroyed.
    ~Line()
    {
        m_stop = true;
        m_thread.join();
    }
    const std::string& clientPath() const { return m_a.slavePath(); }
    const std::string& serverPath() const { return m_b.slavePath(); }

private:
    static void copy(const pollfd& from, const testsupport::PtyPair& to)
    {
        // Poll also returns when only the other side has data, or on a hang-up. Reading without
        // this check could block and hold up both directions.
        if (!(from.revents & POLLIN))
            return;
        // At most 256 bytes are moved per round; a longer burst is picked up by the next poll.
        uint8_t buffer[256];
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n > 0)
            to.write(Bytes(buffer, buffer + n));
    }

    testsupport::PtyPair m_a, m_b;
    std::atomic<bool> m_stop{false};
    // Declared last because members are constructed in this order and the thread uses the ones
    // above.
    std::thread m_thread;
};

} // namespace

TEST_F(ProtocolTest, AnswersAreFramedWithTheirCrc)
{
    Message ok;
    // This item becomes 02 00 01 00: the tag, a two-byte length with the high byte first, and the
    // value. The frame puts 1A and the payload length 00 04 in front and the CRC, high byte first,
    // behind.
    ok.pushInt(Z2151::TagResult, 1, 0);
    ASSERT_TRUE(protocol.transmit(ok));
    EXPECT_EQ(pty.readExactly(9, 2s), hex("1A 00 04 02 00 01 00 62 A4"));
    Message unknown;
    unknown.pushInt(Z2151::TagResult, 1, 3);
    ASSERT_TRUE(protocol.transmit(unknown));
    EXPECT_EQ(pty.readExactly(9, 2s), hex("1A 00 04 02 00 01 03 52 C7"));
    // The CRC covers the start byte and the length as well as the payload.
    EXPECT_EQ(Protocol::crc16(0xFFFF, hex("1A 00 04 02 00 01 00")), 0x62A4);
    EXPECT_EQ(Protocol::crc16(0xFFFF, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);
}

TEST_F(ProtocolTest, ReceptionOfFramesAndTheZmodemStart)
{
    Message message;
    pty.write(hex("1A 00 04 01 00 01 09 68 51"));
    ASSERT_TRUE(protocol.receive(message, 500));
    EXPECT_TRUE(message.valid());
    EXPECT_EQ(message.tags(), std::vector<int>{1});
    EXPECT_EQ(message.popInt(1), 9);

    // "rz" is a package transfer: command 7, the carriage return stays.
    pty.write(std::string("rz\r"));
    ASSERT_TRUE(protocol.receive(message, 500));
    EXPECT_EQ(message.popInt(Z2151::TagCommand), 7);
    // Reading the carriage return here shows that receive took exactly the two letters and nothing
    // behind them.
    EXPECT_EQ(port.read(), '\r');

    // "r" then "x" ends the call; the next one starts after "x".
    pty.write(std::string("rx") + "\x1A");
    pty.write(hex("00 04 01 00 01 09 68 51"));
    EXPECT_FALSE(protocol.receive(message, 500));
    ASSERT_TRUE(protocol.receive(message, 500));
    EXPECT_EQ(message.popInt(1), 9);

    // A frame right behind a stray "r" is not lost.
    pty.write(Bytes{'r'});
    pty.write(hex("1A 00 04 01 00 01 09 68 51"));
    ASSERT_TRUE(protocol.receive(message, 500));
    EXPECT_EQ(message.popInt(1), 9);

    // One stray byte per call.
    pty.write(hex("00 1A 00 04 01 00 01 09 68 51"));
    // The stray byte costs this call its result although a good frame follows, so a caller has to
    // keep calling receive after a false.
    EXPECT_FALSE(protocol.receive(message, 500));
    EXPECT_TRUE(protocol.receive(message, 500));
}

TEST_F(ProtocolTest, BadCrcTimeoutAndShortPayload)
{
    Message message;
    {
        testsupport::LogCapture capture;
        // Only the last byte is wrong: the CRC ends in 52 instead of 51.
        pty.write(hex("1A 00 04 01 00 01 09 68 52"));
        EXPECT_FALSE(protocol.receive(message, 500));
        EXPECT_TRUE(capture.contains(capture.messages(), "[Protocol] CRC Error (exp=6851, recv=6852)"));
    }
    // A frame cut short by silence is dropped.
    pty.write(hex("1A 00 04 01 00"));
    EXPECT_FALSE(protocol.receive(message, 100));
    EXPECT_FALSE(protocol.receive(message, 100));  // nothing at all

    // The last item claims 10 bytes and carries 3: a frame, not a valid message.
    Bytes payload = hex("01 00 01 09 15 00 0A 01 02 03");
    Bytes frame = hex("1A 00 0A");
    for (const uint8_t b : payload)
        frame.push_back(b);
    const uint16_t crc = Protocol::crc16(0xFFFF, frame);
    frame.push_back(uint8_t(crc >> 8));
    frame.push_back(uint8_t(crc));
    pty.write(frame);
    // Receive judges only the frame, so it succeeds here. Callers must ask valid() as well, since
    // the items before the damaged one are still in the message.
    ASSERT_TRUE(protocol.receive(message, 500));
    EXPECT_FALSE(message.valid());
    EXPECT_EQ(message.tags(), std::vector<int>{1});
}

TEST(OrsineMessage, ItemsAsTheHandlersUseThem)
{
    Message message;
    // 115200 is 0x0001C200, written in the four bytes asked for with the high byte first.
    message.pushInt(12, 4, 115200);
    EXPECT_EQ(message.serialize(), hex("0C 00 04 00 01 C2 00"));

    // One byte FF is read as 255, but four of them as -1, so short values are not sign-extended.
    // The second pop of tag 2 finds nothing and gives 0, which a caller cannot tell from a stored
    // 0.
    Message ints(hex("01 00 01 FF 02 00 04 FF FF FF FF"));
    EXPECT_EQ(ints.popInt(1), 255);
    EXPECT_EQ(ints.popInt(2), -1);
    EXPECT_EQ(ints.popInt(2), 0);

    Message slot;
    slot.pushInt(23, 1, 0);
    EXPECT_TRUE(slot.contains({}));
    EXPECT_TRUE(slot.contains({23}));
    // Every listed tag must be present, not just one of them.
    EXPECT_FALSE(slot.contains({23, 21}));
    EXPECT_EQ(slot.findTVL(23), slot.items().begin());
    EXPECT_EQ(slot.findTVL(21), slot.items().end());

    Message twice;
    // Equal tags are kept side by side, and each pop takes the oldest one first.
    twice.pushVec(21, {1});
    twice.pushStr(21, "ab");
    EXPECT_EQ(twice.tags(), (std::vector<int>{21, 21}));
    EXPECT_EQ(twice.popVec(21), Bytes{1});
    EXPECT_EQ(twice.popStr(21), "ab");
    // The pops above emptied the message, so clear needs a new item to remove.
    twice.pushInt(1, 1, 1);
    twice.clear();
    EXPECT_TRUE(twice.tags().empty());
}

TEST(OrsineProtocolPeer, ClientTransportAndReaderTalkToTheServer)
{
    // Declared before the ports so that the copying thread outlives them.
    Line line;
    SerialPort clientPort, serverPort;
    ASSERT_TRUE(clientPort.open(line.clientPath(), 115200, 500, 8, 1, 0));
    ASSERT_TRUE(serverPort.open(line.serverPath(), 115200, 500, 8, 1, 0));
    Protocol server(serverPort);
    Z2151::Transport transport(clientPort);

    // The server answers each request with result 0 and the command's data
    // echoed, or result 3 for anything but Ping, SetLEDs and GetConfig.
    std::atomic<bool> stop{false};
    // Neither this nor removeTime is guarded: only the server thread writes them, and the test
    // reads them only after joining it.
    std::vector<int> seen;
    uint32_t removeTime = 0;
    std::thread serverThread([&] {
        while (!stop) {
            Message request;
            // The 500 ms limit also bounds how long the thread takes to notice the stop flag.
            if (!server.receive(request, 500))
                continue;
            const int command = request.popInt(Z2151::TagCommand);
            seen.push_back(command);
            Message answer;
            const bool config = command == int(Z2151::Command::GetConfig);
            const bool known =
                config || command == int(Z2151::Command::Ping) || command == int(Z2151::Command::SetLEDs);
            answer.pushInt(Z2151::TagResult, 1, known ? 0 : 3);
            if (config) {
                answer.pushInt(Z2151::TagBaud, 4, 57600);
                answer.pushInt(Z2151::TagFlowControl, 1, 1);
            }
            if (command == int(Z2151::Command::RemoveTag))
                removeTime = request.popInt(Z2151::TagTime);
            if (request.contains(Z2151::TagData))
                answer.pushVec(Z2151::TagData, request.popVec(Z2151::TagData));
            server.transmit(answer);
        }
    });

    Z2151::Reader reader(transport);
    EXPECT_EQ(reader.ping(Bytes{1, 2, 3}, 3000), 0);
    EXPECT_EQ(reader.setLEDs(0x0F), 0);
    // The server does not know this command, and its result 3 comes back as the return value.
    EXPECT_EQ(reader.enableRF(), 3);
    Z2151::Config config;
    EXPECT_EQ(reader.getConfig(config), 0);
    EXPECT_EQ(config.baud, 57600);
    EXPECT_EQ(config.flowControl, 1);
    // The server records the time before answering, so the value can be checked below even though
    // the result is 3.
    EXPECT_EQ(reader.removeTag(1500), 3);
    // The client's own framing of a request.
    Message request;
    request.pushInt(Z2151::TagCommand, 1, int(Z2151::Command::Ping));
    request.pushVec(Z2151::TagData, Bytes{9, 8});
    const auto answer = transport.transceive(request, 3000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->popInt(Z2151::TagResult), 0);
    EXPECT_EQ(answer->popVec(Z2151::TagData), (Bytes{9, 8}));

    stop = true;
    serverThread.join();
    // The command codes in the order of the calls above, the last 9 being the ping sent directly
    // through the transport. A repeated request would add an entry.
    EXPECT_EQ(seen, (std::vector<int>{9, 6, 17, 3, 20, 9}));
    EXPECT_EQ(removeTime, 1500u);
}
