// Ostrel's saved connections against the mock NetworkManager: what is
// created, updated and activated, read from the mock's call log (the
// settings maps as sent), and the configuration commands.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include "TimeFactor.h"

#include "OstrelFixture.h"

using namespace ostreltest;

namespace {

const std::string Base = "ulvo/network/";
const QString Devices = "/org/freedesktop/NetworkManager/Devices/";
// The mock's saved connections.
const char* const WiredConnection = "Settings/0";
const char* const GsmConnection = "Settings/1";
const char* const WifiConnection = "Settings/wifi0";

class ConnectionTest : public testing::Test {
protected:
    // Every call of `method` on the mock's object `path`: one array of arguments each.
    QJsonArray calls(const std::string& path, const std::string& method)
    {
        const std::string answer = scene.bus.command("log " + path + " " + method);
        EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer.substr(3))).array();
    }

    // NetworkManager's activation requests (ActivateConnection or
    // AddAndActivateConnection) for one device.
    QJsonArray requestsFor(const char* method, const QString& device)
    {
        QJsonArray found;
        for (const QJsonValue call : calls(".", method))
            if (call[1] == Devices + device)
                found.append(call);
        return found;
    }

    void command(const std::string& topic, const std::string& payload, const std::string& logLine)
    {
        scene.broker.publish(Base + topic, payload);
        ASSERT_TRUE(scene.ostrel.waitForLog(logLine)) << scene.ostrel.errors();
    }

    void startAndWait(const std::string& settings = {})
    {
        scene.start(settings);
        ASSERT_FALSE(scene.watcher.waitFor(Base + "modem/config").topic.empty()) << scene.ostrel.errors();
    }

    std::string setting(const char* key)
    {
        return QSettings(QString::fromStdString(scene.ostrel.dir().file("ostrel.conf")), QSettings::IniFormat)
            .value(key)
            .toString()
            .toStdString();
    }

    Scene scene;
};

TEST_F(ConnectionTest, ChangedWiredConnectionIsUpdatedButNotActivatedWithoutCarrier)
{
    ASSERT_EQ(scene.bus.command("carrier eth0 0"), "ok");
    startAndWait("[Ethernet]\nmethod=manual\naddress=10.1.2.3\nmask=255.255.0.0\ngateway=10.1.0.1\ndns0=10.1.0.2\n");
    ASSERT_TRUE(scene.ostrel.waitForLog("[Ethernet] Carrier not detected (cable unplugged). Will not attempt to connect."));

    const QJsonArray updates = calls(WiredConnection, "Update");
    ASSERT_EQ(updates.size(), 1);
    const QJsonObject map = updates.at(0)[0].toObject();
    EXPECT_EQ(map["ipv4"]["method"], "manual");
    // Address, prefix and gateway in network byte order, as NetworkManager takes them.
    EXPECT_EQ(map["ipv4"]["addresses"].toArray(), QJsonArray({QJsonArray({0x0302010a, 16, 0x0100010a})}));
    EXPECT_EQ(map["ipv4"]["dns"].toArray(), QJsonArray({0x0200010a}));
    // A wired connection carries no GSM setting.
    EXPECT_FALSE(map.contains("gsm"));
    EXPECT_TRUE(requestsFor("ActivateConnection", "eth0").isEmpty());
    EXPECT_TRUE(requestsFor("AddAndActivateConnection", "eth0").isEmpty());
}

