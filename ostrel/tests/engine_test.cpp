// Ostrel against the mock system bus and a real broker, watched from an
// outside MQTT client: the documents, their QoS and retain flags, the
// commands, device events and reconnection.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DeepPayloads.h"
#include "MessageBurst.h"
#include "DocumentSamples.h"
#include "OstrelFixture.h"
#include "ProcessCost.h"
#include "FreePort.h"
#include "TimeFactor.h"
#include "qtmqtt_fixture.h"

using namespace ostreltest;

namespace {

QJsonObject json(const Message& message)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(message.payload)).object();
}

const std::string Base = "ulvo/network/";

class EngineTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The modem's settings match the mock's saved GSM connection.
        ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) +
                                              "\n[Wifi]\nkey=config-secret\n"
                                              "[Modem]\nusername=ulvo\npassword=gsm-secret\npin=4321\n");
        ostrel.start({"-e", "-v", "3"}, bus.address());
        // The last document of the first reload.
        ASSERT_FALSE(watcher.waitFor(Base + "wifi/networks").topic.empty()) << ostrel.errors();
    }

    // Publishes a command and waits for `count` messages on the reply topic.
    Message command(const std::string& topic, const std::string& payload, const std::string& reply, size_t count)
    {
        broker.publish(topic, payload);
        return watcher.waitFor(reply, count);
    }

    NetBus bus;
    testsupport::Mosquitto broker;
    Watcher watcher{broker};
    Ostrel ostrel;
};

