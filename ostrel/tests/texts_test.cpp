// The reduced device states and the enumeration texts, against the values of
// NetworkManager's, ModemManager's and the MQTT client's own enumerations.
#include <gtest/gtest.h>

#include <NetworkManagerQt/Device>
#include <ModemManagerQt/GenericTypes>

#include <QJsonArray>

#include "Texts.h"

using namespace Ostrel;

TEST(Texts, DeviceStatesReduceToFive)
{
    using NM = NetworkManager::Device;
    // The states are plain ints so that 200, which NetworkManager does not define, can be passed
    // as well; it must fall back to Unavailable like Failed or Unmanaged.
    const std::pair<int, DeviceState> cases[] = {
        {NM::UnknownState, Unavailable}, {NM::Unmanaged, Unavailable},  {NM::Unavailable, Unavailable},
        {NM::Failed, Unavailable},       {NM::Disconnected, Disconnected}, {NM::Preparing, Connecting},
        {NM::NeedAuth, Connecting},      {NM::ConfiguringIp, Connecting}, {NM::WaitingForSecondaries, Connecting},
        {NM::Activated, Connected},      {NM::Deactivating, Disconnecting}, {200, Unavailable},
    };
    for (const auto& [state, expected] : cases)
        EXPECT_EQ(mapDeviceState(state), expected) << state;
    EXPECT_EQ(deviceStateToString(Connected), "Connected");
    // 5 is the first value past the five reduced states.
    EXPECT_EQ(deviceStateToString(5), "unknown");
}

TEST(Texts, TablesNameTheirValuesAndUnknownOtherwise)
{
    // Many rows come in pairs, the last named value and the one after it (19 and 20, 62 and 63, 7
    // and 8), which catches a table that is too short or read past its end. Reason 2 is a gap
    // inside a table.
    const struct {
        QString (*function)(int);
        int value;
        const char* text;
    } cases[] = {
        {deviceTypeToString, 0, "UnkownType"},
        {deviceTypeToString, NetworkManager::Device::Modem, "Modem"},
        {deviceTypeToString, 19, "Veth"},
        {deviceTypeToString, 20, "unknown"},
        {stateChangeReasonToString, 0, "UnknownReason"},
        {stateChangeReasonToString, 2, "unknown"},
        {stateChangeReasonToString, 40, "CarrierReason"},
        {stateChangeReasonToString, 62, "ParentManagedChanged"},
        {stateChangeReasonToString, 63, "unknown"},
        {statusToString, 7, "Connected"},
        {statusToString, 8, "unknown"},
        {connectivityToString, 4, "Full"},
        {connectivityToString, 5, "unknown"},
        {mqttErrorToString, 256, "TransportInvalid"},
        {mqttErrorToString, 6, "unknown"},
        {ipv4SettingMethodToString, 2, "manual"},
        {ipv4SettingMethodToString, 5, "unknown"},
        {apModeToString, 0, "unknown"},
        {apModeToString, 3, "apmode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.function(c.value), c.text) << c.text << " " << c.value;
}

TEST(Texts, AccessTechnologies)
{
    // Names come in ascending order of their bits, and bits without a name are left out. ANY
    // stands for all bits set: LTE alone shares a bit with it, yet must not list it.
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "UNKNOWN"},
        {MM_MODEM_ACCESS_TECHNOLOGY_LTE, "LTE"},
        {MM_MODEM_ACCESS_TECHNOLOGY_GPRS | MM_MODEM_ACCESS_TECHNOLOGY_LTE, "GPRS,LTE"},
        {1u << 20, ""},  // a bit without a name
        {0xFFFFFFFFu, "POTS,GSM,GSM_COMPACT,GPRS,EDGE,UMTS,HSDPA,HSUPA,HSPA,HSPA_PLUS,1XRTT,EVDO0,EVDOA,EVDOB,LTE,ANY"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accessTechnologiesToString(c.flags), c.text) << c.flags;
        // Skipping empty parts turns "" into an empty list, so a bit without a name must give an
        // empty JSON array, not one holding an empty string. No flags at all still give
        // ["UNKNOWN"].
        const QStringList names = QString(c.text).split(',', Qt::SkipEmptyParts);
        EXPECT_EQ(accessTechnologiesToJson(c.flags), QJsonArray::fromStringList(names)) << c.flags;
    }
}

TEST(Texts, AccessPointSecurity)
{
    // With capabilities 1, the answer depends on which of wpa and rsn is set: neither gives wep,
    // both give wpa1-wpa2.
    const struct {
        uint32_t capabilities, wpa, rsn;
        const char* text;
    } cases[] = {
        {0, 0, 0, "none"},   {1, 0, 0, "wep"},       {1, 0x100, 0, "wpa1"},
        {1, 0, 0x100, "wpa2"}, {1, 0x100, 0x100, "wpa1-wpa2"},
        {0, 0x100, 0, "unknown"},  // open, yet advertising WPA
    };
    for (const auto& c : cases)
        EXPECT_EQ(apSecurity(c.capabilities, c.wpa, c.rsn), c.text) << c.text;
    // The overload that takes a pointer must accept null and answer with a text.
    EXPECT_EQ(apSecurity(nullptr), "unknown");
}