TEST_F(ConnectionTest, WiredConnectionIsCreatedWithTheCommandsAddressOnceTheCableIsIn)
{
    ASSERT_EQ(scene.bus.command("carrier eth0 0"), "ok");
    startAndWait("[Ethernet]\nid=Wired\n");
    ASSERT_TRUE(scene.ostrel.waitForLog("[Ethernet] Connection 'Wired' does not exist. Creating and activating."));
    ASSERT_TRUE(scene.ostrel.waitForLog("[Ethernet] Carrier not detected"));
    EXPECT_TRUE(requestsFor("AddAndActivateConnection", "eth0").isEmpty());

    ASSERT_EQ(scene.bus.command("carrier eth0 1"), "ok");
    // The carrier reaches the service as a D-Bus signal and the command over
    // the broker: either may come first, so the command is repeated until the
    // service has seen the cable.
    const std::string created = "[Ethernet] Connection 'Wired' created successfully.";
    for (int attempt = 0; attempt < 10 && !scene.ostrel.waitForLog(created, 1s); ++attempt)
        scene.broker.publish(Base + "ethernet/config/set",
                             R"({"interface": "eth0", "method": "manual", "address": "192.168.50.7", "netmask": "255.255.255.0",
                                 "gateway": "192.168.50.1", "dns0": "192.168.50.2", "dns1": "9.9.9.9"})");
    ASSERT_TRUE(scene.ostrel.waitForLog(created)) << scene.ostrel.errors();
    const QJsonArray added = requestsFor("AddAndActivateConnection", "eth0");
    ASSERT_EQ(added.size(), 1);
    const QJsonObject map = added.at(0)[0].toObject();
    EXPECT_EQ(map["connection"]["id"], "Wired");
    EXPECT_EQ(map["connection"]["type"], "802-3-ethernet");
    EXPECT_FALSE(map["connection"]["uuid"].toString().isEmpty());
    const QJsonObject ipv4 = map["ipv4"].toObject();
    EXPECT_EQ(ipv4["method"], "manual");
    EXPECT_EQ(ipv4["addresses"].toArray(), QJsonArray({QJsonArray({0x0732a8c0, 24, 0x0132a8c0})}));
    EXPECT_EQ(ipv4["dns"].toArray(), QJsonArray({0x0232a8c0, 0x09090909}));
    EXPECT_FALSE(map.contains("gsm"));
    // The new settings are in the file.
    EXPECT_EQ(setting("Ethernet/address"), "192.168.50.7");
    EXPECT_EQ(setting("Ethernet/id"), "Wired");
}

TEST_F(ConnectionTest, ActiveUnchangedConnectionIsLeftAloneAndOtherMethodsGiveLinkLocal)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Ethernet] No update required for connection 'Ethernet'."));
    // "auto" on an automatic connection: the DNS servers given play no part.
    command("ethernet/config/set", R"({"method": "auto", "dns0": "1.1.1.1"})", "Command Received : ethernet/config/set");
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = scene.ostrel.errors();
            size_t count = 0;
            for (size_t at = log.find("No update required for connection 'Ethernet'"); at != std::string::npos;
                 at = log.find("No update required for connection 'Ethernet'", at + 1))
                ++count;
            return count == 2;
        },
        30s));
    EXPECT_TRUE(calls(WiredConnection, "Update").isEmpty());
    EXPECT_TRUE(requestsFor("ActivateConnection", "eth0").isEmpty());
    EXPECT_TRUE(requestsFor("AddAndActivateConnection", "eth0").isEmpty());

    command("ethernet/config/set", R"({"method": "dhcp"})", "[Ethernet] Connection 'Ethernet' updated.");
    const QJsonArray updates = calls(WiredConnection, "Update");
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates.at(0)[0]["ipv4"]["method"], "link-local");
    EXPECT_EQ(requestsFor("ActivateConnection", "eth0").size(), 1);
}

