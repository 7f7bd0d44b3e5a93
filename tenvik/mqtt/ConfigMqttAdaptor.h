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
#include "MQTT/Schema.h"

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
    // What a set's "mqtt" section may carry, its kinds and secrets.
    static const MQTT::Schema& schema();
    // Why a whole settings document is refused: a bad key of a section, or a
    // broker login that cannot log in.
    std::optional<MQTT::Refusal> refusal(const nlohmann::json& value) const;
    // A section's login that cannot log in: no broker, credentials inside the
    // URL, a password without a user name.
    std::optional<MQTT::Refusal> loginRefusal(const nlohmann::json& section) const;

private:
    // The client's settings, or those handed to a restart that has not run
    // yet: the file is written with the settings in the order they came.
    MQTT::Config current() const;

    std::shared_ptr<Config> m_config;
    std::shared_ptr<MQTT::Client> m_client;
    std::mutex m_restartLock;
    std::thread m_restart;
    mutable std::mutex m_pendingLock;
    std::shared_ptr<const MQTT::Config> m_pending;
};

} // namespace ulvo::Config