TEST_F(EngineTest, ConnectionPublishesEveryDocumentWithItsFlags)
{
    const struct {
        const char* topic;
        int qos;
    } documents[] = {
        {"status", 2},          {"info", 2},           {"ethernet/state", 2}, {"ethernet/config", 2},
        {"wifi/state", 2},      {"wifi/config", 2},    {"wifi/aps", 2},       {"wifi/networks", 2},
        {"modem/state", 2},     {"modem/config", 2},   {"modem/signal", 2},
    };
    for (const auto& d : documents) {
        const auto found = watcher.on(Base + d.topic);
        ASSERT_FALSE(found.empty()) << d.topic;
        EXPECT_EQ(found[0].qos, d.qos) << d.topic;
        EXPECT_TRUE(found[0].retained) << d.topic;
        // Ostrel publishes indented JSON.
        EXPECT_NE(found[0].payload.find("\n    \""), std::string::npos) << d.topic;
    }
    // What a client reads, kept for the README's member tables. Ostrel
    // brings the modem's connection up after the first reload: its
    // connected document (with its IPv4 configuration) is awaited, so the
    // documents kept do not hang on the machine's speed.
    const Message connected = watcher.waitFor(Base + "modem/state", 0, [](const Message& m) {
        return json(m)["stateStr"] == "Connected";
    });
    ASSERT_FALSE(connected.topic.empty()) << ostrel.errors();
    EXPECT_TRUE(json(connected)["ipv4"].isObject());
    for (const char* topic : {"status", "ethernet/state", "wifi/state", "modem/state", "wifi/aps", "wifi/networks",
                              "modem/signal"})
        keepDocumentSamples(Base + topic, watcher.on(Base + topic));

    EXPECT_EQ(json(watcher.on(Base + "info")[0]),
              QJsonDocument::fromJson(R"({"service": {"type": "network", "version": "1.0.18"}})").object());

    const QJsonObject status = json(watcher.on(Base + "status")[0]);
    EXPECT_EQ(status["stateStr"], "Connected");
    EXPECT_EQ(status["connectivityStr"], "Full");
    EXPECT_EQ(status["primaryConnection"]["connectionName"], "Ethernet");
    EXPECT_EQ(status["primaryConnection"]["interface"], "eth0");

    const QJsonObject ethernet = json(watcher.on(Base + "ethernet/state")[0]);
    EXPECT_EQ(ethernet["interface"], "eth0");
    EXPECT_EQ(ethernet["state"], 4);
    EXPECT_EQ(ethernet["stateStr"], "Connected");
    EXPECT_EQ(ethernet["typeStr"], "Ethernet");
    EXPECT_EQ(ethernet["mac"], "78:DD:08:D2:3D:43");
    EXPECT_EQ(ethernet["ipv4"].toObject(),
              QJsonDocument::fromJson(R"({"address": "192.168.10.20", "netmask": "255.255.255.0",
                                          "gateway": "192.168.10.1", "dns0": "192.168.10.1", "dns1": "9.9.9.9"})")
                  .object());
    EXPECT_EQ(json(watcher.on(Base + "ethernet/config")[0]),
              QJsonDocument::fromJson(R"({"method": "auto", "interface": "eth0"})").object());

    const QJsonObject wifiConfig = json(watcher.on(Base + "wifi/config")[0]);
    EXPECT_EQ(wifiConfig["ssid"], "Depot");
    EXPECT_EQ(wifiConfig["key"], "********");
    EXPECT_EQ(wifiConfig["interface"], "wlan0");
    EXPECT_EQ(json(watcher.on(Base + "wifi/state")[0])["ap"], QJsonValue::Null);

    const QJsonArray aps = json(watcher.on(Base + "wifi/aps")[0])["aps"].toArray();
    ASSERT_EQ(aps.size(), 2);
    EXPECT_EQ(aps[0]["ssid"], "Depot");
    EXPECT_EQ(aps[0]["security"], "wpa1-wpa2");
    EXPECT_EQ(aps[0]["frequency"], 2437);
    EXPECT_EQ(aps[0]["mode"], "infra");
    EXPECT_EQ(aps[1]["ssid"], "Guest");
    EXPECT_EQ(aps[1]["security"], "none");
    EXPECT_EQ(aps[1]["signalStrength"], 45);
    const QJsonArray networks = json(watcher.on(Base + "wifi/networks")[0])["networks"].toArray();
    ASSERT_EQ(networks.size(), 2);
    for (const auto& network : networks) {
        EXPECT_EQ(network["device"], "wlan0");
        EXPECT_EQ(network["accessPoints"].toArray().size(), 1);
        EXPECT_EQ(network["referenceAP"]["ssid"], network["ssid"]);
    }

    const QJsonObject modem = json(watcher.on(Base + "modem/state")[0]);
    EXPECT_EQ(modem["device"].toObject(),
              QJsonDocument::fromJson(R"({"id": "3d8f0a71c4e2b96a", "manufacturer": "Mockwave", "model": "MW-7430",
                                          "revision": "MW7430-01.002"})")
                  .object());
    EXPECT_EQ(modem["sim"]["imsi"], "240011234567890");
    EXPECT_EQ(modem["sim"]["id"], "89460123456789012345");
    EXPECT_EQ(modem["gsm"]["imei"], "356938035643809");
    EXPECT_EQ(modem["gsm"]["operatorName"], "Mock Mobile");
    EXPECT_EQ(modem["signal"], 67);
    EXPECT_EQ(modem["accessTechnologies"].toArray(), QJsonArray({"GPRS", "LTE"}));
    // The device header stands at the top level, where the location service reads it.
    EXPECT_EQ(modem["interface"], "ttyUSB2");
    EXPECT_EQ(modem["typeStr"], "Modem");
    EXPECT_EQ(modem["stateStr"], "Disconnected");
    EXPECT_EQ(modem["ipv4"], QJsonValue::Null);

    const QJsonObject modemConfig = json(watcher.on(Base + "modem/config")[0]);
    EXPECT_EQ(modemConfig["apn"], "internet");
    EXPECT_EQ(modemConfig["username"], "ulvo");
    EXPECT_EQ(modemConfig["password"], "********");
    EXPECT_EQ(modemConfig["pin"], "********");

    // Taking the modem under watch publishes its signal twice, then the reload once more.
    const auto all = watcher.messages();
    int signalsBeforeState = 0;
    for (const auto& m : all) {
        if (m.topic == Base + "modem/state")
            break;
        signalsBeforeState += m.topic == Base + "modem/signal";
    }
    EXPECT_EQ(signalsBeforeState, 2);
    EXPECT_EQ(json(watcher.on(Base + "modem/signal")[0]),
              QJsonDocument::fromJson(R"({"interface": "ttyUSB2", "quality": 67, "accessTechnologies": ["GPRS", "LTE"]})")
                  .object());

    // No secret of the bus or of the settings in the log, even at debug level.
    const std::string log = ostrel.errors();
    for (const char* secret : {"depot-secret", "gsm-secret", "4321", "config-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    // Subscriptions at QoS 0.
    const std::string brokerLog = broker.log();
    for (const char* filter : {"ulvo/network/+/get (QoS 0)", "ulvo/network/+/+/get (QoS 0)", "ulvo/network/+/+/set (QoS 0)"})
        EXPECT_NE(brokerLog.find(filter), std::string::npos) << filter;
}

TEST_F(EngineTest, CommandsAndTheirErrors)
{
    // An empty payload is an empty object.
    EXPECT_FALSE(command(Base + "status/get", "", Base + "status", 2).topic.empty());

    const size_t wifiStates = watcher.on(Base + "wifi/state").size();
    Message error = command(Base + "wifi/state/get", "{", Base + "error", 1);
    EXPECT_EQ(error.qos, 0);
    EXPECT_FALSE(error.retained);
    EXPECT_EQ(json(error)["command"], "wifi/state/get");
    EXPECT_TRUE(json(error)["error"].toString().startsWith("Json parse error: ")) << error.payload;

    error = command(Base + "foo/get", "{}", Base + "error", 2);
    EXPECT_EQ(json(error), QJsonDocument::fromJson(R"({"command": "foo/get", "error": "Unsupported command"})").object());

    error = command(Base + "ethernet/state/get", R"({"interface": "wlan0"})", Base + "error", 3);
    EXPECT_EQ(json(error),
              QJsonDocument::fromJson(R"({"command": "ethernet/state/get", "error": "Invalid device specified: wlan0"})")
                  .object());
    EXPECT_EQ(watcher.on(Base + "wifi/state").size(), wifiStates);

    // Without "interface" the first device of the type answers.
    EXPECT_EQ(json(command(Base + "wifi/state/get", "{}", Base + "wifi/state", wifiStates + 1))["interface"], "wlan0");
    EXPECT_EQ(json(command(Base + "wifi/aps/get", "", Base + "wifi/aps", 2))["aps"].toArray().size(), 2);
    EXPECT_EQ(json(command(Base + "modem/config/get", R"({"interface": "ttyUSB2"})", Base + "modem/config", 2))["pin"],
              "********");
    // A configuration set is logged with its secrets masked.
    broker.publish(Base + "wifi/config/set", R"({"ssid": "Depot", "key": "new-wifi-secret"})");
    ASSERT_TRUE(ostrel.waitForLog("Command Received : wifi/config/set"));
    EXPECT_EQ(ostrel.errors().find("new-wifi-secret"), std::string::npos);
}

// A payload nested 100,000 deep (200 KB) gets an error naming its size and
// the service answers after it; secret names in any case stay out of the log.
TEST_F(EngineTest, DeepPayloadsAreRefusedAndSecretNamesAreMaskedInAnyCase)
{
    for (const char* topic : {"wifi/state/get", "modem/config/set"}) {
        for (const std::string& payload : testsupport::deepPayloads()) {
            const size_t errors = watcher.on(Base + "error").size();
            const Message error = command(Base + topic, payload, Base + "error", errors + 1);
            EXPECT_TRUE(json(error)["error"].toString().contains("nested deeper than")) << topic << error.payload;
            const size_t states = watcher.on(Base + "status").size();
            EXPECT_FALSE(command(Base + "status/get", "", Base + "status", states + 1).topic.empty()) << topic;
        }
    }
    broker.publish(Base + "wifi/config/set", R"({"ssid": "Depot", "Password": "pw-Ostrel-1", "PSK": "pw-Ostrel-2"})");
    ASSERT_TRUE(ostrel.waitForLog("Command Received : wifi/config/set"));
    for (const char* secret : {"pw-Ostrel-1", "pw-Ostrel-2"})
        EXPECT_EQ(ostrel.errors().find(secret), std::string::npos) << secret;
}

// Requests back to back, on a broker with its default limits: each one is
// answered with the status (QoS 2), none lost between the service and the
// broker.
TEST_F(EngineTest, ABurstOfStatusRequestsIsAnsweredInFull)
{
    // QoS 0: the broker holds no delivery to this subscriber back for want
    // of acknowledgements. The retained status comes first.
    auto answers = broker.subscribeAsync(Base + "status", 1001, 60);
    ASSERT_TRUE(testsupport::publishEmptyMessages(broker.port(), Base + "status/get", 1000));
    EXPECT_EQ(testsupport::messagesOn(answers.get(), Base + "status"), 1001u);
}

// 100 commands of 3 MB, past the payload bound, back to back: none is kept,
// so the service's peak grows by far less than they hold, and each is
// answered with the refusal. (No watcher on every topic: it would keep them.)
TEST(EngineLimits, CommandsPastThePayloadBoundCostNoMemoryAndEachIsAnswered)
{
    NetBus bus;
    testsupport::Mosquitto broker;
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
    ostrel.start({"-e", "-v", "3"}, bus.address());
    ASSERT_TRUE(ostrel.waitForLog("Subscribing to topic [ulvo/network/+/+/set]")) << ostrel.errors();
    ASSERT_TRUE(waitUntil([&] { return broker.log().find(Base + "+/+/set (QoS 0)") != std::string::npos; }, 30s));
    auto errors = broker.subscribeAsync(Base + "error", 100, 120);
    ASSERT_TRUE(testsupport::resetPeakMemory(ostrel.pid()));
    const long long before = testsupport::memoryKb(ostrel.pid(), "VmHWM");
    ASSERT_TRUE(qtmqtt::test::publishMany(broker, Base + "c", 100, 3'000'000, "/get"));

    const std::string answers = errors.get();
    const long long growth = testsupport::memoryKb(ostrel.pid(), "VmHWM") - before;
    RecordProperty("peakGrowthKiB", std::to_string(growth));
    if (testsupport::kPeaksAreMeaningful) {
        EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " KiB while 300 MB arrived";
    }
    EXPECT_EQ(testsupport::messagesOn(answers, Base + "error"), 100u);
    for (int n = 1; n <= 100; ++n) {
        const std::string command = "\"command\": \"c" + std::to_string(n) + "/get\"";
        EXPECT_NE(answers.find(command + ",\n    \"error\": \"Invalid payload: too large\""), std::string::npos)
            << command << "\n" << answers.substr(0, 1000);
    }
}

TEST_F(EngineTest, DeviceEvents)
{
    // Without carrier the wired device is reported disconnected whatever its state.
    ASSERT_EQ(bus.command("carrier eth0 0"), "ok");
    // The carrier comes as a D-Bus signal, the question over the broker:
    // asked again until the service has seen the cable go.
    QJsonObject ethernet;
    ASSERT_TRUE(waitUntil(
        [&] {
            const size_t seen = watcher.on(Base + "ethernet/state").size();
            ethernet = json(command(Base + "ethernet/state/get", "", Base + "ethernet/state", seen + 1));
            return ethernet["state"] == 1;
        },
        10s));
    EXPECT_EQ(ethernet["stateStr"], "Disconnected");

    // Steps inside "Connecting" publish nothing; reaching Activated does.
    const size_t wifiStates = watcher.on(Base + "wifi/state").size();
    ASSERT_EQ(bus.command("state wlan0 40 30 0"), "ok");
    ASSERT_FALSE(watcher.waitFor(Base + "wifi/state", wifiStates + 1).topic.empty());
    ASSERT_EQ(bus.command("state wlan0 70 40 0"), "ok");
    ASSERT_EQ(bus.command("state wlan0 100 70 0"), "ok");
    const Message activated = watcher.waitFor(Base + "wifi/state", wifiStates + 2);
    EXPECT_EQ(json(activated)["stateStr"], "Connected");
    EXPECT_EQ(watcher.on(Base + "wifi/state").size(), wifiStates + 2);
    EXPECT_EQ(json(watcher.on(Base + "wifi/state")[wifiStates])["stateStr"], "Connecting");

    // A signal change on the modem is published again (each looked for by
    // what it says: the modem's own state changes publish its signal too).
    const size_t signalCount = watcher.on(Base + "modem/signal").size();
    ASSERT_EQ(bus.command("signal 31"), "ok");
    EXPECT_FALSE(watcher
                     .waitFor(Base + "modem/signal", signalCount,
                              [](const Message& m) { return json(m)["quality"] == 31; })
                     .topic.empty());
    const size_t beforeTech = watcher.on(Base + "modem/signal").size();
    ASSERT_EQ(bus.command("tech 16384"), "ok");
    EXPECT_FALSE(watcher
                     .waitFor(Base + "modem/signal", beforeTech,
                              [](const Message& m) {
                                  return json(m)["accessTechnologies"].toArray() == QJsonArray({"LTE"});
                              })
                     .topic.empty());
}

TEST_F(EngineTest, BrokerReconnectionRepublishesEverything)
{
    const size_t states = watcher.on(Base + "modem/state").size();
    broker.stop();
    ASSERT_TRUE(ostrel.waitForLog("[Engine] IPC Disconnected."));
    // Retried every 3 s while the broker is away.
    const std::string connecting = "[IPC] Connecting to 127.0.0.1:" + std::to_string(broker.port());
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = ostrel.errors();
            size_t count = 0;
            for (size_t at = log.find(connecting); at != std::string::npos; at = log.find(connecting, at + 1))
                ++count;
            return count >= 3;
        },
        10s));
    broker.start();
    Watcher after(broker);
    for (const char* topic : {"status", "info", "ethernet/state", "wifi/config", "modem/state", "modem/signal"})
        EXPECT_FALSE(after.waitFor(Base + topic).topic.empty()) << topic;
    EXPECT_GT(after.on(Base + "modem/state").size() + states, states);
}

