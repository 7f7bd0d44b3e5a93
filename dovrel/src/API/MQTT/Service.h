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
#include "MQTT/Inbox.h"
#include "MQTT/Link.h"
#include "MQTT/Schema.h"

namespace ulvo::Dovrel::API::MQTT {

struct Message {
    std::string topic;  // relative to the base
    std::string payload;
    int qos = 0;
    bool retained = false;
};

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
    using Handler = Message (Service::*)(const std::string& payload);
    using RpcHandler = Message (Service::*)(const std::string& payload, const std::string& id);
    // Keeps the core's status callback from reaching a destroyed service.
    struct Registration {
        std::mutex lock;
        Service* service = nullptr;
    };

    static const std::map<std::string, Handler> mSubscriptions;
    static const std::map<std::string, RpcHandler> mRpcSubscriptions;

    Message getConfig(const std::string& payload);
    Message setConfig(const std::string& payload);
    Message cut(const std::string& payload);
    Message defaults(const std::string& payload);
    Message feed(const std::string& payload);
    Message fullCut(const std::string& payload);
    Message getInfo(const std::string& payload);
    Message printBarcode(const std::string& payload);
    Message printHex(const std::string& payload);
    Message printImg(const std::string& payload);
    Message printImgBuffer(const std::string& payload);
    Message printLine(const std::string& payload);
    Message printQr(const std::string& payload);
    Message reset(const std::string& payload);
    Message getStatus(const std::string& payload);
    Message getStyle(const std::string& payload);
    Message setStyle(const std::string& payload);
    Message printPage(const std::string& payload, const std::string& id);

    Message statusMessage(const Types::Status& status, int qos) const;
    Message makeErrorMessage(const std::string& error, const std::string& command);
    void publish(const Message& message);
    std::string removeBase(const std::string& topic) const;
    bool isRpc(const std::string& topic) const;
    static std::string extractRpcID(const std::string& topic);

    Config settings() const;
    // From the broker connection.
    void onConnected();
    // On the library's thread: queued.
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Runs one received command, on the inbox's threads.
    void dispatch(const std::string& topic, const std::string& request, const std::string& payload);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    std::shared_ptr<Dovrel> mDovrel;
    std::shared_ptr<TCP::Service> mTcpService;
    mutable std::mutex mConfigLock;
    Config mConfig;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mRestarting{false};  // from a settings change to the next connection
    std::mutex mLifeLock;  // start and stop
    std::shared_ptr<Registration> mRegistration;

    // Status, info and settings replies on one thread, the printer's commands
    // on another; closed by the destructor.
    ::MQTT::Inbox mInbox{{"config/get", "info/get", "status/get", "style/get"}};
    // Last: goes first, so that no callback runs on the members above.
    ::MQTT::Link mLink;
};

} // namespace ulvo::Dovrel::API::MQTT