TEST_F(ConnectionTest, WifiByTheAccessPointsSecurity)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Wifi] SSID not configured. Will not attempt to connect."));
    command("wifi/config/set", R"({"ssid": "Nowhere", "key": "k"})",
            "[Wifi] Configured access point 'Nowhere' not in range. Will not attempt to connect.");

    ASSERT_EQ(scene.bus.command("ap w2 Secure 1 0 0x100"), "ok");
    ASSERT_EQ(scene.bus.command("ap w3 Old 1 0 0"), "ok");
    ASSERT_EQ(scene.bus.command("ap w4 Odd 0 0x100 0"), "ok");
    ASSERT_TRUE(scene.ostrel.waitForLog("Network 'Odd' found"));

    // Only "ssid" and "key": no IPv4 method, which applies link-local.
    command("wifi/config/set", R"({"ssid": "Secure", "key": "wpa-secret"})",
            "[Wifi] Connection 'Secure' created successfully.");
    EXPECT_EQ(setting("Wifi/method"), "");
    const auto request = [&](int i) { return requestsFor("AddAndActivateConnection", "wlan0").at(i); };
    ASSERT_EQ(requestsFor("AddAndActivateConnection", "wlan0").size(), 1);
    EXPECT_EQ(request(0)[2], "/org/freedesktop/NetworkManager/AccessPoint/w2");
    QJsonValue map = request(0)[0];
    EXPECT_EQ(map["802-11-wireless"]["ssid"], "Secure");
    EXPECT_EQ(map["802-11-wireless"]["security"], "802-11-wireless-security");
    EXPECT_EQ(map["802-11-wireless-security"]["key-mgmt"], "wpa-psk");
    EXPECT_EQ(map["802-11-wireless-security"]["psk"], "wpa-secret");
    EXPECT_EQ(map["ipv4"]["method"], "link-local");
    EXPECT_EQ(map["ipv6"]["method"], "ignore");

    // The mask sent back keeps the stored key: nothing to change.
    command("wifi/config/set", R"({"ssid": "Secure", "key": "********"})",
            "[Wifi] No update required for connection 'Secure'.");
    EXPECT_EQ(setting("Wifi/key"), "wpa-secret");

    command("wifi/config/set", R"({"ssid": "Old", "key": "wep-pass"})", "[Wifi] Connection 'Old' created successfully.");
    map = request(1)[0];
    EXPECT_EQ(map["802-11-wireless-security"]["key-mgmt"], "none");
    EXPECT_EQ(map["802-11-wireless-security"]["wep-key0"], "wep-pass");
    EXPECT_EQ(map["802-11-wireless-security"]["wep-key-type"], 2);

    command("wifi/config/set", R"({"ssid": "Guest", "method": "auto"})", "[Wifi] Connection 'Guest' created successfully.");
    map = request(2)[0];
    EXPECT_FALSE(map.toObject().contains("802-11-wireless-security"));
    EXPECT_FALSE(map["802-11-wireless"].toObject().contains("security"));
    EXPECT_EQ(map["ipv4"]["method"], "auto");

    command("wifi/config/set", R"({"ssid": "Odd"})", "Could not determine Wifi security for AP 'Odd'. Defaulting to 'none'.");
    // Keys stay out of the log.
    for (const char* secret : {"wpa-secret", "wep-pass"})
        EXPECT_EQ(scene.ostrel.errors().find(secret), std::string::npos) << secret;
}

TEST_F(ConnectionTest, GsmSettingsComparedOneByOne)
{
    startAndWait();
    // The mock's connection has no number: "*99#" is written without counting as a change.
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] No update required for connection 'Broadband'."));
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] Connection 'Broadband' activated."));
    EXPECT_TRUE(calls(GsmConnection, "Update").isEmpty());

    const QJsonObject same{{"apn", "internet"}, {"username", "ulvo"}, {"password", "********"},
                           {"networkId", ""},   {"pin", "********"}};
    const struct {
        const char* member;
        const char* value;
        const char* key; // in the GSM setting sent
    } cases[] = {
        {"apn", "m2m.example", "apn"},         {"username", "fleet", "username"},
        {"networkId", "24001", "network-id"},  {"password", "new-gsm-secret", "password"},
        {"pin", "9876", "pin"},
    };
    int updates = 0;
    for (const auto& c : cases) {
        QJsonObject payload = same;
        payload[c.member] = c.value;
        const std::string text = QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString();
        scene.broker.publish(Base + "modem/config/set", text);
        ++updates;
        ASSERT_TRUE(waitUntil([&] { return calls(GsmConnection, "Update").size() == updates; }, 30s)) << c.member;
        const QJsonObject gsm = calls(GsmConnection, "Update").at(updates - 1)[0]["gsm"].toObject();
        EXPECT_EQ(gsm[c.key], c.value) << c.member;
        EXPECT_EQ(gsm["number"], "*99#");
        EXPECT_EQ(gsm["password-flags"], 0);
        EXPECT_EQ(gsm["pin-flags"], 0);
        // Secrets travel with every update: the mask kept the stored ones.
        EXPECT_TRUE(gsm.contains("password") && gsm.contains("pin")) << c.member;
        if (std::string(c.member) != "password") {
            EXPECT_EQ(gsm["password"], "gsm-secret") << c.member;
        }
        // Back to the first settings for the next member.
        QJsonObject restore = same;
        restore["password"] = "gsm-secret";
        restore["pin"] = "4321";
        scene.broker.publish(Base + "modem/config/set",
                             QJsonDocument(restore).toJson(QJsonDocument::Compact).toStdString());
        ++updates;
        ASSERT_TRUE(waitUntil([&] { return calls(GsmConnection, "Update").size() == updates; }, 30s)) << c.member;
    }
    EXPECT_EQ(setting("Modem/password"), "gsm-secret");
    EXPECT_EQ(setting("Modem/pin"), "4321");
}


