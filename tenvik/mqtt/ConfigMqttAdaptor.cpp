#include "mqtt/ConfigMqttAdaptor.h"

namespace ulvo::Config {

MqttAdaptor::MqttAdaptor(std::shared_ptr<Config> config, std::shared_ptr<MQTT::Client> client)
    : Logger("ConfigMqttAdaptor"), m_config(std::move(config)), m_client(std::move(client))
{
    LambdaTree::Children node = {
        {"config", LambdaTree([this] { return lambdaTreeUpdate(); },
                              [this](const nlohmann::json& v) { return lambdaTreeSet(v); })},
    };
    m_client->subscribeLambdaTree(LambdaTree(node), "");
}

MqttAdaptor::~MqttAdaptor()
{
    std::lock_guard lock(m_restartLock);
    if (m_restart.joinable())
        m_restart.join();
}

nlohmann::json MqttAdaptor::section(const MQTT::Config& config)
{
    nlohmann::json j = config.toJson();
    for (const char* key : {"published", "received"}) {
        if (j.contains("log") && j["log"].is_object())
            j["log"].erase(key);
        j.erase(std::string("log/") + key);
    }
    return j;
}

LambdaTree::Result MqttAdaptor::lambdaTreeUpdate()
{
    nlohmann::json document = m_config->configGet();
    if (document.is_object() && document.contains("mqtt") && document["mqtt"].is_object()) {
        auto& password = document["mqtt"]["password"];
        if (password.is_string() && !password.get<std::string>().empty())
            password = PasswordMask;
    }
    return {true, document};
}

LambdaTree::Result MqttAdaptor::lambdaTreeSet(const nlohmann::json& value)
{
    m_config->configSet(value);
    m_client->updateLambdaTreeSubscriptions("config", true);
    return {true, nullptr};
}

void MqttAdaptor::onConnected()
{
    m_client->publishLambdaTreeNode("config", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
}

nlohmann::json MqttAdaptor::onConfigGet() const
{
    log(Log::Debug, "Notified of config get");
    return {{"mqtt", section(m_client->getConfig())}};
}

void MqttAdaptor::onConfigSet(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config set");
    if (!document.is_object() || !document.contains("mqtt")) {
        log(Log::Debug, "No `mqtt` field found. Ignoring.");
        return;
    }
    nlohmann::json wanted = document["mqtt"];
    if (!wanted.is_object()) {
        log(Log::Error, "Ignoring \"mqtt\": wrong JSON type (%s).", wanted.type_name());
        return;
    }
    const MQTT::Config current = m_client->getConfig();
    const nlohmann::json currentSection = section(current);
    keepTyped(wanted, currentSection, "mqtt/");
    if (wanted.contains("password") && wanted["password"] == PasswordMask)
        wanted["password"] = current.getPassword(); // the mask stands for the stored one
    if (currentSection == wanted)
        return;
    log(Log::Debug, "Difference in mqtt config detected");
    MQTT::Config fresh("", "MQTT");
    fresh.fromJson(wanted);
    if (!m_client->isRunning()) {
        m_client->setConfig(fresh);
        return;
    }
    // A restart waits for the client's threads, one of which may be ours.
    std::lock_guard lock(m_restartLock);
    if (m_restart.joinable())
        m_restart.join();
    m_restart = std::thread([client = m_client, fresh] { client->setConfig(fresh); });
}

void MqttAdaptor::keepTyped(nlohmann::json& wanted, const nlohmann::json& current, const std::string& prefix) const
{
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        const std::string& key = it.key();
        nlohmann::json& value = it.value();
        const auto known = current.find(key);
        if (known == current.end())
            continue;
        if (value.is_object() && known->is_object()) {
            keepTyped(value, *known, prefix + key + "/");
        } else if (value.is_number() ? !known->is_number() : value.type() != known->type()) {
            log(Log::Error, "Ignoring \"%s%s\": wrong JSON type (%s).", prefix.c_str(), key.c_str(), value.type_name());
            value = *known;
        }
    }
}

} // namespace ulvo::Config
