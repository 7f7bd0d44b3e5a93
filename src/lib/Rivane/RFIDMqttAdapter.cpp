#include "RFIDMqttAdapter.h"

#include "Date.h"
#include "String.h"

namespace RFID {

namespace {

// A member of the status entry, or the fallback when it is absent or mistyped.
template <typename T>
T member(const nlohmann::json& info, const char* key, T fallback)
{
    const auto it = info.find(key);
    if (it == info.end())
        return fallback;
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

std::vector<uint8_t> hexMember(const nlohmann::json& info, const char* key)
{
    try {
        return String::fromHex(member<std::string>(info, key, ""));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

MqttAdapter::MqttAdapter(std::weak_ptr<MQTT::Client> client, std::string base, nlohmann::json info)
    : NFC::MifareSAM(nullptr, {}), m_client(std::move(client)), m_base(std::move(base)), m_info(std::move(info)),
      m_atr(hexMember(m_info, "atr"))
{
}

MqttAdapter::~MqttAdapter() = default;

int MqttAdapter::slot() const
{
    return member<int>(m_info, "slot", 0);
}

NFC::SAM::Type MqttAdapter::type() const
{
    return static_cast<Type>(member<int>(m_info, "type", 0));
}

std::vector<uint8_t> MqttAdapter::atr() const
{
    return m_atr;
}

bool MqttAdapter::check()
{
    const auto client = m_client.lock();
    return client && client->isConnected();
}

bool MqttAdapter::setDefaultPPS()
{
    return true;
}

bool MqttAdapter::setPPS(Protocol, const uint8_t*)
{
    return false;
}

bool MqttAdapter::unlocked() const
{
    return member<bool>(m_info, "unlocked", false);
}

MqttAdapter::ErrorCode MqttAdapter::getVersion(Version& version)
{
    if (m_info.contains("uid"))
        version.uid = hexMember(m_info, "uid");
    if (m_info.contains("production")) {
        const Date date = Date::fromString(member<std::string>(m_info, "production", ""), "%Y-%m-%d");
        version.production[0] = static_cast<uint8_t>(date.day());
        version.production[1] = static_cast<uint8_t>(date.month());
        version.production[2] = static_cast<uint8_t>(date.year() - 2000);
    }
    if (m_info.contains("batch"))
        version.batch = hexMember(m_info, "batch");
    if (m_info.contains("mode")) {
        const std::string mode = member<std::string>(m_info, "mode", "");
        version.mode = mode == "AV2" ? 0xA2 : mode == "AV3" ? 0xA3 : 0xA1;
    }
    if (m_info.contains("version")) {
        const auto parts = String::tokenizeV(member<std::string>(m_info, "version", ""), "v.");
        if (parts.size() >= 2) {
            try {
                const auto major = static_cast<uint8_t>(String::toInteger(parts[0], 0));
                const auto minor = static_cast<uint8_t>(String::toInteger(parts[1], 0));
                version.hardware.majorVersion = version.software.majorVersion = major;
                version.hardware.minorVersion = version.software.minorVersion = minor;
            } catch (const std::exception&) {
            }
        }
    }
    return Success;
}

// --- remote commands -----------------------------------------------------------
// The remote calls arrive with the remote SAM protocol's client; until then
// every command is answered as a call that got no reply.

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const nlohmann::json&, nlohmann::json&)
{
    return NoReply;
}

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const nlohmann::json& request)
{
    nlohmann::json response;
    return executeRpc(request, response);
}

MqttAdapter::ErrorCode MqttAdapter::getKeyEntry(int, KeyEntry&) { return executeRpc({{"command", "getKeyEntry"}}); }
MqttAdapter::ErrorCode MqttAdapter::getKUCEntry(int, KUCEntry&) { return executeRpc({{"command", "getKUCEntry"}}); }
MqttAdapter::ErrorCode MqttAdapter::getRandom(int&) { return executeRpc({{"command", "getRandom"}}); }

MqttAdapter::ErrorCode MqttAdapter::lockUnlock(const Bytes&, uint8_t, uint8_t)
{
    return executeRpc({{"command", "lockUnlock"}});
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHost(const Bytes&, uint8_t, uint8_t)
{
    return executeRpc({{"command", "authenticateHost"}});
}

MqttAdapter::ErrorCode MqttAdapter::activateOfflineKey(uint8_t, uint8_t, const Bytes&)
{
    return executeRpc({{"command", "activateOfflineKey"}});
}

MqttAdapter::ErrorCode MqttAdapter::loadInitVector(const Bytes&)
{
    return executeRpc({{"command", "loadInitVector"}});
}

MqttAdapter::ErrorCode MqttAdapter::killAuthentication()
{
    return executeRpc({{"command", "killAuthentication"}});
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart1(uint8_t, uint8_t, const Bytes&, const Bytes&, Bytes&)
{
    return executeRpc({{"command", "authenticatePICCPart1"}});
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart2(const Bytes&)
{
    return executeRpc({{"command", "authenticatePICCPart2"}});
}

MqttAdapter::ErrorCode MqttAdapter::generateMAC(const Bytes&, Bytes&, uint8_t)
{
    return executeRpc({{"command", "generateMac"}});
}

MqttAdapter::ErrorCode MqttAdapter::verifyMAC(const Bytes&, uint8_t)
{
    return executeRpc({{"command", "verifyMac"}});
}

MqttAdapter::ErrorCode MqttAdapter::decipherData(const Bytes&, Bytes&, unsigned int)
{
    return executeRpc({{"command", "decipherData"}});
}

MqttAdapter::ErrorCode MqttAdapter::encipherData(const Bytes&, Bytes&, int)
{
    return executeRpc({{"command", "encipherData"}});
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineData(const Bytes&, Bytes&)
{
    return executeRpc({{"command", "decipherOfflineData"}});
}

MqttAdapter::ErrorCode MqttAdapter::encipherOfflineData(const Bytes&, Bytes&)
{
    return executeRpc({{"command", "encipherOfflineData"}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyPICC(uint8_t, uint8_t, bool, uint8_t, uint8_t, uint8_t, uint8_t,
                                                   const Bytes&, Bytes&)
{
    return executeRpc({{"command", "changeKeyPICC"}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int, const KUCEntry&)
{
    return executeRpc({{"command", "changeKUCEntry"}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int, const Bytes&)
{
    return executeRpc({{"command", "changeKUCEntry"}});
}

} // namespace RFID