// A device's retained config follows each set the file took, so a client
// that subscribes afterwards sees the settings in force, not those replaced.
TEST_F(ConnectionTest, TheRetainedModemConfigFollowsASet)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] Connection 'Broadband' activated."));
    const auto apn = [&] {
        const std::string out = scene.broker.subscribe(Base + "modem/config", 1, 5);
        const QByteArray payload = QByteArray::fromStdString(out.substr(out.find(' ') + 1));
        return QJsonDocument::fromJson(payload).object()["apn"].toString().toStdString();
    };
    ASSERT_EQ(apn(), "internet");
    scene.broker.publish(Base + "modem/config/set",
                         R"({"apn": "m2m.example", "username": "ulvo", "password": "********",)"
                         R"( "networkId": "", "pin": "********"})");
    EXPECT_TRUE(waitUntil([&] { return apn() == "m2m.example"; }, 30s)) << scene.ostrel.errors();
    EXPECT_EQ(setting("Modem/apn"), "m2m.example");
}

// A Wi-Fi network set while out of range is saved and said not to be in
// force, on the error topic; it is connected once a scan finds it, and the
// retained config then shows it. A set without an IPv4 method applies
// link-local, with no address or name server of the manual setting before
// it left behind in the connection or its config.
TEST_F(ConnectionTest, AWifiNetworkSetOutOfRangeIsSaidAndConnectedOnceInRange)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Wifi] SSID not configured. Will not attempt to connect."));
    const size_t errors = scene.watcher.on(Base + "error").size();
    scene.broker.publish(Base + "wifi/config/set", R"({"ssid": "Depot2", "key": "depot2-key", "method": "auto"})");
    const Message error = scene.watcher.waitFor(Base + "error", errors + 1);
    const QJsonObject said = QJsonDocument::fromJson(QByteArray::fromStdString(error.payload)).object();
    EXPECT_EQ(said["command"].toString().toStdString(), "wifi/config/set") << error.payload;
    EXPECT_EQ(said["error"].toString().toStdString(),
              "Saved, not in force: access point 'Depot2' not in range; connected once a scan finds it");
    EXPECT_EQ(setting("Wifi/ssid"), "Depot2");

    const auto shows = [&](const std::function<bool(const QJsonObject&)>& match) {
        return !scene.watcher
                    .waitFor(Base + "wifi/config", 0,
                             [&](const Message& m) {
                                 return match(QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object());
                             })
                    .topic.empty();
    };
    ASSERT_EQ(scene.bus.command("ap w9 Depot2 1 0 0x100"), "ok");
    ASSERT_TRUE(scene.ostrel.waitForLog("[Wifi] Connection 'Depot2' created successfully.")) << scene.ostrel.errors();
    EXPECT_TRUE(shows([](const QJsonObject& c) { return c["ssid"] == "Depot2" && c["method"] == "auto"; }))
        << scene.ostrel.errors();

    command("wifi/config/set",
            R"({"ssid": "Depot2", "key": "********", "method": "manual", "address": "10.0.0.5", "netmask": "255.0.0.0",)"
            R"( "gateway": "10.0.0.1", "dns0": "10.0.0.1"})",
            "[Wifi] Connection 'Depot2' updated.");
    EXPECT_TRUE(shows([](const QJsonObject& c) { return c["method"] == "manual" && c["address"] == "10.0.0.5"; }));
    const size_t configs = scene.watcher.on(Base + "wifi/config").size();
    scene.broker.publish(Base + "wifi/config/set", R"({"ssid": "Depot2", "key": "********"})");
    const Message linkLocal = scene.watcher.waitFor(Base + "wifi/config", configs + 1);
    const QJsonObject shown = QJsonDocument::fromJson(QByteArray::fromStdString(linkLocal.payload)).object();
    EXPECT_EQ(shown["method"], "link-local") << linkLocal.payload;
    for (const char* member : {"address", "netmask", "gateway", "dns0"})
        EXPECT_FALSE(shown.contains(member)) << member << ": " << linkLocal.payload;
    EXPECT_EQ(setting("Wifi/method"), "");
    EXPECT_EQ(setting("Wifi/address"), "");
    EXPECT_EQ(scene.watcher.on(Base + "error").size(), errors + 1) << scene.watcher.on(Base + "error").back().payload;
}