TEST(Engine, BaseIsRemovedWhereverItStands)
{
    NetBus bus;
    testsupport::Mosquitto broker;
    Watcher watcher(broker);
    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf",
                       "[Mqtt]\nurl=127.0.0.1\nbase=a/b\nport=" + std::to_string(broker.port()) + "\n");
    ostrel.start({"-e"}, bus.address());
    ASSERT_FALSE(watcher.waitFor("a/b/wifi/networks").topic.empty());
    broker.publish("a/b/a/b/get", "");
    EXPECT_EQ(json(watcher.waitFor("a/b/error")),
              QJsonDocument::fromJson(R"({"command": "get", "error": "Unsupported command"})").object());
}

// Broker settings of the file that never connect within the bound (two
// whole attempts, each up to its watchdog, and the wait between) give way to
// those that connected last, in force only: the reason is published once
// connected, naming the start, and the operator's file keeps its edit, so
// the next start, once that broker is up, connects there.
TEST(Engine, BrokerSettingsThatNeverConnectGiveWayToTheLastThatDid)
{
    NetBus bus;
    testsupport::Mosquitto broker;
    testsupport::Mosquitto edited;
    edited.stop();
    Ostrel ostrel;
    const std::string good = "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n";
    ostrel.dir().write("ostrel.conf", good);
    ostrel.start({"-e"}, bus.address());
    ASSERT_TRUE(ostrel.waitForLog("[IPC] Connected.")) << ostrel.errors();
    // The settings that connected are kept beside the settings file.
    ASSERT_TRUE(waitUntil([&] { return access(ostrel.dir().file("ostrel.conf.broker").c_str(), R_OK) == 0; }, 10s));
    ostrel.stop();

    const uint16_t nowhere = edited.port();
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(nowhere) + "\n");
    auto undone = broker.subscribeAsync(Base + "error", 1, testsupport::scaledSeconds(60));
    ostrel.start({"-e"}, bus.address());
    const std::string error = undone.get();
    EXPECT_NE(error.find("No connection to the broker 127.0.0.1:" + std::to_string(nowhere)), std::string::npos)
        << error << ostrel.errors();
    EXPECT_NE(error.find(R"("command": "start")"), std::string::npos) << error;
    EXPECT_NE(ostrel.dir().read("ostrel.conf").find("port=" + std::to_string(nowhere)), std::string::npos)
        << ostrel.dir().read("ostrel.conf");
    ostrel.stop();
    EXPECT_NE(ostrel.dir().read("ostrel.conf").find("port=" + std::to_string(nowhere)), std::string::npos);

    edited.start();
    ostrel.start({"-e"}, bus.address());
    EXPECT_TRUE(ostrel.waitForLog("[IPC] Connected.", 30s)) << ostrel.errors();
    EXPECT_TRUE(waitUntil(
        [&] {
            return ostrel.dir().read("ostrel.conf.broker").find("\"port\":" + std::to_string(nowhere))
                   != std::string::npos;
        },
        10s));
}

