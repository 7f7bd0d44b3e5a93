#pragma once
// The screen manager on the MQTT broker: thirteen commands below a base
// topic, the settings, status and identity messages, and an error message for
// every failed command. Its loop is the program's main loop.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "API/MQTT/Config.h"
#include "MQTT/Inbox.h"
#include "MQTT/Link.h"
#include "MQTT/Schema.h"
#include "MsgService.h"
#include "Savren.h"

namespace ulvo::Savren::API::MQTT {

struct Message {
    std::string topic;  // relative to the base
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// Queued to end the service loop.
struct StopService {};

class Service : public MsgService<Service> {
public:
    // Shown in place of a non-empty password in the published settings; a
    // "config/set" carrying it keeps the stored password.
    static constexpr const char* PasswordMask = "********";
    static constexpr int RetryMs = 2000;
    // How long the loop sleeps between looks at the stop flag and a due
    // retry: the bound on how late a signal is served, and at 2 wake-ups a
    // second a negligible cost for an idle vehicle computer.
    static constexpr int IdleWaitMs = 500;

    explicit Service(std::shared_ptr<Savren> core);
    ~Service() override;

    // Async-signal-safe: records the signal; the service loop logs it and
    // stops (SIGINT and SIGTERM alike).
    static void signalStop(int signal);

    void onMessage(StopService);

    // The settings a config/set may carry, their kinds and secrets.
    static const ::MQTT::Schema& schema();
    // A message from the broker (on the library's thread): queued.
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained);

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    using Handler = Types::ErrorCode (Service::*)(const Message& request, Message& reply);
    // Keeps the core's callbacks from reaching a destroyed service.
    struct Registration {
        std::mutex lock;
        Service* service;
    };

    static const std::map<std::string, Handler> mSubscriptions;

    Types::ErrorCode getConfig(const Message& request, Message& reply);
    Types::ErrorCode setConfig(const Message& request, Message& reply);
    Types::ErrorCode setForecast(const Message& request, Message& reply);
    Types::ErrorCode clearForecast(const Message& request, Message& reply);
    Types::ErrorCode setMessage(const Message& request, Message& reply);
    Types::ErrorCode clearMessage(const Message& request, Message& reply);
    Types::ErrorCode setRoute(const Message& request, Message& reply);
    Types::ErrorCode clearRoute(const Message& request, Message& reply);
    Types::ErrorCode setPlaylistId(const Message& request, Message& reply);
    Types::ErrorCode getStatus(const Message& request, Message& reply);
    Types::ErrorCode getInfo(const Message& request, Message& reply);
    Types::ErrorCode clear(const Message& request, Message& reply);
    Types::ErrorCode restart(const Message& request, Message& reply);

    void statusCallback(const Types::Status& status);
    nlohmann::json getConfigCallback() const;
    void setConfigCallback(const nlohmann::json& section);

    // Runs one received command, on the inbox's threads.
    void dispatch(const std::string& topic, const Message& request);
    Message statusMessage(bool active, int qos) const;
    Message makeReportMessage(Types::ErrorCode code, const std::string& command);
    Message makeErrorMessage(const std::string& what, const std::string& topic);
    void publish(const Message& message);

    Config settings() const;
    // From the broker connection.
    void onConnected();

    std::shared_ptr<Savren> mCore;
    mutable std::mutex mSettingsLock;
    Config mSettings;
    std::shared_ptr<Registration> mRegistration;

    std::atomic<bool> mRestartDue{false};  // the broker settings changed
    static std::atomic<int> sStopSignal;

    // Status, info and settings replies on one thread, the screen's commands
    // on another; closed by the destructor.
    ::MQTT::Inbox mInbox{{"config/get", "info/get", "status/get"}};
    // Last: goes first, so that no callback runs on the members above.
    ::MQTT::Link mLink;
};

} // namespace ulvo::Savren::API::MQTT
