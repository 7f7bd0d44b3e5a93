#pragma once
// NetworkManager's device states reduced to the five Ostrel reports, and the
// texts of the numeric values of NetworkManager, ModemManager and MQTT client
// enumerations used in log records and in the published documents.
#include <QJsonArray>
#include <QString>

#include <cstdint>

namespace NetworkManager {
class AccessPoint;
}

namespace Ostrel {

enum DeviceState {
    Unavailable = 0,
    Disconnected = 1,
    Disconnecting = 2,
    Connecting = 3,
    Connected = 4,
};

DeviceState mapDeviceState(int state);
QString deviceStateToString(int state);
QString deviceTypeToString(int type);
QString statusToString(int status);
QString connectivityToString(int connectivity);
QString mqttErrorToString(int error);
QString ipv4SettingMethodToString(int method);
QString apModeToString(int mode);
QString stateChangeReasonToString(int reason);

// From the access point's capabilities (bit 0 = privacy), WPA and RSN flags.
QString apSecurity(uint32_t capabilities, uint32_t wpaFlags, uint32_t rsnFlags);
// "unknown" for no access point.
QString apSecurity(const NetworkManager::AccessPoint* accessPoint);

// ModemManager access technology flags, named in ascending value order,
// "ANY" only when every bit is set, "UNKNOWN" only for 0.
QString accessTechnologiesToString(uint32_t flags);
QJsonArray accessTechnologiesToJson(uint32_t flags);

} // namespace Ostrel
