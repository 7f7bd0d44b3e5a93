// The settings table, the views over the settings file and the store that
// watches it, against files in private folders.
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include "Configuration.h"
#include "Engine.h"
#include "Identity.h"
#include "LotvarTest.h"
#include "SmallDisk.h"
#include "manager/RemoteSettings.h"
#include "manager/Settings.h"

using lotvartest::LogRecorder;
using lotvartest::SettingsFile;
using lotvartest::spin;
using lotvartest::waitUntil;

namespace {

int modeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Writes a new file beside the old one and renames it over, as editors do.
void editorSave(const SettingsFile& file, const std::string& content)
{
    file.dir().write("Lotvar.conf.new", content);
    std::rename(file.dir().file("Lotvar.conf.new").c_str(), file.path().c_str());
}

} // namespace

TEST(SettingsTable, HoldsEveryKeyOnceWithItsKind)
{
    const auto& d = Engine::Defaults;
    EXPECT_EQ(d.size(), 162);
    const std::pair<const char*, int> sections[] = {
        {"log/", 4},          {"mqtt/", 7},        {"gps/", 3},           {"gpspub/", 21},
        {"gpssub/", 28},      {"assistedData/", 5}, {"simulation/", 3},   {"RouteRecorder/", 5},
        {"locpub/", 36},      {"locsub/", 36},     {"location/", 12},     {"ast/", 2},
    };
    for (const auto& [prefix, count] : sections) {
        int n = 0;
        for (const QString& key : d.keys())
            n += key.startsWith(prefix);
        EXPECT_EQ(n, count) << prefix;
    }
    EXPECT_EQ(d.value("mqtt/port").userType(), QMetaType::Int);
    EXPECT_EQ(d.value("mqtt/port").toInt(), 1883);
    EXPECT_EQ(d.value("mqtt/will_message").toString(), R"({"service": false})");
    EXPECT_EQ(d.value("mqtt/will_message").toString().size(), 18);
    EXPECT_EQ(d.value("gpspub/statusQos").toInt(), 2);
    EXPECT_TRUE(d.value("gpspub/statusRetain").toBool());
    EXPECT_EQ(d.value("locsub/ignitionQos").toInt(), 2);
    // Every subscription has its own QoS key.
    EXPECT_TRUE(d.contains("locsub/configSetQos"));
    EXPECT_TRUE(d.contains("locsub/routeRescheduleQos"));
    EXPECT_EQ(d.value("ast/idleSpeed").toDouble(), 1.38889);
    EXPECT_EQ(d.firstKey().left(14), "RouteRecorder/");  // upper case sorts first
}

TEST(Configuration, FileValuesAnswerAsTextAndMissingKeysWithDefaults)
{
    SettingsFile file("[mqtt]\nport=1884\n[gps]\nuere=\n");
    Configuration config;
    const QVariant port = config.get("mqtt/port");
    EXPECT_EQ(port.userType(), QMetaType::QString);
    EXPECT_EQ(port.toString(), "1884");
    EXPECT_EQ(config.get("mqtt/broker").toString(), "localhost");
    // Held but empty: no number, so the default stands.
    EXPECT_EQ(config.get("gps/uere").toDouble(), 5.1);
    EXPECT_EQ(config.get("log/level").userType(), QMetaType::Int);
    const QVariant none = config.get("no/such");
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.toInt(), 0);
    EXPECT_FALSE(none.toBool());
}

// A set of the broker's port or address, or of another address, is checked
// whole and refused naming the key; a valid one is taken.
TEST(Configuration, AddressSetsAreCheckedWhole)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    const struct {
        const char* group;
        const char* name;
        QJsonValue value;
        bool taken;
    } cases[] = {
        {"mqtt", "port", 0, false},
        {"mqtt", "port", 70000, false},
        {"mqtt", "port", "x", false},
        {"mqtt", "broker", "broker.example:1883", false},
        {"assistedData", "url", "http://agps.example:0/x", false},
        {"assistedData", "url", "ftp://agps.example/x", false},
        {"RouteRecorder", "ftp", "ftp://ftp.example:99999/up", false},
        {"RouteRecorder", "ftp", "ftp://ftp.example/up/logs;type=i", false},
        {"mqtt", "port", 1885, true},
        {"mqtt", "broker", "[::1]", false},
        {"mqtt", "broker", "::1", true},
        {"RouteRecorder", "ftp", "ftps://rec:pw@ftp.example:990/up", true},
    };
    for (const auto& c : cases) {
        const QString key = QString(c.group) + "/" + c.name;
        SCOPED_TRACE(key.toStdString());
        const QVariant before = config.get(key);
        QString error;
        EXPECT_EQ(manager::applyRemoteSettings(config, QJsonObject{{c.group, QJsonObject{{c.name, c.value}}}},
                                               "[test] ", &error),
                  c.taken)
            << error.toStdString();
        if (!c.taken) {
            EXPECT_TRUE(error.contains(key)) << error.toStdString();
            EXPECT_EQ(config.get(key), before);
        }
    }
    EXPECT_EQ(config.get("mqtt/port").toInt(), 1885);
}

