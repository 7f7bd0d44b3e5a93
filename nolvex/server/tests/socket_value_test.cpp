// A value operation arriving over a socket while a card wait is pending
// takes the wait's place and runs exactly once.
#include <gtest/gtest.h>

#include "CMifareClassic.h"
#include "CTransportTcpSocket.h"
#include "FreePort.h"
#include "Operation.h"
#include "ServerRig.h"
#include "SocketServer.h"
#include "cards/ClassicCard.h"

using namespace nfc;

TEST(SocketValueOperation, IncrementDuringAPendingWaitRunsOnce)
{
    servertest::Terminal terminal(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "classic-1k"}]})");
    auto* card = terminal.rig->card<sim::ClassicCard>(0);
    ASSERT_NE(card, nullptr);
    const sim::ClassicCard::Key keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const sim::ClassicCard::Key keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    card->setSectorTrailer(1, keyA, {0x7F, 0x07, 0x88, 0x69}, keyB);

    const uint16_t port = testsupport::freeLoopbackPort();
    servertest::SocketServer server(port);
    CTransportTcpSocket transport("127.0.0.1", port);
    ASSERT_TRUE(transport.isOpened());
    CProtocolExt packet(transport);
    CReader reader(packet);
    CMifareClassic classic(packet);

    std::string uid, ats;
    uint32_t type = 0;
    ASSERT_TRUE(reader.waitCard(0xFF, &uid, &ats, &type, 2000, false)) << reader.getLastError();
    ASSERT_TRUE(classic.authenticate(4, std::string(keyB.begin(), keyB.end()), CMifareClassic::KEY_B))
        << classic.getLastError();
    ASSERT_TRUE(classic.writeValue(5, std::string("\x64\0\0\0", 4), true)) << classic.getLastError();

    // With the card gone a wait stays pending; the increment that takes its
    // place runs once (and fails, once, without its card).
    const std::string one("\x01\0\0\0", 4);
    terminal.rig->field().clear();
    EXPECT_FALSE(reader.waitCard(0xFF, &uid, &ats, &type, CReader::WAIT_PENDING, false));
    EXPECT_EQ(reader.getLastError(), IN_PROGRESS);
    // (the answer is awaited with a generous limit: the wait's polls go first)
    EXPECT_EQ(servertest::ask(
                  packet, Op::CLASSIC_INCREMENT,
                  [&](CProtocolExt& p) {
                      p.addToPacket(Tag::BLOCK_NUMBER, 5u);
                      p.addToPacket(Tag::DST_BLOCK_NUMBER, 5u);
                      p.addToPacketBuf(Tag::BLOCK_VALUE, one);
                      p.addToPacket(Tag::MAKE_TRANSFER, 1u);
                  },
                  5000),
              INVALID_PARAMETER);
    EXPECT_EQ(servertest::ask(packet, 0, [](CProtocolExt&) {}, 5000), OK);
    std::string version;
    EXPECT_EQ(terminal.log.count("rl_.classic_increment() failed.\n"), 1u);
    EXPECT_EQ(card->block(5)[0], 100);

    // Back and authenticated again, one increment adds one.
    terminal.rig->field().add(*card);
    ASSERT_TRUE(reader.waitCard(0xFF, &uid, &ats, &type, 2000, false)) << reader.getLastError();
    ASSERT_TRUE(classic.authenticate(4, std::string(keyB.begin(), keyB.end()), CMifareClassic::KEY_B));
    ASSERT_TRUE(classic.increment(5, 5, one, true)) << classic.getLastError();
    ASSERT_TRUE(reader.getReaderFWVersion(&version));
    const auto block = card->block(5);
    EXPECT_EQ(block[0], 101);
    EXPECT_EQ(block[1] | block[2] | block[3], 0);
}
