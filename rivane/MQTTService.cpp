#include "MQTTService.h"

#include "JsonMember.h"
#include "MQTT/Payload.h"
#include "String.h"
#include "Utils.h"

#include <cstdarg>
#include <stdexcept>

namespace IPC::MQTT {

namespace {

constexpr const char* RequestMark = "/request/";
constexpr const char* LastWill = "{ \"service\": false }";

// A present key must have the type asked for, a number its type's range;
// the error names the key.
template <typename T>
T member(const nlohmann::json& request, const char* key, T fallback)
{
    return JsonMember::optional<T>(request, key, fallback);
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

nlohmann::json cardRequest(const std::string& payload)
{
    if (payload.size() > CardRequestBytes)
        throw std::invalid_argument("Invalid value of data: larger than a card can hold (" +
                                    std::to_string(CardRequestBytes) + " bytes of text)");
    return parseJson(payload, CardRequestBounds);
}

const std::map<std::string, Service::MessageHandler> Service::MessageHandlers = {
    {"enable", &Service::enableRF},
    {"disable", &Service::disableRF},
    {"info/get", &Service::getInfo},
    {"status/get", &Service::getStatus},
    {"config/get", &Service::getConfig},
    {"config/set", &Service::setConfig},
    {"beep", &Service::beepBuzzer},
    {"beep/valid", &Service::beepBuzzerValid},
    {"beep/invalid", &Service::beepBuzzerInvalid},
    {"card/read", &Service::readCard},
    {"card/write", &Service::writeCard},
    {"card/create", &Service::createCard},
};

const std::map<std::string, Service::RpcMessageHandler> Service::RpcMessageHandlers = {
    {"info/get", &Service::rpcGetInfo},
    {"status/get", &Service::rpcGetStatus},
    {"config/get", &Service::rpcGetConfig},
    {"config/set", &Service::rpcSetConfig},
    {"beep", &Service::rpcBeepBuzzer},
    {"enable", &Service::rpcEnableRF},
    {"disable", &Service::rpcDisableRF},
    {"card/create", &Service::rpcCreateCard},
    {"card/read", &Service::rpcReadCard},
    {"card/write", &Service::rpcWriteCard},
    {"sam/unlock", &Service::rpcSamCommand},
    {"sam/+", &Service::rpcSamCommand},
};

Service::Service(const Config& config, RFID::Manager& manager)
    : Vestra::Service(""),
      m_config(std::make_shared<const Config>(config)),
      m_manager(manager),
      m_link("MQTT",
             {.login = [this] {
                  const Config section = this->config();
                  return ::MQTT::Link::Login{section.url(), section.username(), section.password()};
              },
              .topics = [this] { return subscriptionTopics(this->config().base()); },
              .connected = [this] { onConnected(); },
              .disconnected = {},
              .restarting = {},
              .received = [this](const std::string& topic, const std::string& payload, int qos,
                                 bool retained) { onMessageReceived(topic, payload, qos, retained); },
             .will = {}},
             RetryMs)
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
    m_link.stop(0);
    // Jobs still waiting are dropped, one under way is waited for: the
    // members its handler uses are still here.
    m_inbox.close();
}

void Service::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[MQTT] ", format, args);
    va_end(args);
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

void Service::publish(const Message& message)
{
    const std::string topic = Utils::combinePath(config().base(), message.topic);
    log(Log::Debug, "Publishing to : %s", topic.c_str());
    m_link.publish(topic, message.payload, message.qos, message.retained);
}

// --- connection ---------------------------------------------------------------

void Service::onStart()
{
    const std::string clientId = "rivane_" + Utils::getProcessId();
    const Config section = config();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", ::MQTT::maskedUrl(section.url()).c_str(),
        clientId.c_str());
    m_link.setClientId(clientId);
    m_link.setWill(Utils::combinePath(section.base(), "status"), LastWill, 1, true);
    m_link.start();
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
    m_link.stop(0);
}

std::vector<std::string> Service::subscriptionTopics(const std::string& base)
{
    std::vector<std::string> topics;
    for (const auto& entry : MessageHandlers)
        topics.push_back(Utils::combinePath(base, entry.first));
    for (const auto& entry : RpcMessageHandlers)
        topics.push_back(Utils::combinePath(base, entry.first) + "/request/+");
    return topics;
}

void Service::onConnected()
{
    m_connected.Post();
    publish(makeStatusMessage(m_manager.status()));
}

// --- receiving and dispatch ---------------------------------------------------

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    log(Log::Info, "Received from : %s", topic.c_str());
    if (Log::enabled(Log::Debug)) {
        log(Log::Debug, "QoS      : %d", qos);
        log(Log::Debug, "Retained : %s", retained ? "true" : "false");
        log(Log::Debug, "Data     : %s", loggablePayload(payload).c_str());
    }
    if (!isRunning())
        return;
    const std::string command = removeBase(topic);
    // Only queued here, within the lane's bounds: a payload past the size
    // bound is refused unread, and a refusal is answered like any failure.
    const auto admission = m_inbox.offer(isRpc(command) ? extractRpcCommand(command) : command, payload.size(),
                                         [this, message = Message{command, payload, qos, retained}] {
                                             onMessage(message);
                                         });
    if (admission == ::MQTT::Inbox::Admission::Taken)
        return;
    const char* what = ::MQTT::Inbox::refusal(admission);
    log(Log::Warning, "Command failed: %s, reason: %s", command.c_str(), what);
    publish(makeErrorMessage(command, -1, what));
}