// The file's broker not up, and the one that connected last gone too: the
// two take turns, and Ostrel connects to whichever comes up.
TEST(Engine, AHandEditedBrokerTakesTurnsWithTheKeptOne)
{
    NetBus bus;
    testsupport::Mosquitto kept;
    testsupport::Mosquitto edited;
    kept.stop();
    edited.stop();
    Ostrel ostrel;
    const std::string keptPort = std::to_string(kept.port());
    const std::string editedPort = std::to_string(edited.port());
    ostrel.dir().write("ostrel.conf.broker",
                       R"({"base":"ulvo/network","host":"127.0.0.1","pass":"","port":)" + keptPort + R"(,"user":""})");
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + editedPort + "\n");
    ostrel.start({"-e"}, bus.address());
    const auto gaveWay = [](const std::string& tried, const std::string& next) {
        return "No connection to the broker 127.0.0.1:" + tried
               + " within 24500 ms: the broker settings are back to 127.0.0.1:" + next;
    };
    ASSERT_TRUE(ostrel.waitForLog(gaveWay(editedPort, keptPort), 60s)) << ostrel.errors();
    ASSERT_TRUE(ostrel.waitForLog(gaveWay(keptPort, editedPort), 60s)) << ostrel.errors();
    edited.start();
    EXPECT_TRUE(ostrel.waitForLog("[IPC] Connected.", 90s)) << ostrel.errors();
    EXPECT_NE(ostrel.dir().read("ostrel.conf").find("port=" + editedPort), std::string::npos);
    // Kept once the connection is confirmed, just after it is logged.
    EXPECT_TRUE(waitUntil(
        [&] { return ostrel.dir().read("ostrel.conf.broker").find("\"port\":" + editedPort) != std::string::npos; },
        10s));
}

