// The GPS half's MQTT service against a real mosquitto, with mosquitto_sub as
// the outside client (retain flag, QoS, topic and payload of every message).
// The program runs itself again under umockdev's preload library: the modem
// watch sees a test bed of simulated USB devices, and the simulated EC25 is
// the cellular-modem simulator behind the table's ports.
#include "UsbTestBed.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MQTT/Inbox.h"
#include "DocumentSamples.h"
#include "MQTTOutbox.h"
#include "MessageBurst.h"
#include "ProcessCost.h"
#include "WaitFor.h"
#include "FreePort.h"
#include "LotvarTest.h"
#include "UmockdevPreload.h"
#include "Lotvar.h"
#include "ModemFixture.h"
#include "Mosquitto.h"
#include "manager/MqttClient.h"
#include "modem/Modem.h"
#include "modem/CellularModem.h"

extern char** environ;

using lotvartest::LogRecorder;
using lotvartest::waitUntil;

namespace {

[[maybe_unused]] const bool g_preloaded = lotvartest::runUnderUmockdevPreload();

struct Message {
    bool retained = false;
    int qos = 0;
    std::string topic;
    QJsonObject payload;
};

std::string hexDecode(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// mosquitto_sub on "ulvo/gps/#" with QoS 2, the retain flag as published.
class Watcher {
public:
    explicit Watcher(const testsupport::Mosquitto& broker) : m_broker(broker)
    {
        const std::string port = std::to_string(broker.port());
        std::vector<std::string> args{"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5",
                                      "--retain-as-published", "-q", "2", "-t", "ulvo/gps/#",
                                      "-t", "watcher/ready", "-F", "%r %q %t %x",
                                      // Else its library ends the connection when a busy broker
                                      // sends more than 20 QoS 2 messages unfinished.
                                      "-D", "connect", "receive-maximum", "65535"};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // No preload for the outside client.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawnp(&m_pid, "mosquitto_sub", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        waitUntil([&] {
            broker.publish("watcher/ready", "{}");
            return !on("watcher/ready").empty();
        }, 10000);
    }
    ~Watcher()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    std::vector<Message> messages() const
    {
        std::vector<Message> result;
        std::ifstream in(file());
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Message m;
            int retained = 0;
            std::string hex;
            fields >> retained >> m.qos >> m.topic >> hex;
            m.retained = retained != 0;
            m.payload = QJsonDocument::fromJson(QByteArray::fromStdString(hexDecode(hex))).object();
            result.push_back(m);
        }
        return result;
    }
    std::vector<Message> on(const std::string& topic) const
    {
        std::vector<Message> result;
        for (auto& m : messages())
            if (m.topic == topic)
                result.push_back(m);
        return result;
    }
    // Waits until a message on the topic satisfies the test; returns it.
    Message waitFor(const std::string& topic, const std::function<bool(const QJsonObject&)>& test = nullptr,
                    int ms = 15000) const
    {
        Message found;
        const bool ok = waitUntil([&] {
            for (auto& m : on(topic))
                if (!test || test(m.payload)) {
                    found = m;
                    return true;
                }
            return false;
        }, ms);
        EXPECT_TRUE(ok) << "nothing suitable on " << topic;
        return found;
    }
    int publish(const std::string& topic, const std::string& payload) const { return m_broker.publish(topic, payload); }

private:
    std::string file() const { return m_dir.file("messages"); }
    const testsupport::Mosquitto& m_broker;
    testsupport::TempDir m_dir;
    pid_t m_pid = -1;
};

