#include "MQTTService.h"

#include "JsonMember.h"
#include "MQTT/Login.h"
#include "MQTT/Payload.h"
#include "RFIDMqttHandler.h"
#include "ReadDefaults.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace IPC::MQTT {

namespace {

constexpr const char* LastWill = "{ \"service\": false }";

// A present key must have the type asked for, a number its type's range;
// the error names the key.
template <typename T>
T member(const nlohmann::json& request, const char* key, T fallback)
{
    return JsonMember::optional<T>(request, key, fallback);
}

// A count of log entries a read asks for, or its default (readDefaults).
unsigned logCount(const nlohmann::json& request, const char* key)
{
    return member<unsigned>(request, key, readDefaults().at(key).get<unsigned>());
}

} // namespace

// The card data of a write or create: a JSON object (null or absent: none).
// Anything else would be flattened into a key-less value that no layout
// knows and that would stand as the card's data afterwards.
VariantMap dataMap(const nlohmann::json& request)
{
    VariantMap data;
    if (!request.is_object() || !request.contains("data") || request.at("data").is_null())
        return data;
    const nlohmann::json& given = request.at("data");
    if (!given.is_object())
        throw std::invalid_argument("Invalid value of data: not a JSON object of card data");
    data.fromJson(given);
    return data;
}

// A card write or create request. Its data is refused before it is read
// whole when it nests deeper than the layouts' fields ("usageLog", an entry,
// its field: three levels below the request) or is larger than a card holds
// (8 KB, a byte at least for each value; the text of a full card's data is
// well within 64 KB).
static constexpr size_t CardRequestBytes = 64 * 1024;
static constexpr JsonBounds CardRequestBounds{3, 8192, "data"};

::MQTT::Payload cardRequest(std::string_view payload)
{
    if (payload.size() > CardRequestBytes)
        throw std::invalid_argument("Invalid value of data: larger than a card can hold (" +
                                    std::to_string(CardRequestBytes) + " bytes of text)");
    ::MQTT::Payload read;
    read.size = payload.size();
    if (!payload.empty()) {
        read.document = parseJson(payload, CardRequestBounds);
        read.kind = ::MQTT::Payload::Kind::Json;
    }
    return read;
}

namespace {

enum Form { Plain = 1, Call = 2, Both = Plain | Call };

using Names = std::vector<std::string>;

// The members the payload of each plain command and of each call may hold:
// any other is refused naming it before the handler runs (a misspelt
// "autoread" or "data" would otherwise be left out and the command answered
// done). The commands that take nothing take no member either. The SAM
// commands' members depend on the command's name: samCommand checks them.
::MQTT::Service::Check membersOf(const std::string& command)
{
    static const std::map<std::string, Names> members{
        {"beep", {"volume", "frequency", "on_msec", "off_msec"}},
        {"beep/invalid", {}},
        {"beep/valid", {}},
        {"card/create", {"template", "data"}},
        {"card/read", {"template", "usageLogs", "topupLogs"}},
        {"card/write", {"data", "template"}},
        {"config/get", {}},
        {"disable", {}},
        {"enable", {"autoread", "usageLogs", "topupLogs"}},
        {"info/get", {}},
        {"status/get", {}},
    };
    const auto known = members.find(command);
    if (known == members.end())
        return {};
    return [&names = known->second](nlohmann::json& document) { return JsonMember::unknownMember(document, names); };
}

// The members of a SAM command's payload: every command's, and those a
// command converts into its arguments; the arguments themselves are the
// SAM command's (RFID::MqttHandler::arguments).
Names samMembers(const std::string& command)
{
    Names names{"slot", "channel", "args"};
    if (command == "sam/command")
        names.push_back("command");
    if (command == "sam/unlock")
        names.push_back("key");
    if (command == "sam/generateMac")
        names.insert(names.end(), {"keyRefPos", "keyRefVer", "macTruncate", "data", "filename"});
    return names;
}

void refuseUnknown(const std::optional<std::string>& unknown)
{
    if (unknown)
        throw std::invalid_argument(*unknown);
}

} // namespace

