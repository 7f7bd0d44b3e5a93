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
    // Every secret by name and every URL's password, in all sections.
    return {true, MQTT::maskSecrets(m_config->configGet())};
}

const MQTT::Schema& MqttAdaptor::schema()
{
    using MQTT::Kind;
    static const MQTT::Schema table({
        {.key = "url", .kind = Kind::Text},
        {.key = "username", .kind = Kind::Text},
        {.key = "password", .kind = Kind::Text, .secret = true},
        {.key = "base", .kind = Kind::Topic},
        {.key = "keepAliveSec", .kind = Kind::Integer, .min = 1, .max = 65535},
        {.key = "monitorPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX},
        {.key = "log/payload", .kind = Kind::Boolean},
        {.key = "log/subscriptions", .kind = Kind::Boolean},
    });
    return table;
}

LambdaTree::Result MqttAdaptor::lambdaTreeSet(const nlohmann::json& value)
{
    // A refused "mqtt" section refuses the whole set: nothing is applied.
    if (value.is_object() && value.contains("mqtt")) {
        const nlohmann::json& section = value["mqtt"];
        std::optional<MQTT::Refusal> refusal;
        if (!section.is_object())
            refusal = MQTT::Refusal{"mqtt", "expected an object of settings"};
        else if ((refusal = schema().check(section)))
            refusal->key = "mqtt/" + refusal->key;
        else if (!section.contains("base"))  // the section replaces the settings whole
            refusal = MQTT::Refusal{"mqtt/base", "missing (the service would leave its topics)"};
        if (refusal) {
            const std::string text = refusal->text();
            log(Log::Error, "Refused: %s", text.c_str());
            return {false, text};
        }
    }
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
    return {{"mqtt", section(current())}};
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
    if (const auto refusal = schema().check(wanted)) {
        log(Log::Error, "Ignoring \"mqtt\": %s.", refusal->text().c_str());
        return;
    }
    const MQTT::Config before = current();
    const nlohmann::json currentSection = section(before);
    if (wanted.contains("password") && wanted["password"] == PasswordMask)
        wanted["password"] = before.getPassword(); // the mask stands for the stored one
    if (wanted.contains("url") && wanted["url"] == MQTT::maskedUrl(before.getUrl()))
        wanted["url"] = before.getUrl();  // so does the published, masked address
    if (currentSection == wanted)
        return;
    log(Log::Debug, "Difference in mqtt config detected");
    // The section replaces the settings whole: a missing key takes its default.
    auto fresh = std::make_shared<MQTT::Config>("", "MQTT");
    fresh->fromJson(wanted);
    if (!m_client->isRunning()) {
        m_client->setConfig(*fresh);
        return;
    }
    {
        std::lock_guard lock(m_pendingLock);
        m_pending = fresh;
    }
    // A restart waits for the client's threads, one of which may be ours.
    std::lock_guard lock(m_restartLock);
    if (m_restart.joinable())
        m_restart.join();
    m_restart = std::thread([this, client = m_client, fresh] {
        client->setConfig(*fresh);
        std::lock_guard lock(m_pendingLock);
        if (m_pending == fresh)
            m_pending.reset();
    });
}

MQTT::Config MqttAdaptor::current() const
{
    {
        std::lock_guard lock(m_pendingLock);
        if (m_pending)
            return *m_pending;
    }
    return m_client->getConfig();
}

} // namespace ulvo::Config