// The GPS half on its own connection, in a working folder of the test's own
// with a "routes" folder holding "drive.nmea" (a few fixes of a drive).
class GpsHalf {
public:
    explicit GpsHalf(const testsupport::Mosquitto& broker, int assistPort = 0, const std::string& extra = "")
        : m_settings("[assistedData]\nurl=http://127.0.0.1/xtra.bin\nport="
                     + std::to_string(assistPort ? assistPort : testsupport::freeLoopbackPort())
                     + "\ndays=0\nretry=600000\n[mqtt]\npassword=hunter2\n" + extra),
          m_previous(QDir::currentPath())
    {
        const std::string dir = m_settings.dir().path();
        QDir::setCurrent(QString::fromStdString(dir));
        QDir().mkdir("routes");
        makeTrack(dir + "/routes/drive.nmea", "--count 40 --lat 60.17 --lon 24.94 --knots 20");
        m_client.setHostname("127.0.0.1");
        m_client.setPort(broker.port());
        m_client.setClientId("Lotvar");
        m_lotvar = std::make_unique<Lotvar>(&m_client);
        QObject::connect(&m_client, &manager::MqttClient::received, m_lotvar.get(), &Lotvar::onReceived);
        QObject::connect(&m_client, &manager::MqttClient::connected, m_lotvar.get(), &Lotvar::onConnected);
        QObject::connect(&m_client, &manager::MqttClient::disconnected, m_lotvar.get(), &Lotvar::onDisconnected);
        QObject::connect(&m_client, &manager::MqttClient::error, m_lotvar.get(), &Lotvar::onError);
    }
    ~GpsHalf()
    {
        m_lotvar.reset();
        QDir::setCurrent(m_previous);
    }
    void connect() { m_client.connect(); }
    Lotvar& lotvar() { return *m_lotvar; }
    std::string folder() const { return m_settings.dir().path(); }

    static void makeTrack(const std::string& nmea, const std::string& options)
    {
        const char* root = std::getenv("ULVO_SOURCE_DIR");
        const std::string command = "env -u LD_PRELOAD /usr/bin/python3 " + std::string(root ? root : ".")
                                    + "/sim/gnss/make_track.py " + nmea + " " + nmea + ".json " + options;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

private:
    lotvartest::SettingsFile m_settings;
    QString m_previous;
    manager::MqttClient m_client;
    std::unique_ptr<Lotvar> m_lotvar;
};

// A GPS half connected to a broker of its own and watched from outside, its
// first configuration and status received (the status goes with QoS 2 and
// may come last).
struct Connected {
    explicit Connected(int lostSignalRepeatMs = 0)
    {
        if (lostSignalRepeatMs)
            gps.lotvar().setLostSignalRepeat(lostSignalRepeatMs);
        gps.connect();
        watch.waitFor("ulvo/gps/config");
        watch.waitFor("ulvo/gps/status");
    }
    lotvartest::UsbTestBed bed;
    testsupport::Mosquitto broker;
    Watcher watch{broker};
    LogRecorder log;
    GpsHalf gps{broker};
};

QJsonObject data(const Message& m)
{
    return m.payload.value("data").toObject();
}

} // namespace

