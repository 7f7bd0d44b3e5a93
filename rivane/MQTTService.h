#pragma once
// Rivane's MQTT interface: its commands on the support library's broker
// service (connection, subscriptions under the base topic, the two lanes,
// the payload read once, every failure answered), each served as a plain
// command, a request <name>/request/<id> or both; and the card manager's
// events, published at once from the engine's thread.
#include "MQTT/Schema.h"
#include "MQTT/Service.h"
#include "MQTTConfig.h"
#include "MQTTMessage.h"
#include "RFIDManager.h"
#include "Semaphore.h"
#include "Service.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace IPC::MQTT {

// The card data of a card/write or card/create request; throws
// std::invalid_argument naming the key when it cannot be card data.
VariantMap dataMap(const nlohmann::json& request);
// The payload of a card write or create request, read within what a card
// can hold in place of the general payload bounds.
::MQTT::Payload cardRequest(std::string_view payload);

class Service : public Vestra::Service {
public:
    static constexpr int RetryMs = 2000;
    // Card commands that wait their turn behind the one under way (a card
    // operation may hold the reader for seconds); one more is refused with
    // an error.
    static constexpr size_t CommandsWaiting = 100;

    Service(const Config& config, RFID::Manager& manager);
    ~Service() override;

    // Waits for a connection (negative: without limit, 0: only looks); every
    // connection made counts once.
    bool waitConnected(int timeoutMs);
    // See MQTT::Service::keepBrokerBeside; before run.
    void keepBrokerBeside(const std::string& settingsFile) { m_service.keepBrokerBeside(settingsFile); }
    // The mqtt section as it is now (config/set replaces it whole).
    Config config() const;

    // Ends the service's thread (the lanes stay until destruction).
    void stop() override;

    // The settings a config/set may carry, their kinds and secrets.
    static const ::MQTT::Schema& schema();

    // The plain topics and request patterns subscribed, in subscription order.
    static std::vector<std::string> subscriptionTopics(const std::string& base);

protected:
    void onStart() override;
    void task() override;
    void onStop() override;

private:
    using Request = ::MQTT::Request;
    // The command table; its handlers call self (none: only its topics are read).
    static ::MQTT::Service::Commands commands(Service* self);

    Message enable(const Request& request);
    Message disable(const Request& request);
    Message getInfo(const Request& request);
    Message getStatus(const Request& request);
    Message getConfig(const Request& request);
    Message setConfig(const Request& request);
    Message beep(const Request& request);
    Message beepValid(const Request& request);
    Message beepInvalid(const Request& request);
    Message readCard(const Request& request);
    Message writeCard(const Request& request);
    Message createCard(const Request& request);
    Message samCommand(const Request& request);

    // The section a config/set document makes; installs it.
    nlohmann::json installConfig(const nlohmann::json& request);
    // Puts the broker settings that connected last back in force: a move
    // did not connect in time. Never saved: a set changes the settings in
    // force only.
    void undoBrokerMove(const ::MQTT::Service::Broker& good);
    // What a card-engine call answers: a request's reply (data when done),
    // or for a plain command the engine's error under failedAs, and nothing
    // when done.
    Message outcome(const Request& request, bool done, const nlohmann::json& data, const std::string& failedAs);
    // The same for a card: the plain command answers it on answered.
    Message cardOutcome(const Request& request, const std::shared_ptr<RFID::Card>& card, const char* answered,
                        const char* failedAs);
    // A failed command: a request's error on its response topic, a plain
    // command's on error.
    Message failed(const Request& request, const std::string& what) const;
    // The topic without the base ("Invalid topic" of a former base keeps it).
    std::string relative(const std::string& topic) const;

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

    mutable std::mutex m_configLock;
    std::shared_ptr<const Config> m_config;
    RFID::Manager& m_manager;
    std::vector<std::function<void()>> m_disconnects;  // of the manager's signals
    Semaphore m_connected{"MQTTConnected", 0, 1};
    std::mutex m_stopLock;
    std::condition_variable m_stopping;
    // Last: goes first, so that no callback runs on the members above.
    ::MQTT::Service m_service;
};

} // namespace IPC::MQTT