std::string Service::removeBase(const std::string& topic) const
{
    const std::string base = config().base();
    const size_t at = topic.find(base);
    if (at == std::string::npos)
        return topic;
    const size_t start = at + base.size() + 1;
    return start >= topic.size() ? std::string() : topic.substr(start);
}

bool Service::isRpc(const std::string& topic)
{
    log(Log::Debug, "Checking for RPC command.");
    if (topic.find(RequestMark) == std::string::npos) {
        log(Log::Debug, "No /request/ found. Not RPC command.");
        return false;
    }
    return getRpcHandler(topic) != nullptr;
}

std::string Service::extractRpcCommand(const std::string& topic)
{
    return topic.substr(0, topic.find(RequestMark));
}

std::string Service::extractRpcID(const std::string& topic)
{
    const size_t at = topic.find(RequestMark);
    return at == std::string::npos ? std::string() : topic.substr(at + std::string(RequestMark).size());
}

bool Service::matchTopic(const std::string& topic, const std::string& pattern)
{
    std::string glob = pattern;
    for (char& c : glob)
        if (c == '+' || c == '#')
            c = '*';
    return Utils::match(extractRpcCommand(topic), glob);
}

Service::RpcMessageHandler Service::getRpcHandler(const std::string& topic)
{
    for (const auto& [pattern, handler] : RpcMessageHandlers)
        if (matchTopic(topic, pattern))
            return handler;
    return nullptr;
}

void Service::onMessage(const Message& message)
{
    try {
        Message reply;
        if (isRpc(message.topic)) {
            const std::string command = extractRpcCommand(message.topic);
            const std::string id = extractRpcID(message.topic);
            log(Log::Debug, "RPC Command   : cmd=%s, id=%s", command.c_str(), id.c_str());
            reply = (this->*getRpcHandler(message.topic))(command, id, message.payload);
        } else {
            const auto handler = MessageHandlers.find(message.topic);
            if (handler == MessageHandlers.end())
                throw std::invalid_argument("Invalid topic");
            log(Log::Debug, "Command       : %s", message.topic.c_str());
            reply = (this->*handler->second)(message.payload);
        }
        if (!reply.payload.empty())
            publish(reply);
    } catch (const std::exception& e) {
        log(Log::Warning, "Command failed: %s, reason: %s", message.topic.c_str(), ::MQTT::failureText(e).c_str());
        publish(makeErrorMessage(message.topic, -1, ::MQTT::failureText(e)));
    }
}

// --- card-engine calls --------------------------------------------------------

