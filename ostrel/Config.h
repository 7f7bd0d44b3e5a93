#pragma once
// Ostrel's settings: an INI file ("ostrel.conf" beside the program unless
// named otherwise) read once at start, written with defaults when missing and
// rewritten whole when a connection's settings change. The file holds
// secrets, so it is kept readable by its owner only.
#include <QObject>
#include <QString>

#include <cstdarg>
#include <cstdint>

#include "Log.h"

class QSettings;

namespace MQTT {
class Schema;
}

namespace Ostrel {

// What listings and published documents show in place of a secret.
inline constexpr const char* SecretMask = "********";
// The mask for a non-empty secret; an empty one stays empty.
QString maskSecret(const QString& secret);

// One log record with the class's tag ("[Engine] ") in front of the format.
void vlogTagged(const char* tag, Log::Level level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

class Config : public QObject {
    Q_OBJECT
public:
    struct Mqtt {
        QString url;
        uint16_t port = 1883;
        QString user;
        QString pass;
        QString base;
    };
    struct Ipv4Config {
        QString method;
        QString address;
        QString mask;
        QString gateway;
        QString dns0;
        QString dns1;
    };
    struct Ethernet {
        QString id;
        bool autocon = true;
        Ipv4Config ipv4;
    };
    struct Wifi {
        QString id;
        bool autocon = true;
        QString ssid;
        QString key;
        Ipv4Config ipv4;
    };
    struct Modem {
        QString id;
        bool autocon = true;
        QString username;
        QString password;
        QString apn;
        QString network_id;
        QString pin;
        Ipv4Config ipv4;
        int usageSec = 120;
    };

    explicit Config(QString path, QObject* parent = nullptr);
    // The file a path given on the command line names ("config.ini" beside
    // the program for none).
    static QString fileFor(const QString& path);

    const Mqtt& mqtt() const { return m_mqtt; }
    const Ethernet& ethernet() const { return m_ethernet; }
    const Wifi& wifi() const { return m_wifi; }
    const Modem& modem() const { return m_modem; }
    const QString& path() const { return m_path; }

    // Each writes the file with the section replaced and then puts it in
    // force: why the file could not be written (the section in force then
    // stays as it was), or an empty text.
    QString setEthernet(const Ethernet& ethernet);
    QString setWifi(const Wifi& wifi);
    QString setModem(const Modem& modem);
    // The broker section, put back after broker settings that never
    // connected: in force even when the file cannot be written (then why).
    // In force at once, then written to the file when save says so.
    QString setMqtt(const Mqtt& mqtt, bool save = true);

    void readConfiguration();
    void writeConfiguration();
    void writeDefaultConfiguration();
    void printConfiguration();

    static bool fileExists(const QString& path);
    // What each key of the file holds: kind, range, secrets.
    static const ::MQTT::Schema& fileTable();

private:
    // Why the file could not be written, or an empty text.
    QString write(const Mqtt& mqtt, const Ethernet& ethernet, const Wifi& wifi, const Modem& modem);
    // Writes the sections; in force only once written.
    QString replace(const Ethernet& ethernet, const Wifi& wifi, const Modem& modem);
    // The file's value of the key when the file's table takes it; else the
    // fallback, with a warning that names the key and never the value.
    QVariant readChecked(const QString& key, const QVariant& fallback);
    QString readText(const QString& key, const QString& fallback);
    Ipv4Config readIpv4(const QString& group, const char* maskKey);
    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    QString m_path;
    QSettings* m_settings = nullptr;
    Mqtt m_mqtt;
    Ethernet m_ethernet;
    Wifi m_wifi;
    Modem m_modem;
};

} // namespace Ostrel