// A set replaces a device's settings whole, so only an object of members is
// one: a list, an empty payload, null, a text or a number is refused on the
// error topic for each device, and the file and the connections stay as
// they were (an empty payload or a list once emptied the Wi-Fi settings,
// key included, and said nothing).
TEST_F(ConnectionTest, ASetThatIsNotAnObjectIsRefusedAndChangesNothing)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] Connection 'Broadband' activated."));
    command("wifi/config/set", R"({"ssid": "Depot", "key": "depot-key", "method": "auto"})",
            "[Wifi] Connection 'Depot' updated.");
    const std::string before = scene.ostrel.dir().read("ostrel.conf");
    ASSERT_NE(before.find("ssid=Depot"), std::string::npos) << before;
    const int wiredUpdates = calls(WiredConnection, "Update").size();
    const int gsmUpdates = calls(GsmConnection, "Update").size();
    const int wifiUpdates = calls(WifiConnection, "Update").size();

    for (const char* set : {"ethernet/config/set", "wifi/config/set", "modem/config/set"}) {
        for (const char* payload : {R"(["Depot"])", "", "null", R"("Depot")", "5", "[]"}) {
            SCOPED_TRACE(std::string(set) + " " + payload);
            const size_t seen = scene.watcher.on(Base + "error").size();
            scene.broker.publish(Base + set, payload);
            const Message error = scene.watcher.waitFor(Base + "error", seen + 1);
            const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(error.payload)).object();
            EXPECT_EQ(answer["command"].toString().toStdString(), set) << error.payload;
            EXPECT_EQ(answer["error"].toString().toStdString(), "(document): expected a JSON object") << error.payload;
        }
    }
    // Still the settings the last good set left, and nothing sent to NetworkManager.
    EXPECT_EQ(scene.ostrel.dir().read("ostrel.conf"), before);
    EXPECT_EQ(setting("Wifi/key"), "depot-key");
    EXPECT_EQ(calls(WiredConnection, "Update").size(), wiredUpdates);
    EXPECT_EQ(calls(GsmConnection, "Update").size(), gsmUpdates);
    EXPECT_EQ(calls(WifiConnection, "Update").size(), wifiUpdates);
    // A get without a payload is still a get.
    const size_t statuses = scene.watcher.on(Base + "status").size();
    scene.broker.publish(Base + "status/get", "");
    EXPECT_FALSE(scene.watcher.waitFor(Base + "status", statuses + 1).topic.empty());
}

