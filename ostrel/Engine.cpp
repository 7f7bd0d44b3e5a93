/*
 * Links the MQTT side (IPC) with NetworkManager and ModemManager: commands come in, and device
 * states and settings go out. start() opens the broker connection, and each time it is up
 * onIPCConnected() calls reload(), which connects the handlers and publishes every usable device.
 * From then on library signals lead to new publications, and commands are looked up in a table and
 * answered through the same IPC calls. Config holds the wanted settings, which updateConnection()
 * is given together with a device. Handlers are dropped before they are connected again, because
 * reload() runs once per broker connection.
 */
#include "Engine.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QTimer>

#include <ModemManagerQt/Manager>
#include <ModemManagerQt/ModemDevice>
#include <NetworkManagerQt/AccessPoint>
#include <NetworkManagerQt/ActiveConnection>
#include <NetworkManagerQt/Settings>
#include <NetworkManagerQt/WirelessDevice>
#include <NetworkManagerQt/WirelessNetwork>

#include <cstdarg>
#include <string>

#include "Config.h"
#include "IPC.h"
#include "RuntimeFolder.h"
#include "Texts.h"

namespace Ostrel {

namespace {

// Wait between the report of a new device and its first reload, in milliseconds.
constexpr int DeviceAddedDelayMs = 1000;
// Where libdbus looks when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* DefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

} // namespace

// Returns the bytes by value, so that constData() in a log call points into a temporary that lives
// until the whole call is done. Keeping that pointer past the statement would leave it dangling.
QByteArray Engine::typeText(const NetworkManager::Device::Ptr& device)
{
    return deviceTypeToString(device->type()).toUtf8();
}

QByteArray Engine::nameText(const NetworkManager::Device::Ptr& device)
{
    return device->interfaceName().toUtf8();
}

Engine::Engine(const QString& configPath, QObject* parent)
    : QObject(parent),
      stats(QDir::current().absoluteFilePath(QStringLiteral("stats/modem.ini")), 0644),
      counterDir("/sys/class/net"),
      snapshot({}, 0600)
{
    // Maps the command text to its handler. The text is matched exactly, case included, and the
    // handlers that look up a device repeat it when they report an error, so a renamed command has
    // to change in both places.
    commands = {
        {"status/get", &Engine::processNetworkStatusCommand},
        {"info/get", &Engine::processNetworkInfoCommand},
        {"ethernet/state/get", &Engine::processEthernetStateGetCommand},
        {"ethernet/config/get", &Engine::processEthernetConfigGetCommand},
        {"ethernet/config/set", &Engine::processEthernetConfigSetCommand},
        {"wifi/state/get", &Engine::processWifiStateGetCommand},
        {"wifi/config/get", &Engine::processWifiConfigGetCommand},
        {"wifi/config/set", &Engine::processWifiConfigSetCommand},
        {"wifi/aps/get", &Engine::processWifiApsGetCommand},
        {"wifi/networks/get", &Engine::processWifiNetworksGetCommand},
        {"modem/state/get", &Engine::processModemStateGetCommand},
        {"modem/stats/get", &Engine::processModemStatsGetCommand},
        {"modem/config/get", &Engine::processModemConfigGetCommand},
        {"modem/config/set", &Engine::processModemConfigSetCommand},
    };
    // Config comes first because IPC is given the pointer to it.
    config = new Config(configPath, parent);
    ipc = new IPC(config, parent);
    connect(ipc, &IPC::connected, this, &Engine::onIPCConnected);
    connect(ipc, &IPC::disconnected, this, &Engine::onIPCDiscconnected);
    connect(ipc, &IPC::commandReceived, this, &Engine::onIPCCommandReceived);
    setUpModemStats();
}

Engine::~Engine()
{
    // IPC goes before the Config it was given. Both are children of the Engine's own parent;
    // deleting a QObject takes it off its parent's list, so the parent does not delete them a
    // second time.
    delete ipc;
    delete config;
}

// An empty argument keeps the path in use. A snapshot path set before start() also keeps start()
// from choosing the runtime folder.
void Engine::setUsagePaths(const QString& counters, const QString& snapshotFile)
{
    if (!counters.isEmpty())
        counterDir = counters;
    if (!snapshotFile.isEmpty())
        snapshot.setPath(snapshotFile);
}

void Engine::start()
{
    // An empty path means that setUsagePaths() named no snapshot file. If no runtime folder is
    // found either, the path stays empty and the start goes on.
    if (snapshot.path().isEmpty()) {
        const RuntimeFolder folder = runtimeFolder(QStringLiteral("ostrel"));
        if (folder.path.isEmpty())
            log(Log::Error, "No folder for the modem's counter snapshot: %s. It is kept in memory only: after a "
                            "restart of Ostrel the first usage sample counts the interface's whole counter.",
                qUtf8Printable(folder.problem));
        else
            snapshot.setPath(folder.path + "/modem-snapshot.ini");
    }
    // Without the system bus no device is seen and none is steered: the
    // broker side still runs, so say once why nothing else happens.
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        log(Log::Error, "No system bus at '%s' (%s): network devices are neither seen nor steered.",
            qUtf8Printable(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", DefaultSystemBus)),
            qUtf8Printable(bus.lastError().message()));
    // Devices are not read here: that waits for IPC::connected, whose handler calls reload().
    ipc->connect();
}

void Engine::onIPCConnected(const QString& url)
{
    log(Log::Info, "IPC Connected to %s", qUtf8Printable(url));
    // A full reload after each connect, also after a lost connection, brings the broker up to date
    // with changes that happened in between.
    reload();
}

void Engine::onIPCDiscconnected()
{
    log(Log::Info, "IPC Disconnected.");
}

void Engine::onIPCCommandReceived(const QString& command, const QJsonObject& data)
{
    // For example, "wifi/aps/get" finds processWifiApsGetCommand(), which picks the device through
    // commandDevice() and publishes its access points. A text that is not in the table is answered
    // with an error, and no handler runs.
    const auto it = commands.constFind(command);
    if (it == commands.constEnd()) {
        log(Log::Error, "Unsupported command '%s'", qUtf8Printable(command));
        ipc->publishError(command, "Unsupported command");
        return;
    }
    log(Log::Info, "Command Received : %s", qUtf8Printable(command));
    (this->*it.value())(data);
}

void Engine::reload()
{
    log(Log::Info, "Reloading all devices and connections.");
    ipc->publishNetworkStatus();
    ipc->publishNetworkInfo();
    // Connected before the devices are listed, so that one appearing meanwhile is still reported
    // through deviceAdded. Handling a device twice does no harm, as reloadDevice() replaces its
    // handlers.
    monitorNetwork();
    for (const auto& device : NetworkManager::networkInterfaces()) {
        // The loopback interface is left out: it is neither monitored nor given settings.
        if (!device || !device->isValid() || device->interfaceName() == "lo")
            continue;
        log(Log::Info, "[%s] Device found: %s (active=%d, managed=%d)", typeText(device).constData(),
            nameText(device).constData(), int(device->isActive()), int(device->managed()));
        reloadDevice(device);
    }
}

void Engine::monitorNetwork()
{
    // Repeated reloads must never stack handlers.
    QObject::disconnect(NetworkManager::settingsNotifier(), nullptr, nullptr, nullptr);
    // Null for signal, receiver and method drops the connections of all receivers, not just the
    // Engine's. Another class that listens to this notifier would have to connect again after each
    // reload.
    QObject::disconnect(NetworkManager::notifier(), nullptr, nullptr, nullptr);
    auto* notifier = NetworkManager::notifier();
    connect(notifier, &NetworkManager::Notifier::statusChanged, this, &Engine::onStatusChanged);
    connect(notifier, &NetworkManager::Notifier::primaryConnectionChanged, this, &Engine::onPrimaryConnectionChanged);
    connect(notifier, &NetworkManager::Notifier::deviceAdded, this, &Engine::onDeviceAdded);
    connect(notifier, &NetworkManager::Notifier::deviceRemoved, this, &Engine::onDeviceRemoved);
}

// Handlers are connected first, so that state changes caused by updateConnection() reach
// onDeviceStateChanged(). Publishing comes last, to send what holds after the settings were handed
// over.
void Engine::reloadDevice(const NetworkManager::Device::Ptr& device)
{
    monitorDevice(device);
    updateConnection(device, config);
    switch (device->type()) {
    case NetworkManager::Device::Ethernet:
        ipc->publishEthernetState(device);
        ipc->publishEthernetConfig(device);
        break;
    case NetworkManager::Device::Wifi:
        ipc->publishWifiState(device);
        ipc->publishWifiConfig(device);
        ipc->publishWifiAccessPoints(device);
        ipc->publishWifiNetworks(device);
        break;
    case NetworkManager::Device::Modem:
        ipc->publishModemState(device);
        ipc->publishModemConfig(device);
        ipc->publishDeviceModemSignal(device);
        // onDeviceStateChanged() hears only of later changes, so a modem that is already connected
        // at reload has its usage monitoring started here.
        if (mapDeviceState(device->state()) == Connected)
            startMonitorModemStats();
        else
            stopMonitorModemStats();
        break;
    default:
        // Only the publishing is skipped for other types: the handlers are connected and
        // updateConnection() has run by now.
        log(Log::Warning, "Skipping device: %s", nameText(device).constData());
        break;
    }
}

void Engine::monitorDevice(const NetworkManager::Device::Ptr& device)
{
    log(Log::Info, "[%s] Started monitoring device: %s", typeText(device).constData(), nameText(device).constData());
    // Clears every connection from this device, including those monitorWifi() made on the same
    // object in an earlier reload. monitorWifi() relies on this and drops none itself, so it has
    // to be called after this line.
    QObject::disconnect(device.data(), nullptr, nullptr, nullptr);
    connect(device.data(), &NetworkManager::Device::stateChanged, this, &Engine::onDeviceStateChanged);
    connect(device.data(), &NetworkManager::Device::managedChanged, this, &Engine::onDeviceManagedChanged);
    connect(device.data(), &NetworkManager::Device::interfaceNameChanged, this, &Engine::onInterfaceNameChanged);
    if (device->type() == NetworkManager::Device::Wifi)
        monitorWifi(device);
    else if (device->type() == NetworkManager::Device::Modem)
        monitorModem(device);
}

void Engine::monitorWifi(const NetworkManager::Device::Ptr& device)
{
    const auto wifi = device.objectCast<NetworkManager::WirelessDevice>();
    if (!wifi)
        return;
    // The handlers hold the device, so it lives as long as they do.
    connect(wifi.data(), &NetworkManager::WirelessDevice::accessPointAppeared, this, [this, wifi](const QString& uni) {
        // The signal carries only an identifier, and the access point can have vanished again
        // before the handler runs, so a null result is normal here.
        const auto ap = wifi->findAccessPoint(uni);
        if (!ap) {
            log(Log::Debug, "[Wifi] AccessPoint %s is gone.", qUtf8Printable(uni));
            return;
        }
        log(Log::Info, "[Wifi] AccessPoint '%s' appeared (dev=%s, signal=%d%%).", qUtf8Printable(ap->ssid()),
            qUtf8Printable(wifi->interfaceName()), ap->signalStrength());
    });
    connect(wifi.data(), &NetworkManager::WirelessDevice::networkAppeared, this, [this, wifi](const QString& ssid) {
        const auto network = wifi->findNetwork(ssid);
        if (!network) {
            log(Log::Debug, "[Wifi] Network '%s' is gone.", qUtf8Printable(ssid));
            return;
        }
        log(Log::Info, "[Wifi] Network '%s' found (dev=%s, signal=%d%%).", qUtf8Printable(network->ssid()),
            qUtf8Printable(wifi->interfaceName()), network->signalStrength());
        ipc->publishWifiNetworks(wifi);
        // The network set while out of range: its settings saved then are
        // put in force now.
        const auto active = wifi->activeConnection();
        // The active connection is recognised by its name, which is compared with the SSID. Say
        // "Home" is configured and appears: with a connection named "Office" active, or none, the
        // settings are applied; with one named "Home" they are left alone, so a network that comes
        // and goes does not restart its own connection.
        const bool inForce = active && active->connection() && active->connection()->name() == network->ssid();
        if (network->ssid() == config->wifi().ssid && !inForce) {
            log(Log::Info, "[Wifi] Configured access point '%s' in range. Applying the settings.",
                qUtf8Printable(network->ssid()));
            updateConnection(wifi, config);
            ipc->publishWifiConfig(wifi);
        }
    });

    // The old timer goes first; otherwise each reload would leave one more timer scanning.
    delete scanTimer;
    scanTimer = new QTimer(this);
    connect(scanTimer, &QTimer::timeout, this, [this, wifi] {
        const QByteArray type = typeText(wifi);
        log(Log::Debug, "[%s] Scanning for  Wifi networks.", type.constData());
        auto reply = wifi->requestScan(QVariantMap());
        // Blocks the event loop until NetworkManager answers. The answer means that the scan was
        // accepted, not that it is finished, so the lists published below can still lack networks;
        // those follow through networkAppeared or the next round. After an error nothing is
        // published, and the timer tries again.
        reply.waitForFinished();
        if (reply.isError()) {
            log(Log::Info, "[%s] Failed to scan for Wifi networks: %s", type.constData(),
                qUtf8Printable(reply.error().message()));
            return;
        }
        ipc->publishWifiAccessPoints(wifi);
        ipc->publishWifiNetworks(wifi);
    });
    scanTimer->start(scanPeriodMs);
    log(Log::Debug, "[%s] Scanning for Wifi networks every %d ms.", typeText(wifi).constData(), scanPeriodMs);
}

void Engine::monitorModem(const NetworkManager::Device::Ptr& device)
{
    // The device's udi is the key that links the NetworkManager device to its ModemManager
    // counterpart. Without a modem there, no signal handlers are connected, but the device
    // handlers from monitorDevice() stay.
    const auto modemDevice = ModemManager::findModemDevice(device->udi());
    const auto modem = modemDevice ? modemDevice->modemInterface() : ModemManager::Modem::Ptr();
    if (!modem) {
        log(Log::Debug, "[Modem] No ModemManager modem at '%s' (dev=%s).", qUtf8Printable(device->udi()),
            nameText(device).constData());
        return;
    }
    // Both handlers hold the device and the modem by shared pointer, so the two live at least
    // until the handlers are disconnected.
    const auto onSignal = [this, device, modem] {
        log(Log::Info, "[Modem] Signal changed '%u' (dev=%s).", modem->signalQuality().signal,
            nameText(device).constData());
        ipc->publishDeviceModemSignal(device);
    };
    const auto onTechnologies = [this, device, modem] {
        log(Log::Info, "[Modem] Access Technologies changed '%s' (dev=%s).",
            qUtf8Printable(accessTechnologiesToString(uint32_t(modem->accessTechnologies()))),
            nameText(device).constData());
        ipc->publishDeviceModemSignal(device);
    };
    // The modem is a different object from the device, so the disconnect in monitorDevice() does
    // not reach it. Without this, each reload would add another handler and publish every change
    // once more.
    QObject::disconnect(modem.data(), &ModemManager::Modem::signalQualityChanged, nullptr, nullptr);
    connect(modem.data(), &ModemManager::Modem::signalQualityChanged, this, onSignal);
    QObject::disconnect(modem.data(), &ModemManager::Modem::accessTechnologiesChanged, nullptr, nullptr);
    connect(modem.data(), &ModemManager::Modem::accessTechnologiesChanged, this, onTechnologies);
    // Called once by hand to log and publish the present values, since the signals report only
    // later changes.
    onTechnologies();
    onSignal();
}

void Engine::onDeviceAdded(const QString& uni)
{
    const auto device = getDeviceFromUni(uni);
    if (!device || !device->isValid())
        return;
    log(Log::Info, "Device added: %s (dev=%s, active=%d, managed=%d)", typeText(device).constData(),
        nameText(device).constData(), int(device->isActive()), int(device->managed()));
    // The shared pointer keeps the device object alive during the wait. With the Engine as
    // context, the call is dropped if the Engine is destroyed first.
    QTimer::singleShot(DeviceAddedDelayMs, this, [this, device] { reloadDevice(device); });
}

void Engine::onDeviceRemoved(const QString& uni)
{
    log(Log::Info, "Device removed: %s", qUtf8Printable(uni));
}

void Engine::onStatusChanged(NetworkManager::Status status)
{
    log(Log::Info, "[Network] Status changed: %d (%s)", int(status), qUtf8Printable(statusToString(status)));
    ipc->publishNetworkStatus();
}

void Engine::onPrimaryConnectionChanged(const QString& uni)
{
    const auto connection = getConnectionFromUni(uni);
    // An identifier that matches no active connection ends here without a publication; the lookup
    // has already logged it.
    if (!connection)
        return;
    log(Log::Info, "[Network] Primary connection changed: %s", qUtf8Printable(connection->id()));
    ipc->publishNetworkStatus();
}

void Engine::onDeviceStateChanged(NetworkManager::Device::State newstate, NetworkManager::Device::State oldstate,
                                  NetworkManager::Device::StateChangeReason reason)
{
    // sender() is valid only while the slot is being called by a signal, so this must not be
    // called as a plain method. The device is looked up again to get a shared pointer instead of
    // the bare sender.
    const auto device = getDeviceFromSender(sender());
    const DeviceState mapped = mapDeviceState(newstate);
    // Several library states can map to one DeviceState. A step between two of those changes
    // nothing for readers, so it is neither logged nor published.
    if (!device || mapped == mapDeviceState(oldstate))
        return;
    log(Log::Info, "[%s] State changed: %s (dev=%s, reason=%s).", typeText(device).constData(),
        qUtf8Printable(deviceStateToString(mapped)), nameText(device).constData(),
        qUtf8Printable(stateChangeReasonToString(reason)));
    ipc->publishDeviceState(device);
    // The connection in force comes and goes with the state (an activation
    // ends after the set that asked for it was answered): the retained
    // config follows it.
    ipc->publishDeviceConfig(device);
    // Usage is sampled only while the modem is connected, so both the start and the stop hang on
    // the mapped state.
    if (device->type() == NetworkManager::Device::Modem) {
        if (mapped == Connected)
            startMonitorModemStats();
        else
            stopMonitorModemStats();
    }
}

void Engine::onDeviceManagedChanged()
{
    if (const auto device = getDeviceFromSender(sender()))
        log(Log::Info, "[%s] Device is %s managed (name=%s).", typeText(device).constData(),
            device->managed() ? "now" : "no longer", nameText(device).constData());
}

void Engine::onInterfaceNameChanged()
{
    if (const auto device = getDeviceFromSender(sender()))
        log(Log::Info, "[%s] Device interface name changed: %s.", typeText(device).constData(),
            nameText(device).constData());
}

// Returns the first device that fits. An empty name or a type of 0 matches anything, but both
// together match nothing: an empty name with type Modem gives the first modem, "eth0" with type 0
// gives eth0 whatever its type, and "eth0" with type Wifi gives null if eth0 is wired.
NetworkManager::Device::Ptr Engine::findDevice(const QString& name, int type)
{
    for (const auto& device : NetworkManager::networkInterfaces()) {
        const bool nameMatches = name.isEmpty() || device->interfaceName() == name;
        const bool typeMatches = type == 0 || int(device->type()) == type;
        if (!(name.isEmpty() && type == 0) && nameMatches && typeMatches)
            return device;
    }
    log(Log::Error, "ERROR: Could not find device with name=%s and type=%s", qUtf8Printable(name),
        qUtf8Printable(deviceTypeToString(type)));
    return {};
}

NetworkManager::Device::Ptr Engine::getDeviceFromUni(const QString& uni)
{
    auto device = NetworkManager::findNetworkInterface(uni);
    if (!device)
        log(Log::Error, "getDeviceFromUni(): No device found for %s", qUtf8Printable(uni));
    return device;
}

NetworkManager::Device::Ptr Engine::getDeviceFromSender(QObject* sender)
{
    // The cast gives null for a null sender or one of another class; the result is then null and
    // the log shows an empty identifier.
    const auto* emitter = qobject_cast<NetworkManager::Device*>(sender);
    const QString uni = emitter ? emitter->uni() : QString();
    auto device = emitter ? NetworkManager::findNetworkInterface(uni) : NetworkManager::Device::Ptr();
    if (!device)
        log(Log::Error, "getDeviceFromSender(): No device found for %s", qUtf8Printable(uni));
    return device;
}

NetworkManager::ActiveConnection::Ptr Engine::getConnectionFromUni(const QString& uni)
{
    auto connection = NetworkManager::findActiveConnection(uni);
    if (!connection)
        log(Log::Error, "getConnectionFromUni(): No connection found for %s", qUtf8Printable(uni));
    return connection;
}

NetworkManager::Device::Ptr Engine::commandDevice(const QString& command, const QJsonObject& data, int type)
{
    // A missing "interface", or one that is not a string, reads as empty, so the command goes to
    // the first device of the type. A name of the wrong type is refused: {"interface": "eth0"} in
    // a Wifi command is answered with an error when eth0 is wired.
    const QString name = data.value("interface").toString();
    auto device = findDevice(name, type);
    if (!device)
        ipc->publishError(command, "Invalid device specified: " + name);
    return device;
}

// Concerns the whole network, so the data is ignored and no device is looked up.
void Engine::processNetworkStatusCommand(const QJsonObject&)
{
    ipc->publishNetworkStatus();
}

void Engine::processNetworkInfoCommand(const QJsonObject&)
{
    ipc->publishNetworkInfo();
}

void Engine::processEthernetStateGetCommand(const QJsonObject& data)
{
    // On null the error has already been published by commandDevice(), so the handlers of this
    // kind just return.
    if (const auto device = commandDevice("ethernet/state/get", data, NetworkManager::Device::Ethernet))
        ipc->publishDeviceState(device);
}

void Engine::processEthernetConfigGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("ethernet/config/get", data, NetworkManager::Device::Ethernet))
        ipc->publishDeviceConfig(device);
}