::MQTT::Service::Commands Service::commands(Service* self)
{
    using Lane = ::MQTT::Service::Lane;
    const struct {
        const char* name;
        Message (Service::*handler)(const Request&);
        Form form;
        Lane lane = Lane::Command;
        ::MQTT::Service::Reader read{};
        bool quick = false;  // reads the engine's state under its short locks
    } table[] = {
        {"beep", &Service::beep, Both},
        {"beep/invalid", &Service::beepInvalid, Plain},
        {"beep/valid", &Service::beepValid, Plain},
        {"card/create", &Service::createCard, Both, Lane::Command, cardRequest},
        {"card/read", &Service::readCard, Both},
        {"card/write", &Service::writeCard, Both, Lane::Command, cardRequest},
        {"config/get", &Service::getConfig, Both, Lane::Reply},
        {"config/set", &Service::setConfig, Both},
        {"disable", &Service::disable, Both},
        {"enable", &Service::enable, Both},
        {"info/get", &Service::getInfo, Both, Lane::Reply, {}, true},
        {"sam/+", &Service::samCommand, Call},
        {"sam/unlock", &Service::samCommand, Call},
        {"status/get", &Service::getStatus, Both, Lane::Reply, {}, true},
    };
    ::MQTT::Service::Commands commands;
    for (const auto& entry : table)
        commands[entry.name] = {.handler = [self, handler = entry.handler](const Request& request) {
                                    return (self->*handler)(request);
                                },
                                .lane = entry.lane,
                                .call = (entry.form & Call) != 0,
                                .check = membersOf(entry.name),
                                .alsoPlain = entry.form == Both,
                                .read = entry.read,
                                .quick = entry.quick};
    return commands;
}

Service::Service(const Config& config, RFID::Manager& manager)
    : Vestra::Service(""),
      m_config(std::make_shared<const Config>(config)),
      m_manager(manager),
      m_service("MQTT", commands(this),
                {.broker = [this] { return ::MQTT::Service::brokerOf(this->config()); },
                 .error = [this](const std::string& what,
                                 const std::string& topic) { return makeErrorMessage(relative(topic), -1, what); },
                 .connected = [this] { onConnected(); },
                 .restarting = {},
                 .will = [] { return std::optional<::MQTT::Outgoing>({"status", LastWill, 1, true}); },
                 .failed = [this](const Request& request, const std::string& what) { return failed(request, what); },
                 .outside = [this](const std::string& topic,
                                   const std::string& broker) { m_service.answerError("Invalid topic", topic, broker); },
                 .undoMove =
                     [this](const ::MQTT::Service::Broker& good, ::MQTT::BrokerTrial::PutBack) {
                         undoBrokerMove(good);
                         return std::string();
                     }},
                RetryMs, {CommandsWaiting, ::MQTT::Inbox::DefaultBytes})
{
    auto hold = [this](const auto& signal, auto method) {
        const int id = signal.connect_member(this, method);
        m_disconnects.push_back([&signal, id] { signal.disconnect(id); });
    };
    hold(m_manager.infoChanged, &Service::onRFIDInfoChanged);
    hold(m_manager.stateChanged, &Service::onRFIDStateChanged);
    hold(m_manager.errorOccurred, &Service::onRFIDError);
    hold(m_manager.cardFound, &Service::onRFIDCardFound);
    hold(m_manager.cardRemoved, &Service::onRFIDCardRemoved);
    hold(m_manager.cardAutoRead, &Service::onRFIDCardAutoRead);
    hold(m_manager.samFound, &Service::onRFIDSamFound);
    hold(m_manager.samRemoved, &Service::onRFIDSamRemoved);
    hold(m_manager.samChanged, &Service::onRFIDSamChanged);
    hold(m_manager.updateProgress, &Service::onRFIDUpdateProgress);
}

const ::MQTT::Schema& Service::schema()
{
    static const ::MQTT::Schema table(Config::rules());
    return table;
}

Service::~Service()
{
    for (const auto& disconnect : m_disconnects)
        disconnect();
    stop();
    waitStop();
    // Jobs still waiting are dropped, one under way is waited for: the
    // members its handler uses are still here.
    m_service.close();
}

Config Service::config() const
{
    std::lock_guard lock(m_configLock);
    return *m_config;
}

bool Service::waitConnected(int timeoutMs)
{
    return m_connected.Wait(timeoutMs);
}

std::vector<std::string> Service::subscriptionTopics(const std::string& base)
{
    return ::MQTT::Service::topics(commands(nullptr), base);
}

// --- connection ---------------------------------------------------------------

void Service::onStart()
{
    m_service.start("rivane_" + Utils::getProcessId());
}

void Service::task()
{
    std::unique_lock lock(m_stopLock);
    m_stopping.wait(lock, [this] { return !isRunning(); });
}

void Service::stop()
{
    Vestra::Service::stop();
    std::lock_guard lock(m_stopLock);
    m_stopping.notify_all();
}

void Service::onStop()
{
    // Says {"service": false} before it disconnects.
    m_service.stop();
}

void Service::onConnected()
{
    m_connected.Post();
    m_service.publish(makeStatusMessage(m_manager.status()));
    // The settings in force, retained: an undone broker move changed them
    // after the last set was answered.
    m_service.publish(makeConfigMessage(config().toJson()));
}

// --- answers ------------------------------------------------------------------