// A set naming a group or a key Lotvar does not have is refused naming it
// and writes nothing: an unknown group given an empty object too, which
// was answered done while nothing was set.
TEST(Configuration, SetsNamingUnknownGroupsOrKeysAreRefusedByName)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    const std::string before = file.read();
    const struct {
        const char* payload;
        const char* named;
    } cases[] = {
        {R"({"nosuchblock":{}})", "nosuchblock: unknown setting"},
        {R"({"nosuchblock":{"a":1}})", "nosuchblock/a: unknown setting"},
        {R"({"mqtt":{"port":1999},"nosuchblock":{}})", "nosuchblock: unknown setting"},
        {R"({"gps":{"nosuchkey":1}})", "gps/nosuchkey: unknown setting"},
        {R"({"gps":{"password":"********"}})", "gps/password: unknown setting"},
        {R"({"uere":2.5})", "uere: expected an object of settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        QString error;
        EXPECT_FALSE(manager::applyRemoteSettings(config, QJsonDocument::fromJson(c.payload).object(), "[test] ",
                                                  &error));
        EXPECT_TRUE(error.contains(c.named)) << error.toStdString();
        EXPECT_EQ(config.get("mqtt/port").toInt(), 1884);
        EXPECT_EQ(file.read(), before);
    }
}

// Hand-edited values the table refuses: each named in a warning that never
// shows a value, the default answers, and a later set of the key is taken.
TEST(Configuration, RefusedFileValuesAreNamedAndGiveWayToTheDefaults)
{
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"[mqtt]\nport=abc\n", "mqtt/port"},
        {"[mqtt]\nport=70000\n", "mqtt/port"},
        {"[mqtt]\nport=0\n", "mqtt/port"},
        {"[mqtt]\nbroker=no such host\n", "mqtt/broker"},
        {"[mqtt]\nbroker=999.1.1.1\n", "mqtt/broker"},
        {"[assistedData]\nurl=http://agps.example:70000/xtra.bin\n", "assistedData/url"},
        {"[RouteRecorder]\nftp=ftp://rec:pw-A@ftp.example:0/up\n", "RouteRecorder/ftp"},
        {"[mqtt]\npassword=pw-A, pw-B\n", "mqtt/password"},  // a list, not a text
        {"[mqtt]\nwill_topic=$SYS/gps\n", "mqtt/will_topic"},
        {"[gpspub]\nstatus=ulvo/gps/#\n", "gpspub/status"},
        {"[gpspub]\ndata=ulvo/gps/+/data\n", "gpspub/data"},
        {"[gpssub]\ninfoGet=ulvo/gps/\\x1/get\n", "gpssub/infoGet"},
        {"[gpssub]\nenable=ulvo/gps/\\x85\n", "gpssub/enable"},
        {"[gpspub]\ninfo=ulvo/gps/\\xffff\n", "gpspub/info"},
        {"[gpspub]\nconfig=ulvo/gps/\\xfdd0\n", "gpspub/config"},
        {"[gpspub]\nstatusQos=3\n", "gpspub/statusQos"},
        {"[gps]\nlegacyMode=yes\nuere=far\n", "gps/legacyMode"},
        {"[log]\nlevel=9\n", "log/level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SettingsFile file(c.file);
        LogRecorder log;
        Configuration config;
        EXPECT_TRUE(log.contains(std::string("Setting ") + c.key + " of the settings file refused"));
        EXPECT_EQ(log.count("pw-A"), 0u);
        const QVariant fallback = Engine::Defaults.value(c.key);
        EXPECT_EQ(config.get(c.key), fallback);

        const QString group = QString(c.key).section('/', 0, 0);
        const QString name = QString(c.key).section('/', 1);
        QString error;
        EXPECT_TRUE(manager::applyRemoteSettings(
            config, QJsonObject{{group, QJsonObject{{name, QJsonValue::fromVariant(fallback)}}}}, "[test] ", &error))
            << error.toStdString();
        EXPECT_EQ(config.get(c.key).toString(), fallback.toString());
        log.clear();
        Configuration later;
        EXPECT_FALSE(log.contains(std::string("Setting ") + c.key + " of the settings file refused"));
    }
}

