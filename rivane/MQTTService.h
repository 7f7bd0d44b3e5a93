#pragma once
// Rivane's MQTT interface: keeps the broker connection and the command
// subscriptions under the base topic, queues every received message on one
// of two lanes (status, info and settings reads apart from the card and
// reader commands, so that a command waiting on the card engine never holds
// them), where it is dispatched to a plain or a request/response handler and
// its reply published, and publishes the card manager's events at once from
// the engine's thread. A message the lanes cannot take (too many waiting, or
// too large) is answered with an error, never dropped unseen.
#include "MQTT/Inbox.h"
#include "MQTT/Link.h"
#include "MQTT/Schema.h"
#include "MQTTConfig.h"
#include "MQTTMessage.h"
#include "RFIDManager.h"
#include "Semaphore.h"
#include "Service.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace IPC::MQTT {

// The card data of a card/write or card/create request; throws
// std::invalid_argument naming the key when it cannot be card data.
VariantMap dataMap(const nlohmann::json& request);
// A card write or create request, parsed within what a card can hold.
nlohmann::json cardRequest(const std::string& payload);

class Service : public Vestra::Service {
public:
    static constexpr int RetryMs = 2000;

    Service(const Config& config, RFID::Manager& manager);
    ~Service() override;

    // Waits for a connection (negative: without limit, 0: only looks); every
    // connection made counts once.
    bool waitConnected(int timeoutMs);
    void publish(const Message& message);
    // The mqtt section as it is now (config/set replaces it whole).
    Config config() const;

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // On a lane's thread: dispatches one received message.
    void onMessage(const Message& message);

    // Ends the service's thread (the lanes stay until destruction).
    void stop() override;

    // The settings a config/set may carry, their kinds and secrets.
    static const ::MQTT::Schema& schema();

    // Topic helpers of the dispatch.
    std::string removeBase(const std::string& topic) const;
    static bool isRpc(const std::string& topic);
    static std::string extractRpcCommand(const std::string& topic);
    static std::string extractRpcID(const std::string& topic);
    static bool matchTopic(const std::string& topic, const std::string& pattern);
    // The plain topics and request patterns subscribed, in subscription order.
    static std::vector<std::string> subscriptionTopics(const std::string& base);

protected:
    void onStart() override;
    void task() override;
    void onStop() override;

private:
    using MessageHandler = Message (Service::*)(const std::string& payload);
    using RpcMessageHandler = Message (Service::*)(const std::string& command, const std::string& id,
                                                   const std::string& payload);
    static const std::map<std::string, MessageHandler> MessageHandlers;
    static const std::map<std::string, RpcMessageHandler> RpcMessageHandlers;
    static RpcMessageHandler getRpcHandler(const std::string& topic);

    Message enableRF(const std::string& payload);
    Message disableRF(const std::string& payload);
    Message getInfo(const std::string& payload);
    Message getStatus(const std::string& payload);
    Message getConfig(const std::string& payload);
    Message setConfig(const std::string& payload);
    Message beepBuzzer(const std::string& payload);
    Message beepBuzzerValid(const std::string& payload);
    Message beepBuzzerInvalid(const std::string& payload);
    Message readCard(const std::string& payload);
    Message writeCard(const std::string& payload);
    Message createCard(const std::string& payload);

    Message rpcGetInfo(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetStatus(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcGetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcDisableRF(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcReadCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload);
    Message rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload);

    // Card-engine calls shared by the plain and request forms.
    bool enable(const nlohmann::json& request);
    std::shared_ptr<RFID::Card> read(const nlohmann::json& request);
    std::shared_ptr<RFID::Card> write(const nlohmann::json& request);
    std::shared_ptr<RFID::Card> create(const nlohmann::json& request);
    bool beep(const std::string& payload);
    // The section a config/set payload makes; installs it.
    nlohmann::json installConfig(const std::string& payload);
    // A card-engine answer as a request's reply.
    Message rpcReply(const std::string& command, const std::string& id, bool done, const nlohmann::json& data);

    void onRFIDInfoChanged(RFID::Info info);
    void onRFIDStateChanged(RFID::Manager::State state);
    void onRFIDError(RFID::Error error);
    void onRFIDCardFound(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag);
    void onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error);
    void onRFIDSamFound(const RFID::SAM::Info& info);
    void onRFIDSamRemoved(const RFID::SAM::Info& info);
    void onRFIDSamChanged(const RFID::SAM::Info& info);
    void onRFIDUpdateProgress(int percent, int minutes, int seconds);

    // From the broker connection.
    void onConnected();
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained);

    mutable std::mutex m_configLock;
    std::shared_ptr<const Config> m_config;
    RFID::Manager& m_manager;
    std::vector<std::function<void()>> m_disconnects;  // of the manager's signals
    Semaphore m_connected{"MQTTConnected", 0, 1};
    std::mutex m_stopLock;
    std::condition_variable m_stopping;
    // The names served on the reply lane; all other commands share the other.
    ::MQTT::Inbox m_inbox{{"config/get", "info/get", "status/get"}};
    // Last: goes first, so that no callback runs on the members above.
    ::MQTT::Link m_link;
};

} // namespace IPC::MQTT