std::string Service::relative(const std::string& topic) const
{
    const std::string base = config().base() + "/";
    return topic.compare(0, base.size(), base) == 0 ? topic.substr(base.size()) : topic;
}

Message Service::failed(const Request& request, const std::string& what) const
{
    if (!request.id.empty())
        return makeRPCResponseError(request.name, request.id, -1, what);
    // A plain settings change has always reported its failure as "error".
    return makeErrorMessage(request.name == "config/set" ? "error" : request.name, -1, what);
}

Message Service::outcome(const Request& request, bool done, const nlohmann::json& data, const std::string& failedAs)
{
    if (request.id.empty())
        return done ? Message{} : makeErrorMessage(failedAs, m_manager.error());
    return done ? makeRPCResponseOK(request.name, request.id, data)
                : makeRPCResponseError(request.name, request.id, m_manager.error());
}

Message Service::cardOutcome(const Request& request, const std::shared_ptr<RFID::Card>& card, const char* answered,
                             const char* failedAs)
{
    if (!card)
        return outcome(request, false, nullptr, failedAs);
    return request.id.empty() ? makeCardMessage(answered, card, RFID::Error())
                              : makeRPCResponseOK(request.name, request.id, cardToJson(card));
}

// --- commands -----------------------------------------------------------------

Message Service::enable(const Request& request)
{
    const nlohmann::json& document = request.document();
    const bool autoread = member<bool>(document, "autoread", false);
    const unsigned usageLogs = logCount(document, "usageLogs");
    const unsigned topupLogs = logCount(document, "topupLogs");
    return outcome(request, m_manager.enableRF(autoread, usageLogs, topupLogs), nullptr, "enable");
}

Message Service::disable(const Request& request)
{
    return outcome(request, m_manager.disableRF(), nullptr, "disable");
}

Message Service::getInfo(const Request& request)
{
    const RFID::Info info = m_manager.info();
    return request.id.empty() ? makeInfoMessage(info) : makeRPCResponseOK(request.name, request.id, infoToJson(info));
}

Message Service::getStatus(const Request& request)
{
    const RFID::Manager::Status status = m_manager.status();
    return request.id.empty() ? makeStatusMessage(status)
                              : makeRPCResponseOK(request.name, request.id, statusToJson(status));
}

Message Service::getConfig(const Request& request)
{
    const nlohmann::json section = config().toJson();
    return request.id.empty() ? makeConfigMessage(section)
                              : makeRPCResponseOK(request.name, request.id, publishedConfig(section));
}

Message Service::setConfig(const Request& request)
{
    const nlohmann::json section = installConfig(request.document());
    // The retained config follows every set, whichever form it came in.
    if (!request.id.empty())
        m_service.publish(makeConfigMessage(section));
    // New broker settings take a new connection (subscribed under the new
    // base); the rest applies in place. The answer goes out on either.
    m_service.restartIfBrokerChanged();
    return request.id.empty() ? makeConfigMessage(section)
                              : makeRPCResponseOK(request.name, request.id, publishedConfig(section));
}

Message Service::beep(const Request& request)
{
    if (request.payload.kind == ::MQTT::Payload::Kind::Empty)
        throw ::MQTT::PayloadError("Invalid JSON (empty payload)");
    const nlohmann::json& document = request.document();
    // The reader takes the volume as a byte and the rest as 16 bits: a value
    // that does not fit is refused, never cut.
    const bool done = m_manager.beep(JsonMember::required<uint8_t>(document, "volume"),
                                     JsonMember::required<uint16_t>(document, "frequency"),
                                     JsonMember::required<uint16_t>(document, "on_msec"),
                                     JsonMember::required<uint16_t>(document, "off_msec"));
    // The plain form answers nothing either way.
    return request.id.empty() ? Message{} : outcome(request, done, nullptr, request.name);
}

Message Service::beepValid(const Request&)
{
    m_manager.beepOK();
    return {};
}

Message Service::beepInvalid(const Request&)
{
    m_manager.beepError();
    return {};
}

Message Service::readCard(const Request& request)
{
    const nlohmann::json& document = request.document();
    const std::string templateName = member<std::string>(document, "template", "auto");
    const unsigned usageLogs = logCount(document, "usageLogs");
    const unsigned topupLogs = logCount(document, "topupLogs");
    return cardOutcome(request, m_manager.readCard(templateName, usageLogs, topupLogs), "card/readResp",
                       "card/read");
}

Message Service::writeCard(const Request& request)
{
    const nlohmann::json& document = request.document();
    const VariantMap data = dataMap(document);
    return cardOutcome(request, m_manager.writeCard(data, member<std::string>(document, "template", "auto")),
                       "card/written", "card/write");
}