// A value edited bad while the service runs leaves the one in force.
TEST(Configuration, ABadEditKeepsTheValueInForce)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    LogRecorder log;
    editorSave(file, "[mqtt]\nport=abc\n");
    EXPECT_TRUE(waitUntil([&] { return log.contains("Setting mqtt/port of the settings file refused"); }, 10000));
    EXPECT_EQ(config.get("mqtt/port").toInt(), 1884);
}

TEST(Configuration, GetGroupReturnsOnlyTheFilesDirectKeys)
{
    SettingsFile file("[mqtt]\nport=1884\n[mqtt/sub]\nx=1\n");
    Configuration config;
    const QVariantMap mqtt = config.getGroup("mqtt");
    EXPECT_EQ(mqtt.keys(), QStringList{"port"});
    EXPECT_EQ(mqtt.value("port").toString(), "1884");
    EXPECT_TRUE(config.getGroup("log").isEmpty());
    EXPECT_TRUE(config.getGroup("MQTT").isEmpty());
}

TEST(Configuration, SetGroupWritesOnlyWhatDiffersAndEveryViewReloads)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration writer;
    Configuration other;
    QSignalSpy writerChanged(&writer, &Configuration::configChanged);
    QSignalSpy otherChanged(&other, &Configuration::configChanged);

    EXPECT_TRUE(writer.setGroup("mqtt", {{"port", 1884}}));
    spin(300);
    EXPECT_EQ(file.read(), "[mqtt]\nport=1884\n");
    EXPECT_EQ(writerChanged.count(), 0);
    EXPECT_EQ(otherChanged.count(), 0);

    EXPECT_TRUE(writer.setGroup("mqtt", {{"port", 1885}}));
    EXPECT_NE(file.read().find("port=1885"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return writerChanged.count() > 0 && otherChanged.count() > 0; }));
    EXPECT_EQ(other.get("mqtt/port").toString(), "1885");

    // A group the file lacks is always written.
    EXPECT_TRUE(writer.setGroup("ast", {{"idleSpeed", 2.5}}));
    EXPECT_EQ(other.getGroup("ast").value("idleSpeed").toDouble(), 2.5);
}

TEST(Configuration, SaveAddsTheMissingDefaultsAndKeepsTheRest)
{
    SettingsFile file("[mqtt]\nport=1884\nbroker=broker.local\n[extra]\nkey=kept\n");
    Configuration config;
    ASSERT_TRUE(config.save());

    Configuration fresh;
    EXPECT_EQ(fresh.get("mqtt/port").toString(), "1884");
    EXPECT_EQ(fresh.get("mqtt/broker").toString(), "broker.local");
    EXPECT_EQ(fresh.get("extra/key").toString(), "kept");
    EXPECT_EQ(fresh.get("mqtt/will_message").toString(), R"({"service": false})");
    QSettings written(QString::fromStdString(file.path()), QSettings::IniFormat);
    EXPECT_EQ(written.allKeys().size(), 163);
    EXPECT_EQ(written.value("log/syslog").toString(), "true");
}

TEST(Configuration, SavingKeepsTheFilesPrivateMode)
{
    SettingsFile file;
    ::chmod(file.path().c_str(), 0600);
    Configuration config;
    ASSERT_TRUE(config.save());
    ASSERT_TRUE(config.setGroup("mqtt", {{"password", "secret"}}));
    EXPECT_EQ(modeOf(file.path()), 0600);

    testsupport::TempDir dir;
    const QString created = QString::fromStdString(dir.file("new.conf"));
    ASSERT_TRUE(manager::Settings::createFile(created));
    EXPECT_EQ(modeOf(dir.file("new.conf")), 0600);
}

TEST(Configuration, AFileReplacedByAnEditorIsReloadedAndStaysWatched)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    QSignalSpy changed(&config, &Configuration::configChanged);

    editorSave(file, "[mqtt]\nport=1890\n");
    ASSERT_TRUE(waitUntil([&] { return config.get("mqtt/port").toString() == "1890"; }));
    EXPECT_GE(changed.count(), 1);

    const int before = changed.count();
    // Another size: Qt's settings class does not read again a file whose size
    // and time (in ms) are unchanged, and both saves may fall in one ms.
    editorSave(file, "[mqtt]\nport=18911\n");
    ASSERT_TRUE(waitUntil([&] { return config.get("mqtt/port").toString() == "18911"; }));
    EXPECT_GT(changed.count(), before);
}

