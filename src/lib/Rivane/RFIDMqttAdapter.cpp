#include "RFIDMqttAdapter.h"

#include "JsonMember.h"

#include "Date.h"
#include "Number.h"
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
        // "v<major>.<minor>", both decimal bytes as the SAM's status entry
        // writes them; anything else leaves the version as it was.
        const auto parts = String::tokenizeV(member<std::string>(m_info, "version", ""), "v.");
        if (parts.size() >= 2) {
            const auto major = Number::inRange<uint8_t>(Number::parseDecimal(parts[0]));
            const auto minor = Number::inRange<uint8_t>(Number::parseDecimal(parts[1]));
            if (major && minor) {
                version.hardware.majorVersion = version.software.majorVersion = *major;
                version.hardware.minorVersion = version.software.minorVersion = *minor;
            }
        }
    }
    return Success;
}

// --- remote commands -----------------------------------------------------------

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const nlohmann::json& request, nlohmann::json& response)
{
    // Held only for the call: a manager that released its client meanwhile
    // leaves nothing to send on.
    const auto client = m_client.lock();
    if (!client)
        return NoReply;
    const auto [answered, payload] = client->rpc(m_base + "/sam/command", request.dump(), RpcTimeoutMs);
    if (!answered)
        return NoReply;
    const nlohmann::json reply = nlohmann::json::parse(payload, nullptr, false);
    if (reply.is_discarded() || !reply.is_object() || !reply.contains("completed") || !reply["completed"].is_boolean())
        return BadReply;
    if (!reply["completed"].get<bool>()) {
        // A refusal is a failure whatever its code: 0 (success) or a code
        // that is not an integer of ours stands for a reply out of shape.
        const auto error = reply.find("error");
        if (error == reply.end() || !error->is_object() || !error->contains("code"))
            return BadReply;
        const auto code = Number::integer<ErrorCode>((*error)["code"]);
        return code && *code != Success ? *code : BadReply;
    }
    response["data"] = reply.contains("data") ? reply["data"] : nlohmann::json();
    return Success;
}

MqttAdapter::ErrorCode MqttAdapter::executeRpc(const nlohmann::json& request)
{
    nlohmann::json response;
    return executeRpc(request, response);
}

MqttAdapter::ErrorCode MqttAdapter::call(const char* command, const nlohmann::json& args,
                                         const std::function<void(const nlohmann::json& data)>& take)
{
    const nlohmann::json request{{"command", command}, {"slot", slot()}, {"channel", logicalChannel()}, {"args", args}};
    nlohmann::json response;
    const ErrorCode code = executeRpc(request, response);
    if (code != Success || !take)
        return code;
    // A reply whose data has another shape fails the operation; the
    // caller's outputs stay as they were.
    try {
        take(response["data"]);
    } catch (const std::exception&) {
        return BadReply;
    }
    return Success;
}

namespace {

nlohmann::json keyJson(const MqttAdapter::Bytes& key, uint8_t position, uint8_t version)
{
    return {{"data", String::toHex(key)}, {"position", position}, {"version", version}};
}

MqttAdapter::Bytes hexData(const nlohmann::json& data)
{
    return String::fromHex(data.get<std::string>());
}

} // namespace

MqttAdapter::ErrorCode MqttAdapter::getKeyEntry(int entryNo, KeyEntry& entry)
{
    return call("getKeyEntry", {{"keyNo", entryNo}}, [&](const nlohmann::json& data) {
        KeyEntry read;
        read.va = JsonMember::required<uint8_t>(data, "va");
        read.vb = JsonMember::required<uint8_t>(data, "vb");
        read.vc = JsonMember::required<uint8_t>(data, "vc");
        read.DF_AID = JsonMember::required<uint32_t>(data, "DF_AID");
        read.DF_KeyNo = JsonMember::required<uint8_t>(data, "DF_KeyNo");
        read.keyNoCEK = JsonMember::required<uint8_t>(data, "keyNoCEK");
        read.keyVCEK = JsonMember::required<uint8_t>(data, "keyVCEK");
        read.refNoKUC = JsonMember::required<uint8_t>(data, "refNoKUC");
        read.SET = JsonMember::required<uint16_t>(data, "SET");
        read.extSET = JsonMember::required<uint8_t>(data, "extSET");
        entry = read;
    });
}

MqttAdapter::ErrorCode MqttAdapter::getKUCEntry(int counterNo, KUCEntry& entry)
{
    return call("getKUCEntry", {{"refNoKUC", counterNo}}, [&](const nlohmann::json& data) {
        KUCEntry read;
        read.limit = JsonMember::required<uint32_t>(data, "limit");
        read.keyNoCKUC = JsonMember::required<uint8_t>(data, "keyNoCKUC");
        read.keyVCKUC = JsonMember::required<uint8_t>(data, "keyVCKUC");
        read.curVal = JsonMember::required<uint32_t>(data, "curVal");
        entry = read;
    });
}