Message Service::createCard(const Request& request)
{
    const nlohmann::json& document = request.document();
    if (!document.is_object() || !document.contains("template"))
        throw std::invalid_argument("Missing key 'template'");
    const std::string templateName = document.at("template").get<std::string>();
    return cardOutcome(request, m_manager.createCard(templateName, dataMap(document)), "card/created",
                       "card/created");
}

Message Service::samCommand(const Request& request)
{
    const nlohmann::json& document = request.document();
    const std::string& command = request.name;
    const int slot = JsonMember::required<int>(document, "slot");
    const int channel = member<uint8_t>(document, "channel", 0);
    refuseUnknown(JsonMember::unknownMember(document, samMembers(command)));
    const std::string word = command == "sam/command" ? document.at("command").get<std::string>() : command.substr(4);
    nlohmann::json args = document.contains("args") ? document.at("args") : nlohmann::json();
    refuseUnknown(RFID::MqttHandler::unknownArgument(word, args, "args/"));
    if (command == "sam/unlock" && document.contains("key")) {
        refuseUnknown(RFID::MqttHandler::unknownArgument(word, {{"key", document.at("key")}}));
        args["key"] = document.at("key");
    }
    if (command == "sam/generateMac" && document.contains("keyRefPos")) {
        args["key"] = {{"position", document.at("keyRefPos")},
                       {"version", document.contains("keyRefVer") ? document.at("keyRefVer") : nlohmann::json(0)}};
        for (const auto& [from, to] : {std::pair{"macTruncate", "size"}, {"data", "data"}, {"filename", "filename"}})
            if (document.contains(from))
                args[to] = document.at(from);
    }
    nlohmann::json result;
    return outcome(request, m_manager.samCommand(slot, channel, word, args, result), result, command);
}

nlohmann::json Service::installConfig(const nlohmann::json& request)
{
    if (!request.is_object())
        throw std::invalid_argument("The configuration is not a JSON object");
    // Nothing is installed unless every key is known and valid.
    if (const auto refusal = schema().check(request))
        throw std::invalid_argument(refusal->text());
    nlohmann::json merged = request;
    // The mask sent back keeps the password in force.
    const auto password = merged.find("password");
    if (password != merged.end() && password->is_string() && password->get<std::string>() == PasswordMask)
        *password = config().password();
    // So does the published address with its password masked.
    const auto url = merged.find("url");
    if (url != merged.end() && url->is_string() && *url == ::MQTT::maskedUrl(config().url()))
        *url = config().url();
    auto section = std::make_shared<const Config>(merged);
    // A set reconnects with the new login: one the broker must refuse would
    // cut the service off.
    if (const auto refusal = ::MQTT::loginFault({section->url(), section->username(), section->password()}))
        throw std::invalid_argument(refusal->text());
    {
        std::lock_guard lock(m_configLock);
        m_config = section;
    }
    return section->toJson();
}

void Service::undoBrokerMove(const ::MQTT::Service::Broker& good)
{
    // A set changes the settings in force only (the file stays as it was
    // read): so does its undo.
    nlohmann::json section = config().toJson();
    section.update(::MQTT::Service::sectionOf(good));
    auto restored = std::make_shared<const Config>(section);
    std::lock_guard lock(m_configLock);
    m_config = std::move(restored);
}

// --- card-manager events (on the engine's thread) ------------------------------

void Service::onRFIDInfoChanged(RFID::Info info)
{
    m_service.publish(makeInfoMessage(info));
}

void Service::onRFIDStateChanged(RFID::Manager::State)
{
    m_service.publish(makeStatusMessage(m_manager.status()));
}

void Service::onRFIDError(RFID::Error error)
{
    m_service.publish(makeErrorMessage("none", error));
}

void Service::onRFIDCardFound(std::shared_ptr<NFC::Tag> tag)
{
    m_service.publish(makeNFCTagMessage("card/found", tag));
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag)
{
    m_service.publish(makeNFCTagMessage("card/removed", tag));
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error)
{
    if (card)
        m_service.publish(makeCardMessage("card/autoread", card, error ? *error : RFID::Error()));
}

void Service::onRFIDSamFound(const RFID::SAM::Info& info)
{
    m_service.publish(makeSamMessage("sam/found", info));
}

void Service::onRFIDSamRemoved(const RFID::SAM::Info& info)
{
    m_service.publish(makeSamMessage("sam/removed", info));
}

void Service::onRFIDSamChanged(const RFID::SAM::Info& info)
{
    m_service.publish(makeSamMessage("sam/changed", info));
}

void Service::onRFIDUpdateProgress(int percent, int minutes, int seconds)
{
    m_service.publish(makeProgressMessage(percent, minutes, seconds));
}

} // namespace IPC::MQTT
