// The operation server behind a local socket and a loopback TCP port: what
// the in-process transport cannot show, a request arriving while an
// operation is pending.
#include <gtest/gtest.h>

#include "CTransportSocket.h"
#include "CTransportTcpSocket.h"
#include "FreePort.h"
#include "RigScenarios.h"
#include "ServerRig.h"
#include "SocketServer.h"

using namespace nfc;
using servertest::ask;
using servertest::RC663_DESFIRE;
using servertest::RC663_EMPTY;

namespace {

enum class Kind { Local, Tcp };

// Terminal models, the served socket and a client reader on it.
struct Remote : servertest::Terminal {
    Remote(const std::string& scenario, Kind kind) : Terminal(scenario)
    {
        if (kind == Kind::Local) {
            const std::string path = dir.file("nfc");
            socketPath = std::make_unique<platform::ScopedHook<PathMap>>(
                platform::hooks().socketPath, [path](const std::string&) { return path; });
            server = std::make_unique<servertest::SocketServer>(path);
            transport = std::make_unique<CTransportSocket>();
        } else {
            const uint16_t port = testsupport::freeLoopbackPort();
            server = std::make_unique<servertest::SocketServer>(port);
            transport = std::make_unique<CTransportTcpSocket>("127.0.0.1", port);
        }
        EXPECT_TRUE(transport->isOpened());
        packet = std::make_unique<CProtocolExt>(*transport);
        reader = std::make_unique<CReader>(*packet);
    }
    ~Remote()
    {
        reader.reset();
        packet.reset();
        transport.reset();
        server.reset();
    }

    using PathMap = std::function<std::string(const std::string&)>;
    std::unique_ptr<platform::ScopedHook<PathMap>> socketPath;
    std::unique_ptr<servertest::SocketServer> server;
    std::unique_ptr<CTransport> transport;
    std::unique_ptr<CProtocolExt> packet;
    std::unique_ptr<CReader> reader;
};

struct Pending {
    std::string uid, ats;
    uint32_t type = 0;
};

// A wait that answers only once a card is found.
void startPendingWait(const CReader& reader, Pending* p)
{
    EXPECT_FALSE(reader.waitCard(0xFF, &p->uid, &p->ats, &p->type, CReader::WAIT_PENDING, true));
    EXPECT_EQ(reader.getLastError(), IN_PROGRESS);
}

class SocketRig : public ::testing::TestWithParam<Kind> {};

} // namespace

TEST_P(SocketRig, PendingWaitIsCollectedByCheckCard)
{
    Remote r(RC663_DESFIRE, GetParam());
    Pending p;
    startPendingWait(*r.reader, &p);
    ASSERT_TRUE(r.reader->checkCard(5000, &p.uid, &p.ats, &p.type)) << r.reader->getLastError();
    EXPECT_EQ(p.type, 1u);
    const auto uid = r.rig->cards()[0].model->uid();
    EXPECT_EQ(p.uid, std::string(uid.begin(), uid.end()));
    EXPECT_EQ(p.ats, std::string("\x06\x75\x77\x81\x02\x80"));
}

TEST_P(SocketRig, CancelEndsThePendingWait)
{
    Remote r(RC663_EMPTY, GetParam());
    Pending p;
    startPendingWait(*r.reader, &p);
    ASSERT_TRUE(r.reader->cancelOperation());
    EXPECT_FALSE(r.reader->checkCard(5000, &p.uid, &p.ats, &p.type));
    EXPECT_EQ(r.reader->getLastError(), CANCELLED);
    // The server serves the next request normally.
    std::string version;
    EXPECT_TRUE(r.reader->getReaderFWVersion(&version));
}

TEST_P(SocketRig, RequestArrivingDuringAPendingWaitRunsOnce)
{
    Remote r(RC663_EMPTY, GetParam());
    Pending p;
    startPendingWait(*r.reader, &p);
    // A beep takes the wait's place; it must sound once.
    ASSERT_TRUE(r.reader->beep(1200, 40));
    EXPECT_EQ(ask(*r.packet, 0, [](CProtocolExt&) {}, 5000), OK);
    EXPECT_EQ(r.eventCount("buzzer.beep 1200 40"), 1u);

    // A request with an answer is answered once, in place of the wait.
    startPendingWait(*r.reader, &p);
    EXPECT_EQ(ask(*r.packet, 0, [](CProtocolExt&) {}, 5000), OK);
    EXPECT_TRUE(r.reader->beep(1200, 40));
    EXPECT_EQ(ask(*r.packet, 0, [](CProtocolExt&) {}, 5000), OK);
    EXPECT_EQ(r.eventCount("buzzer.beep 1200 40"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketRig, ::testing::Values(Kind::Local, Kind::Tcp),
                         [](const auto& info) { return info.param == Kind::Local ? "Local" : "Tcp"; });
