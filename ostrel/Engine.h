#pragma once
// Ostrel's engine: follows NetworkManager and every network device (and the
// modems behind them through ModemManager), publishes their state and
// configuration through the IPC whenever something changes, and answers the
// MQTT commands. Everything runs on the main thread's event loop.
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <NetworkManagerQt/AccessPoint>
#include <NetworkManagerQt/Connection>
#include <NetworkManagerQt/ConnectionSettings>
#include <NetworkManagerQt/Device>
#include <NetworkManagerQt/Ipv4Setting>
#include <NetworkManagerQt/Manager>

#include <optional>

#include "Config.h"
#include "Log.h"
#include "MQTT/Schema.h"
#include "WorkingFile.h"

namespace Ostrel {

class IPC;

// The members each connection command (`<device>/config/set`) may carry by
// the device's type: their kinds and secrets.
const ::MQTT::Schema& settingsSchema(NetworkManager::Device::Type type);

// Why a connection command's members are refused, or an empty text: unknown
// members, members of the wrong kind for the device type, a PIN that is not
// 4 to 8 digits.
QString settingsRefusal(const QJsonObject& data, NetworkManager::Device::Type type);

class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(const QString& configPath, QObject* parent = nullptr);
    ~Engine() override;

    void start();
    // Where the usage accounting reads the interfaces' byte counters
    // ("/sys/class/net" unless changed) and keeps its snapshot of them (the
    // runtime folder unless changed, see RuntimeFolder.h); an empty text
    // keeps the current one.
    void setUsagePaths(const QString& counterDir, const QString& snapshotPath);
    // The period of the Wi-Fi scans (30 s unless changed; tests shorten it).
    static constexpr int DefaultScanPeriodMs = 30000;
    void setScanPeriod(int ms) { scanPeriodMs = ms; }

private slots:
    void onIPCConnected(const QString& url);
    void onIPCDiscconnected();
    void onIPCCommandReceived(const QString& command, const QJsonObject& data);

    void onStatusChanged(NetworkManager::Status status);
    void onPrimaryConnectionChanged(const QString& uni);
    void onDeviceAdded(const QString& uni);
    void onDeviceRemoved(const QString& uni);

    void onDeviceStateChanged(NetworkManager::Device::State newstate, NetworkManager::Device::State oldstate,
                              NetworkManager::Device::StateChangeReason reason);
    void onDeviceManagedChanged();
    void onInterfaceNameChanged();

private:
    using Handler = void (Engine::*)(const QJsonObject&);

    void monitorNetwork();
    void monitorDevice(const NetworkManager::Device::Ptr& device);
    void monitorWifi(const NetworkManager::Device::Ptr& device);
    void monitorModem(const NetworkManager::Device::Ptr& device);
    void reload();
    void reloadDevice(const NetworkManager::Device::Ptr& device);

    NetworkManager::Device::Ptr findDevice(const QString& name, int type);
    NetworkManager::Device::Ptr getDeviceFromUni(const QString& uni);
    NetworkManager::Device::Ptr getDeviceFromSender(QObject* sender);
    NetworkManager::ActiveConnection::Ptr getConnectionFromUni(const QString& uni);

    // The command's device ("interface" member, else the first of the type),
    // or null after answering "Invalid device specified: ".
    NetworkManager::Device::Ptr commandDevice(const QString& command, const QJsonObject& data, int type);

    void processNetworkStatusCommand(const QJsonObject& data);
    void processNetworkInfoCommand(const QJsonObject& data);
    void processEthernetStateGetCommand(const QJsonObject& data);
    void processEthernetConfigGetCommand(const QJsonObject& data);
    void processEthernetConfigSetCommand(const QJsonObject& data);
    void processWifiStateGetCommand(const QJsonObject& data);
    void processWifiConfigGetCommand(const QJsonObject& data);
    void processWifiConfigSetCommand(const QJsonObject& data);
    void processWifiApsGetCommand(const QJsonObject& data);
    void processWifiNetworksGetCommand(const QJsonObject& data);
    void processModemStateGetCommand(const QJsonObject& data);
    void processModemStatsGetCommand(const QJsonObject& data);
    void processModemConfigGetCommand(const QJsonObject& data);
    void processModemConfigSetCommand(const QJsonObject& data);

    // Connection settings (EngineConnections.cpp).
    // Null when the settings could not be put in force, notInForce (when
    // given) then saying why.
    NetworkManager::Connection::Ptr updateConnection(const NetworkManager::Device::Ptr& device, Config* config,
                                                     QString* notInForce = nullptr);
    // After a set saved the settings: the device's config again, and on the
    // error topic why they are not in force when they are not.
    void applySet(const char* command, const NetworkManager::Device::Ptr& device);
    bool updateConnectionSettings(const NetworkManager::ConnectionSettings::Ptr& settings, Config* config,
                                  const QString& security);
    bool updateIpv4Configuration(const NetworkManager::Ipv4Setting::Ptr& setting, const Config::Ipv4Config& record);
    NetworkManager::Connection::Ptr findConnection(const QString& name, const NetworkManager::Device::Ptr& device);
    NetworkManager::AccessPoint::Ptr findAccessPoint(const NetworkManager::Device::Ptr& device, const QString& ssid);
    bool isCarrierDetected(const NetworkManager::Device::Ptr& device);
    // Activates the saved connection on the device; the connection, or null after logging why not.
    NetworkManager::Connection::Ptr activate(const NetworkManager::Device::Ptr& device,
                                             const NetworkManager::Connection::Ptr& connection,
                                             const QString& accessPoint, const char* success,
                                             QString* notInForce = nullptr);
    void loadSecrets(const NetworkManager::Device::Ptr& device, const NetworkManager::Connection::Ptr& connection);

    // Modem data usage (EngineUsage.cpp).
    struct ModemStats {
        quint64 duration = 0;
        qint64 sent = 0;
        qint64 received = 0;
    };
    void setUpModemStats();
    void startMonitorModemStats();
    void stopMonitorModemStats();
    void updateModemStats();
    // The data interface's counters, or nothing when the modem names no data
    // interface or a counter cannot be read.
    std::optional<ModemStats> getModemStats(const NetworkManager::Device::Ptr& modemDevice);
    // The first line of the file as a non-negative decimal number; nothing
    // when the file cannot be read or holds no such number.
    static std::optional<qint64> readIntegerFromFile(const QString& path);
    void publishModemStats();

    // The device type ("Ethernet", "Wifi", "Modem") and interface name for log records.
    static QByteArray typeText(const NetworkManager::Device::Ptr& device);
    static QByteArray nameText(const NetworkManager::Device::Ptr& device);
    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    QTimer statsTimer;
    WorkingFile stats;
    Config* config;
    IPC* ipc;
    QPointer<QTimer> scanTimer;
    int scanPeriodMs = DefaultScanPeriodMs;
    QMap<QString, Handler> commands;
    QString counterDir;
    // The counters at the last sample; kept in the runtime folder unless
    // set (an empty path until start: the default is chosen then).
    WorkingFile snapshot;
};

} // namespace Ostrel
