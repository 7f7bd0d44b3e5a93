#pragma once
// The printer service on the MQTT broker: seventeen commands and the page
// print call below a base topic, the retained status, info and settings
// messages, and an error message for every failed command.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "API/MQTT/Config.h"
#include "API/TCP/Service.h"
#include "Dovrel.h"
#include "MQTT/Schema.h"
#include "MQTT/Service.h"

namespace ulvo::Dovrel::API::MQTT {

using Message = ::MQTT::Outgoing;
using Request = ::MQTT::Request;

class Service {
public:
    // Shown in place of a non-empty password in the published settings; a
    // "config/set" carrying it keeps the stored password.
    static constexpr const char* PasswordMask = "********";
    static constexpr int RetryMs = 2000;

    Service(std::shared_ptr<Dovrel> dovrel, std::shared_ptr<TCP::Service> tcpService);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void start();
    void stop();
    bool isRunning() const { return mRunning; }

    void setConfigCallback(const nlohmann::json& config);
    nlohmann::json getConfigCallback() const;
    void statusCallback(Types::Status status);

    // The settings a config/set may carry, their kinds and secrets.
    static const ::MQTT::Schema& schema();

private:
    using Handler = Message (Service::*)(const Request& request);
    // Keeps the core's status callback from reaching a destroyed service.
    struct Registration {
        std::mutex lock;
        Service* service = nullptr;
    };

    // The command table: name, lane and handler.
    ::MQTT::Service::Commands commands();

    Message getConfig(const Request& request);
    Message setConfig(const Request& request);
    Message cut(const Request& request);
    Message defaults(const Request& request);
    Message feed(const Request& request);
    Message fullCut(const Request& request);
    Message getInfo(const Request& request);
    Message printBarcode(const Request& request);
    Message printHex(const Request& request);
    Message printImg(const Request& request);
    Message printImgBuffer(const Request& request);
    Message printLine(const Request& request);
    Message printQr(const Request& request);
    Message reset(const Request& request);
    Message getStatus(const Request& request);
    Message getStyle(const Request& request);
    Message setStyle(const Request& request);
    Message printPage(const Request& request);

    // The status with the printer as given, which the will then keeps.
    Message statusMessage(const Types::Status& status, int qos);
    static Message statusFor(const Types::Status& status, bool running, int qos);
    // The status the broker publishes once the service is gone.
    Message willMessage() const;
    static Message makeErrorMessage(const std::string& error, const std::string& command);

    Config settings() const;
    // From the broker connection.
    void onConnected();

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    std::shared_ptr<Dovrel> mDovrel;
    std::shared_ptr<TCP::Service> mTcpService;
    mutable std::mutex mConfigLock;
    Config mConfig;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mRestarting{false};  // from a settings change to the next connection
    std::mutex mLifeLock;  // start and stop
    std::shared_ptr<Registration> mRegistration;
    mutable std::mutex mStatusLock;
    Types::Status mLastStatus;  // the printer as last reported, for the will

    // The broker plumbing: status, info, settings and style replies on one
    // lane, the printer's commands on another. Last: goes first, so that no
    // callback runs on the members above.
    ::MQTT::Service mService;
};

} // namespace ulvo::Dovrel::API::MQTT