// A numeric PIN is stored as its digits and never shown; members of the
// wrong kind, unknown members and PINs that are not digits are refused by
// name, and nothing is sent to the connection.
TEST_F(ConnectionTest, ModemSettingsAreCheckedAndANumericPinIsKeptSecret)
{
    startAndWait();
    ASSERT_TRUE(scene.ostrel.waitForLog("[Modem] Connection 'Broadband' activated."));
    const int before = calls(GsmConnection, "Update").size();
    const struct {
        const char* payload;
        const char* key;
    } refused[] = {
        {R"({"interface": "ttyUSB2", "pin": "12ab"})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": 1.5})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": true})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": 42})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": "123"})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": "123456789"})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": [1234]})", "pin"},
        {R"({"interface": "ttyUSB2", "pin": {"a": {"b": 1234}}})", "pin"},
        {R"({"interface": "ttyUSB2", "apn": 5})", "apn"},
        {R"({"interface": "ttyUSB2", "colour": "red"})", "colour"},
    };
    for (const auto& c : refused) {
        const size_t seen = scene.watcher.on(Base + "error").size();
        scene.broker.publish(Base + "modem/config/set", c.payload);
        const auto error = scene.watcher.waitFor(Base + "error", seen + 1);
        EXPECT_NE(error.payload.find(c.key), std::string::npos) << c.payload << ": " << error.payload;
    }
    // An unknown member of 1 MiB is named by a bounded part of it, the cut marked.
    {
        const size_t seen = scene.watcher.on(Base + "error").size();
        scene.broker.publish(Base + "modem/config/set",
                             R"({"interface": "ttyUSB2", ")" + std::string(1u << 20, 'k') + R"(": 1})");
        const auto error = scene.watcher.waitFor(Base + "error", seen + 1);
        EXPECT_NE(error.payload.find("kkkk"), std::string::npos) << error.payload.substr(0, 600);
        EXPECT_NE(error.payload.find(" more bytes)"), std::string::npos) << error.payload.substr(0, 600);
        EXPECT_LE(error.payload.size(), 1024u) << error.payload.substr(0, 600);
    }
    EXPECT_EQ(calls(GsmConnection, "Update").size(), before);
    EXPECT_EQ(setting("Modem/pin"), "4321");

    scene.broker.publish(Base + "modem/config/set",
                         R"({"interface": "ttyUSB2", "apn": "internet", "username": "ulvo", "password": "********",)"
                         R"( "networkId": "", "pin": 13579})");
    ASSERT_TRUE(waitUntil([&] { return calls(GsmConnection, "Update").size() == before + 1; }, 30s));
    EXPECT_EQ(calls(GsmConnection, "Update").at(before)[0]["gsm"].toObject()["pin"], "13579");
    EXPECT_EQ(setting("Modem/pin"), "13579");
    EXPECT_EQ(scene.ostrel.errors().find("13579"), std::string::npos) << scene.ostrel.errors();
    for (const auto& message : scene.watcher.messages()) {
        const bool theSetItself = message.topic == Base + "modem/config/set";
        EXPECT_TRUE(theSetItself || message.payload.find("13579") == std::string::npos)
            << message.topic << " " << message.payload;
    }
}

// The settings file is taken on a set as at start: a FIFO or a file past
// the bound (a sparse one of 1 GiB) put in its place while the service runs
// refuses the set at once naming the file, unread and left as it is; the
// service answers on. Opening the FIFO held it for good, reading the 1 GiB
// file took minutes.
TEST_F(ConnectionTest, ASetAfterTheSettingsFileWasReplacedByAFifoOrAHugeFileIsRefusedNamingIt)
{
    startAndWait();
    const std::string file = scene.ostrel.dir().file("ostrel.conf");
    const struct {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
        {"1 GiB",
         [&] {
             scene.ostrel.dir().write("ostrel.conf", "");
             ASSERT_EQ(::truncate(file.c_str(), off_t(1) << 30), 0);
         },
         "is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        c.make();
        const size_t seen = scene.watcher.on(Base + "error").size();
        const auto asked = std::chrono::steady_clock::now();
        scene.broker.publish(Base + "wifi/config/set", R"({"ssid": "Elsewhere", "key": "k"})");
        const Message error = scene.watcher.waitFor(Base + "error", seen + 1);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::scaled(10s));
        EXPECT_NE(error.payload.find("'" + file + "' " + c.reason), std::string::npos) << error.payload;
        EXPECT_NE(error.payload.find("wifi/config/set"), std::string::npos) << error.payload;
        // Still answering.
        const size_t statuses = scene.watcher.on(Base + "status").size();
        scene.broker.publish(Base + "status/get", "");
        EXPECT_FALSE(scene.watcher.waitFor(Base + "status", statuses + 1).topic.empty()) << scene.ostrel.errors();
    }
    struct stat kept {};
    ASSERT_EQ(::stat(file.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_size, off_t(1) << 30);
}

} // namespace
