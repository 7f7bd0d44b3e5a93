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
#include "MQTT/Members.h"
#include "MQTT/Schema.h"
#include "MQTT/Service.h"
#include "MsgService.h"
#include "Savren.h"

namespace ulvo::Savren::API::MQTT {

using Message = ::MQTT::Outgoing;
using Request = ::MQTT::Request;

// Queued to end the service loop.
struct StopService {};

class Service : public MsgService<Service> {
public:
    // Shown in place of a non-empty password in the published settings; a
    // "config/set" carrying it keeps the stored password.
    static constexpr const char* PasswordMask = "********";
    static constexpr int RetryMs = 2000;
    // The program's own name in its broker client id.
    static constexpr const char* ClientName = "savren";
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
    // The members of each document a command takes, by command: a document
    // holding any other member, or one of the wrong kind, is refused.
    static const std::map<std::string, const ::MQTT::Members*>& documents();
    // A message from the broker (on the library's thread): queued.
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
    {
        mService.received(topic, payload, qos, retained);
    }

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    using Handler = Types::ErrorCode (Service::*)(const Request& request, Message& reply);
    // Keeps the core's callbacks from reaching a destroyed service.
    struct Registration {
        std::mutex lock;
        Service* service;
    };

    // The command table: name, lane and handler.
    ::MQTT::Service::Commands commands();

    Types::ErrorCode getConfig(const Request& request, Message& reply);
    Types::ErrorCode setConfig(const Request& request, Message& reply);
    Types::ErrorCode setForecast(const Request& request, Message& reply);
    Types::ErrorCode clearForecast(const Request& request, Message& reply);
    Types::ErrorCode setMessage(const Request& request, Message& reply);
    Types::ErrorCode clearMessage(const Request& request, Message& reply);
    Types::ErrorCode setRoute(const Request& request, Message& reply);
    Types::ErrorCode clearRoute(const Request& request, Message& reply);
    Types::ErrorCode setPlaylistId(const Request& request, Message& reply);
    Types::ErrorCode getStatus(const Request& request, Message& reply);
    Types::ErrorCode getInfo(const Request& request, Message& reply);
    Types::ErrorCode clear(const Request& request, Message& reply);
    Types::ErrorCode restart(const Request& request, Message& reply);

    void statusCallback(const Types::Status& status);
    nlohmann::json getConfigCallback() const;
    void setConfigCallback(const nlohmann::json& section);

    // The status with the screen as given, which the will then keeps.
    Message statusMessage(bool active, int qos);
    static Message statusFor(bool active, bool running, int qos);
    Message makeReportMessage(Types::ErrorCode code, const std::string& command);
    static Message makeErrorMessage(const std::string& what, const std::string& topic);

    Config settings() const;
    // From the broker connection.
    void onConnected();

    std::shared_ptr<Savren> mCore;
    mutable std::mutex mSettingsLock;
    Config mSettings;
    std::shared_ptr<Registration> mRegistration;
    // The screen as last reported, for the will.
    std::atomic<bool> mLastActive{false};

    static std::atomic<int> sStopSignal;

    // The broker plumbing: status, info and settings replies on one lane,
    // the screen's commands on another. Last: goes first, so that no
    // callback runs on the members above.
    ::MQTT::Service mService;
};

} // namespace ulvo::Savren::API::MQTT