TEST(GpsService, PublishesInfoStatusAndConfigurationOnConnectWithTheirFlags)
{
    Connected bed;
    const Watcher& watch = bed.watch;
    const Message info = watch.waitFor("ulvo/gps/info");
    EXPECT_TRUE(info.retained);
    EXPECT_EQ(info.qos, 0);
    EXPECT_EQ(info.payload.value("service").toObject(),
              (QJsonObject{{"type", "gps"}, {"version", QCoreApplication::applicationVersion()}}));
    // No modem yet: the empty record.
    EXPECT_EQ(info.payload.value("device").toObject().value("model").toString(), "");

    // Initializing: no modem has been reported yet.
    const Message status = watch.waitFor("ulvo/gps/status", [](const QJsonObject& o) {
        return o.value("device").toObject().value("state").toInt() == 0;
    });
    EXPECT_TRUE(status.retained);
    EXPECT_EQ(status.qos, 2);
    EXPECT_EQ(status.payload.value("service"), QJsonValue(true));
    EXPECT_TRUE(status.payload.value("simulation").isNull());
    EXPECT_TRUE(status.payload.value("device").toObject().value("satellites").isNull());

    const Message config = watch.waitFor("ulvo/gps/config");
    EXPECT_TRUE(config.retained);
    EXPECT_EQ(config.qos, 0);
    const QJsonObject mqtt = config.payload.value("mqtt").toObject();
    EXPECT_EQ(mqtt.value("password").toString(), "********");

    // Plain gets publish again; requests are answered on their reply topic.
    const size_t infos = watch.on("ulvo/gps/info").size();
    watch.publish("ulvo/gps/info/get", "");
    EXPECT_TRUE(waitUntil([&] { return watch.on("ulvo/gps/info").size() > infos; }, 10000));
    for (const char* command : {"info", "status", "config"}) {
        const std::string base = std::string("ulvo/gps/") + command + "/get";
        watch.publish(base + "/request/abc", "{}");
        const Message reply = watch.waitFor(base + "/response/abc");
        EXPECT_FALSE(reply.retained) << command;
        EXPECT_EQ(reply.qos, 0) << command;
        EXPECT_EQ(reply.payload.value("completed"), QJsonValue(true)) << command;
        EXPECT_TRUE(reply.payload.value("error").isNull()) << command;
        EXPECT_TRUE(reply.payload.value("data").isObject()) << command;
    }
    EXPECT_TRUE(data(watch.waitFor("ulvo/gps/status/get/response/abc")).contains("device"));
    EXPECT_EQ(data(watch.waitFor("ulvo/gps/config/get/response/abc")).value("mqtt").toObject().value("password"),
              "********");
}

// Requests back to back, on a broker with its default limits: each one is
// answered with the status (QoS 2), none lost between the service and the
// broker.
TEST(GpsService, ABurstOfStatusRequestsIsAnsweredInFull)
{
    Connected bed;
    // QoS 0: the broker holds no delivery to this subscriber back for want
    // of acknowledgements. The retained status comes first.
    auto answers = bed.broker.subscribeAsync("ulvo/gps/status", 1001, 60);
    auto sent = std::async(std::launch::async, [&] {
        return testsupport::publishEmptyMessages(bed.broker.port(), "ulvo/gps/status/get", 1000);
    });
    // The service's loop runs meanwhile.
    waitUntil([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90000);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(testsupport::messagesOn(answers.get(), "ulvo/gps/status"), 1001u);
}

// A settings set takes an object of members: a list, an empty payload,
// null, a text or a number is refused, never answered as a set of nothing done.
TEST(GpsService, ASetThatIsNotAnObjectIsRefused)
{
    Connected bed;
    const Watcher& watch = bed.watch;
    int id = 0;
    for (const std::string payload : {R"(["A"])", "", "null", R"("A")", "5", "[]"}) {
        const std::string request = std::to_string(++id);
        watch.publish("ulvo/gps/config/set/request/" + request, payload);
        const Message answer = watch.waitFor("ulvo/gps/config/set/response/" + request);
        EXPECT_EQ(answer.payload.value("completed"), QJsonValue(false)) << payload;
        EXPECT_FALSE(answer.payload.value("error").toString().isEmpty()) << payload;
    }
}

TEST(GpsService, ConfigurationSetRequestAnswersAndSwitchesToTheWrappedForm)
{
    Connected bed;
    const Watcher& watch = bed.watch;
    const LogRecorder& log = bed.log;

    // A folder outside the working folder refuses the whole set, by name.
    watch.publish("ulvo/gps/config/set/request/6",
                  R"({"gps": {"legacyMode": true}, "simulation": {"directory": "/etc"}})");
    const Message refused = watch.waitFor("ulvo/gps/config/set/response/6");
    EXPECT_EQ(refused.payload.value("completed"), QJsonValue(false));
    EXPECT_TRUE(refused.payload.value("error").toString().startsWith("simulation/directory"))
        << refused.payload.value("error").toString().toStdString();

    // An unknown key of 1 MiB is named by a bounded part of it, the cut marked.
    watch.publish("ulvo/gps/config/set/request/5", R"({"gps": {")" + std::string(1u << 20, 'k') + R"(": 1}})");
    const Message longKey = watch.waitFor("ulvo/gps/config/set/response/5");
    const std::string named = longKey.payload.value("error").toString().toStdString();
    EXPECT_EQ(named.rfind("gps/kkkk", 0), 0u) << named.substr(0, 600);
    EXPECT_NE(named.find(" more bytes)"), std::string::npos) << named.substr(0, 600);
    EXPECT_LE(QJsonDocument(longKey.payload).toJson(QJsonDocument::Compact).size(), 1024) << named.substr(0, 600);

    watch.publish("ulvo/gps/config/set/request/7",
                  R"({"gps": {"legacyMode": true}, "mqtt": {"password": "********"}})");
    const Message reply = watch.waitFor("ulvo/gps/config/set/response/7");
    EXPECT_EQ(reply.payload.value("completed"), QJsonValue(true));
    EXPECT_TRUE(reply.payload.value("error").isNull());
    const QJsonObject settings = data(reply);
    EXPECT_EQ(settings.value("gps").toObject().value("legacyMode").toVariant().toString(), "true");
    // The masked password sent back keeps the stored one; the refused
    // folder was never stored.
    EXPECT_EQ(settings.value("mqtt").toObject().value("password").toString(), "********");
    EXPECT_NE(settings.value("simulation").toObject().value("directory").toString(), "/etc");
    std::ifstream file(bed.gps.folder() + "/Lotvar.conf");
    const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("password=hunter2"), std::string::npos);
    EXPECT_EQ(stored.find("/etc"), std::string::npos);
    EXPECT_TRUE(log.contains("Configuration set refused: simulation/directory"));

    // The store reports the change: the configuration is published again.
    watch.waitFor("ulvo/gps/config", [](const QJsonObject& o) {
        return o.value("gps").toObject().value("legacyMode").toVariant().toString() == "true";
    });
    watch.publish("ulvo/gps/status/get/request/8", "");
    const QJsonObject status = data(watch.waitFor("ulvo/gps/status/get/response/8"));
    EXPECT_EQ(status.value("version").toInt(), 1);
    const QJsonObject legacy = status.value("data").toObject().value("status").toObject();
    EXPECT_EQ(legacy.value("device").toString(), "initializing");
    EXPECT_EQ(legacy.value("manager").toString(), "ok");
    EXPECT_EQ(legacy.value("hasFix"), QJsonValue(false));
    EXPECT_EQ(legacy.value("hasAssisted"), QJsonValue(false));
}