MqttAdapter::ErrorCode MqttAdapter::getRandom(int& value)
{
    return call("getRandom", nullptr, [&](const nlohmann::json& data) { value = JsonMember::as<int>(data, "data"); });
}

MqttAdapter::ErrorCode MqttAdapter::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer)
{
    return call("lockUnlock", {{"key", keyJson(key, keyNo, keyVer)}});
}

MqttAdapter::ErrorCode MqttAdapter::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer)
{
    return call("authenticateHost", {{"key", keyJson(key, keyNo, keyVer)}});
}

MqttAdapter::ErrorCode MqttAdapter::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput)
{
    return call("activateOfflineKey",
                {{"key", {{"position", keyNo}, {"version", keyVer}}}, {"divinput", String::toHex(divInput)}});
}

MqttAdapter::ErrorCode MqttAdapter::loadInitVector(const Bytes& iv)
{
    return call("loadInitVector", {{"iv", String::toHex(iv)}});
}

MqttAdapter::ErrorCode MqttAdapter::killAuthentication()
{
    return call("killAuthentication", nullptr);
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB,
                                                          const Bytes& divInput, Bytes& out)
{
    return call("authenticatePICCPart1",
                {{"key", {{"position", keyNo}, {"version", 0}}},
                 {"authmode", authMode},
                 {"rndB", String::toHex(encRndB)},
                 {"divinput", String::toHex(divInput)}},
                [&](const nlohmann::json& data) { out = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::authenticatePICCPart2(const Bytes& answer)
{
    return call("authenticatePICCPart2", {{"encRndAI", String::toHex(answer)}});
}

MqttAdapter::ErrorCode MqttAdapter::generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength)
{
    return call("generateMac", {{"data", String::toHex(data)}, {"size", macLength}},
                [&](const nlohmann::json& reply) { mac = hexData(reply); });
}

MqttAdapter::ErrorCode MqttAdapter::verifyMAC(const Bytes& data, uint8_t macLength)
{
    const size_t length = macLength ? macLength : 8;
    if (data.size() < length)
        return BadReply;  // nothing to send: no MAC at the end
    const Bytes message(data.begin(), data.end() - long(length));
    const Bytes mac(data.end() - long(length), data.end());
    return call("verifyMac", {{"data", String::toHex(message)}, {"mac", String::toHex(mac)}, {"size", macLength}});
}

MqttAdapter::ErrorCode MqttAdapter::decipherData(const Bytes& cipher, Bytes& plain, unsigned int plainLength)
{
    return call("decipherData", {{"cipher", String::toHex(cipher)}, {"plainSize", plainLength}},
                [&](const nlohmann::json& data) { plain = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::encipherData(const Bytes& plain, Bytes& cipher, int offset)
{
    return call("encipherData", {{"plain", String::toHex(plain)}, {"offset", offset}},
                [&](const nlohmann::json& data) { cipher = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::decipherOfflineData(const Bytes& cipher, Bytes& plain)
{
    return call("decipherOfflineData", {{"cipher", String::toHex(cipher)}},
                [&](const nlohmann::json& data) { plain = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::encipherOfflineData(const Bytes& plain, Bytes& cipher)
{
    return call("encipherOfflineData", {{"plain", String::toHex(plain)}},
                [&](const nlohmann::json& data) { cipher = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                                  uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                                  uint8_t keyVerNew, const Bytes& divInput, Bytes& cryptogram)
{
    return call("changeKeyPICC",
                {{"keyCompMethod", keyCompMethod},
                 {"desKeyNum", desKeyNum},
                 {"isMasterKey", isMasterKey},
                 {"keyNumCur", keyNumCur},
                 {"keyVerCur", keyVerCur},
                 {"keyNumNew", keyNumNew},
                 {"keyVerNew", keyVerNew},
                 {"divInput", String::toHex(divInput)}},
                [&](const nlohmann::json& data) { cryptogram = hexData(data); });
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int counterNo, const KUCEntry& entry)
{
    return call("changeKUCEntry", {{"refNoKUC", counterNo},
                                   {"limit", entry.limit},
                                   {"keyNoCKUC", entry.keyNoCKUC},
                                   {"keyVCKUC", entry.keyVCKUC}});
}

MqttAdapter::ErrorCode MqttAdapter::changeKUCEntry(int counterNo, const Bytes& body)
{
    return call("changeKUCEntry", {{"refNoKUC", counterNo}, {"crypto", String::toHex(body)}});
}

} // namespace RFID