bool Service::enable(const nlohmann::json& request)
{
    const bool autoread = member<bool>(request, "autoread", false);
    const unsigned usageLogs = member<unsigned>(request, "usageLogs", 1);
    const unsigned topupLogs = member<unsigned>(request, "topupLogs", 0);
    return m_manager.enableRF(autoread, usageLogs, topupLogs);
}

std::shared_ptr<RFID::Card> Service::read(const nlohmann::json& request)
{
    const std::string templateName = member<std::string>(request, "template", "auto");
    const unsigned usageLogs = member<unsigned>(request, "usageLogs", 1);
    const unsigned topupLogs = member<unsigned>(request, "topupLogs", 0);
    return m_manager.readCard(templateName, usageLogs, topupLogs);
}

std::shared_ptr<RFID::Card> Service::write(const nlohmann::json& request)
{
    const VariantMap data = dataMap(request);
    return m_manager.writeCard(data, member<std::string>(request, "template", "auto"));
}

std::shared_ptr<RFID::Card> Service::create(const nlohmann::json& request)
{
    if (!request.is_object() || !request.contains("template"))
        throw std::invalid_argument("Missing key 'template'");
    const std::string templateName = request.at("template").get<std::string>();
    return m_manager.createCard(templateName, dataMap(request));
}

bool Service::beep(const std::string& payload)
{
    if (payload.empty())
        throw ::MQTT::PayloadError("Invalid JSON (empty payload)");
    const nlohmann::json request = ::MQTT::parsePayload(payload);
    // The reader takes the volume as a byte and the rest as 16 bits: a value
    // that does not fit is refused, never cut.
    return m_manager.beep(JsonMember::required<uint8_t>(request, "volume"),
                          JsonMember::required<uint16_t>(request, "frequency"),
                          JsonMember::required<uint16_t>(request, "on_msec"),
                          JsonMember::required<uint16_t>(request, "off_msec"));
}

nlohmann::json Service::installConfig(const std::string& payload)
{
    const nlohmann::json request = ::MQTT::parsePayload(payload);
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
    {
        std::lock_guard lock(m_configLock);
        m_config = section;
    }
    return section->toJson();
}

Message Service::rpcReply(const std::string& command, const std::string& id, bool done, const nlohmann::json& data)
{
    return done ? makeRPCResponseOK(command, id, data) : makeRPCResponseError(command, id, m_manager.error());
}

// --- plain commands -----------------------------------------------------------

Message Service::enableRF(const std::string& payload)
{
    try {
        if (enable(::MQTT::parsePayload(payload)))
            return {};
        return makeErrorMessage("enable", m_manager.error());
    } catch (const std::exception& e) {
        return makeErrorMessage("enable", -1, ::MQTT::failureText(e));
    }
}

Message Service::disableRF(const std::string&)
{
    return m_manager.disableRF() ? Message{} : makeErrorMessage("disable", m_manager.error());
}

Message Service::getInfo(const std::string&)
{
    return makeInfoMessage(m_manager.info());
}

Message Service::getStatus(const std::string&)
{
    return makeStatusMessage(m_manager.status());
}

Message Service::getConfig(const std::string&)
{
    return makeConfigMessage(config().toJson());
}

Message Service::setConfig(const std::string& payload)
{
    try {
        return makeConfigMessage(installConfig(payload));
    } catch (const std::exception& e) {
        return makeErrorMessage("error", -1, ::MQTT::failureText(e));
    }
}

Message Service::beepBuzzer(const std::string& payload)
{
    beep(payload);
    return {};
}

Message Service::beepBuzzerValid(const std::string&)
{
    m_manager.beepOK();
    return {};
}

Message Service::beepBuzzerInvalid(const std::string&)
{
    m_manager.beepError();
    return {};
}

Message Service::readCard(const std::string& payload)
{
    const auto card = read(::MQTT::parsePayload(payload));
    return card ? makeCardMessage("card/readResp", card, RFID::Error()) : makeErrorMessage("card/read", m_manager.error());
}

Message Service::writeCard(const std::string& payload)
{
    const auto card = write(cardRequest(payload));
    return card ? makeCardMessage("card/written", card, RFID::Error())
                : makeErrorMessage("card/write", m_manager.error());
}