// Topics edited into the file that the broker would refuse (a wildcard, a
// noncharacter, a control character) give way to the defaults, each named:
// the service stays on the broker under its own topics and takes a set.
TEST(GpsService, TopicsTheBrokerRefusesInTheFileGiveWayToTheDefaults)
{
    lotvartest::UsbTestBed usb;
    testsupport::Mosquitto broker;
    Watcher watch{broker};
    LogRecorder log;
    GpsHalf gps{broker, 0,
                "[gpspub]\nconfig=ulvo/gps/#\nstatus=ulvo/gps/\\xffff\n[gpssub]\nconfigSet=ulvo/gps/\\x1/set\n"};
    gps.connect();
    watch.waitFor("ulvo/gps/config");
    watch.waitFor("ulvo/gps/status");
    for (const char* key : {"gpspub/config", "gpspub/status", "gpssub/configSet"})
        EXPECT_TRUE(log.contains(std::string("Setting ") + key + " of the settings file refused")) << key;

    watch.publish("ulvo/gps/config/set/request/1", R"({"gps": {"legacyMode": true}})");
    const Message reply = watch.waitFor("ulvo/gps/config/set/response/1");
    EXPECT_EQ(reply.payload.value("completed"), QJsonValue(true));
}

TEST(GpsService, EnableWhileEnabledChangesNothingButTheRequestIsAnswered)
{
    Connected bed;
    const Watcher& watch = bed.watch;
    const LogRecorder& log = bed.log;
    const size_t infos = watch.on("ulvo/gps/info").size();
    const size_t statuses = watch.on("ulvo/gps/status").size();

    watch.publish("ulvo/gps/enable", "");
    watch.publish("ulvo/gps/enable/request/3", "");
    const Message reply = watch.waitFor("ulvo/gps/enable/response/3");
    EXPECT_TRUE(reply.payload.value("data").isNull());
    EXPECT_EQ(reply.payload.value("completed"), QJsonValue(true));
    EXPECT_EQ(watch.on("ulvo/gps/info").size(), infos);
    EXPECT_EQ(watch.on("ulvo/gps/status").size(), statuses);

    // A payload that is not JSON, or names a key twice, is refused, naming
    // its topic, and the request is answered; an empty one reads as {}.
    watch.publish("ulvo/gps/info/get/request/4", "{not json");
    watch.publish("ulvo/gps/info/get/request/6", R"({"a":[1],"a":2})");
    watch.publish("ulvo/gps/info/get/request/5", "");
    watch.waitFor("ulvo/gps/info/get/response/5");
    for (const char* refused : {"ulvo/gps/info/get/response/4", "ulvo/gps/info/get/response/6"}) {
        const Message answer = watch.waitFor(refused);
        EXPECT_EQ(answer.payload.value("completed"), QJsonValue(false)) << refused;
        EXPECT_TRUE(answer.payload.value("error").toString().startsWith("Invalid JSON: ")) << refused;
    }
    EXPECT_TRUE(log.contains("not JSON on topic ulvo/gps/info/get/request/4"));
}