TEST(Engine, SilentBrokerIsGivenUpAfterTenSeconds)
{
    // A listening socket that never accepts: the connection is made by the
    // kernel and nothing ever answers.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    Ostrel ostrel;
    ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(ntohs(address.sin_port)) + "\n");
    ostrel.start({"-e"});
    ASSERT_TRUE(ostrel.waitForLog("Connecting to 127.0.0.1"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ostrel.waitForLog("[IPC] MQTT broker not available.", 15s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, 9s);
    close(listener);
}

} // namespace

namespace {

TEST_F(EngineTest, WifiScanPeriodIsThirtySecondsUnlessSet)
{
    EXPECT_TRUE(ostrel.waitForLog("Scanning for Wifi networks every 30000 ms.")) << ostrel.errors();
    EXPECT_EQ(bus.command("calls wlan0 RequestScan"), "ok 0");
}

// The same program with the scan period set short through its environment.
class ShortScanTest : public EngineTest {
protected:
    static constexpr auto Period = 4s;

    void SetUp() override
    {
        setenv("OSTREL_WIFI_SCAN_MS", std::to_string(std::chrono::milliseconds(Period).count()).c_str(), 1);
        EngineTest::SetUp();
    }
    void TearDown() override { unsetenv("OSTREL_WIFI_SCAN_MS"); }

