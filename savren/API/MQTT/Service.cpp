#include "API/MQTT/Service.h"

#include <csignal>
#include <stdexcept>

#include "MQTT/Login.h"
#include "MQTT/Json.h"
#include "MQTT/Payload.h"
#include "Number.h"
#include "Screens/TQ40RV25/Config.h"
#include "Thread.h"
#include "Utils.h"

namespace ulvo::Savren::API::MQTT {

namespace {

constexpr int RestartPauseMs = 100;
constexpr int LastWillPauseMs = 100;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes the stop flag");

// Reads the whole payload within its bounds; false for anything that is not
// a JSON document.
bool parse(const std::string& payload, nlohmann::json& value)
{
    ::MQTT::Payload read = ::MQTT::readPayload(payload);
    if (!read.json())
        return false;
    value = std::move(read.document);
    return true;
}

std::string textMember(const nlohmann::json& object, const char* name)
{
    return object.contains(name) ? object[name].get<std::string>() : std::string();
}

const nlohmann::json& listMember(const nlohmann::json& object, const char* name)
{
    static const nlohmann::json empty = nlohmann::json::array();
    if (!object.contains(name))
        return empty;
    const nlohmann::json& list = object[name];
    if (!list.is_array())
        throw std::invalid_argument(std::string("'") + name + "' is not a list");
    return list;
}

// A member that must be a number; any other kind raises the JSON library's
// type error, as a direct conversion would.
const nlohmann::json& numberMember(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = object[name];
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    return value;
}

// Milliseconds since the epoch, cut to whole seconds; a fraction of a
// millisecond is dropped. Refused unless finite and within 64 bits.
int64_t etaSeconds(const nlohmann::json& stop)
{
    const nlohmann::json& eta = numberMember(stop, "eta");
    std::optional<int64_t> ms = eta.is_number_float() ? Number::truncated<int64_t>(eta.get<double>())
                                                      : Number::integer<int64_t>(eta);
    if (!ms)
        throw std::out_of_range("'eta' is out of range: " + eta.dump());
    return *ms / 1000;
}

Types::Stop stopOf(const nlohmann::json& stop, bool withEta)
{
    if (!stop.is_object())
        throw std::invalid_argument("A stop is not an object");
    Types::Stop result{textMember(stop, "lang1"), textMember(stop, "lang2"), 0};
    if (withEta && stop.contains("eta"))
        result.eta = etaSeconds(stop);
    return result;
}

} // namespace

std::atomic<int> Service::sStopSignal{0};

const std::map<std::string, Service::Handler> Service::mSubscriptions = {
    {"clear", &Service::clear},
    {"config/get", &Service::getConfig},
    {"config/set", &Service::setConfig},
    {"forecast/clear", &Service::clearForecast},
    {"forecast/set", &Service::setForecast},
    {"info/get", &Service::getInfo},
    {"message/clear", &Service::clearMessage},
    {"message/set", &Service::setMessage},
    {"playlist/set", &Service::setPlaylistId},
    {"restart", &Service::restart},
    {"route/clear", &Service::clearRoute},
    {"route/set", &Service::setRoute},
    {"status/get", &Service::getStatus},
};

Service::Service(std::shared_ptr<Savren> core)
    : MsgService("MQTT::Service"),
      mCore(std::move(core)),
      mRegistration(std::make_shared<Registration>()),
      mLink("MQTT::Service",
            {.login = [this] {
                 const Config config = settings();
                 return ::MQTT::Link::Login{config.url(), config.username(), config.password()};
             },
             .topics = [this] {
                 const std::string base = settings().base();
                 std::vector<std::string> topics;
                 ::MQTT::Link::addTopics(topics, base, mSubscriptions);
                 return topics;
             },
             .connected = [this] { onConnected(); },
             .disconnected = {},
             .restarting = {},
             .received = [this](const std::string& topic, const std::string& payload, int qos,
                                bool retained) { onMessageReceived(topic, payload, qos, retained); },
             .will = {}},
            RetryMs)
{
    mRegistration->service = this;
    mCore->setSettingsTable(schema());
    setIdlePeriod(IdleWaitMs);
    const auto guarded = [registration = mRegistration](auto call) {
        std::lock_guard lock(registration->lock);
        if (registration->service)
            call(*registration->service);
    };
    mCore->addStatusCallback([guarded](Types::Status status) {
        guarded([&](Service& s) { s.statusCallback(status); });
    });
    mCore->addGetConfigCallback("mqtt", [guarded] {
        nlohmann::json section;
        guarded([&](Service& s) { section = s.getConfigCallback(); });
        return section;
    });
    mCore->addSetConfigCallback("mqtt", [guarded](const nlohmann::json& section) {
        guarded([&](Service& s) { s.setConfigCallback(section); });
    });
}

Service::~Service()
{
    {
        std::lock_guard lock(mRegistration->lock);
        mRegistration->service = nullptr;
    }
    stop();
    waitStop();
    mInbox.close();  // its jobs use the members below
}

void Service::signalStop(int signal)
{
    sStopSignal.store(signal);
}

void Service::onMessage(StopService)
{
    stop();
}

Config Service::settings() const
{
    std::lock_guard lock(mSettingsLock);
    return mSettings;
}

const ::MQTT::Schema& Service::schema()
{
    using ::MQTT::Kind;
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules = {
            {.key = "statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX},
        };
        for (::MQTT::Rule& rule : ::MQTT::connectionRules("mqtt"))
            rules.push_back(std::move(rule));
        for (::MQTT::Rule& rule : ::MQTT::under("screen", Screens::TQ40RV25::Config::rules()))
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

void Service::onStart()
{
    log(Log::Info, "MQTT::Service starting...");
    const std::string clientId = "dovrel" + Utils::getProcessId();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", ::MQTT::maskedUrl(settings().url()).c_str(),
        clientId.c_str());
    mLink.setClientId(clientId);
    mLink.start();
}

void Service::onStop()
{
    log(Log::Info, "Publishing last will...");
    Message reply;
    getStatus(Message{}, reply);
    publish(reply);
    Thread::sleep(LastWillPauseMs);
    log(Log::Info, "Stopping MQTT::Service...");
    mLink.stop(0);
    log(Log::Info, "MQTT::Service stopped");
}

void Service::onIdle()
{
    static const std::map<int, const char*> names = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    if (const int signal = sStopSignal.exchange(0)) {
        const auto it = names.find(signal);
        if (it != names.end())
            log(Log::Info, "%s caught", it->second);
        else
            log(Log::Info, "Unkngown signal %d caught", signal);
        stop();
        return;
    }
    if (mRestartDue.exchange(false) && isRunning()) {
        onStop();
        Thread::sleep(RestartPauseMs);
        onStart();
    }
}

void Service::onConnected()
{
    for (const Handler handler : {&Service::getConfig, &Service::getStatus, &Service::getInfo}) {
        Message reply;
        (this->*handler)(Message{}, reply);
        publish(reply);
    }
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    // Read once within its bounds before anything logs or walks it.
    const ::MQTT::Payload read = ::MQTT::readPayload(payload);
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "New %smessage (qos=%d) received '%s' - '%s'", retained ? "retained " : "", qos,
            topic.c_str(), read.loggable().c_str());
    const std::string base = settings().base();
    if (topic.find(base) == std::string::npos)
        return;
    const std::string name = topic.size() > base.size() ? topic.substr(base.size() + 1) : std::string();
    if (read.refused()) {
        // Refused at once: nothing of it is worth a place in the queue.
        log(Log::Warning, "Command failed: %s, reason: %s", name.c_str(), read.problem().c_str());
        publish(makeErrorMessage(read.problem(), topic));
        return;
    }
    // The library's thread only queues: a command held by the screen must
    // not hold the broker link.
    if (!mInbox.post(name, [this, topic, request = Message{name, payload, qos, retained}] { dispatch(topic, request); }))
        publish(makeErrorMessage("too many commands waiting", topic));
}

void Service::dispatch(const std::string& topic, const Message& request)
{
    try {
        const auto it = mSubscriptions.find(request.topic);
        if (it == mSubscriptions.end())
            throw std::invalid_argument("Invalid topic");
        log(Log::Info, "Calling: %s", request.topic.c_str());
        Message reply;
        const Types::ErrorCode code = (this->*(it->second))(request, reply);
        if (code != Types::Success)
            reply = makeReportMessage(code, request.topic);
        if (!reply.payload.empty())
            publish(reply);
    } catch (const std::exception& e) {
        const std::string what = ::MQTT::failureText(e);
        log(Log::Warning, "Command failed: %s, reason: %s", request.topic.c_str(), what.c_str());
        publish(makeErrorMessage(what, topic));
    }
}

Message Service::statusMessage(bool active, int qos) const
{
    const nlohmann::json status = {{"device", {{"active", active}}}, {"service", isRunning()}};
    return Message{"status", status.dump(), qos, true};
}

Message Service::makeReportMessage(Types::ErrorCode code, const std::string& command)
{
    const std::string what = Types::errorCodeName(code);
    log(Log::Info, "Operation %s failed with '%s'. Error message published to MQTT broker", command.c_str(),
        what.c_str());
    const nlohmann::json error = {{"code", static_cast<int>(code)}, {"command", command}, {"what", what}};
    return Message{"error", error.dump(), 0, false};
}

Message Service::makeErrorMessage(const std::string& what, const std::string& topic)
{
    log(Log::Info, "Command %s failed. Error message published to MQTT broker", topic.c_str());
    const nlohmann::json error = {{"code", 1}, {"command", topic}, {"what", "UnknownError: " + what}};
    return Message{"error", error.dump(), 0, false};
}

void Service::publish(const Message& message)
{
    mLink.publish(Utils::combinePath(settings().base(), message.topic), message.payload, message.qos,
                    message.retained);
}

Types::ErrorCode Service::getConfig(const Message&, Message& reply)
{
    reply = Message{"config", ::MQTT::dumpJson(schema().masked(mCore->getConfig())), 2, true};
    return Types::Success;
}

Types::ErrorCode Service::setConfig(const Message& request, Message& reply)
{
    nlohmann::json config;
    if (!parse(request.payload, config) || !config.is_object())
        return Types::MalformedJson;
    // The published settings sent back keep every masked secret as stored.
    config = ::MQTT::keepMaskedSecrets(config, mCore->getConfig());
    // The published settings carry the mask; sent back, it means "unchanged".
    auto mqtt = config.find("mqtt");
    if (mqtt != config.end() && mqtt->is_object()) {
        auto password = mqtt->find("password");
        if (password != mqtt->end() && *password == PasswordMask)
            mqtt->erase(password);
    }
    // Nothing is applied or saved unless every key is known and valid.
    if (const auto refusal = schema().check(config))
        throw std::invalid_argument(refusal->text());
    const Config current = settings();
    if (const auto refusal = ::MQTT::loginFault(config.value("mqtt", nlohmann::json::object()),
                                                {current.url(), current.username(), current.password()}, "mqtt"))
        throw std::invalid_argument(refusal->text());
    mCore->setConfig(config);
    return getConfig(request, reply);
}

Types::ErrorCode Service::setForecast(const Message& request, Message&)
{
    nlohmann::json forecast;
    if (!parse(request.payload, forecast))
        return Types::MalformedJson;
    if (!forecast.is_object())
        return Types::MalformedJson;
    std::vector<Types::Stop> previous;
    std::vector<Types::Stop> next;
    for (const auto& stop : listMember(forecast, "previous"))
        previous.push_back(stopOf(stop, false));
    for (const auto& stop : listMember(forecast, "next"))
        next.push_back(stopOf(stop, true));
    return mCore->setForecast(previous, next);
}

Types::ErrorCode Service::clearForecast(const Message&, Message&)
{
    return mCore->clearForecast();
}

Types::ErrorCode Service::setMessage(const Message& request, Message&)
{
    nlohmann::json texts;
    if (!parse(request.payload, texts) || !texts.is_object() || (!texts.contains("lang1") && !texts.contains("lang2")))
        return Types::MalformedJson;
    return mCore->setMessage(textMember(texts, "lang1"), textMember(texts, "lang2"));
}

Types::ErrorCode Service::clearMessage(const Message&, Message&)
{
    return mCore->clearMessage();
}

Types::ErrorCode Service::setRoute(const Message& request, Message&)
{
    nlohmann::json texts;
    if (!parse(request.payload, texts) || !texts.is_object() || (!texts.contains("lang1") && !texts.contains("lang2")))
        return Types::MalformedJson;
    return mCore->setRoute(textMember(texts, "lang1"), textMember(texts, "lang2"));
}

Types::ErrorCode Service::clearRoute(const Message&, Message&)
{
    return mCore->clearRoute();
}

Types::ErrorCode Service::setPlaylistId(const Message& request, Message&)
{
    nlohmann::json playlist;
    if (!parse(request.payload, playlist) || !playlist.is_object() || !playlist.contains("id"))
        return Types::MalformedJson;
    const nlohmann::json& id = numberMember(playlist, "id");
    const std::optional<int32_t> number = Number::integer<int32_t>(id);
    if (!number)
        throw std::out_of_range("'id' is not a whole number of 32 bits: " + id.dump());
    return mCore->setPlaylistId(*number);
}

Types::ErrorCode Service::getStatus(const Message&, Message& reply)
{
    reply = statusMessage(mCore->status().getIsActive(), 2);
    return Types::Success;
}

Types::ErrorCode Service::getInfo(const Message&, Message& reply)
{
    const nlohmann::json info = {{"device", {{"model", mCore->getModel()}}},
                                 {"service", {{"type", "savren"}, {"version", getProjectVersion()}}}};
    reply = Message{"info", info.dump(), 2, true};
    return Types::Success;
}

Types::ErrorCode Service::clear(const Message&, Message&)
{
    return mCore->clear();
}

Types::ErrorCode Service::restart(const Message&, Message&)
{
    return mCore->restart();
}

void Service::statusCallback(const Types::Status& status)
{
    publish(statusMessage(status.getIsActive(), 0));
}

nlohmann::json Service::getConfigCallback() const
{
    return settings().toJson();
}

void Service::setConfigCallback(const nlohmann::json& section)
{
    // A settings file's bad value gives way to the one in force.
    const nlohmann::json accepted = schema().accepted(section, "mqtt");
    bool changed;
    {
        std::lock_guard lock(mSettingsLock);
        const nlohmann::json before = mSettings.toJson();
        mSettings.fromJson(accepted);
        changed = mSettings.toJson() != before;
    }
    // The restart runs on the service loop: on this (the client's callback)
    // thread the old connection's disconnect could not complete.
    if (changed && isRunning())
        mRestartDue = true;
}

} // namespace ulvo::Savren::API::MQTT