Message Service::createCard(const std::string& payload)
{
    const auto card = create(cardRequest(payload));
    return card ? makeCardMessage("card/created", card, RFID::Error())
                : makeErrorMessage("card/created", m_manager.error());
}

// --- request/response commands ------------------------------------------------

Message Service::rpcGetInfo(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, infoToJson(m_manager.info()));
}

Message Service::rpcGetStatus(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, statusToJson(m_manager.status()));
}

Message Service::rpcGetConfig(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, publishedConfig(config().toJson()));
}

Message Service::rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        return makeRPCResponseOK(command, id, publishedConfig(installConfig(payload)));
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        return rpcReply(command, id, beep(payload), nullptr);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        return rpcReply(command, id, enable(::MQTT::parsePayload(payload)), nullptr);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcDisableRF(const std::string& command, const std::string& id, const std::string&)
{
    return rpcReply(command, id, m_manager.disableRF(), nullptr);
}

Message Service::rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        const auto card = create(cardRequest(payload));
        return rpcReply(command, id, card != nullptr, card ? cardToJson(card) : nlohmann::json());
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcReadCard(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        const auto card = read(::MQTT::parsePayload(payload));
        return rpcReply(command, id, card != nullptr, card ? cardToJson(card) : nlohmann::json());
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        const auto card = write(cardRequest(payload));
        return rpcReply(command, id, card != nullptr, card ? cardToJson(card) : nlohmann::json());
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

Message Service::rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload)
{
    try {
        const nlohmann::json request = ::MQTT::parsePayload(payload);
        const int slot = JsonMember::required<int>(request, "slot");
        const int channel = member<uint8_t>(request, "channel", 0);
        const std::string word =
            command == "sam/command" ? request.at("command").get<std::string>() : command.substr(4);
        nlohmann::json args = request.contains("args") ? request.at("args") : nlohmann::json();
        if (command == "sam/unlock" && request.contains("key"))
            args["key"] = request.at("key");
        if (command == "sam/generateMac" && request.contains("keyRefPos")) {
            args["key"] = {{"position", request.at("keyRefPos")},
                           {"version", request.contains("keyRefVer") ? request.at("keyRefVer") : nlohmann::json(0)}};
            for (const auto& [from, to] : {std::pair{"macTruncate", "size"}, {"data", "data"}, {"filename", "filename"}})
                if (request.contains(from))
                    args[to] = request.at(from);
        }
        nlohmann::json result;
        const bool done = m_manager.samCommand(slot, channel, word, args, result);
        return rpcReply(command, id, done, result);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, ::MQTT::failureText(e));
    }
}

// --- card-manager events (on the engine's thread) ------------------------------

void Service::onRFIDInfoChanged(RFID::Info info)
{
    publish(makeInfoMessage(info));
}

void Service::onRFIDStateChanged(RFID::Manager::State)
{
    publish(makeStatusMessage(m_manager.status()));
}

void Service::onRFIDError(RFID::Error error)
{
    publish(makeErrorMessage("none", error));
}

void Service::onRFIDCardFound(std::shared_ptr<NFC::Tag> tag)
{
    publish(makeNFCTagMessage("card/found", tag));
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> tag)
{
    publish(makeNFCTagMessage("card/removed", tag));
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error)
{
    if (card)
        publish(makeCardMessage("card/autoread", card, error ? *error : RFID::Error()));
}

void Service::onRFIDSamFound(const RFID::SAM::Info& info)
{
    publish(makeSamMessage("sam/found", info));
}

void Service::onRFIDSamRemoved(const RFID::SAM::Info& info)
{
    publish(makeSamMessage("sam/removed", info));
}

void Service::onRFIDSamChanged(const RFID::SAM::Info& info)
{
    publish(makeSamMessage("sam/changed", info));
}

void Service::onRFIDUpdateProgress(int percent, int minutes, int seconds)
{
    publish(makeProgressMessage(percent, minutes, seconds));
}

} // namespace IPC::MQTT
