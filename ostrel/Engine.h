#pragma once
// Ostrel's engine: follows NetworkManager and every network device (and the
// modems behind them through ModemManager), publishes their state and
// configuration through the IPC whenever something changes, and answers the
// MQTT commands. Everything runs on the main thread's event loop.
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <NetworkManagerQt/Device>
#include <NetworkManagerQt/Manager>

#include "Log.h"

namespace Ostrel {

class Config;
class IPC;

class Engine : public QObject {
    Q_OBJECT
public:
    explicit Engine(const QString& configPath, QObject* parent = nullptr);
    ~Engine() override;

    void start();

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

    // Connection settings and modem usage accounting, filled in separately.
    bool updateConnection(const NetworkManager::Device::Ptr& device, Config* config);
    void applyEthernetConfig(const NetworkManager::Device::Ptr& device, const QJsonObject& data);
    void applyWifiConfig(const NetworkManager::Device::Ptr& device, const QJsonObject& data);
    void applyModemConfig(const NetworkManager::Device::Ptr& device, const QJsonObject& data);
    void startMonitorModemStats();
    void stopMonitorModemStats();
    void publishModemStats();

    void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    QTimer statsTimer;
    QSettings stats;
    Config* config;
    IPC* ipc;
    QPointer<QTimer> scanTimer;
    QMap<QString, Handler> commands;
};

} // namespace Ostrel
