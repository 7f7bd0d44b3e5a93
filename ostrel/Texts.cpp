/*
 * Turns numbers into fixed texts in two ways. Enumerations go through a table private to each
 * function and the shared lookup, which supplies the text for a number not listed; bit masks go
 * through techList, which may yield several names. Device states take an extra step:
 * mapDeviceState first reduces the raw number, and deviceStateToString expects the reduced one.
 * Access point security is worked out from three masks by tests whose order matters. Nothing is
 * kept between calls but the constant tables, each built on its function's first call.
 */
#include "Texts.h"

#include <NetworkManagerQt/AccessPoint>

#include <QMap>
#include <QStringList>

#include <map>

namespace Ostrel {

namespace {

// A number missing from the table is no error: the caller gets "unknown". In statusToString this
// differs from the listed "Unknown" for 0 by its small letter, so the two can be told apart in a
// log; in apModeToString both read the same.
QString lookup(const QMap<int, QString>& table, int value)
{
    return table.value(value, QStringLiteral("unknown"));
}

// The map is walked in key order, which gives the names their ascending order.
QStringList techList(uint32_t flags)
{
    static const std::map<uint32_t, QString> techNames = {
        {0, "UNKNOWN"},     {1, "POTS"},        {2, "GSM"},       {4, "GSM_COMPACT"}, {8, "GPRS"},
        {16, "EDGE"},       {32, "UMTS"},       {64, "HSDPA"},    {128, "HSUPA"},     {256, "HSPA"},
        {512, "HSPA_PLUS"}, {1024, "1XRTT"},    {2048, "EVDO0"},  {4096, "EVDOA"},    {8192, "EVDOB"},
        {16384, "LTE"},     {0xFFFFFFFFu, "ANY"},
    };
    QStringList names;
    for (const auto& [value, name] : techNames) {
        // A name is taken when flags holds all the bits of its value: 16416 is 16384 + 32 and
        // gives UMTS, then LTE. Zero needs its own test, because (0 & ~flags) is 0 for any flags
        // and would put UNKNOWN in every list. A bit without a name adds nothing, so 32768 alone
        // gives an empty list.
        if (value == 0 ? flags == 0 : (value & ~flags) == 0)
            names << name;
    }
    return names;
}

} // namespace

// Takes NetworkManager's raw state. The steps from 40 to 90 count as one Connecting, so progress
// among them is not visible in the result. Numbers not listed, such as 20 or 120, become
// Unavailable.
DeviceState mapDeviceState(int state)
{
    switch (state) {
    case 30:
        return Disconnected;
    case 40:
    case 50:
    case 60:
    case 70:
    case 80:
    case 90:
        return Connecting;
    case 100:
        return Connected;
    case 110:
        return Disconnecting;
    default:
        return Unavailable;
    }
}

// Expects the result of mapDeviceState, not the raw state: raw 100 is first reduced to 4, which
// gives "Connected", while 100 passed directly gives "unknown".
QString deviceStateToString(int state)
{
    static const QMap<int, QString> table = {
        {0, "Unavailable"}, {1, "Disconnected"}, {2, "Disconnecting"}, {3, "Connecting"}, {4, "Connected"}};
    return lookup(table, state);
}

QString deviceTypeToString(int type)
{
    static const QMap<int, QString> table = {
        {0, "UnkownType"}, {1, "Ethernet"}, {2, "Wifi"},    {3, "Unused1"},     {4, "Unused2"},
        {5, "Bluetooth"},  {6, "OlpcMesh"}, {7, "Wimax"},   {8, "Modem"},       {9, "InfiniBand"},
        {10, "Bond"},      {11, "Vlan"},    {12, "Adsl"},   {13, "Bridge"},     {14, "Generic"},
        {15, "Team"},      {16, "Gre"},     {17, "MacVlan"}, {18, "Tun"},       {19, "Veth"}};
    return lookup(table, type);
}

QString statusToString(int status)
{
    static const QMap<int, QString> table = {
        {0, "Unknown"},    {1, "Asleep"},             {2, "Disconnected"},      {3, "Disconnecting"},
        {4, "Connecting"}, {5, "ConnectedLinkLocal"}, {6, "ConnectedSiteOnly"}, {7, "Connected"}};
    return lookup(table, status);
}

QString connectivityToString(int connectivity)
{
    static const QMap<int, QString> table = {
        {0, "UnknownConnectivity"}, {1, "NoConnectivity"}, {2, "Portal"}, {3, "Limited"}, {4, "Full"}};
    return lookup(table, connectivity);
}

// The numbering jumps from 5 to 256; a value in between reads "unknown", not "UnknownError", which
// belongs to 258.
QString mqttErrorToString(int error)
{
    static const QMap<int, QString> table = {
        {0, "NoError"},          {1, "InvalidProtocolVersion"}, {2, "IdRejected"},
        {3, "ServerUnavailable"}, {4, "BadUsernameOrPassword"},  {5, "NotAuthorized"},
        {256, "TransportInvalid"}, {257, "ProtocolViolation"},  {258, "UnknownError"}};
    return lookup(table, error);
}

QString ipv4SettingMethodToString(int method)
{
    static const QMap<int, QString> table = {
        {0, "auto"}, {1, "link-local"}, {2, "manual"}, {3, "shared"}, {4, "disabled"}};
    return lookup(table, method);
}

QString apModeToString(int mode)
{
    static const QMap<int, QString> table = {{0, "unknown"}, {1, "adhoc"}, {2, "infra"}, {3, "apmode"}};
    return lookup(table, mode);
}

// The table has no entry for 2, which therefore reads "unknown", while 0 has a text of its own.
QString stateChangeReasonToString(int reason)
{
    static const QMap<int, QString> table = {
        {0, "UnknownReason"},
        {1, "NoReason"},
        {3, "NowUnmanagedReason"},
        {4, "ConfigFailedReason"},
        {5, "ConfigUnavailableReason"},
        {6, "ConfigExpiredReason"},
        {7, "NoSecretsReason"},
        {8, "AuthSupplicantDisconnectReason"},
        {9, "AuthSupplicantConfigFailedReason"},
        {10, "AuthSupplicantFailedReason"},
        {11, "AuthSupplicantTimeoutReason"},
        {12, "PppStartFailedReason"},
        {13, "PppDisconnectReason"},
        {14, "PppFailedReason"},
        {15, "DhcpStartFailedReason"},
        {16, "DhcpErrorReason"},
        {17, "DhcpFailedReason"},
        {18, "SharedStartFailedReason"},
        {19, "SharedFailedReason"},
        {20, "AutoIpStartFailedReason"},
        {21, "AutoIpErrorReason"},
        {22, "AutoIpFailedReason"},
        {23, "ModemBusyReason"},
        {24, "ModemNoDialToneReason"},
        {25, "ModemNoCarrierReason"},
        {26, "ModemDialTimeoutReason"},
        {27, "ModemDialFailedReason"},
        {28, "ModemInitFailedReason"},
        {29, "GsmApnSelectFailedReason"},
        {30, "GsmNotSearchingReason"},
        {31, "GsmRegistrationDeniedReason"},
        {32, "GsmRegistrationTimeoutReason"},
        {33, "GsmRegistrationFailedReason"},
        {34, "GsmPinCheckFailedReason"},
        {35, "FirmwareMissingReason"},
        {36, "DeviceRemovedReason"},
        {37, "SleepingReason"},
        {38, "ConnectionRemovedReason"},
        {39, "UserRequestedReason"},
        {40, "CarrierReason"},
        {41, "ConnectionAssumedReason"},
        {42, "SupplicantAvailableReason"},
        {43, "ModemNotFoundReason"},
        {44, "BluetoothFailedReason"},
        {45, "GsmSimNotInserted"},
        {46, "GsmSimPinRequired"},
        {47, "GsmSimPukRequired"},
        {48, "GsmSimWrong"},
        {49, "InfiniBandMode"},
        {50, "DependencyFailed"},
        {51, "Br2684Failed"},
        {52, "ModemManagerUnavailable"},
        {53, "SsidNotFound"},
        {54, "SecondaryConnectionFailed"},
        {55, "DcbFcoeFailed"},
        {56, "TeamdControlFailed"},
        {57, "ModemFailed"},
        {58, "ModemAvailable"},
        {59, "SimPinIncorrect"},
        {60, "NewActivation"},
        {61, "ParentChanged"},
        {62, "ParentManagedChanged"},
    };
    return lookup(table, reason);
}

// Each test relies on those before it having failed, so their order must stay. With capabilities
// 17, no WPA flags and RSN flags 392, the privacy bit is set and only wpaFlags is zero, which
// gives "wpa2".
QString apSecurity(uint32_t capabilities, uint32_t wpaFlags, uint32_t rsnFlags)
{
    const bool privacy = capabilities & 1u;
    // All three must be zero for "none"; capabilities 2 without any flags goes on to the privacy
    // test and gives "unknown".
    if (capabilities == 0 && wpaFlags == 0 && rsnFlags == 0)
        return "none";
    if (!privacy)
        return "unknown";
    // Privacy is announced but neither WPA nor RSN is, which leaves WEP.
    if (wpaFlags == 0 && rsnFlags == 0)
        return "wep";
    if (rsnFlags == 0)
        return "wpa1";
    if (wpaFlags == 0)
        return "wpa2";
    return "wpa1-wpa2";
}

QString apSecurity(const NetworkManager::AccessPoint* accessPoint)
{
    // Tested first because the pointer is dereferenced below.
    if (!accessPoint)
        return "unknown";
    return apSecurity(uint32_t(accessPoint->capabilities()), uint32_t(accessPoint->wpaFlags()),
                      uint32_t(accessPoint->rsnFlags()));
}

// Joined without spaces: 16416 gives "UMTS,LTE". Flags without a named bit give an empty text.
QString accessTechnologiesToString(uint32_t flags)
{
    return techList(flags).join(',');
}

// Same names and order as the text form, one array element each; flags without a named bit give an
// empty array.
QJsonArray accessTechnologiesToJson(uint32_t flags)
{
    return QJsonArray::fromStringList(techList(flags));
}

} // namespace Ostrel
