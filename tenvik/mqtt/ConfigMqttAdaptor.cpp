#include "mqtt/ConfigMqttAdaptor.h"

#include <algorithm>

#include "MQTT/KeptBroker.h"
#include "MQTT/Login.h"
#include "board/Config.h"
#include "tcp/Service.h"

namespace ulvo::Config {

MqttAdaptor::MqttAdaptor(std::shared_ptr<Config> config, std::shared_ptr<MQTT::Client> client)
    : Logger("ConfigMqttAdaptor"), m_config(std::move(config)), m_client(std::move(client))
{
    LambdaTree::Children node = {
        {"config", LambdaTree([this] { return lambdaTreeUpdate(); },
                              [this](const nlohmann::json& v) { return lambdaTreeSet(v); })},
    };
    m_client->subscribeLambdaTree(LambdaTree(node), "");
    m_config->setTable(fileSchema());
    m_trial.keepIn(MQTT::KeptBroker::pathFor(m_config->path()), MQTT::KeptBroker::Block{.table = schema()});
}

MqttAdaptor::~MqttAdaptor()
{
    m_trial.stop();
    {
        std::lock_guard lock(m_pendingLock);
        m_closing = true;
    }
    m_pendingChanged.notify_all();
    if (m_restart.joinable())
        m_restart.join();
}

void MqttAdaptor::runRestarts()
{
    std::unique_lock lock(m_pendingLock);
    while (!m_closing) {
        if (!m_pending) {
            m_pendingChanged.wait(lock);
            continue;
        }
        // Quiet for the settle time with every reply out, so that the
        // answers made on this broker leave on it; at the latest after
        // RestartLatest; an undo at once.
        const auto now = std::chrono::steady_clock::now();
        const auto latest = m_pendingSince + RestartLatest;
        const auto due = m_restartAtOnce
                             ? m_pendingSince
                             : std::min(std::max(m_pendingSince, m_client->lastReceived()) + RestartSettle, latest);
        if (now < due) {
            m_pendingChanged.wait_until(lock, due);
            continue;
        }
        if (!m_restartAtOnce && now < latest && m_client->unsent() > 0) {
            m_pendingChanged.wait_until(lock, std::min(now + RepliesPoll, latest));
            continue;
        }
        const std::shared_ptr<const MQTT::Config> fresh = m_pending;
        m_restartAtOnce = false;
        lock.unlock();
        // Sets that come meanwhile are written and wait for the next round.
        m_trial.trying(connectionOf(*fresh));
        m_client->setConfig(*fresh);
        lock.lock();
        if (m_pending == fresh)
            m_pending.reset();
    }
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

nlohmann::json MqttAdaptor::connectionOf(const MQTT::Config& config)
{
    return {{"url", config.getUrl()},
            {"username", config.getUsername()},
            {"password", config.getPassword()},
            {"base", config.getBase()},
            {"keepAliveSec", config.getKeepAlive()}};
}

void MqttAdaptor::undoMove(const nlohmann::json& tried, const nlohmann::json& good, MQTT::BrokerTrial::PutBack put)
{
    {
        // Decided now, in turn with the sets: a connection that came up with
        // the settings tried, or a newer set (even one still waiting for its
        // restart), ends the trial.
        std::lock_guard set(m_setLock);
        if (!m_trial.undoDue(tried, connectionOf(current())))
            return;
        Undone undone{m_trial.reason(tried, good), put == MQTT::BrokerTrial::PutBack::InForce ? "start" : "config/set"};
        log(Log::Warning, "%s.", undone.why.c_str());
        nlohmann::json restored = section(current());
        restored.update(good);
        // In force first: a file the disk refuses keeps the move, and the
        // service still goes back to a broker it reaches.
        const AtomicFile::Result saved =
            m_config->putBack({{"mqtt", restored}}, put == MQTT::BrokerTrial::PutBack::InForceAndFile);
        if (!saved) {
            undone.unsaved = "The broker settings put back are in force but were not saved: " + saved.reason();
            log(Log::Error, "%s", undone.unsaved.c_str());
        }
        {
            std::lock_guard lock(m_undoneLock);
            m_undone = std::move(undone);
        }
        {
            std::lock_guard lock(m_pendingLock);
            if (m_pending)
                m_restartAtOnce = true;
        }
        m_pendingChanged.notify_all();
    }
    servedTreeChanged();
}

// The settings may add or remove served nodes. Called with no settings lock
// held: the client's tree lock comes first, as when a get reads settings.
void MqttAdaptor::servedTreeChanged()
{
    m_client->updateLambdaTreeSubscriptions("", true);
}

LambdaTree::Result MqttAdaptor::lambdaTreeUpdate()
{
    // Every secret by name and every URL's password, in all sections.
    return {true, MQTT::maskSecrets(m_config->configGet())};
}

const MQTT::Schema& MqttAdaptor::schema()
{
    using MQTT::Kind;
    static const MQTT::Schema table([] {
        // The login and base as every service checks them, then the client's own.
        std::vector<MQTT::Rule> rules = MQTT::connectionRules("");
        for (MQTT::Rule& rule : std::vector<MQTT::Rule>{
                 {.key = "keepAliveSec", .kind = Kind::Integer, .min = 1, .max = 65535},
                 {.key = "monitorPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX, .unit = "milliseconds"},
                 {.key = "log/payload", .kind = Kind::Boolean},
                 {.key = "log/subscriptions", .kind = Kind::Boolean},
             })
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

namespace {

struct Section {
    const char* name;
    const MQTT::Schema& (*schema)();
};

const Section sections[] = {
    {"mqtt", &MqttAdaptor::schema},
    {"tcp", &Board::TCP::Config::schema},
    {"device", &Board::Config::schema},
};

} // namespace

const MQTT::Schema& MqttAdaptor::fileSchema()
{
    static const MQTT::Schema table([] {
        std::vector<MQTT::Rule> rules;
        for (const Section& section : sections)
            for (MQTT::Rule& rule : MQTT::under(section.name, section.schema().rules()))
                rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

std::optional<MQTT::Refusal> MqttAdaptor::refusal(const nlohmann::json& value) const
{
    if (!value.is_object())
        return MQTT::Refusal{"(document)", "expected an object of settings sections"};
    // A block named that is no section (or one at the wrong depth) would be
    // answered done while nothing changes.
    for (const auto& [name, member] : value.items()) {
        const auto known = [&name = name](const Section& section) { return name == section.name; };
        if (std::none_of(std::begin(sections), std::end(sections), known))
            return MQTT::Refusal{name, MQTT::UnknownSetting};
    }
    for (const Section& section : sections) {
        const auto member = value.find(section.name);
        if (member == value.end())
            continue;
        if (!member->is_object())
            return MQTT::Refusal{section.name, "expected an object of settings"};
        if (auto refusal = section.schema().check(*member)) {
            refusal->key = std::string(section.name) + "/" + refusal->key;
            return refusal;
        }
    }
    const auto mqtt = value.find("mqtt");
    if (mqtt == value.end())
        return std::nullopt;
    if (!mqtt->contains("base"))  // the section replaces the settings whole
        return MQTT::Refusal{"mqtt/base", "missing (the service would leave its topics)"};
    return loginRefusal(*mqtt);
}

std::optional<MQTT::Refusal> MqttAdaptor::loginRefusal(const nlohmann::json& section) const
{
    // A missing key takes its default; the mask stands for the stored password.
    const MQTT::Config defaults("", "MQTT");
    nlohmann::json login = section;
    if (login.contains("password") && login["password"] == PasswordMask)
        login["password"] = current().getPassword();
    return MQTT::loginFault(login, {defaults.getUrl(), defaults.getUsername(), defaults.getPassword()}, "mqtt");
}

LambdaTree::Result MqttAdaptor::lambdaTreeSet(const nlohmann::json& value)
{
    std::lock_guard set(m_setLock);
    // One refused section refuses the whole set: nothing is applied.
    if (const auto refused = refusal(value)) {
        const std::string text = refused->text();
        log(Log::Error, "Refused: %s", text.c_str());
        return {false, text};
    }
    if (const AtomicFile::Result saved = m_config->configSet(value); !saved) {
        const std::string text = "The settings were not saved: " + saved.reason();
        log(Log::Error, "Refused: %s", text.c_str());
        return {false, text};
    }
    servedTreeChanged();
    return {true, nullptr};
}

void MqttAdaptor::onStarting()
{
    // Every start is an attempt: at the program's start the file's settings
    // go on trial against those kept from an earlier run.
    m_trial.trying(connectionOf(m_client->getConfig()));
}

void MqttAdaptor::onConnected()
{
    if (const std::string problem = m_trial.confirmed(connectionOf(m_client->getConfig())); !problem.empty())
        log(Log::Error, "%s", problem.c_str());
    m_client->publishLambdaTreeNode("config", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
    std::optional<Undone> undone;
    {
        std::lock_guard lock(m_undoneLock);
        undone.swap(m_undone);
    }
    if (!undone)
        return;
    m_client->publish(m_client->makeErrorMessage(undone->why, undone->command), true);
    if (!undone->unsaved.empty())
        m_client->publish(m_client->makeErrorMessage(undone->unsaved, undone->command), true);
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
    // Sets were checked whole before they came here; a file's section keeps
    // every value but the refused ones, which take their defaults.
    if (!keepAccepted(wanted))
        return;
    const MQTT::Config before = current();
    const nlohmann::json currentSection = section(before);
    if (wanted.contains("password") && wanted["password"] == PasswordMask)
        wanted["password"] = before.getPassword(); // the mask stands for the stored one
    if (wanted.contains("url") && wanted["url"] == MQTT::maskedUrl(before.getUrl()))
        wanted["url"] = before.getUrl();  // so does the published, masked address
    // A set always names the base; a file whose base was refused (or missing)
    // keeps the one in force rather than leaving the service's topics.
    if (!wanted.contains("base"))
        wanted["base"] = before.getBase();
    if (currentSection == wanted)
        return;
    log(Log::Debug, "Difference in mqtt config detected");
    // The section replaces the settings whole: a missing key takes its default.
    auto fresh = std::make_shared<MQTT::Config>("", "MQTT");
    fresh->fromJson(wanted);
    bool waiting = false;
    {
        std::lock_guard lock(m_pendingLock);
        waiting = m_pending != nullptr;
    }
    // Settings the connection does not use apply at once (the client then
    // neither stops nor waits); a set after a pending restart joins it.
    if (!m_client->isRunning() || (!waiting && fresh->sameConnection(m_client->getConfig()))) {
        m_client->setConfig(*fresh);
        return;
    }
    // Never waited for here: this runs on the client's message thread,
    // which a restart's stop waits on.
    {
        std::lock_guard lock(m_pendingLock);
        if (m_closing)
            return;
        m_pending = fresh;
        m_pendingSince = std::chrono::steady_clock::now();
        m_restartAtOnce = false;
        if (!m_restart.joinable())
            m_restart = std::thread([this] { runRestarts(); });
    }
    m_pendingChanged.notify_all();
}

bool MqttAdaptor::keepAccepted(nlohmann::json& section) const
{
    std::vector<MQTT::Refusal> refused;
    section = schema().kept(section, refused);
    for (MQTT::Refusal& refusal : refused)
        refusal.key = "mqtt/" + refusal.key;
    // A login that cannot log in names one member (the address, the
    // password): without it the others may still log in.
    while (const std::optional<MQTT::Refusal> login = loginRefusal(section)) {
        const std::string member = login->key.substr(login->key.rfind('/') + 1);
        if (!section.contains(member)) {
            log(Log::Error, "Ignoring \"mqtt\": %s.", login->text().c_str());
            return false;
        }
        refused.push_back(*login);
        section.erase(member);
    }
    for (const MQTT::Refusal& refusal : refused)
        log(Log::Warning, "Setting %s refused; it takes its default.", refusal.text().c_str());
    return true;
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
