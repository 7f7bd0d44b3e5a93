// Ostrel's broker side when the broker takes no more of its messages: every
// publication the client cannot take is counted in the log (one line for a
// run of them), and a command being answered gets an error where one can
// still go out. The broker is held with SIGSTOP: what the client takes then
// depends on its bounds only, not on the machine's speed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <regex>

#include "Arrivals.h"
#include "Config.h"
#include "IPC.h"
#include "LogCapture.h"
#include "Subscriber.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "qtmqtt_fixture.h"

namespace {

using namespace std::chrono_literals;

void spinFor(std::chrono::milliseconds time)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return testsupport::waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return done();
        },
        limit);
}

// The sum of the counts of the log's lines on publications not sent.
unsigned long long lossesLogged(const std::vector<std::string>& lines)
{
    static const std::regex line(R"(\[IPC\] (\d+) publication\(s\) not sent, the last on \[[^\]]+\]: .+\.)");
    unsigned long long sum = 0;
    for (const std::string& text : lines)
        if (std::smatch m; std::regex_search(text, m, line))
            sum += std::stoull(m[1]);
    return sum;
}

TEST(OstrelIPC, PublicationsTheClientCannotTakeAreCountedAndACommandIsAnsweredWithAnError)
{
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    dir.write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    testsupport::LogCapture capture;
    Log::setLevel(Log::Info);  // the debug lines would quote every megabyte
    Ostrel::Config config(QString::fromStdString(dir.file("ostrel.conf")));
    Ostrel::IPC ipc(&config);
    testsupport::Subscriber errors(broker, {"ulvo/network/error"});

    // A stand-in engine: the command holds the broker, then answers with
    // 40 replies of 1 MiB (past the client's 16 MiB waiting) and 5000 small
    // ones (past its 4096 messages waiting).
    const QString large(1 << 20, 'x');
    bool held = false;
    int refusedLarge = 0;
    int refusedSmall = 0;
    QObject::connect(&ipc, &Ostrel::IPC::commandReceived, [&](const QString& command, const QJsonObject&) {
        if (command != "wifi/networks/get" || held)
            return;
        broker.hold();
        held = true;
        for (int i = 0; i < 40; ++i)
            refusedLarge += ipc.publish("wifi/networks", QJsonObject{{"interface", "wlan0"}, {"padding", large}}, 2,
                                        true) ? 0 : 1;
        for (int i = 0; i < 5000; ++i)
            refusedSmall += ipc.publish("status", QJsonObject{{"n", i}}, 2, true) ? 0 : 1;
    });
    bool connected = false;
    QObject::connect(&ipc, &Ostrel::IPC::connected, [&] { connected = true; });
    ipc.connect();
    // The broker is held for as long as the command takes to publish on this
    // machine: the client must not take the hold for a broker that stopped
    // acknowledging and cut the connection (its deadline is the client's
    // own test), or what waits is lost with it.
    auto* client = ipc.findChild<qtmqtt::Client*>();
    ASSERT_NE(client, nullptr);
    client->setAcknowledgementDeadline(600000);
    ASSERT_TRUE(spinUntil([&] { return connected; }, 20s));
    // Sent until it arrives: the client subscribes once connected.
    ASSERT_TRUE(spinUntil(
        [&] {
            if (!held)
                broker.publish("ulvo/network/wifi/networks/get", "");
            spinFor(200ms);
            return held;
        },
        30s));
    EXPECT_GT(refusedLarge, 0);
    EXPECT_GT(refusedSmall, 0);
    // The run's line comes a second after it began.
    spinFor(1500ms);
    broker.resume();

    // An error for each large reply refused, while small ones still fit; no
    // error where none could be taken.
    const auto errorsFor = [&] {
        size_t n = 0;
        for (const testsupport::Message& m : errors.messages())
            n += m.payload.find("Reply on ulvo/network/wifi/networks not sent: too many publications wait") !=
                 std::string::npos;
        return n;
    };
    EXPECT_TRUE(spinUntil([&] { return errorsFor() >= size_t(refusedLarge); }, 60s))
        << errorsFor() << " of " << refusedLarge;
    // Later answers go out again.
    ipc.publishError("probe", "after");
    EXPECT_TRUE(spinUntil([&] { return errors.waitFor(testsupport::on("ulvo/network/error", {"after"}), 0ms).has_value(); },
                          60s));
    EXPECT_EQ(errorsFor(), size_t(refusedLarge));
    const std::vector<std::string> lines = capture.messages();
    EXPECT_EQ(lossesLogged(lines), static_cast<unsigned long long>(refusedLarge + refusedSmall));
}

// The connection is made again with the same client: what the broker had
// not acknowledged when a connection ends (QoS 1 without PUBACK, QoS 2
// without PUBCOMP) goes out again on the next, in order.
TEST(OstrelIPC, PublicationsTheBrokerNeverAcknowledgedGoOutAgainOnTheNextConnection)
{
    // Drops every acknowledgement on its first connection only.
    qtmqtt::test::ScriptedPeer peer({"dropping"});
    testsupport::TempDir dir;
    dir.write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(peer.port()) + "\n");
    Ostrel::Config config(QString::fromStdString(dir.file("ostrel.conf")));
    Ostrel::IPC ipc(&config);
    auto* client = ipc.findChild<qtmqtt::Client*>();
    ASSERT_NE(client, nullptr);
    client->setAcknowledgementDeadline(1000);
    bool connected = false;
    QObject::connect(&ipc, &Ostrel::IPC::connected, [&] { connected = true; });
    ipc.connect();
    ASSERT_TRUE(spinUntil([&] { return connected; }, 20s));
    ASSERT_TRUE(ipc.publish("wifi/networks", QJsonObject{{"mark", "first-qos2"}}, 2, true));
    ASSERT_TRUE(ipc.publish("modem/stats", QJsonObject{{"mark", "second-qos1"}}, 1, false));

    // The marks the peer saw published on its nth connection. The payloads
    // are indented documents: the peer prints them over several lines.
    const auto marksOnConnection = [](const std::vector<std::string>& lines, int connection) {
        std::vector<std::string> marks;
        int seen = 0;
        bool published = false;  // the lines are a PUBLISH's, not a delivery's
        for (const std::string& line : lines) {
            seen += line == "connect";
            if (line.rfind("publish ", 0) == 0 || line.rfind("deliver ", 0) == 0)
                published = line.rfind("publish ", 0) == 0;
            else if (seen == connection && published && line.find("\"mark\":") != std::string::npos)
                marks.push_back(line.substr(line.find(':') + 1));
        }
        return marks;
    };
    const std::vector<std::string> both{R"( "first-qos2")", R"( "second-qos1")"};
    ASSERT_TRUE(peer.waitLines([&](const auto& lines) { return marksOnConnection(lines, 1).size() >= 2; }, 20000))
        << testsupport::joined(peer.lines());
    EXPECT_TRUE(peer.waitLines([&](const auto& lines) { return marksOnConnection(lines, 2).size() >= 2; }, 60000))
        << testsupport::joined(peer.lines());
    EXPECT_EQ(marksOnConnection(peer.lines(), 2), both) << testsupport::joined(peer.lines());
}

} // namespace
