#pragma once
// The configuration document as the "config" node of the MQTT tree, and the
// "mqtt" section of the configuration file bound to the MQTT client.
//
// The broker password is shown as "********" on MQTT; a set carrying that
// mask keeps the stored password. A client restart asked for from the
// client's own message thread runs on a thread of this adaptor, which the
// client does not wait on.
#include "config/Config.h"

#include "LambdaTree.h"
#include "Logger.h"
#include "MQTT/Client.h"

#include <memory>
#include <mutex>
#include <thread>

namespace ulvo::Config {

class MqttAdaptor : public Observer, public MQTT::Observer, public Logger {
public:
    static constexpr const char* PasswordMask = "********";

    MqttAdaptor(std::shared_ptr<Config> config, std::shared_ptr<MQTT::Client> client);
    ~MqttAdaptor() override;

    void onConfigSet(const nlohmann::json& document) override;
    nlohmann::json onConfigGet() const override;
    void onConnected() override;
    void onDisconnected() override {}

    LambdaTree::Result lambdaTreeUpdate();
    LambdaTree::Result lambdaTreeSet(const nlohmann::json& value);

    // The client's settings as the section holds them: without the keys
    // the board flavour ignores.
    static nlohmann::json section(const MQTT::Config& config);

private:
    // Members whose JSON type differs from the current setting's are
    // reported by key and keep the current value.
    void keepTyped(nlohmann::json& wanted, const nlohmann::json& current, const std::string& prefix) const;

    std::shared_ptr<Config> m_config;
    std::shared_ptr<MQTT::Client> m_client;
    std::mutex m_restartLock;
    std::thread m_restart;
};

} // namespace ulvo::Config
