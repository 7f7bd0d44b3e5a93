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

#include "Config.h"
#include "IPC.h"
#include "LogCapture.h"
#include "Subscriber.h"
#include "TempDir.h"
#include "WaitFor.h"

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

} // namespace
