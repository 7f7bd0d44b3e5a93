#include "MQTT/Schema.h"
#include "Config.h"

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

constexpr QFile::Permissions OwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

Config::Mqtt defaultMqtt()
{
    return {"localhost", 1883, "", "", "ulvo/network"};
}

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
    return {"Broadband", true, "", "", "internet", "", "", defaultIpv4(), 120};
}

// The group's IPv4 keys; the modem keeps its mask under "netmask".
void writeIpv4(QSettings& settings, const QString& group, const Config::Ipv4Config& ipv4, const char* maskKey)
{
    settings.setValue(group + "/method", ipv4.method);
    settings.setValue(group + "/address", ipv4.address);
    settings.setValue(group + "/" + maskKey, ipv4.mask);
    settings.setValue(group + "/gateway", ipv4.gateway);
    settings.setValue(group + "/dns0", ipv4.dns0);
    settings.setValue(group + "/dns1", ipv4.dns1);
}

Config::Ipv4Config readIpv4(const QSettings& settings, const QString& group, const char* maskKey)
{
    const Config::Ipv4Config d = defaultIpv4();
    return {settings.value(group + "/method", d.method).toString(),
            settings.value(group + "/address", d.address).toString(),
            settings.value(group + "/" + maskKey, d.mask).toString(),
            settings.value(group + "/gateway", d.gateway).toString(),
            settings.value(group + "/dns0", d.dns0).toString(),
            settings.value(group + "/dns1", d.dns1).toString()};
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void vlogTagged(const char* tag, Log::Level level, const char* format, va_list args)
{
    const std::string tagged = std::string(tag) + format;
    Log::vprint(level, tagged.c_str(), args);
}

QString maskSecret(const QString& secret)
{
    return secret.isEmpty() ? secret : QString(SecretMask);
}

Config::Config(QString path, QObject* parent) : QObject(parent), m_path(std::move(path))
{
    if (m_path.isEmpty()) {
        m_path = QCoreApplication::applicationDirPath() + "/config.ini";
        log(Log::Warning, "Using default config file '%s'", qUtf8Printable(m_path));
    }
    m_settings = new QSettings(m_path, QSettings::IniFormat, this);
    if (!fileExists(m_path)) {
        log(Log::Warning, "Config file not found: '%s'.", qUtf8Printable(m_path));
        log(Log::Warning, "Creating file with default values.");
        // Created owner-only before the first write, so the secrets never sit
        // in a file others can read; the atomic save keeps the permissions.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        writeDefaultConfiguration();
    }
    readConfiguration();
    printConfiguration();
}

bool Config::fileExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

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

QString Config::replace(const Ethernet& ethernet, const Wifi& wifi, const Modem& modem)
{
    const QString failure = write(m_mqtt, ethernet, wifi, modem);
    if (failure.isEmpty()) {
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

qlonglong Config::readNumber(const QString& key, qlonglong fallback, bool isUnsigned)
{
    const QVariant value = m_settings->value(key, fallback);
    bool ok = false;
    const qlonglong number = isUnsigned ? qlonglong(value.toUInt(&ok)) : qlonglong(value.toInt(&ok));
    if (!ok)
        log(Log::Warning, "Value of '%s' is not a number: '%s'", qUtf8Printable(key),
            qUtf8Printable(value.toString()));
    return ok ? number : 0;
}

void Config::readConfiguration()
{
    const Mqtt mqtt = defaultMqtt();
    m_mqtt.url = m_settings->value("Mqtt/url", mqtt.url).toString();
    m_mqtt.port = uint16_t(readNumber("Mqtt/port", mqtt.port, true));
    m_mqtt.user = m_settings->value("Mqtt/user", mqtt.user).toString();
    m_mqtt.pass = m_settings->value("Mqtt/pass", mqtt.pass).toString();
    m_mqtt.base = m_settings->value("Mqtt/base", mqtt.base).toString();
    // A base with a wildcard or nothing in it would cut the service off the broker.
    if (const auto fault = ::MQTT::topicFault(m_mqtt.base.toStdString())) {
        log(Log::Warning, "Mqtt/base is not a usable topic (%s); using '%s'", fault->c_str(),
            qUtf8Printable(mqtt.base));
        m_mqtt.base = mqtt.base;
    }

    const Ethernet ethernet = defaultEthernet();
    m_ethernet.id = m_settings->value("Ethernet/id", ethernet.id).toString();
    m_ethernet.autocon = m_settings->value("Ethernet/autocon", ethernet.autocon).toBool();
    m_ethernet.ipv4 = readIpv4(*m_settings, "Ethernet", "mask");

    const Wifi wifi = defaultWifi();
    m_wifi.id = m_settings->value("Wifi/id", wifi.id).toString();
    m_wifi.autocon = m_settings->value("Wifi/autocon", wifi.autocon).toBool();
    m_wifi.ssid = m_settings->value("Wifi/ssid", wifi.ssid).toString();
    m_wifi.key = m_settings->value("Wifi/key", wifi.key).toString();
    m_wifi.ipv4 = readIpv4(*m_settings, "Wifi", "mask");

    const Modem modem = defaultModem();
    m_modem.id = m_settings->value("Modem/id", modem.id).toString();
    m_modem.autocon = m_settings->value("Modem/autocon", modem.autocon).toBool();
    m_modem.username = m_settings->value("Modem/username", modem.username).toString();
    m_modem.password = m_settings->value("Modem/password", modem.password).toString();
    m_modem.apn = m_settings->value("Modem/apn", modem.apn).toString();
    m_modem.network_id = m_settings->value("Modem/network_id", modem.network_id).toString();
    m_modem.pin = m_settings->value("Modem/pin", modem.pin).toString();
    m_modem.ipv4 = readIpv4(*m_settings, "Modem", "netmask");
    m_modem.usageSec = int(readNumber("Modem/usageSec", modem.usageSec, false));
}

QString Config::write(const Mqtt& mqtt, const Ethernet& ethernet, const Wifi& wifi, const Modem& modem)
{
    // The settings class keeps the first error it met: a write refused
    // before would make this one look refused too.
    if (m_settings->status() != QSettings::NoError) {
        delete m_settings;
        m_settings = new QSettings(m_path, QSettings::IniFormat, this);
    }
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

    s.sync();
    QFile::setPermissions(m_path, OwnerOnly);
    if (s.status() == QSettings::NoError)
        return {};
    const QString failure = "the settings file could not be written: " + m_path;
    log(Log::Error, "%s", qUtf8Printable(failure));
    return failure;
}

void Config::writeConfiguration()
{
    (void)write(m_mqtt, m_ethernet, m_wifi, m_modem);  // logged
}

void Config::writeDefaultConfiguration()
{
    (void)write(defaultMqtt(), defaultEthernet(), defaultWifi(), defaultModem());  // logged
}

void Config::printConfiguration()
{
    // Names padded to one column, as "mqtt.url         : ...".
    const auto line = [this](const char* name, const QString& value) {
        log(Log::Info, "%-17s: %s", name, qUtf8Printable(value));
    };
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

void Config::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogTagged("[Config] ", level, format, args);
    va_end(args);
}

} // namespace Ostrel