TEST(GpsService, WithNoModemTheLostSignalWarningRepeatsUntilAFix)
{
    Connected bed(200);
    const Watcher& watch = bed.watch;
    const LogRecorder& log = bed.log;
    const std::string warning = "[Lotvar] Lost signal. Can not currently get fix";
    watch.publish("ulvo/gps/disable", "");
    watch.publish("ulvo/gps/disable/request/1", "");
    watch.waitFor("ulvo/gps/disable/response/1");
    EXPECT_EQ(log.count(warning), 0u);
    watch.publish("ulvo/gps/enable", "");
    // The handler on no port reports the loss at once, then every repeat.
    EXPECT_TRUE(waitUntil([&] { return log.count(warning) >= 3; }, 10000));
    // With no source the GPS is not ok: it waits for a modem, without a fix.
    watch.publish("ulvo/gps/status/get/request/2", "");
    const QJsonObject device = watch.waitFor("ulvo/gps/status/get/response/2").payload.value("data").toObject()
                                   .value("device").toObject();
    EXPECT_EQ(device.value("state").toInt(), 0);
    EXPECT_EQ(device.value("fix").toInt(), 0);
    for (const auto& m : watch.on("ulvo/gps/status"))
        EXPECT_NE(m.payload.value("device").toObject().value("state").toInt(), 2);
}

