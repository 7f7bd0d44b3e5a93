// The engine's connection handling: one wired, one Wi-Fi and one GSM
// connection of NetworkManager kept in line with the settings and activated,
// on every device reload and after each configuration command. Every request
// whose reply matters is waited for before the next step.
#include <algorithm>
#include <cctype>

#include <QJsonDocument>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonObject>

#include <NetworkManagerQt/ActiveConnection>
#include <NetworkManagerQt/GsmSetting>
#include <NetworkManagerQt/Ipv6Setting>
#include <NetworkManagerQt/Settings>
#include <NetworkManagerQt/WiredDevice>
#include <NetworkManagerQt/WirelessDevice>
#include <NetworkManagerQt/WirelessNetwork>
#include <NetworkManagerQt/WirelessSecuritySetting>
#include <NetworkManagerQt/WirelessSetting>

#include "Engine.h"
#include "MQTT/Schema.h"
#include "Number.h"
#include "IPC.h"
#include "Texts.h"

namespace Ostrel {

namespace {

// Serves twice: as the group looked up in the secrets reply, and as the name by which the wireless
// setting refers to its security setting.
const QString WirelessSecurityGroup = QStringLiteral("802-11-wireless-security");
const QString GsmGroup = QStringLiteral("gsm");
const QString GsmNumber = QStringLiteral("*99#");
// Given back by each of updateConnection's carrier checks, so a set command gets the same reason
// whether the connection was new, changed or already up to date.
const QString NoCarrier = QStringLiteral("no cable (carrier not detected)");

// A member that is absent or not text comes back as an empty text. A configuration command
// therefore replaces the settings as a whole: what it leaves out is emptied, not kept.
QString member(const QJsonObject& data, const char* name)
{
    return data.value(QLatin1String(name)).toString();
}

// A secret sent back as the mask that listings show keeps the stored value.
// A PIN may come as a number: it is kept as its decimal text.
QString secretMember(const QJsonObject& data, const char* name, const QString& stored)
{
    // The number 1234 becomes the text "1234". An absent secret becomes an empty text like any
    // other member, so only the mask keeps the stored value.
    const QJsonValue raw = data.value(QLatin1String(name));
    if (raw.isDouble())
        return QString::number(qint64(raw.toDouble()));  // checked whole and in range before
    const QString value = raw.toString();
    return value == QLatin1String(SecretMask) ? stored : value;
}

// A SIM PIN: 4 to 8 digits as text (empty: none; the mask: the stored one),
// or as a whole number of 4 to 8 digits.
std::optional<std::string> pinFault(const nlohmann::json& pin)
{
    if (pin.is_string()) {
        const std::string& text = pin.get_ref<const std::string&>();
        // The lambda takes unsigned char because std::isdigit is undefined for negative values,
        // which a plain char can hold for bytes outside ASCII.
        const bool digits = text.size() >= 4 && text.size() <= 8 &&
                            std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
        if (text.empty() || text == SecretMask || digits)
            return std::nullopt;
    } else if (const auto number = Number::fromJson(pin); number && *number >= 1000 && *number <= 99999999) {
        // The range is 4 to 8 digits written as numbers: 1000 passes, 999 does not. A number
        // cannot carry a leading zero, so a PIN such as 0123 has to come as the text "0123".
        return std::nullopt;
    }
    return "expected 4 to 8 digits";
}

} // namespace

// The three schemas are function statics, built on the first call and kept until the program ends,
// so the returned reference stays valid and callers need no copy.
const ::MQTT::Schema& settingsSchema(NetworkManager::Device::Type type)
{
    using ::MQTT::Kind;
    // Matches the members that ipv4Member reads, plus the interface that picks the device. A new
    // IPv4 member has to be added in both places, or commands carrying it are refused as unknown.
    const std::vector<::MQTT::Rule> common = {
        {.key = "interface", .kind = Kind::Text}, {.key = "method", .kind = Kind::Text},
        {.key = "address", .kind = Kind::Text},  {.key = "netmask", .kind = Kind::Text},
        {.key = "gateway", .kind = Kind::Text},  {.key = "dns0", .kind = Kind::Text},
        {.key = "dns1", .kind = Kind::Text},
    };
    const auto with = [&](std::vector<::MQTT::Rule> own) {
        // Each schema gets its own copy of the common rules, placed after the rules of its type.
        // Ethernet has none of its own and consists of the common ones alone.
        own.insert(own.end(), common.begin(), common.end());
        return ::MQTT::Schema(std::move(own));
    };
    static const ::MQTT::Schema ethernet = with({});
    static const ::MQTT::Schema wifi = with({{.key = "ssid", .kind = Kind::Text},
                                             {.key = "key", .kind = Kind::Text, .secret = true}});
    // The PIN is text or a number: the kind is left to its own check.
    static const ::MQTT::Schema modem = with({{.key = "apn", .kind = Kind::Text},
                                              {.key = "username", .kind = Kind::Text},
                                              {.key = "password", .kind = Kind::Text, .secret = true},
                                              {.key = "networkId", .kind = Kind::Text},
                                              {.key = "pin", .kind = Kind::Any, .secret = true, .check = pinFault}});
    switch (type) {
    case NetworkManager::Device::Wifi:
        return wifi;
    case NetworkManager::Device::Modem:
        return modem;
    // Any type other than Wi-Fi and modem is checked by the Ethernet rules, so there is a schema
    // to return for every value.
    default:
        return ethernet;
    }
}

QString settingsRefusal(const QJsonObject& data, NetworkManager::Device::Type type)
{
    // The schema works on nlohmann's JSON, while commands arrive as Qt's, so the object is written
    // out as text and parsed again. The last argument turns exceptions off: a text that did not
    // parse would give a discarded value instead of a throw.
    const auto document = nlohmann::json::parse(QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString(),
                                                nullptr, false);
    if (const auto refusal = settingsSchema(type).check(document))
        return QString::fromStdString(refusal->text());
    // An empty text means accepted; the handlers test for just that before they touch the device
    // or the settings.
    return QString();
}

namespace {

Config::Ipv4Config ipv4Member(const QJsonObject& data)
{
    // The values are matched to the fields by position and all are texts, so a changed order would
    // still compile and put, say, the gateway into the netmask.
    return {member(data, "method"), member(data, "address"), member(data, "netmask"),
            member(data, "gateway"), member(data, "dns0"),   member(data, "dns1")};
}

QString ssidText(const QByteArray& ssid)
{
    // The text ends at the first zero byte or at the array's size, whichever comes first: the six
    // bytes of "home" and two zeros give "home", and an array without a zero byte is not read past
    // its end.
    return QString::fromLatin1(ssid.constData(), int(qstrnlen(ssid.constData(), uint(ssid.size()))));
}

// Sets `current` to `wanted` when they differ; true when it did.
template <typename T, typename Setter>
bool change(const T& current, const T& wanted, Setter set)
{
    if (current == wanted)
        return false;
    set(wanted);
    return true;
}

} // namespace

// Finds the connection by name, then takes one of three ways: create and activate it, update and
// activate it again, or leave it alone and activate it only if the device is not running it. The
// settings come from config, so a caller must have stored new ones there first.
NetworkManager::Connection::Ptr Engine::updateConnection(const NetworkManager::Device::Ptr& device, Config* config,
                                                         QString* notInForce)
{
    using NetworkManager::ConnectionSettings;
    // Why the settings are not in force, for a set to say so.
    const auto because = [notInForce](const QString& why) {
        // Callers that do not want the reason pass no pointer. The null connection is returned
        // from here so that each way out can give its reason and leave in one statement.
        if (notInForce)
            *notInForce = why;
        return NetworkManager::Connection::Ptr();
    };
    if (!device || !device->isValid())
        return because("the device is gone");
    const QByteArray type = typeText(device);
    QString name;
    QString accessPoint;
    // Only the Wi-Fi case below replaces this, and only the wireless branch of
    // updateConnectionSettings reads it; for wired and GSM connections the value has no effect.
    QString security = QStringLiteral("unknown");
    ConnectionSettings::ConnectionType kind = ConnectionSettings::Unknown;

    switch (device->type()) {
    case NetworkManager::Device::Ethernet:
        name = config->ethernet().id;
        kind = ConnectionSettings::Wired;
        break;
    case NetworkManager::Device::Wifi: {
        const QString ssid = config->wifi().ssid;
        if (ssid.isEmpty()) {
            log(Log::Info, "[%s] SSID not configured. Will not attempt to connect.", type.constData());
            return because("no SSID is configured");
        }
        // The access point has to be visible, not just configured: its path goes into the
        // activation request, and its security decides which key field is filled in.
        const auto ap = findAccessPoint(device, ssid);
        if (!ap) {
            log(Log::Info, "[Wifi] Configured access point '%s' not in range. Will not attempt to connect.",
                qUtf8Printable(ssid));
            return because("access point '" + ssid + "' not in range; connected once a scan finds it");
        }
        // A Wi-Fi connection is named after its SSID. When the SSID changes from "home" to
        // "office", the search below looks for "office" and creates it if need be, and this
        // function leaves the connection "home" as it was.
        name = ssid;
        accessPoint = ap->uni();
        security = apSecurity(ap.data());
        kind = ConnectionSettings::Wireless;
        break;
    }
    case NetworkManager::Device::Modem:
        name = config->modem().id;
        kind = ConnectionSettings::Gsm;
        break;
    default:
        break;
    }

    log(Log::Info, "[%s] Checking connection: %s", type.constData(), qUtf8Printable(name));
    // Reached with an empty name by device types the switch does not handle, and by a wired or
    // modem configuration whose id is empty.
    if (name.isEmpty())
        return because("no connection for this kind of device");
    const bool wired = device->type() == NetworkManager::Device::Ethernet;
    const QByteArray nameBytes = name.toUtf8();

    // Without a device the search covers all saved connections. Searching only those available on
    // the device could miss a saved one, and a second connection of the same name would be
    // created.
    const auto connection = findConnection(name, {});
    if (!connection) {
        log(Log::Info, "[%s] Connection '%s' does not exist. Creating and activating.", type.constData(),
            nameBytes.constData());
        // Without a cable a new connection is not even created. An existing one is treated
        // differently below: its new settings are saved first and only the activation is skipped.
        if (wired && !isCarrierDetected(device))
            return because(NoCarrier);
        ConnectionSettings::Ptr settings(new ConnectionSettings(kind));
        settings->setUuid(ConnectionSettings::createNewUuid());
        settings->setTimestamp(QDateTime::currentDateTime());
        // The result is not needed here: a new connection is sent in full whether or not a value
        // differed from the defaults.
        updateConnectionSettings(settings, config, security);
        // Adding and activating are one request, so activate is not called on this path. The
        // access point is an empty text for wired and modem devices.
        auto reply = NetworkManager::addAndActivateConnection(settings->toMap(), device->uni(), accessPoint);
        reply.waitForFinished();
        if (reply.isError()) {
            log(Log::Info, "[%s] Failed to create connection '%s' : %s", type.constData(), nameBytes.constData(),
                qUtf8Printable(reply.error().message()));
            return because("NetworkManager did not create the connection: " + reply.error().message());
        }
        log(Log::Info, "[%s] Connection '%s' created successfully.", type.constData(), nameBytes.constData());
        // The reply carries two paths, the saved connection first and the active one second; the
        // saved one is what the other paths return too.
        return NetworkManager::findConnection(reply.argumentAt<0>().path());
    }

    log(Log::Info, "[%s] Connection '%s' already exists.", type.constData(), nameBytes.constData());
    // Has to come before the comparison. NetworkManager leaves secrets out of the settings it
    // hands over, so an unloaded password would look different from the configured one and cause
    // an update and a new activation on each pass.
    loadSecrets(device, connection);
    // The comparison relies on this being the same settings object that loadSecrets has just
    // filled.
    const auto settings = connection->settings();
    if (updateConnectionSettings(settings, config, security)) {
        log(Log::Info, "[%s] Connection settings have changed. Applying new settings.", type.constData());
        NMVariantMapMap map = settings->toMap();
        // Empty secrets are sent too, so that a cleared password or PIN is
        // cleared in NetworkManager as well; only GSM connections carry them.
        if (settings->connectionType() == ConnectionSettings::Gsm) {
            // The index operator adds the group if the map lacks it. The two checks keep a
            // password or PIN that is already in the map and add an empty one only where there is
            // none.
            QVariantMap& gsm = map[GsmGroup];
            if (!gsm.contains("password"))
                gsm.insert("password", QString());
            if (!gsm.contains("pin"))
                gsm.insert("pin", QString());
        }
        // This only saves the settings. A device already running the connection goes on with the
        // old ones until it is activated again, which is why activate follows even when the
        // connection is active.
        auto reply = connection->update(map);
        reply.waitForFinished();
        if (reply.isError()) {
            log(Log::Info, "[%s] Failed to update connection '%s' : %s", type.constData(), nameBytes.constData(),
                qUtf8Printable(reply.error().message()));
            return because("NetworkManager did not update the connection: " + reply.error().message());
        }
        if (wired && !isCarrierDetected(device))
            return because(NoCarrier);
        return activate(device, connection, accessPoint, "updated", notInForce);
    }

    log(Log::Info, "[%s] No update required for connection '%s'.", type.constData(), nameBytes.constData());
    if (wired && !isCarrierDetected(device))
        return because(NoCarrier);
    // The paths are compared, so a device that is running some other connection counts as not
    // active and is switched to this one.
    const auto active = device->activeConnection();
    if (active && active->connection() && active->connection()->path() == connection->path())
        return connection;
    log(Log::Info, "[%s] Connection '%s' not active. Activating.", type.constData(), nameBytes.constData());
    return activate(device, connection, accessPoint, "activated", notInForce);
}

// The success argument is just the last word of the log line, "updated" or "activated". A good
// reply means that NetworkManager has accepted the request; the device may still be connecting
// when this returns.
NetworkManager::Connection::Ptr Engine::activate(const NetworkManager::Device::Ptr& device,
                                                 const NetworkManager::Connection::Ptr& connection,
                                                 const QString& accessPoint, const char* success, QString* notInForce)
{
    const QByteArray type = typeText(device);
    auto reply = NetworkManager::activateConnection(connection->path(), device->uni(), accessPoint);
    reply.waitForFinished();
    if (reply.isError()) {
        log(Log::Info, "[%s] Failed to activate connection: %s", type.constData(),
            qUtf8Printable(reply.error().message()));
        if (notInForce)
            *notInForce = "NetworkManager did not activate the connection: " + reply.error().message();
        return {};
    }
    log(Log::Info, "[%s] Connection '%s' %s.", type.constData(), qUtf8Printable(connection->name()), success);
    return connection;
}

// Fills the secrets into the connection's settings object, so that updateConnectionSettings
// compares the configured key, password and PIN with what NetworkManager holds. It returns
// nothing: a missing setting or a failed read does not stop the update.
void Engine::loadSecrets(const NetworkManager::Device::Ptr& device, const NetworkManager::Connection::Ptr& connection)
{
    const QByteArray type = typeText(device);
    const auto settings = connection->settings();
    if (device->type() == NetworkManager::Device::Wifi) {
        const auto security = settings->setting(NetworkManager::Setting::WirelessSecurity);
        if (!security) {
            log(Log::Info, "[%s] Connection '%s' has no wireless security setting: no secrets read.",
                type.constData(), qUtf8Printable(connection->name()));
        } else {
            auto reply = connection->secrets(security->name());
            reply.waitForFinished();
            if (reply.isError())
                log(Log::Info, "[%s] Failed to get secrets: '%s' : %s", type.constData(),
                    qUtf8Printable(connection->name()), qUtf8Printable(reply.error().message()));
            // The reply maps group names to their values, hence the lookup by group. An error
            // reply has no value to look in, so an empty map takes its place.
            security->secretsFromMap(reply.isError() ? QVariantMap() : reply.value().value(WirelessSecurityGroup));
        }
    }
    if (settings->connectionType() == NetworkManager::ConnectionSettings::Gsm) {
        const auto gsm = settings->setting(NetworkManager::Setting::Gsm);
        if (!gsm) {
            log(Log::Info, "[%s] Connection '%s' has no GSM setting: no secrets read.", type.constData(),
                qUtf8Printable(connection->name()));
            return;
        }
        auto reply = connection->secrets(GsmGroup);
        reply.waitForFinished();
        // On an error the setting's fields stay as they are, and the caller goes on to compare
        // them.
        if (!reply.isError())
            gsm->secretsFromMap(reply.value().value(GsmGroup));
    }
}

// Copies the configuration into the settings object and tells whether a compared value differed.
// For an existing connection, updateConnection sends the object only when this returns true, so a
// new field has to go through a comparison to cause an update by itself.
bool Engine::updateConnectionSettings(const NetworkManager::ConnectionSettings::Ptr& settings, Config* config,
                                      const QString& security)
{
    using namespace NetworkManager;
    if (!settings)
        return false;
    // The cast gives null when the connection has no such setting; updateIpv4Configuration accepts
    // that and reports no change.
    const auto ipv4 = settings->setting(Setting::Ipv4).dynamicCast<Ipv4Setting>();
    const auto setId = [&](const QString& id) { settings->setId(id); };
    const auto setAuto = [&](bool on) { settings->setAutoconnect(on); };
    bool changed = false;

    switch (settings->connectionType()) {
    case ConnectionSettings::Wired: {
        const Config::Ethernet& ethernet = config->ethernet();
        // The |= operator runs its right side even when changed is already true, so each field is
        // written. With || the first difference would keep the later ones from being applied.
        changed |= change(settings->id(), ethernet.id, setId);
        changed |= change(settings->autoconnect(), ethernet.autocon, setAuto);
        changed |= updateIpv4Configuration(ipv4, ethernet.ipv4);
        return changed;
    }
    case ConnectionSettings::Wireless: {
        const Config::Wifi& wifi = config->wifi();
        changed |= change(settings->id(), wifi.ssid, setId);
        changed |= change(settings->autoconnect(), wifi.autocon, setAuto);
        const auto wireless = settings->setting(Setting::Wireless).dynamicCast<WirelessSetting>();
        if (wireless && ssidText(wireless->ssid()) != wifi.ssid) {
            wireless->setSsid(wifi.ssid.toUtf8());
            // A new connection's wireless setting is sent only when initialised.
            wireless->setInitialized(true);
            changed = true;
        }
        const auto secure = settings->setting(Setting::WirelessSecurity).dynamicCast<WirelessSecuritySetting>();
        // The three WPA kinds are handled alike, with a pre-shared key. WEP keeps its key in
        // another field, so the same configured key goes into psk or into wepKey0 depending on the
        // access point.
        const bool wpa = security == "wpa1" || security == "wpa2" || security == "wpa1-wpa2";
        if (security == "unknown") {
            log(Log::Error, "Could not determine Wifi security for AP '%s'. Defaulting to 'none'.",
                qUtf8Printable(wifi.ssid));
        } else if ((wpa || security == "wep") && !(secure && wireless)) {
            log(Log::Info, "[Wifi] Connection '%s' has no wireless security setting: security left alone.",
                qUtf8Printable(wifi.ssid));
        } else if (wpa) {
            changed |= change(secure->keyMgmt(), WirelessSecuritySetting::WpaPsk,
                              [&](auto v) { secure->setKeyMgmt(v); });
            changed |= change(secure->psk(), wifi.key, [&](const QString& v) { secure->setPsk(v); });
        } else if (security == "wep") {
            changed |= change(secure->keyMgmt(), WirelessSecuritySetting::Wep,
                              [&](auto v) { secure->setKeyMgmt(v); });
            changed |= change(secure->wepKey0(), wifi.key, [&](const QString& v) { secure->setWepKey0(v); });
            // Tells NetworkManager to take the WEP key as a passphrase. It is written each time
            // and does not count as a change.
            secure->setWepKeyType(WirelessSecuritySetting::Passphrase);
        }
        // Holds just when one of the two branches above filled in the security setting. The
        // wireless setting must also name that group, so both settings are marked to be sent.
        if ((wpa || security == "wep") && secure && wireless) {
            secure->setInitialized(true);
            wireless->setSecurity(WirelessSecurityGroup);
            wireless->setInitialized(true);
        }
        changed |= updateIpv4Configuration(ipv4, wifi.ipv4);
        const auto ipv6 = settings->setting(Setting::Ipv6).dynamicCast<Ipv6Setting>();
        // Only Wi-Fi connections have their IPv6 method set here. If everything else matches but
        // IPv6 is not yet ignored, the result is true and the update is sent; on the next pass the
        // method matches and this step is skipped.
        if (ipv6 && ipv6->method() != Ipv6Setting::Ignored) {
            ipv6->setMethod(Ipv6Setting::Ignored);
            ipv6->setInitialized(true);
            return true;
        }
        return changed;
    }
    case ConnectionSettings::Gsm: {
        const Config::Modem& modem = config->modem();
        // The name and autoconnect are written each time, but only the fields compared below
        // decide whether an update is sent.
        settings->setId(modem.id);
        settings->setAutoconnect(modem.autocon);
        const auto gsm = settings->setting(Setting::Gsm).dynamicCast<GsmSetting>();
        if (!gsm) {
            log(Log::Info, "[Modem] Connection '%s' has no GSM setting: GSM settings left alone.",
                qUtf8Printable(modem.id));
        } else {
            changed |= change(gsm->apn(), modem.apn, [&](const QString& v) { gsm->setApn(v); });
            changed |= change(gsm->username(), modem.username, [&](const QString& v) { gsm->setUsername(v); });
            changed |= change(gsm->networkId(), modem.network_id, [&](const QString& v) { gsm->setNetworkId(v); });
            // The password and PIN comparisons depend on loadSecrets having run for an existing
            // connection. On a new one the fields start empty, so any configured value is a
            // change.
            changed |= change(gsm->password(), modem.password, [&](const QString& v) { gsm->setPassword(v); });
            changed |= change(gsm->pin(), modem.pin, [&](const QString& v) { gsm->setPin(v); });
            // NetworkManager itself keeps the secrets.
            gsm->setNumber(GsmNumber);
            gsm->setPasswordFlags(Setting::None);
            gsm->setPinFlags(Setting::None);
            gsm->setInitialized(true);
        }
        changed |= updateIpv4Configuration(ipv4, modem.ipv4);
        return changed;
    }
    default:
        return false;
    }
}

// Knows "auto" and "manual"; any other method, an empty text included, ends in the link-local
// branch. Values are compared before they are set, so a second run with the same record reports no
// change.
bool Engine::updateIpv4Configuration(const NetworkManager::Ipv4Setting::Ptr& setting, const Config::Ipv4Config& record)
{
    using NetworkManager::Ipv4Setting;
    if (!setting)
        return false;
    bool changed = false;
    if (record.method == "auto") {
        // Nothing is touched when the method is automatic already. On a switch from another method
        // the old fixed addresses are removed along with it.
        if (setting->method() != Ipv4Setting::Automatic) {
            setting->setAddresses({});
            setting->setMethod(Ipv4Setting::Automatic);
            changed = true;
        }
    } else if (record.method == "manual") {
        NetworkManager::IpAddress entry;
        entry.setIp(QHostAddress(record.address));
        entry.setNetmask(QHostAddress(record.mask));
        entry.setGateway(QHostAddress(record.gateway));
        if (setting->method() != Ipv4Setting::Manual) {
            setting->setMethod(Ipv4Setting::Manual);
            changed = true;
        }
        const QList<NetworkManager::IpAddress> current = setting->addresses();
        // The connection should hold exactly this one address. With none, or with two, same is
        // false and the list is replaced. The size is tested first, and current[0] in the next
        // condition is read only when same is true, so an empty list is not indexed.
        const bool same = current.size() == 1 && current[0].ip() == entry.ip() && current[0].netmask() == entry.netmask();
        if (!same || current[0].gateway() != entry.gateway()) {
            setting->setAddresses({entry});
            changed = true;
        }
        // Empty servers are skipped: with only dns1 set the list has one entry, and with neither
        // it is empty, which clears servers set earlier. The lists are compared in order, so
        // swapping dns0 and dns1 counts as a change.
        QList<QHostAddress> dns;
        for (const QString& server : {record.dns0, record.dns1}) {
            if (!server.isEmpty())
                dns.append(QHostAddress(server));
        }
        if (setting->dns() != dns) {
            setting->setDns(dns);
            changed = true;
        }
    } else {
        if (setting->method() != Ipv4Setting::LinkLocal) {
            setting->setMethod(Ipv4Setting::LinkLocal);
            changed = true;
        }
        // Link-local takes no address or name server of its own (NetworkManager
        // refuses addresses with it): those of a former manual setting would
        // stay in the connection and show in its config.
        if (!setting->addresses().isEmpty()) {
            setting->setAddresses({});
            changed = true;
        }
        if (!setting->dns().isEmpty()) {
            setting->setDns({});
            changed = true;
        }
    }
    // Done even without a change, because a new connection's IPv4 setting would otherwise be left
    // out of the map that is sent.
    setting->setInitialized(true);
    return changed;
}

// A null device means all saved connections, otherwise those available on the device. The name
// must match exactly, and the first match wins.
NetworkManager::Connection::Ptr Engine::findConnection(const QString& name, const NetworkManager::Device::Ptr& device)
{
    const auto connections = device ? device->availableConnections() : NetworkManager::listConnections();
    for (const auto& connection : connections) {
        if (connection && connection->name() == name)
            return connection;
    }
    return {};
}

NetworkManager::AccessPoint::Ptr Engine::findAccessPoint(const NetworkManager::Device::Ptr& device, const QString& ssid)
{
    const auto wifi = device.objectCast<NetworkManager::WirelessDevice>();
    if (!wifi)
        return {};
    for (const auto& network : wifi->networks()) {
        // Access points with the same SSID are grouped into one network, and its reference access
        // point stands for the group. Null means that the SSID is not in range or that the device
        // is not a Wi-Fi one.
        if (network->ssid() == ssid)
            return network->referenceAccessPoint();
    }
    return {};
}

bool Engine::isCarrierDetected(const NetworkManager::Device::Ptr& device)
{
    const auto wired = device.objectCast<NetworkManager::WiredDevice>();
    // A device that is not a wired one counts as having no carrier. The result is logged here, so
    // callers add no log line of their own.
    const bool carrier = wired && wired->carrier();
    if (carrier)
        log(Log::Info, "[%s] Carrier detected (cable is plugged).", typeText(device).constData());
    else
        log(Log::Info, "[%s] Carrier not detected (cable unplugged). Will not attempt to connect.",
            typeText(device).constData());
    return carrier;
}

// Must run after the configuration has stored the new settings, because updateConnection reads
// them from there and not from the command. A failure here does not undo the save: the settings
// are tried again when the device is next reloaded.
void Engine::applySet(const char* command, const NetworkManager::Device::Ptr& device)
{
    QString notInForce;
    // The returned connection is not needed: the reason stays empty unless the settings could not
    // be put in force.
    updateConnection(device, config, &notInForce);
    // The retained config must not keep showing the settings replaced; it
    // shows what NetworkManager holds, so settings saved but not in force
    // are said on the error topic.
    ipc->publishDeviceConfig(device);
    if (!notInForce.isEmpty()) {
        log(Log::Warning, "%s: saved, not in force: %s", command, qUtf8Printable(notInForce));
        ipc->publishError(command, "Saved, not in force: " + notInForce);
    }
}

// The three set handlers share one order: check the members, find the device, store the settings,
// apply them. A refusal at any of the first three steps is answered and ends the command before
// NetworkManager is asked to change anything.
void Engine::processEthernetConfigSetCommand(const QJsonObject& data)
{
    if (const QString refusal = settingsRefusal(data, NetworkManager::Device::Ethernet); !refusal.isEmpty()) {
        log(Log::Warning, "ethernet/config/set refused: %s", qUtf8Printable(refusal));
        ipc->publishError("ethernet/config/set", refusal);
        return;
    }
    // A null device needs no answer here, since commandDevice has already sent one.
    const auto device = commandDevice("ethernet/config/set", data, NetworkManager::Device::Ethernet);
    if (!device)
        return;
    // Starts from a copy of the stored settings, so the id and autoconnect, which a command cannot
    // carry, are kept while the IPv4 part is replaced whole.
    Config::Ethernet ethernet = config->ethernet();
    ethernet.ipv4 = ipv4Member(data);
    if (const QString failure = config->setEthernet(ethernet); !failure.isEmpty()) {
        log(Log::Warning, "ethernet/config/set refused: %s", qUtf8Printable(failure));
        ipc->publishError("ethernet/config/set", failure);
        return;
    }
    applySet("ethernet/config/set", device);
}

void Engine::processWifiConfigSetCommand(const QJsonObject& data)
{
    if (const QString refusal = settingsRefusal(data, NetworkManager::Device::Wifi); !refusal.isEmpty()) {
        log(Log::Warning, "wifi/config/set refused: %s", qUtf8Printable(refusal));
        ipc->publishError("wifi/config/set", refusal);
        return;
    }
    const auto device = commandDevice("wifi/config/set", data, NetworkManager::Device::Wifi);
    if (!device)
        return;
    Config::Wifi wifi = config->wifi();
    wifi.ipv4 = ipv4Member(data);
    wifi.ssid = member(data, "ssid");
    // The copy still holds the stored key at this point, so it can serve as the value the mask
    // stands for. A command with a new SSID and the masked key thus uses the old key for the new
    // network.
    wifi.key = secretMember(data, "key", wifi.key);
    if (const QString failure = config->setWifi(wifi); !failure.isEmpty()) {
        log(Log::Warning, "wifi/config/set refused: %s", qUtf8Printable(failure));
        ipc->publishError("wifi/config/set", failure);
        return;
    }
    applySet("wifi/config/set", device);
}

void Engine::processModemConfigSetCommand(const QJsonObject& data)
{
    if (const QString refusal = settingsRefusal(data, NetworkManager::Device::Modem); !refusal.isEmpty()) {
        log(Log::Warning, "modem/config/set refused: %s", qUtf8Printable(refusal));
        ipc->publishError("modem/config/set", refusal);
        return;
    }
    const auto device = commandDevice("modem/config/set", data, NetworkManager::Device::Modem);
    if (!device)
        return;
    Config::Modem modem = config->modem();
    modem.ipv4 = ipv4Member(data);
    modem.apn = member(data, "apn");
    modem.username = member(data, "username");
    // The password and PIN are resolved separately: a masked password with the PIN 1234 keeps the
    // stored password and sets the PIN to "1234". An empty text clears the secret, and
    // updateConnection passes that on to NetworkManager.
    modem.password = secretMember(data, "password", modem.password);
    modem.network_id = member(data, "networkId");
    modem.pin = secretMember(data, "pin", modem.pin);
    if (const QString failure = config->setModem(modem); !failure.isEmpty()) {
        log(Log::Warning, "modem/config/set refused: %s", qUtf8Printable(failure));
        ipc->publishError("modem/config/set", failure);
        return;
    }
    applySet("modem/config/set", device);
}

} // namespace Ostrel