void Engine::processWifiStateGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("wifi/state/get", data, NetworkManager::Device::Wifi))
        ipc->publishDeviceState(device);
}

void Engine::processWifiConfigGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("wifi/config/get", data, NetworkManager::Device::Wifi))
        ipc->publishDeviceConfig(device);
}

void Engine::processWifiApsGetCommand(const QJsonObject& data)
{
    // Sends the access points known now and asks for no scan; scanning is left to the timer set in
    // monitorWifi().
    if (const auto device = commandDevice("wifi/aps/get", data, NetworkManager::Device::Wifi))
        ipc->publishWifiAccessPoints(device);
}

void Engine::processWifiNetworksGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("wifi/networks/get", data, NetworkManager::Device::Wifi))
        ipc->publishWifiNetworks(device);
}

void Engine::processModemStateGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("modem/state/get", data, NetworkManager::Device::Modem))
        ipc->publishDeviceState(device);
}

void Engine::processModemStatsGetCommand(const QJsonObject& data)
{
    // The device serves only as a check that the named modem exists: publishModemStats() takes
    // none.
    if (commandDevice("modem/stats/get", data, NetworkManager::Device::Modem))
        publishModemStats();
}

void Engine::processModemConfigGetCommand(const QJsonObject& data)
{
    if (const auto device = commandDevice("modem/config/get", data, NetworkManager::Device::Modem))
        ipc->publishDeviceConfig(device);
}

void Engine::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The argument list is used up by this call; reading it a second time would need a va_copy
    // made beforehand.
    vlogTagged("[Engine] ", level, format, args);
    va_end(args);
}

} // namespace Ostrel
