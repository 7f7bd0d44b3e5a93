#include "API/MQTT/Service.h"

#include <csignal>
#include <stdexcept>

#include "JsonMember.h"
#include "MQTT/Login.h"
#include "MQTT/Json.h"
#include "MQTT/Payload.h"
#include "Number.h"
#include "Screens/TQ40RV25/Config.h"
#include "Thread.h"
#include "Utils.h"

namespace ulvo::Savren::API::MQTT {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes the stop flag");

// The payload's document, read once on arrival; null for anything that is
// not a JSON document.
const nlohmann::json* documentOf(const Request& request)
{
    return request.payload.json() ? &request.payload.document : nullptr;
}

std::string textMember(const nlohmann::json& object, const char* name)
{
    return JsonMember::optional<std::string>(object, name, std::string());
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

// A member that must be a number; any other kind is refused naming it.
const nlohmann::json& numberMember(const nlohmann::json& object, const char* name)
{
    const nlohmann::json& value = object[name];
    if (!value.is_number())
        throw std::invalid_argument(std::string("Value of key '") + name + "' is not a number");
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

// A text in each of the screen's two languages; either may be left out.
const ::MQTT::Members& texts()
{
    using ::MQTT::MemberKind;
    static const ::MQTT::Members table({{"lang1", MemberKind::Text}, {"lang2", MemberKind::Text}});
    return table;
}

// The stops passed (only the first is shown) and the stops ahead (the first
// as the next stop, two more after it), each with its arrival time.
const ::MQTT::Members& forecast()
{
    using ::MQTT::MemberKind;
    static const ::MQTT::Members table({
        {"previous", MemberKind::List},
        {"previous/*", MemberKind::Object},
        {"previous/*/lang1", MemberKind::Text},
        {"previous/*/lang2", MemberKind::Text},
        // Taken, as a stop ahead has it, but a stop passed shows no time.
        {"previous/*/eta", MemberKind::Number, "milliseconds since 1970"},
        {"next", MemberKind::List},
        {"next/*", MemberKind::Object},
        {"next/*/lang1", MemberKind::Text},
        {"next/*/lang2", MemberKind::Text},
        {"next/*/eta", MemberKind::Number, "milliseconds since 1970"},
    });
    return table;
}

const ::MQTT::Members& playlist()
{
    using ::MQTT::MemberKind;
    static const ::MQTT::Members table({{"id", MemberKind::Integer, "", INT32_MIN, INT32_MAX}});
    return table;
}

// The document's members against the command's table: any member it does
// not know, or of the wrong kind, is refused naming it.
void checkMembers(const Request& request, const nlohmann::json& document)
{
    const auto& tables = Service::documents();
    const auto table = tables.find(request.name);
    if (table == tables.end())
        return;
    if (auto fault = table->second->fault(document))
        throw std::invalid_argument(*fault);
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

::MQTT::Service::Commands Service::commands()
{
    using Lane = ::MQTT::Service::Lane;
    // A code other than Success is answered with its report.
    const auto command = [this](Handler handler, Lane lane = Lane::Command) {
        return ::MQTT::Service::Command{.handler =
                                            [this, handler](const Request& request) {
                                                Message reply;
                                                const Types::ErrorCode code = (this->*handler)(request, reply);
                                                return code == Types::Success ? reply
                                                                              : makeReportMessage(code, request.name);
                                            },
                                        .lane = lane};
    };
    ::MQTT::Service::Commands table = {
        {"clear", command(&Service::clear)},
        {"config/get", command(&Service::getConfig, Lane::Reply)},
        {"config/set", command(&Service::setConfig)},
        {"forecast/clear", command(&Service::clearForecast)},
        {"forecast/set", command(&Service::setForecast)},
        {"info/get", command(&Service::getInfo, Lane::Reply)},
        {"message/clear", command(&Service::clearMessage)},
        {"message/set", command(&Service::setMessage)},
        {"playlist/set", command(&Service::setPlaylistId)},
        {"restart", command(&Service::restart)},
        {"route/clear", command(&Service::clearRoute)},
        {"route/set", command(&Service::setRoute)},
        {"status/get", command(&Service::getStatus, Lane::Reply)},
    };
    // The model is the driver's constant: answered on the broker's thread.
    table["info/get"].quick = true;
    table["config/set"].check = ::MQTT::Service::settingsCheck(
        schema(), [this] { return mCore->getConfig(); }, [this] { return ::MQTT::Service::brokerOf(settings()); });
    return table;
}

Service::Service(std::shared_ptr<Savren> core)
    : MsgService("MQTT::Service"),
      mCore(std::move(core)),
      mRegistration(std::make_shared<Registration>()),
      mService("MQTT::Service", commands(),
               {.broker = [this] { return ::MQTT::Service::brokerOf(settings()); },
                .error = &Service::makeErrorMessage,
                .connected = [this] { onConnected(); },
                // A restart that leaves the broker publishes the will's
                // message there, under every base the status went out under.
                .restarting = {},
                // Whatever ends the connection, the status left says the
                // service is gone (the screen as last reported).
                .will = [this] { return std::optional(statusFor(mLastActive, false, 2)); },
                // Applied as a set of the mqtt section would be, then saved.
                .undoMove =
                    [this](const ::MQTT::Service::Broker& good, ::MQTT::BrokerTrial::PutBack put) {
                        return mCore
                            ->putBack({{"mqtt", ::MQTT::Service::sectionOf(good)}},
                                      put == ::MQTT::BrokerTrial::PutBack::InForceAndFile)
                            .reason();
                    }},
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
    mService.close();  // its jobs use the members below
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

const std::map<std::string, const ::MQTT::Members*>& Service::documents()
{
    static const std::map<std::string, const ::MQTT::Members*> table = {
        {"route/set", &texts()},
        {"message/set", &texts()},
        {"forecast/set", &forecast()},
        {"playlist/set", &playlist()},
    };
    return table;
}

const ::MQTT::Schema& Service::schema()
{
    using ::MQTT::Kind;
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules = {
            {.key = "statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX, .unit = "milliseconds"},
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
    mService.keepBrokerBeside(mCore->configFile());
    mService.start(::MQTT::Service::clientId(ClientName));
}

void Service::onStop()
{
    // The stop publishes the will's message itself: the status as last
    // reported, the service gone.
    log(Log::Info, "Publishing last will...");
    log(Log::Info, "Stopping MQTT::Service...");
    mService.stop();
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
    }
}

void Service::onConnected()
{
    for (const Handler handler : {&Service::getConfig, &Service::getStatus, &Service::getInfo}) {
        Message reply;
        (this->*handler)(Request{}, reply);
        mService.publish(reply);
    }
}

Message Service::statusMessage(bool active, int qos)
{
    mLastActive = active;
    return statusFor(active, isRunning(), qos);
}

Message Service::statusFor(bool active, bool running, int qos)
{
    const nlohmann::json status = {{"device", {{"active", active}}}, {"service", running}};
    return Message{"status", status.dump(), qos, true};
}

Message Service::makeReportMessage(Types::ErrorCode code, const std::string& command)
{
    const std::string what = Types::errorCodeName(code);
    log(Log::Info, "Operation %s failed with '%s'. Error message published to MQTT broker", command.c_str(),
        what.c_str());
    const nlohmann::json error = {{"code", static_cast<int>(code)}, {"command", command}, {"what", what}};
    return Message{"error", ::MQTT::dumpJson(error), 0, false};
}

Message Service::makeErrorMessage(const std::string& what, const std::string& topic)
{
    const nlohmann::json error = {{"code", 1}, {"command", topic}, {"what", "UnknownError: " + what}};
    return Message{"error", ::MQTT::dumpJson(error), 0, false};
}

Types::ErrorCode Service::getConfig(const Request&, Message& reply)
{
    reply = Message{"config", ::MQTT::dumpJson(schema().masked(mCore->getConfig())), 2, true};
    return Types::Success;
}

Types::ErrorCode Service::setConfig(const Request& request, Message& reply)
{
    // The command table's settings check has restored the masked secrets
    // and refused bad keys and logins by now.
    const nlohmann::json* document = documentOf(request);
    if (!document || !document->is_object())
        return Types::MalformedJson;
    nlohmann::json config = *document;
    // The published settings carry the mask; sent back, it means "unchanged".
    auto mqtt = config.find("mqtt");
    if (mqtt != config.end() && mqtt->is_object()) {
        auto password = mqtt->find("password");
        if (password != mqtt->end() && *password == PasswordMask)
            mqtt->erase(password);
    }
    mCore->setConfig(config);
    return getConfig(request, reply);
}

Types::ErrorCode Service::setForecast(const Request& request, Message&)
{
    const nlohmann::json* document = documentOf(request);
    if (!document || !document->is_object())
        return Types::MalformedJson;
    checkMembers(request, *document);
    const nlohmann::json& forecast = *document;
    std::vector<Types::Stop> previous;
    std::vector<Types::Stop> next;
    for (const auto& stop : listMember(forecast, "previous"))
        previous.push_back(stopOf(stop, false));
    for (const auto& stop : listMember(forecast, "next"))
        next.push_back(stopOf(stop, true));
    return mCore->setForecast(previous, next);
}

Types::ErrorCode Service::clearForecast(const Request&, Message&)
{
    return mCore->clearForecast();
}

Types::ErrorCode Service::setMessage(const Request& request, Message&)
{
    const nlohmann::json* texts = documentOf(request);
    if (!texts || !texts->is_object() || (!texts->contains("lang1") && !texts->contains("lang2")))
        return Types::MalformedJson;
    checkMembers(request, *texts);
    return mCore->setMessage(textMember(*texts, "lang1"), textMember(*texts, "lang2"));
}

Types::ErrorCode Service::clearMessage(const Request&, Message&)
{
    return mCore->clearMessage();
}

Types::ErrorCode Service::setRoute(const Request& request, Message&)
{
    const nlohmann::json* texts = documentOf(request);
    if (!texts || !texts->is_object() || (!texts->contains("lang1") && !texts->contains("lang2")))
        return Types::MalformedJson;
    checkMembers(request, *texts);
    return mCore->setRoute(textMember(*texts, "lang1"), textMember(*texts, "lang2"));
}

Types::ErrorCode Service::clearRoute(const Request&, Message&)
{
    return mCore->clearRoute();
}

Types::ErrorCode Service::setPlaylistId(const Request& request, Message&)
{
    const nlohmann::json* playlist = documentOf(request);
    if (!playlist || !playlist->is_object() || !playlist->contains("id"))
        return Types::MalformedJson;
    checkMembers(request, *playlist);
    const nlohmann::json& id = numberMember(*playlist, "id");
    const std::optional<int32_t> number = Number::integer<int32_t>(id);
    if (!number)
        throw std::out_of_range("'id' is not a whole number of 32 bits: " + id.dump());
    return mCore->setPlaylistId(*number);
}

Types::ErrorCode Service::getStatus(const Request&, Message& reply)
{
    reply = statusMessage(mCore->status().getIsActive(), 2);
    return Types::Success;
}

Types::ErrorCode Service::getInfo(const Request&, Message& reply)
{
    const nlohmann::json info = {{"device", {{"model", mCore->getModel()}}},
                                 {"service", {{"type", "savren"}, {"version", getProjectVersion()}}}};
    reply = Message{"info", info.dump(), 2, true};
    return Types::Success;
}

Types::ErrorCode Service::clear(const Request&, Message&)
{
    return mCore->clear();
}

Types::ErrorCode Service::restart(const Request&, Message&)
{
    return mCore->restart();
}

void Service::statusCallback(const Types::Status& status)
{
    mService.publish(statusMessage(status.getIsActive(), 0));
}

nlohmann::json Service::getConfigCallback() const
{
    return settings().toJson();
}

void Service::setConfigCallback(const nlohmann::json& section)
{
    // A settings file's bad value gives way to the one in force.
    const nlohmann::json accepted = schema().accepted(section, "mqtt");
    {
        std::lock_guard lock(mSettingsLock);
        mSettings.fromJson(accepted);
    }
    // Only new broker settings make a new connection, on the link's own
    // thread (on this, the client's callback thread, the old connection's
    // disconnect could not complete); what is received meanwhile stays
    // queued and is answered on the new connection.
    mService.restartIfBrokerChanged();
}

} // namespace ulvo::Savren::API::MQTT