// Whatever was in the file's place a while (nothing, a FIFO, a folder), or
// a file renamed over it while something holds the old one open: a regular
// file there again is watched again, so an edit in place afterwards is taken.
TEST(SettingsStore, TheFileIsWatchedAgainAfterItWasOutOfPlace)
{
    const std::string content = "[mqtt]\nport=1884\n";
    SettingsFile file(content);
    Configuration config;
    const std::string path = file.path();
    std::ifstream held;
    const int aWhileMs = 1000;  // longer than the store looks for a file out of place
    // Something else in the file's place a while, then the file again.
    const auto aWhile = [&](const std::function<int()>& make) {
        ASSERT_EQ(std::remove(path.c_str()), 0);
        ASSERT_EQ(make(), 0);
        spin(aWhileMs);
        if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) {
            ASSERT_EQ(std::remove(path.c_str()), 0);
        }
        spin(aWhileMs);
        file.dir().write("Lotvar.conf", content);
    };
    const struct {
        const char* what;
        std::function<void()> outOfPlace;
    } cases[] = {
        {"removed", [&] { aWhile([] { return 0; }); }},
        {"a FIFO", [&] { aWhile([&] { return ::mkfifo(path.c_str(), 0600); }); }},
        {"a folder", [&] { aWhile([&] { return ::mkdir(path.c_str(), 0700); }); }},
        {"renamed over, the old one held open", [&] {
             held.open(path);
             editorSave(file, content);
         }},
    };
    int port = 1900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.outOfPlace();
        spin(aWhileMs);
        ++port;
        std::ofstream(path, std::ios::trunc) << "[mqtt]\nport=" << port << "\n";  // in place
        EXPECT_TRUE(waitUntil([&] { return config.get("mqtt/port").toInt() == port; }));
        held.close();
    }
}

// A set is in force when it returns: every view has been told, without
// waiting for the file watcher.
TEST(Configuration, ASetIsInForceWhenItReturns)
{
    SettingsFile file("[gps]\nuere=1.85\n");
    Configuration writer;
    Configuration other;
    QSignalSpy writerChanged(&writer, &Configuration::configChanged);
    QSignalSpy otherChanged(&other, &Configuration::configChanged);
    QString error;
    ASSERT_TRUE(manager::applyRemoteSettings(writer, QJsonObject{{"gps", QJsonObject{{"uere", 2.85}}}}, "[test] ", &error))
        << error.toStdString();
    EXPECT_EQ(writerChanged.count(), 1);
    EXPECT_EQ(otherChanged.count(), 1);
    EXPECT_EQ(other.get("gps/uere").toDouble(), 2.85);
    // The watcher seeing the write later tells nobody again.
    spin(4 * manager::Settings::SettleMs);
    EXPECT_EQ(otherChanged.count(), 1);
}

TEST(Configuration, AnUnreadableFileAnswersDefaultsAndIsNeverWritten)
{
    const std::string content = "[mqtt\nport=1884\n";
    SettingsFile file(content);
    LogRecorder log;
    Configuration config;
    EXPECT_EQ(config.get("mqtt/broker").toString(), "localhost");
    EXPECT_FALSE(config.save());
    EXPECT_FALSE(config.setGroup("mqtt", {{"port", 1999}}));
    EXPECT_EQ(file.read(), content);
    EXPECT_TRUE(log.contains("critical [Config] Settings file " + file.path()));
    EXPECT_TRUE(log.contains("format error"));
}

// Saving is part of the set: on a full or read-only disk the set is refused
// with the reason, and the file and every view keep the settings in force.
TEST(Configuration, ASetThatCannotBeSavedIsRefusedAndChangesNothing)
{
    for (const auto failure : {testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly}) {
        SCOPED_TRACE(testsupport::failureName(failure));
        testsupport::SmallDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        const std::string content = "[mqtt]\nport=1884\n";
        std::ofstream(disk.file("Lotvar.conf")) << content;
        lotvar::setIdentity();
        manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(disk.file("Lotvar.conf"))));
        Configuration config;
        ASSERT_TRUE(disk.make(failure));
        QString error;
        EXPECT_FALSE(manager::applyRemoteSettings(config, QJsonObject{{"mqtt", QJsonObject{{"port", 1999}}}}, "[test] ", &error));
        EXPECT_TRUE(error.contains("could not be written")) << error.toStdString();
        EXPECT_EQ(config.get("mqtt/port").toInt(), 1884);
        EXPECT_EQ(Configuration().get("mqtt/port").toInt(), 1884);
        disk.readOnly(false);
        disk.empty();
        std::ifstream in(disk.file("Lotvar.conf"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
        // Room again: the next set is written.
        EXPECT_TRUE(manager::applyRemoteSettings(config, QJsonObject{{"mqtt", QJsonObject{{"port", 1998}}}}, "[test] ", &error))
            << error.toStdString();
        EXPECT_EQ(Configuration().get("mqtt/port").toInt(), 1998);
    }
}