TEST(GpsService, SimulationPlaysAFileOfTheRoutesFolderAndRefusesOthers)
{
    Connected bed;
    const Watcher& watch = bed.watch;

    // Outside the simulation mode nothing happens.
    watch.publish("ulvo/gps/sim/start", R"({"file": "routes/drive.nmea"})");
    watch.publish("ulvo/gps/info/get/request/1", "");
    watch.waitFor("ulvo/gps/info/get/response/1");
    EXPECT_TRUE(watch.on("ulvo/gps/sim/info").empty());

    watch.publish("ulvo/gps/sim/enable", "{}");
    watch.publish("ulvo/gps/sim/start", R"({"file": "routes/drive.nmea", "speed": 10})");
    const Message running = watch.waitFor("ulvo/gps/sim/info");
    EXPECT_EQ(running.payload, (QJsonObject{{"routeId", ""}, {"file", "routes/drive.nmea"}, {"maxIndex", 0},
                                            {"pois", QJsonArray()}}));
    EXPECT_FALSE(running.retained);
    const Message fix = watch.waitFor("ulvo/gps/data");
    EXPECT_FALSE(fix.retained);
    EXPECT_EQ(fix.payload.value("gps"), QJsonValue(false));
    // The current time, not the simulated fix's.
    const QDateTime stamp = QDateTime::fromString(fix.payload.value("timestamp").toString(), Qt::ISODate);
    EXPECT_LT(std::abs(stamp.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_NEAR(fix.payload.value("latitude").toString().toDouble(), 60.17, 1e-4);
    EXPECT_NEAR(fix.payload.value("longitude").toString().toDouble(), 24.94, 1e-4);
    EXPECT_EQ(fix.payload.value("latitude").toString().section('.', 1).size(), 6);
    watch.waitFor("ulvo/gps/info", [](const QJsonObject& o) {
        return o.value("device").toObject().value("model").toString() == "Simulation";
    });
    watch.waitFor("ulvo/gps/status", [](const QJsonObject& o) {
        return o.value("simulation").toObject().value("file").toString() == "routes/drive.nmea";
    });

    // Files outside the routes folder, devices and FIFOs are refused; the
    // running simulation goes on.
    ASSERT_EQ(::mkfifo((bed.gps.folder() + "/routes/pipe.nmea").c_str(), 0600), 0);
    std::ofstream(bed.gps.folder() + "/x.nmea") << "";
    for (const char* file : {"../x.nmea", "routes/../x.nmea", "/dev/zero", "routes/pipe.nmea", "routes/none.nmea"}) {
        const size_t errors = watch.on("ulvo/gps/sim/error").size();
        watch.publish("ulvo/gps/sim/start", std::string(R"({"file": ")") + file + "\"}");
        ASSERT_TRUE(waitUntil([&] { return watch.on("ulvo/gps/sim/error").size() > errors; }, 10000)) << file;
        EXPECT_FALSE(watch.on("ulvo/gps/sim/error").back().payload.value("description").toString().isEmpty());
    }
    const size_t fixes = watch.on("ulvo/gps/data").size();
    EXPECT_TRUE(waitUntil([&] { return watch.on("ulvo/gps/data").size() > fixes + 2; }, 10000));
    EXPECT_EQ(watch.on("ulvo/gps/sim/info").size(), 1u);

    // Leaving the simulation mode stops the run and goes back to the modem.
    watch.publish("ulvo/gps/sim/disable", "{}");
    const Message stopped = watch.waitFor("ulvo/gps/sim/info", [](const QJsonObject& o) {
        return o.value("file").isNull();
    });
    EXPECT_EQ(stopped.payload, (QJsonObject{{"routeId", QJsonValue::Null}, {"file", QJsonValue::Null},
                                            {"maxIndex", QJsonValue::Null}, {"pois", QJsonValue::Null}}));
    watch.waitFor("ulvo/gps/status", [](const QJsonObject& o) {
        return o.value("simulation").isNull() && o.value("device").toObject().value("state").toInt() == 2
               && o.value("device").toObject().value("fix").toInt() == 0;
    });
}

TEST(GpsService, TheSimulatedModemIsInitialisedAndItsFixesArePublished)
{
    lotvartest::UsbTestBed bed;
    testsupport::Mosquitto broker;
    lotvartest::AssistServer server;
    testsupport::TempDir trackDir;
    GpsHalf::makeTrack(trackDir.file("track.nmea"), "--count 30 --lat 48.85 --lon 2.35 --date 2019-04-06");
    sim::CellularModem::Options options;
    options.track = sim::readEpochs(trackDir.file("track.nmea"));
    options.rateHz = 10;
    // Links outside /dev: the preload library answers no line requests on
    // /dev paths that are not nodes of the test bed.
    options.atLink = trackDir.file("ec25.at");
    options.gnssLink = trackDir.file("ec25.gps");
    sim::CellularModem modem(options);
    const QString at = QString::fromStdString(modem.atPath());
    const QString gnss = QString::fromStdString(modem.gnssPath());
    modem::setDevicePathResolver([at, gnss](const QString& table) {
        return table.endsWith(".at") ? at : table.endsWith(".gps") ? gnss : table;
    });
    modem::setSecondMillis(20);
    bed.add("usb1", "2c7c/125/318");

    Watcher watch(broker);
    {
        GpsHalf gps(broker, server.port());
        gps.connect();
        const Message info = watch.waitFor("ulvo/gps/info", [](const QJsonObject& o) {
            return o.value("device").toObject().value("imei").toString() != "";
        }, 60000);
        const QJsonObject device = info.payload.value("device").toObject();
        EXPECT_EQ(device.value("vid").toString(), "2c7c");
        EXPECT_EQ(device.value("pid").toString(), "125");
        EXPECT_EQ(device.value("dataPort").toString(), "/dev/ec25.gps");
        EXPECT_EQ(device.value("controlPort").toString(), "/dev/ec25.at");
        EXPECT_EQ(device.value("manufacturer").toString(), "Quectel");
        EXPECT_EQ(device.value("imei").toString(), "866758040123456");
        EXPECT_EQ(device.value("firmware").toString(), "EC25EFAR06A06M4G");
        EXPECT_EQ(device.value("assisted"), QJsonValue(true));

        // The receiver's fixes, dated 1024 weeks on.
        const Message fix = watch.waitFor("ulvo/gps/data", nullptr, 30000);
        EXPECT_EQ(fix.payload.value("gps"), QJsonValue(true));
        const QDateTime stamp = QDateTime::fromString(fix.payload.value("timestamp").toString(), Qt::ISODate);
        EXPECT_EQ(stamp.date(), QDate(2019, 4, 6).addDays(7168));
        EXPECT_EQ(fix.payload.value("latitude").toString().left(5), "48.85");
        watch.waitFor("ulvo/gps/status", [](const QJsonObject& o) {
            return o.value("device").toObject().value("fix").toInt() > 0;
        });

        // The receiver's fixes in the plain form, for the README's table of them.
        QJsonArray fixes;
        for (const Message& m : watch.on("ulvo/gps/data"))
            fixes.append(m.payload);
        lotvartest::keepDocumentSamples("ulvo/gps/data", fixes);

        // The legacy status reports the assisted data of the modem in use.
        watch.publish("ulvo/gps/config/set", R"({"gps": {"legacyMode": true}})");
        watch.waitFor("ulvo/gps/config", [](const QJsonObject& o) {
            return o.value("gps").toObject().value("legacyMode").toVariant().toString() == "true";
        });
        watch.publish("ulvo/gps/status/get/request/9", "");
        const QJsonObject legacy =
            data(watch.waitFor("ulvo/gps/status/get/response/9")).value("data").toObject().value("status").toObject();
        EXPECT_EQ(legacy.value("hasAssisted"), QJsonValue(true));
        EXPECT_EQ(legacy.value("hasFix"), QJsonValue(true));
        const Message wrapped = watch.waitFor("ulvo/gps/data", [](const QJsonObject& o) { return o.contains("version"); });
        EXPECT_EQ(wrapped.payload.value("data").toObject().value("gps"), QJsonValue(true));
    }
    modem::setDevicePathResolver(nullptr);
    modem::setSecondMillis(1000);
}

namespace {

// The GPS half taking information requests with QoS 1, with no watcher on
// its topics (it would keep every large request). The test's thread runs the
// service's event loop: while a flood comes in it runs no events at all, as a
// service busy with a long task would, until the broker has seen the flood's
// last message acknowledged.
struct Held {
    Held()
    {
        gps.connect();
        EXPECT_TRUE(waitUntil([&] {
            broker.publish("ulvo/gps/status/get/request/0", "");
            return broker.log().find("'ulvo/gps/status/get/response/0'") != std::string::npos;
        }, 15000)) << broker.log();
    }
    // Sends count requests of size bytes while the loop is held, then runs
    // the loop until every one is answered; the answers as mosquitto_sub -v
    // prints them.
    std::string flood(int count, size_t size)
    {
        auto answers = broker.subscribeAsync("ulvo/gps/info/get/response/+", count, 120);
        const size_t acknowledged = qtmqtt::test::loggedFor(broker, "Received PUBACK from", "Lotvar");
        EXPECT_TRUE(qtmqtt::test::publishMany(broker, "ulvo/gps/info/get/request/", count, size));
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return qtmqtt::test::loggedFor(broker, "Received PUBACK from", "Lotvar") > acknowledged; },
            std::chrono::seconds(60)));
        peakKib = peak.kib();
        waitUntil([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
        return answers.get();
    }
    // The answers holding text.
    static size_t count(const std::string& answers, const std::string& text)
    {
        size_t n = 0;
        for (size_t at = answers.find(text); at != std::string::npos; at = answers.find(text, at + text.size()))
            ++n;
        return n;
    }

    lotvartest::UsbTestBed bed;
    testsupport::Mosquitto broker;
    LogRecorder log;
    GpsHalf gps{broker, 0, "[gpssub]\ninfoGetQos=1\n"};
    testsupport::PeakGrowth peak;
    long long peakKib = 0;
};

} // namespace

// 100 requests of 3 MB, past the payload bound, while the service is busy:
// none is kept, so the process's peak grows by far less than they hold, and
// each is answered with the refusal.
TEST(GpsService, RequestsPastThePayloadBoundCostNoMemoryAndEachIsAnswered)
{
    Held held;
    ASSERT_TRUE(held.peak.ready());
    const std::string answers = held.flood(100, 3'000'000);
    RecordProperty("peakGrowthKiB", std::to_string(held.peakKib));
    if (testsupport::kPeaksAreMeaningful) {
        EXPECT_LT(held.peakKib, 32 * 1024) << "peak grew by " << held.peakKib << " KiB while 300 MB arrived";
    }
    EXPECT_EQ(Held::count(answers, "ulvo/gps/info/get/response/"), 100u);
    EXPECT_EQ(Held::count(answers, R"("error": "Invalid payload: too large")"), 100u) << answers.substr(0, 2000);
    EXPECT_TRUE(held.log.contains("Refused a message on topic ulvo/gps/info/get/request/100: Invalid payload: too large"));
}

// 100 requests of 200 kB (20 MB) while the service is busy: those within the
// bytes that may wait are answered, the others refused with an answer.
TEST(GpsService, AFloodWhileBusyWaitsWithinItsBytesAndEveryRequestIsAnswered)
{
    Held held;
    const std::string answers = held.flood(100, 200'000);
    const size_t replies = Held::count(answers, R"("completed": true)");
    const size_t refused = Held::count(answers, R"("error": "Too many requests waiting")");
    EXPECT_EQ(Held::count(answers, "ulvo/gps/info/get/response/"), 100u);
    EXPECT_EQ(replies + refused, 100u) << answers.substr(0, 2000);
    EXPECT_GE(refused, 1u);
    // What waited fits the bytes of one lane (give or take the request read
    // after the loop was let go).
    EXPECT_LE(replies, MQTT::Inbox::DefaultBytes / 200'000 + 1);
}

// Small requests past what may wait while the service is busy: each one the
// queue drops is answered with the refusal, as long as the answers fit the
// outbox, never only counted.
TEST(GpsService, EveryRequestDroppedFromAFloodIsAnswered)
{
    Held held;
    constexpr int Flood = 5000;
    static_assert(Flood <= int(MQTT::Inbox::DefaultCapacity + MQTTOutbox::DefaultQueueMessages));
    const std::string answers = held.flood(Flood, 10);
    EXPECT_EQ(Held::count(answers, "ulvo/gps/info/get/response/"), size_t(Flood));
    EXPECT_GE(Held::count(answers, R"("error": "Too many requests waiting")"), 1u);
    EXPECT_FALSE(held.log.contains("unanswered")) << answers.substr(0, 2000);
}
