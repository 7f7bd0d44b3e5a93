#pragma once
// The JSON parts shared by Ostrel's documents, built from NetworkManager and
// ModemManager objects.
#include <QJsonObject>
#include <QJsonValue>

#include <NetworkManagerQt/AccessPoint>
#include <NetworkManagerQt/ActiveConnection>
#include <NetworkManagerQt/Connection>
#include <NetworkManagerQt/Device>
#include <NetworkManagerQt/IpConfig>

namespace Ostrel::Documents {

QJsonObject ipConfig(const NetworkManager::IpConfig& config);
// Null when the connection has no IPv4 setting.
QJsonValue ipv4Setting(const NetworkManager::Connection::Ptr& connection);
QJsonValue accessPoint(const NetworkManager::AccessPoint::Ptr& ap);
QJsonValue activeConnection(const NetworkManager::ActiveConnection::Ptr& connection);
// interface, type, typeStr, state (mapped), stateStr, reason, reasonStr.
QJsonObject deviceHeader(const NetworkManager::Device::Ptr& device);
// The IPv4 configuration of the device's active connection when connected.
QJsonValue activeIpv4(const NetworkManager::Device::Ptr& device);

// The JSON object with every secret member (MQTT::isSecretName: passwords,
// PINs, keys, in any case) masked at any depth.
QJsonObject masked(QJsonObject object);

} // namespace Ostrel::Documents
