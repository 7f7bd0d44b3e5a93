/*
 * Keeps the MQTT and network settings in an INI file and a copy of them in memory. The constructor
 * has the file checked before QSettings opens it, writes defaults if there is none, then reads
 * each value through the table of keys and prints the result with secrets masked. A change to a
 * network group goes through replace(), which saves the complete set first and updates the copy
 * only if the save succeeded; setMqtt() updates the copy first. An empty QString as the result of
 * a set means success, other text is the failure. A new setting needs its key in the table, in the
 * reading and in the writing alike.
 */
#include "MQTT/Schema.h"
#include "Config.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdarg>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Ostrel {

namespace {

// The same rights as mode 0600, which the constructor uses to create the file; write() applies
// them after each save.
constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// The default functions serve twice: as the content of a new file, and as the fallback for each
// value that is absent or refused when reading.
Config::Mqtt defaultMqtt()
{
    return {"localhost", 1883, "", "", "ulvo/network"};
}

// Initialised by position, so the values must follow the order of the struct's fields. Most
// neighbours are texts, and a swapped pair would still compile.
Config::Ipv4Config defaultIpv4()
{
    return {"auto", "", "", "", "", ""};
}

Config::Ethernet defaultEthernet()
{
    return {"Ethernet", true, defaultIpv4()};
}

Config::Wifi defaultWifi()
{
    return {"Wifi", true, "", "", defaultIpv4()};
}

Config::Modem defaultModem()
{
    // The last value is the fallback for "Modem/usageSec"; it has to lie within the range the
    // table gives that key.
    return {"Broadband", true, "", "", "internet", "", "", defaultIpv4(), 120};
}

// The group's IPv4 keys; the modem keeps its mask under "netmask".
void writeIpv4(QSettings& settings, const QString& group, const Config::Ipv4Config& ipv4, const char* maskKey)
{
    // QSettings takes the part before the '/' as the INI section, so "Wifi/method" is the key
    // method under [Wifi]. The names must equal those in readIpv4(), or a saved value is not found
    // at the next start.
    settings.setValue(group + "/method", ipv4.method);
    settings.setValue(group + "/address", ipv4.address);
    settings.setValue(group + "/" + maskKey, ipv4.mask);
    settings.setValue(group + "/gateway", ipv4.gateway);
    settings.setValue(group + "/dns0", ipv4.dns0);
    settings.setValue(group + "/dns1", ipv4.dns1);
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// The file keeps texts: they are read by the key's kind before the table
// checks them.
const ::MQTT::Schema& Config::fileTable()
{
    using ::MQTT::Kind;
    // Built once, at the first call. The entries with '*' cover the keys that Ethernet, Wifi and
    // Modem share. The ranges also protect the conversions in readConfiguration(): a port fits 16
    // bits, and usageSec fits an int.
    static const ::MQTT::Schema table({
        {.key = "Mqtt/url", .kind = Kind::Host},
        {.key = "Mqtt/port", .kind = Kind::Integer, .min = 1, .max = 65535},
        {.key = "Mqtt/user", .kind = Kind::Text},
        {.key = "Mqtt/pass", .kind = Kind::Text, .secret = true},
        {.key = "Mqtt/base", .kind = Kind::Topic},
        {.key = "*/id", .kind = Kind::Text},
        {.key = "*/autocon", .kind = Kind::Boolean},
        {.key = "*/method", .kind = Kind::Text},
        {.key = "*/address", .kind = Kind::Text},
        {.key = "*/mask", .kind = Kind::Text},
        {.key = "*/netmask", .kind = Kind::Text},
        {.key = "*/gateway", .kind = Kind::Text},
        {.key = "*/dns0", .kind = Kind::Text},
        {.key = "*/dns1", .kind = Kind::Text},
        {.key = "Wifi/ssid", .kind = Kind::Text},
        {.key = "Wifi/key", .kind = Kind::Text, .secret = true},
        {.key = "Modem/username", .kind = Kind::Text},
        {.key = "Modem/password", .kind = Kind::Text, .secret = true},
        {.key = "Modem/apn", .kind = Kind::Text},
        {.key = "Modem/network_id", .kind = Kind::Text},
        {.key = "Modem/pin", .kind = Kind::Text, .secret = true},
        {.key = "Modem/usageSec", .kind = Kind::Integer, .min = 0, .max = INT32_MAX},
    });
    return table;
}

// The tag becomes part of the format, so it must not contain a '%'. The caller keeps ownership of
// args and has to call va_end itself.
void vlogTagged(const char* tag, Log::Level level, const char* format, va_list args)
{
    const std::string tagged = std::string(tag) + format;
    Log::vprint(level, tagged.c_str(), args);
}

QString maskSecret(const QString& secret)
{
    // An empty secret stays empty, so the log shows whether one is set, while the fixed mask does
    // not show its length.
    return secret.isEmpty() ? secret : QString(SecretMask);
}

// The default lies beside the program. QCoreApplication must exist by then, since it supplies the
// folder.
QString Config::fileFor(const QString& path)
{
    return path.isEmpty() ? QCoreApplication::applicationDirPath() + "/config.ini" : path;
}

Config::Config(QString path, QObject* parent) : QObject(parent), m_path(fileFor(path))
{
    // The parameter is tested, not m_path, which is already filled in and would no longer tell
    // that the caller named no file.
    if (path.isEmpty())
        log(Log::Warning, "Using default config file '%s'", qUtf8Printable(m_path));
    // Qt's settings class would wait for good on a FIFO in the file's place
    // and read a file of any size whole.
    if (const std::string refused = RegularFile::setAsideUnlessUsable(QFile::encodeName(m_path).toStdString(),
                                                                      ::MQTT::MaxSettingsFileBytes);
        !refused.empty())
        log(Log::Error, "Config file refused: %s; going on without it.", refused.c_str());
    // Owned by this object as its child, though write() may replace it; the pointer should not be
    // kept elsewhere.
    m_settings = new QSettings(m_path, QSettings::IniFormat, this);
    if (!fileExists(m_path)) {
        log(Log::Warning, "Config file not found: '%s'.", qUtf8Printable(m_path));
        log(Log::Warning, "Creating file with default values.");
        // Created owner-only before the first write, so the secrets never sit
        // in a file others can read; the atomic save keeps the permissions.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Only the creation matters here, so the descriptor is closed at once. If the open fails,
        // the write that follows logs what it cannot save.
        if (fd >= 0)
            ::close(fd);
        writeDefaultConfiguration();
    }
    // Runs after a fresh write as well, so the members are filled along one path whether or not
    // the file was there.
    readConfiguration();
    printConfiguration();
}

bool Config::fileExists(const QString& path)
{
    const QFileInfo info(path);
    // A folder at that path does not count as a config file.
    return info.exists() && info.isFile();
}

// This and the next two setters replace one group and pass the other two from memory, since a save
// always covers the complete set. The result is empty on success, otherwise the reason.
QString Config::setEthernet(const Ethernet& ethernet)
{
    return replace(ethernet, m_wifi, m_modem);
}

QString Config::setWifi(const Wifi& wifi)
{
    return replace(m_ethernet, wifi, m_modem);
}

QString Config::setModem(const Modem& modem)
{
    return replace(m_ethernet, m_wifi, modem);
}

// Unlike the network groups, the new values stay in memory even if the save fails. With save false
// nothing is written now, but the next write of any group carries them: setMqtt(x, false) followed
// by setWifi() stores x too.
QString Config::setMqtt(const Mqtt& mqtt, bool save)
{
    m_mqtt = mqtt;
    return save ? write(m_mqtt, m_ethernet, m_wifi, m_modem) : QString();
}

QString Config::replace(const Ethernet& ethernet, const Wifi& wifi, const Modem& modem)
{
    // The members still hold the old values during this write; the second write below relies on
    // that to put them back.
    const QString failure = write(m_mqtt, ethernet, wifi, modem);
    if (failure.isEmpty()) {
        // Two of the three arguments are the members themselves, so these are self-assignments for
        // the groups that did not change.
        m_ethernet = ethernet;
        m_wifi = wifi;
        m_modem = modem;
        return failure;
    }
    // Saving is part of the set: the values the file did not take go back,
    // so that no later write carries them.
    (void)write(m_mqtt, m_ethernet, m_wifi, m_modem);
    return failure;
}

// An absent key gives the fallback silently, a refused value gives it with a warning. Callers
// therefore always get a value they can convert.
QVariant Config::readChecked(const QString& key, const QVariant& fallback)
{
    if (!m_settings->contains(key))
        return fallback;
    const QVariant stored = m_settings->value(key);
    const std::string path = key.toStdString();
    // Null for a key outside the table. The empty array below then stands in for the value, so
    // unknown keys, lists and bad values share one refusal path.
    const ::MQTT::Rule* rule = fileTable().find(path);
    // A text with a ',' reads as a list, which no key holds.
    const nlohmann::json value = !rule || stored.userType() != QMetaType::QString
                                     ? nlohmann::json::array()
                                     : ::MQTT::valueFromText(*rule, stored.toString().toStdString());
    if (const auto reason = fileTable().refusal(path, value)) {
        log(Log::Warning, "Setting %s of the settings file refused (%s); using the default", path.c_str(),
            reason->c_str());
        return fallback;
    }
    // A number goes on as an integer: the text "1883" becomes 1883. Other kinds keep the stored
    // text, and a boolean is converted by the caller's toBool().
    return value.is_number() ? QVariant(qlonglong(value.get<double>())) : stored;
}

QString Config::readText(const QString& key, const QString& fallback)
{
    return readChecked(key, fallback).toString();
}

// maskKey must be the one writeIpv4() gets for the same group. The braces fill the struct by
// position, so the order matters here too.
Config::Ipv4Config Config::readIpv4(const QString& group, const char* maskKey)
{
    const Ipv4Config d = defaultIpv4();
    return {readText(group + "/method", d.method),   readText(group + "/address", d.address),
            readText(group + "/" + maskKey, d.mask), readText(group + "/gateway", d.gateway),
            readText(group + "/dns0", d.dns0),       readText(group + "/dns1", d.dns1)};
}

void Config::readConfiguration()
{
    // A misspelt key would otherwise leave its setting at the default unseen.
    for (const QString& key : m_settings->allKeys()) {
        if (!fileTable().find(key.toStdString()))
            log(Log::Warning, "Setting %s of the settings file refused (%s); ignored", qUtf8Printable(key),
                ::MQTT::UnknownSetting);
    }
    // Each value the table refuses gives way to its default, named.
    const Mqtt mqtt = defaultMqtt();
    m_mqtt.url = readText("Mqtt/url", mqtt.url);
    // The cast loses nothing, as the table allows at most 65535; without that bound, 65536 would
    // wrap to 0.
    m_mqtt.port = uint16_t(readChecked("Mqtt/port", mqtt.port).toUInt());
    m_mqtt.user = readText("Mqtt/user", mqtt.user);
    m_mqtt.pass = readText("Mqtt/pass", mqtt.pass);
    m_mqtt.base = readText("Mqtt/base", mqtt.base);

    const Ethernet ethernet = defaultEthernet();
    m_ethernet.id = readText("Ethernet/id", ethernet.id);
    m_ethernet.autocon = readChecked("Ethernet/autocon", ethernet.autocon).toBool();
    m_ethernet.ipv4 = readIpv4("Ethernet", "mask");

    const Wifi wifi = defaultWifi();
    m_wifi.id = readText("Wifi/id", wifi.id);
    m_wifi.autocon = readChecked("Wifi/autocon", wifi.autocon).toBool();
    m_wifi.ssid = readText("Wifi/ssid", wifi.ssid);
    m_wifi.key = readText("Wifi/key", wifi.key);
    m_wifi.ipv4 = readIpv4("Wifi", "mask");

    const Modem modem = defaultModem();
    m_modem.id = readText("Modem/id", modem.id);
    m_modem.autocon = readChecked("Modem/autocon", modem.autocon).toBool();
    m_modem.username = readText("Modem/username", modem.username);
    m_modem.password = readText("Modem/password", modem.password);
    m_modem.apn = readText("Modem/apn", modem.apn);
    m_modem.network_id = readText("Modem/network_id", modem.network_id);
    m_modem.pin = readText("Modem/pin", modem.pin);
    // The modem's mask is stored as "Modem/netmask"; with "mask" here the saved value would be
    // passed over for the default.
    m_modem.ipv4 = readIpv4("Modem", "netmask");
    m_modem.usageSec = readChecked("Modem/usageSec", modem.usageSec).toInt();
}

// Stores the complete set it is given and leaves the members alone, so callers decide when the
// copy in memory changes. Each failure is both logged and returned.
QString Config::write(const Mqtt& mqtt, const Ethernet& ethernet, const Wifi& wifi, const Modem& modem)
{
    // The settings class reads the file again when it changed, before any
    // value goes in (a value set would be written at its next sync): what
    // took the file's place since is checked as at start, and refused.
    const RegularFile::Contents held =
        RegularFile::check(QFile::encodeName(m_path).toStdString(), ::MQTT::MaxSettingsFileBytes);
    // Returning before the first setValue() leaves nothing pending in the settings object that a
    // later sync could write.
    if (!RegularFile::usable(held)) {
        const QString failure = "the settings file was not written: " + QString::fromStdString(held.problem);
        log(Log::Error, "%s", qUtf8Printable(failure));
        return failure;
    }
    // The settings class keeps the first error it met: a write refused
    // before would make this one look refused too.
    if (m_settings->status() != QSettings::NoError) {
        // A QSettings object may still write unsaved values when it is destroyed. That does no
        // lasting harm, as each key is set again below.
        delete m_settings;
        m_settings = new QSettings(m_path, QSettings::IniFormat, this);
    }
    // Taken only now, because the object may just have been replaced and an earlier reference
    // would dangle.
    QSettings& s = *m_settings;
    s.setValue("Mqtt/url", mqtt.url);
    s.setValue("Mqtt/port", uint(mqtt.port));
    s.setValue("Mqtt/user", mqtt.user);
    s.setValue("Mqtt/pass", mqtt.pass);
    s.setValue("Mqtt/base", mqtt.base);

    s.setValue("Ethernet/id", ethernet.id);
    s.setValue("Ethernet/autocon", ethernet.autocon);
    writeIpv4(s, "Ethernet", ethernet.ipv4, "mask");

    s.setValue("Wifi/id", wifi.id);
    s.setValue("Wifi/autocon", wifi.autocon);
    s.setValue("Wifi/ssid", wifi.ssid);
    s.setValue("Wifi/key", wifi.key);
    writeIpv4(s, "Wifi", wifi.ipv4, "mask");

    s.setValue("Modem/id", modem.id);
    s.setValue("Modem/autocon", modem.autocon);
    s.setValue("Modem/username", modem.username);
    s.setValue("Modem/password", modem.password);
    s.setValue("Modem/apn", modem.apn);
    s.setValue("Modem/network_id", modem.network_id);
    s.setValue("Modem/pin", modem.pin);
    writeIpv4(s, "Modem", modem.ipv4, "netmask");
    s.setValue("Modem/usageSec", uint(modem.usageSec));

    // Without this, QSettings would write at a time of its own choosing, and the status checked
    // below would not yet tell how the save went.
    s.sync();
    // Also narrows a file that was there before with wider rights, which the constructor's
    // creation step does not touch.
    QFile::setPermissions(m_path, OwnerOnly);
    if (s.status() == QSettings::NoError)
        return {};
    const QString failure = "the settings file could not be written: " + m_path;
    log(Log::Error, "%s", qUtf8Printable(failure));
    return failure;
}

// Saves the copy in memory as it stands, including MQTT values that setMqtt() was told not to
// save.
void Config::writeConfiguration()
{
    (void)write(m_mqtt, m_ethernet, m_wifi, m_modem);  // logged
}

// Fills only the file; the members get their values from the readConfiguration() that follows in
// the constructor.
void Config::writeDefaultConfiguration()
{
    (void)write(defaultMqtt(), defaultEthernet(), defaultWifi(), defaultModem());  // logged
}

void Config::printConfiguration()
{
    // Names padded to one column, as "mqtt.url         : ...".
    const auto line = [this](const char* name, const QString& value) {
        // The longest names, such as "ethernet.autocon", have 16 characters, so 17 leaves a space
        // before the colon. The text behind qUtf8Printable lives only until this statement ends,
        // so it is converted inside the call.
        log(Log::Info, "%-17s: %s", name, qUtf8Printable(value));
    };
    // The joined names are temporaries that last until each call returns, which is long enough
    // because line() does not keep the pointer.
    const auto ipv4 = [&line](const std::string& group, const Ipv4Config& ip, const char* maskKey) {
        line((group + ".method").c_str(), ip.method);
        line((group + ".address").c_str(), ip.address);
        line((group + "." + maskKey).c_str(), ip.mask);
        line((group + ".gateway").c_str(), ip.gateway);
        line((group + ".dns0").c_str(), ip.dns0);
        line((group + ".dns1").c_str(), ip.dns1);
    };
    log(Log::Info, "Application Settings");
    log(Log::Info, "-----------------------------------------");
    line("mqtt.url", m_mqtt.url);
    line("mqtt.port", QString::number(m_mqtt.port));
    line("mqtt.user", m_mqtt.user);
    // The secret marks in the table have no effect on this output. The four keys marked there are
    // masked by hand, and a new secret needs its own maskSecret() call.
    line("mqtt.pass", maskSecret(m_mqtt.pass));
    line("mqtt.base", m_mqtt.base);
    line("ethernet.id", m_ethernet.id);
    line("ethernet.autocon", boolText(m_ethernet.autocon));
    ipv4("ethernet", m_ethernet.ipv4, "mask");
    line("wifi.id", m_wifi.id);
    line("wifi.autocon", boolText(m_wifi.autocon));
    line("wifi.ssid", m_wifi.ssid);
    line("wifi.key", maskSecret(m_wifi.key));
    ipv4("wifi", m_wifi.ipv4, "mask");
    line("modem.id", m_modem.id);
    // Printed as 1 or 0, unlike the other two groups, which print true or false.
    line("modem.autocon", QString::number(int(m_modem.autocon)));
    line("modem.username", m_modem.username);
    line("modem.password", maskSecret(m_modem.password));
    line("modem.apn", m_modem.apn);
    line("modem.network_id", m_modem.network_id);
    line("modem.pin", maskSecret(m_modem.pin));
    ipv4("modem", m_modem.ipv4, "netmask");
    line("modem.usageSec", QString::number(m_modem.usageSec));
    log(Log::Info, "-----------------------------------------");
}

// Takes printf arguments, so a QString has to be converted first. Variable text belongs behind a
// "%s", not in the format, where a '%' in a path would be read as a directive.
void Config::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogTagged("[Config] ", level, format, args);
    va_end(args);
}

} // namespace Ostrel
