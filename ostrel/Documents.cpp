/*
 * Turns NetworkManager objects into the JSON values that Ostrel's documents are made of, and masks
 * secrets in such objects. Nothing is kept between calls: a value shows the library object as it
 * was when read. activeConnection() and activeIpv4() get the addresses in force through
 * ipConfig(), while ipv4Setting() reads the settings saved in a connection, which can differ from
 * them. The functions that return a QJsonValue give JSON null when there is nothing to describe.
 */
#include "Documents.h"
#include "MQTT/Schema.h"

#include <NetworkManagerQt/ConnectionSettings>
#include <NetworkManagerQt/Ipv4Setting>
#include <NetworkManagerQt/Manager>

#include "Config.h"
#include "Texts.h"

namespace Ostrel::Documents {

QJsonObject ipConfig(const NetworkManager::IpConfig& config)
{
    // Only the first address is shown, and without one both "address" and "netmask" are left out,
    // while "gateway" is set in either case. Name servers are numbered in their order: two of them
    // give "dns0" and "dns1".
    QJsonObject object;
    const auto addresses = config.addresses();
    if (!addresses.isEmpty()) {
        object["address"] = addresses.first().ip().toString();
        object["netmask"] = addresses.first().netmask().toString();
    }
    int index = 0;
    for (const QHostAddress& server : config.nameservers())
        object[QString("dns%1").arg(index++)] = server.toString();
    object["gateway"] = config.gateway();
    return object;
}

QJsonValue ipv4Setting(const NetworkManager::Connection::Ptr& connection)
{
    const auto setting = connection->settings()->setting(NetworkManager::Setting::Ipv4)
                             .dynamicCast<NetworkManager::Ipv4Setting>();
    // The cast gives null both for a connection without an IPv4 setting and for a setting of
    // another class. The connection itself must not be null.
    if (!setting)
        return QJsonValue::Null;
    QJsonObject object;
    object["method"] = ipv4SettingMethodToString(setting->method());
    const auto addresses = setting->addresses();
    if (!addresses.isEmpty()) {
        object["address"] = addresses.first().ip().toString();
        object["netmask"] = addresses.first().netmask().toString();
        object["gateway"] = addresses.first().gateway().toString();
    }
    // At most two servers are written, matching the dns0 and dns1 of Config::Ipv4Config; a third
    // is dropped here, though ipConfig() would number it.
    const auto dns = setting->dns();
    if (!dns.isEmpty())
        object["dns0"] = dns.at(0).toString();
    if (dns.size() > 1)
        object["dns1"] = dns.at(1).toString();
    return object;
}

QJsonValue accessPoint(const NetworkManager::AccessPoint::Ptr& ap)
{
    if (!ap)
        return QJsonValue::Null;
    return QJsonObject{
        {"ssid", ap->ssid()},
        {"frequency", int(ap->frequency())},
        {"hardwareAddress", ap->hardwareAddress()},
        {"maxBitRate", int(ap->maxBitRate())},
        {"signalStrength", ap->signalStrength()},
        {"mode", apModeToString(ap->mode())},
        {"security", apSecurity(ap.data())},
    };
}

QJsonValue activeConnection(const NetworkManager::ActiveConnection::Ptr& connection)
{
    if (!connection || !connection->isValid())
        return QJsonValue::Null;
    // The device members start as null so that readers find them even when the connection names no
    // device or the device can't be found. Otherwise the first device fills them in.
    QJsonObject object{{"interface", QJsonValue::Null},
                       {"type", QJsonValue::Null},
                       {"typeStr", QJsonValue::Null},
                       {"state", QJsonValue::Null},
                       {"stateStr", QJsonValue::Null}};
    const QStringList devices = connection->devices();
    if (const auto device = devices.isEmpty() ? NetworkManager::Device::Ptr()
                                              : NetworkManager::findNetworkInterface(devices.first())) {
        const DeviceState state = mapDeviceState(device->state());
        object["interface"] = device->interfaceName();
        object["type"] = int(device->type());
        object["typeStr"] = deviceTypeToString(device->type());
        object["state"] = int(state);
        object["stateStr"] = deviceStateToString(state);
    }
    object["connectionName"] = connection->id();
    object["ipv4"] = ipConfig(connection->ipV4Config());
    return object;
}

QJsonObject deviceHeader(const NetworkManager::Device::Ptr& device)
{
    const DeviceState state = mapDeviceState(device->state());
    const int reason = device->stateReason().reason();
    return QJsonObject{
        {"interface", device->interfaceName()},
        {"type", int(device->type())},
        {"typeStr", deviceTypeToString(device->type())},
        {"state", int(state)},
        {"stateStr", deviceStateToString(state)},
        {"reason", reason},
        {"reasonStr", stateChangeReasonToString(reason)},
    };
}

QJsonValue activeIpv4(const NetworkManager::Device::Ptr& device)
{
    const auto connection = device->activeConnection();
    // An active connection exists while it is still being set up, so the mapped state has to be
    // Connected as well.
    if (!connection || mapDeviceState(device->state()) != Connected)
        return QJsonValue::Null;
    return ipConfig(connection->ipV4Config());
}

QJsonObject masked(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool secret = ::MQTT::isSecretName(it.key().toStdString());
        // Objects are entered before the name is looked at, so one with a secret name is masked
        // member by member. For example, a "pin" of 1234 becomes the mask text, while null, true
        // and an empty string stay as they are.
        if (it.value().isObject())
            it.value() = masked(it.value().toObject());
        else if (secret && it.value().isString())
            it.value() = maskSecret(it.value().toString());
        else if (secret && !it.value().isNull() && !it.value().isBool())
            it.value() = QString(SecretMask);  // a numeric PIN is a secret too
    }
    return object;
}

} // namespace Ostrel::Documents