    std::chrono::steady_clock::time_point scanned(int count)
    {
        const std::string answer = "ok " + std::to_string(count);
        EXPECT_TRUE(waitUntil([&] { return bus.command("calls wlan0 RequestScan") == answer; }, Period * 5))
            << count;
        return std::chrono::steady_clock::now();
    }
};

TEST_F(ShortScanTest, WifiIsScannedOncePerPeriod)
{
    EXPECT_TRUE(ostrel.waitForLog("Scanning for Wifi networks every 4000 ms.")) << ostrel.errors();
    const auto first = scanned(1);
    const auto second = scanned(2);
    // A timer may fire a little early and the mock bus answers late under
    // load, so the gap seen is allowed to fall short of the period.
    EXPECT_GT(second - first, Period / 2);
    // A scan republishes the access points.
    EXPECT_FALSE(watcher.waitFor(Base + "wifi/aps", 2).topic.empty());
}

} // namespace

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, connects, and SIGTERM
// ends it.
TEST(Engine, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    NetBus bus;
    testsupport::Mosquitto broker;
    {
        Ostrel ostrel;
        ostrel.dir().write("ostrel.conf", "[Mqtt]\nurl=127.0.0.1\nport=" + std::to_string(broker.port()) + "\n");
        ASSERT_EQ(mkfifo(ostrel.dir().file("ostrel.conf.broker").c_str(), 0600), 0);
        ostrel.start({"-e"}, bus.address());
        EXPECT_TRUE(ostrel.waitForLog("[IPC] Connected.")) << ostrel.errors();
        EXPECT_NE(ostrel.errors().find("ostrel.conf.broker' is not a regular file"), std::string::npos)
            << ostrel.errors();
        EXPECT_TRUE(ostrel.endsOn(SIGTERM, 10s)) << ostrel.errors();
    }
    Ostrel ostrel;
    ASSERT_EQ(mkfifo(ostrel.dir().file("ostrel.conf").c_str(), 0600), 0);
    ostrel.start({"-e"}, bus.address());
    EXPECT_TRUE(ostrel.waitForLog("ostrel.conf' is not a regular file")) << ostrel.errors();
    EXPECT_TRUE(ostrel.waitForLog("[IPC]")) << ostrel.errors();
    EXPECT_TRUE(ostrel.endsOn(SIGTERM, 10s)) << ostrel.errors();
}