// A change on disk the store does not take (the file read empty, as an
// editor that truncates before it writes leaves it a moment, or not in the
// settings layout) is named and changes nothing in force, in the views made
// before and after it; a write then keeps the settings in force in the file,
// and a file that does not parse is never written.
TEST(SettingsStore, AChangeNotTakenChangesNothingInForce)
{
    const struct {
        const char* content;
        const char* reason;
        bool written;
    } cases[] = {
        {"", "it is empty", true},
        {"[mqtt\nport=1999\n", "format error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        SettingsFile file("[mqtt]\nport=1884\n[gps]\nuere=7.7\n");
        Configuration config;
        QSignalSpy changed(&config, &Configuration::configChanged);
        LogRecorder log;
        std::ofstream(file.path(), std::ios::trunc) << c.content;  // in place
        EXPECT_TRUE(waitUntil([&] { return log.contains(file.path() + " changed but is not taken: "); }));
        EXPECT_TRUE(log.contains(c.reason));
        spin(300);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_EQ(config.get("mqtt/port").toInt(), 1884);
        EXPECT_EQ(Configuration().get("gps/uere").toDouble(), 7.7);
        EXPECT_EQ(config.toJsonDoc().object().value("gps").toObject().value("uere").toString(), "7.7");

        EXPECT_EQ(config.setGroup("ast", {{"idleSpeed", 2.5}}), c.written);
        const std::string content = file.read();
        if (!c.written) {
            EXPECT_EQ(content, c.content);
            continue;
        }
        for (const char* kept : {"port=1884", "uere=7.7", "idleSpeed=2.5"})
            EXPECT_NE(content.find(kept), std::string::npos) << kept << "\n" << content;
    }
}

TEST(SettingsStore, SwitchingToTheSameOrAMissingFileChangesNothing)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    QSignalSpy changed(&config, &Configuration::configChanged);
    LogRecorder log;
    manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(file.path())));
    manager::Settings::instance()->setDefaultLocation(QFileInfo("/nonexistent/Other.conf"));
    EXPECT_TRUE(log.contains("info [settings] Location found and same as current, no action taken"));
    EXPECT_TRUE(log.contains("warning [settings] Location not found, keeping current " + file.path()));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(manager::Settings::instance()->name(), "Lotvar.conf");
}

TEST(SettingsStore, SwitchingFilesReloadsEveryView)
{
    SettingsFile first("[mqtt]\nport=1884\n");
    Configuration config;
    QSignalSpy changed(&config, &Configuration::configChanged);
    testsupport::TempDir dir;
    dir.write("other.conf", "[mqtt]\nport=1999\n");
    manager::Settings::instance()->setDefaultLocation(QFileInfo(QString::fromStdString(dir.file("other.conf"))));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(config.get("mqtt/port").toString(), "1999");
    EXPECT_EQ(manager::Settings::instance()->name(), "other.conf");
}

TEST(Configuration, PrintListsThePlainSettingsWithSecretsMasked)
{
    SettingsFile file("[mqtt]\npassword=topsecret\n[RouteRecorder]\nftp=ftp://rec:hunter2@ftp.example/up\n");
    Configuration config;
    LogRecorder log;
    config.print();
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "info [Config] " + std::string(60, '-'));
    EXPECT_EQ(lines[1], "info [Config]  SETTINGS (Lotvar.conf)");
    EXPECT_EQ(lines[3], "info [Config]  RouteRecorder/cleanupMins      : 60");
    EXPECT_TRUE(log.contains("[Config]  mqtt/password                  : ********"));
    EXPECT_TRUE(log.contains("[Config]  RouteRecorder/ftp              : ftp://rec:********@ftp.example/up"));
    EXPECT_FALSE(log.contains("topsecret"));
    EXPECT_FALSE(log.contains("hunter2"));
    EXPECT_FALSE(log.contains("pub/"));
    EXPECT_FALSE(log.contains("sub/"));
    EXPECT_EQ(lines.size(), size_t(3 + 162 - 121 + 1));
}

TEST(Configuration, ReadsFromAnotherThreadWhileTheMainThreadReloads)
{
    SettingsFile file("[mqtt]\nport=1884\n");
    Configuration config;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const QString port = config.get("mqtt/port").toString();
            if (port.startsWith("18"))
                ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        config.setGroup("mqtt", {{"port", 1800 + i}});
        config.fileChanged();
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(config.get("mqtt/port").toString(), "1819");
}
