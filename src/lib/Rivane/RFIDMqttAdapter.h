#pragma once
// A MIFARE SAM in another card manager's reader, used as if it were local:
// an NFC::MifareSAM whose description comes from that manager's status entry
// and whose commands travel over the SAM-server MQTT connection.
//
// Every command is one request/response call on "<base>/sam/command" with a
// 2000 ms limit. The client is held weakly: once the SAM manager that owns it
// is gone, check() is false and every command fails as unanswered.
#include "MQTT/Client.h"
#include "Protocols/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace RFID {

class MqttAdapter : public NFC::MifareSAM {
public:
    // What a remote command answers when no reply comes.
    static constexpr ErrorCode NoReply = 0x6F00;
    // What a reply that is not of the protocol's shape gives (the exchange failed).
    static constexpr ErrorCode BadReply = 0xFF01;
    static constexpr unsigned RpcTimeoutMs = 2000;

    MqttAdapter(std::weak_ptr<MQTT::Client> client, std::string base, nlohmann::json info);
    ~MqttAdapter() override;

    const std::string& base() const { return m_base; }

    int slot() const override;
    Type type() const override;
    std::vector<uint8_t> atr() const override;
    bool check() override;
    bool setDefaultPPS() override;
    // No ISO 7816 layer behind it: refused.
    bool setPPS(Protocol protocol, const uint8_t* pps1) override;

    bool unlocked() const override;
    ErrorCode getKeyEntry(int entryNo, KeyEntry& entry) override;
    ErrorCode getKUCEntry(int counterNo, KUCEntry& entry) override;
    ErrorCode getVersion(Version& version) override;
    ErrorCode getRandom(int& value) override;
    ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer) override;
    ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer) override;
    ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput) override;
    ErrorCode loadInitVector(const Bytes& iv) override;
    ErrorCode killAuthentication() override;
    ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB, const Bytes& divInput,
                                    Bytes& out) override;
    ErrorCode authenticatePICCPart2(const Bytes& answer) override;
    ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength) override;
    ErrorCode verifyMAC(const Bytes& data, uint8_t macLength) override;
    ErrorCode decipherData(const Bytes& cipher, Bytes& plain, unsigned int plainLength) override;
    ErrorCode encipherData(const Bytes& plain, Bytes& cipher, int offset) override;
    ErrorCode decipherOfflineData(const Bytes& cipher, Bytes& plain) override;
    ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher) override;
    ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                            uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const Bytes& divInput,
                            Bytes& cryptogram) override;
    ErrorCode changeKUCEntry(int counterNo, const KUCEntry& entry) override;
    ErrorCode changeKUCEntry(int counterNo, const Bytes& body) override;

    // One remote command; the reply's "data" goes to response["data"].
    ErrorCode executeRpc(const nlohmann::json& request, nlohmann::json& response);
    ErrorCode executeRpc(const nlohmann::json& request);

private:
    // One remote command on this SAM's slot and current channel; take reads
    // the reply's data (a mistyped one fails the call with BadReply).
    ErrorCode call(const char* command, const nlohmann::json& args,
                   const std::function<void(const nlohmann::json& data)>& take = {});

    std::weak_ptr<MQTT::Client> m_client;
    std::string m_base;
    nlohmann::json m_info;
    Bytes m_atr;
};

} // namespace RFID
