#include "API/MQTT/Service.h"

#include <cstdarg>
#include <stdexcept>

#include "JsonMember.h"
#include "MQTT/Login.h"
#include "Printers/Rules.h"
#include "MQTT/Json.h"
#include "MQTT/Payload.h"
#include "Printers/Custom/TL60/Driver.h"
#include "String.h"
#include "Thread.h"
#include "Utils.h"
#include "Version.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::API::MQTT {

namespace {

constexpr int LastWillPauseMs = 100;
constexpr int DisconnectWaitMs = 100;

const nlohmann::json& member(const nlohmann::json& object, const char* name)
{
    static const nlohmann::json null;
    return object.is_object() && object.contains(name) ? object.at(name) : null;
}

} // namespace

const std::map<std::string, Service::Handler> Service::mSubscriptions = {
    {"config/get", &Service::getConfig},
    {"config/set", &Service::setConfig},
    {"cut", &Service::cut},
    {"defaults", &Service::defaults},
    {"feed", &Service::feed},
    {"fullcut", &Service::fullCut},
    {"info/get", &Service::getInfo},
    {"print/barcode", &Service::printBarcode},
    {"print/hex", &Service::printHex},
    {"print/image", &Service::printImg},
    {"print/image/buffer", &Service::printImgBuffer},
    {"print/line", &Service::printLine},
    {"print/qr", &Service::printQr},
    {"reset", &Service::reset},
    {"status/get", &Service::getStatus},
    {"style/get", &Service::getStyle},
    {"style/set", &Service::setStyle},
};

const std::map<std::string, Service::RpcHandler> Service::mRpcSubscriptions = {
    {"print/page", &Service::printPage},
};

Service::Service(std::shared_ptr<Dovrel> dovrel, std::shared_ptr<TCP::Service> tcpService)
    : mDovrel(std::move(dovrel)),
      mTcpService(std::move(tcpService)),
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
                 ::MQTT::Link::addTopics(topics, base, mRpcSubscriptions, "/request/+");
                 return topics;
             },
             .connected = [this] { onConnected(); },
             .disconnected = {},
             .restarting = [this] {
                 // The broker learns of the restart as of a stop.
                 mRestarting = true;
                 publish(getStatus({}));
                 Thread::sleep(LastWillPauseMs);
             },
             .received = [this](const std::string& topic, const std::string& payload, int qos,
                                bool retained) { onMessageReceived(topic, payload, qos, retained); },
             .will = {}},
            RetryMs)
{
    mRegistration->service = this;
    mDovrel->addStatusCallback([registration = mRegistration](Types::Status status) {
        std::lock_guard lock(registration->lock);
        if (registration->service)
            registration->service->statusCallback(status);
    });
    mDovrel->addGetConfigCallback("mqtt", [this] { return getConfigCallback(); });
    mDovrel->addSetConfigCallback("mqtt", [this](const nlohmann::json& config) { setConfigCallback(config); });
}

const ::MQTT::Schema& Service::schema()
{
    using ::MQTT::Kind;
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules = {
            {.key = "statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX},
            {.key = "tcp/interface", .kind = Kind::Text},
            {.key = "tcp/port", .kind = Kind::Integer, .min = 1, .max = 65535},
        };
        for (::MQTT::Rule& rule : ::MQTT::connectionRules("mqtt"))
            rules.push_back(std::move(rule));
        for (::MQTT::Rule& rule : ::MQTT::under("printer", Printers::printerRules()))
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

Service::~Service()
{
    {
        std::lock_guard lock(mRegistration->lock);
        mRegistration->service = nullptr;
    }
    mLink.stop(0);
    mInbox.close();  // its jobs use the members below
}

void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[MQTT::Service] ", format, args);
    va_end(args);
}

Config Service::settings() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig;
}

// --- life cycle ---------------------------------------------------------------

void Service::start()
{
    std::lock_guard life(mLifeLock);
    if (mRunning)
        return;
    mRunning = true;
    log(Log::Debug, "MQTT::Service starting...");
    const std::string clientId = "dovrel" + Utils::getProcessId();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", ::MQTT::maskedUrl(settings().url()).c_str(),
        clientId.c_str());
    mLink.setClientId(clientId);
    mLink.start();
}

void Service::stop()
{
    std::lock_guard life(mLifeLock);
    if (!mRunning)
        return;
    mRunning = false;
    log(Log::Debug, "Publishing last will...");
    publish(getStatus({}));
    Thread::sleep(LastWillPauseMs);
    log(Log::Debug, "Stopping MQTT::Service...");
    mLink.stop(DisconnectWaitMs);
    log(Log::Debug, "MQTT::Service stopped");
}

void Service::setConfigCallback(const nlohmann::json& config)
{
    nlohmann::json section = config;
    // The published settings carry the mask; sent back, it means "unchanged".
    if (section.is_object()) {
        auto password = section.find("password");
        if (password != section.end() && *password == PasswordMask)
            section.erase(password);
    }
    // A settings file's bad value gives way to the one in force.
    section = schema().accepted(section, "mqtt");
    {
        std::lock_guard lock(mConfigLock);
        mConfig.fromJson(section);
    }
    // The link reconnects on its own thread: on the client's callback thread
    // (a "config/set") the old connection's disconnect could not complete.
    if (mRunning)
        mLink.restart();
}

nlohmann::json Service::getConfigCallback() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig.toJson();
}

// --- connection ---------------------------------------------------------------

void Service::onConnected()
{
    mRestarting = false;
    publish(getConfig({}));
    publish(getInfo({}));
    publish(getStatus({}));
}

// --- commands -----------------------------------------------------------------

std::string Service::removeBase(const std::string& topic) const
{
    const std::string base = settings().base();
    const size_t at = topic.find(base);
    if (at == std::string::npos)
        return topic;
    const size_t from = at + base.size() + 1;
    return from < topic.size() ? topic.substr(from) : std::string();
}

bool Service::isRpc(const std::string& topic) const
{
    log(Log::Debug, "Checking for RCP command..");
    const size_t at = topic.find("/request/");
    if (at == std::string::npos) {
        log(Log::Debug, "No /request/ found. Not RPC command.");
        return false;
    }
    if (!mRpcSubscriptions.count(topic.substr(0, at))) {
        log(Log::Debug, "Not in subscription list. Not RPC command.");
        return false;
    }
    return true;
}

std::string Service::extractRpcID(const std::string& topic)
{
    return topic.substr(topic.find("/request/") + 9);
}

void Service::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    // Read once within its bounds before anything logs or walks it.
    const ::MQTT::Payload read = ::MQTT::readPayload(payload);
    if (Log::enabled(Log::Info))  // masking copies the document: only when it is shown
        log(Log::Info, "%s message received (qos=%d) %s : %s", retained ? "Retained" : "New", qos, topic.c_str(),
            read.loggable().c_str());
    const std::string request = removeBase(topic);
    if (read.refused()) {
        // Refused at once: nothing of it is worth a place in the queue.
        log(Log::Warning, "Command failed: %s, reason: %s", request.c_str(), read.problem().c_str());
        publish(makeErrorMessage(read.problem(), topic));
        return;
    }
    // The library's thread only queues: a long print must not hold the
    // broker link.
    if (!mInbox.post(request, [this, topic, request, payload] { dispatch(topic, request, payload); }))
        publish(makeErrorMessage("too many commands waiting", topic));
}

void Service::dispatch(const std::string& topic, const std::string& request, const std::string& payload)
{
    try {
        Message reply;
        if (isRpc(request)) {
            const std::string name = request.substr(0, request.find("/request/"));
            const std::string id = extractRpcID(request);
            log(Log::Debug, "Command: %s", name.c_str());
            log(Log::Debug, "ID     : %s", id.c_str());
            reply = (this->*mRpcSubscriptions.at(name))(payload, id);
        } else if (const auto it = mSubscriptions.find(request); it != mSubscriptions.end()) {
            log(Log::Debug, "Calling: %s", request.c_str());
            reply = (this->*(it->second))(payload);
        } else {
            throw std::invalid_argument("Invalid topic");
        }
        if (!reply.payload.empty())
            publish(reply);
    } catch (const std::exception& e) {
        const std::string what = ::MQTT::failureText(e);
        log(Log::Warning, "Command failed: %s, reason: %s", request.c_str(), what.c_str());
        publish(makeErrorMessage(what, topic));
    }
}

Message Service::makeErrorMessage(const std::string& error, const std::string& command)
{
    log(Log::Debug, "Command %s failed. Error message published to MQTT broker", command.c_str());
    const nlohmann::json message = {{"command", command}, {"error", error}};
    return Message{"error", message.dump(), 0, false};
}

void Service::publish(const Message& message)
{
    const std::string topic = Utils::combinePath(settings().base(), message.topic);
    if (Log::enabled(Log::Info))
        log(Log::Info, "Publishing %smessage (qos=%d) on %s : %s", message.retained ? "retained " : "", message.qos,
            topic.c_str(), ::MQTT::loggablePayload(message.payload).c_str());
    mLink.publish(topic, message.payload, message.qos, message.retained);
}

Message Service::statusMessage(const Types::Status& status, int qos) const
{
    const nlohmann::json message = {
        {"device", "0x" + Helpers::bytesToHex(uint32_t(status.toBitset().to_ulong()))},
        {"printer", status.toJson()},
        {"service", mRunning.load() && !mRestarting.load()},
    };
    return Message{"status", message.dump(), qos, true};
}

void Service::statusCallback(Types::Status status)
{
    publish(statusMessage(status, 0));
}

Message Service::getStatus(const std::string&)
{
    return statusMessage(mDovrel->status(), 2);
}

Message Service::getConfig(const std::string&)
{
    return Message{"config", ::MQTT::dumpJson(schema().masked(mDovrel->getConfig())), 2, true};
}

Message Service::setConfig(const std::string& payload)
{
    // The published settings sent back keep every masked secret as stored.
    const nlohmann::json config = ::MQTT::keepMaskedSecrets(::MQTT::parsePayload(payload), mDovrel->getConfig());
    // Nothing is applied or saved unless every key is known and valid.
    if (const auto refusal = schema().check(config))
        throw std::invalid_argument(refusal->text());
    const Config current = settings();
    if (const auto refusal = ::MQTT::loginFault(config.value("mqtt", nlohmann::json::object()),
                                                {current.url(), current.username(), current.password()}, "mqtt"))
        throw std::invalid_argument(refusal->text());
    mDovrel->setConfig(config);
    return getConfig(payload);
}

Message Service::getInfo(const std::string&)
{
    const auto query = [](auto f) -> nlohmann::json {
        try {
            return f();
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    const nlohmann::json info = {
        {"device",
         {{"firmware", query([this] { return mDovrel->getFirmware(); })},
          {"manufacturer", query([this] { return mDovrel->getManufacturer(); })},
          {"model", query([this] { return mDovrel->getModel(); })},
          {"path", query([this] { return mDovrel->getDevice(); })},
          {"type", query([this] { return mDovrel->getType(); })}}},
        {"service", {{"type", "printer"}, {"version", getProjectVersion()}}},
    };
    return Message{"info", info.dump(), 2, true};
}

Message Service::getStyle(const std::string&)
{
    return Message{"style", mDovrel->getStyle().toJson().dump(), 0, false};
}

Message Service::setStyle(const std::string& payload)
{
    Types::Style style = mDovrel->getStyle();
    style.fromJson(::MQTT::parsePayload(payload));
    mDovrel->setStyle(style);
    return getStyle(payload);
}

Message Service::cut(const std::string&)
{
    mDovrel->cut(false);
    return {};
}

Message Service::fullCut(const std::string&)
{
    mDovrel->cut(true);
    return {};
}

Message Service::defaults(const std::string&)
{
    mDovrel->defaults();
    return {};
}

Message Service::reset(const std::string&)
{
    mDovrel->reset();
    return {};
}

Message Service::feed(const std::string& payload)
{
    uint32_t lines = 1;
    if (!payload.empty())
        lines = JsonMember::required<uint32_t>(::MQTT::parsePayload(payload), "lines");
    mDovrel->feed(lines);
    return {};
}

Message Service::printLine(const std::string& payload)
{
    mDovrel->printUtf8Line(payload);
    return {};
}

Message Service::printHex(const std::string& payload)
{
    mDovrel->printHex(payload);
    return {};
}

Message Service::printImg(const std::string& payload)
{
    mDovrel->printImg(member(::MQTT::parsePayload(payload), "filename").get<std::string>());
    return {};
}

Message Service::printImgBuffer(const std::string& payload)
{
    const nlohmann::json image = ::MQTT::parsePayload(payload);
    const std::vector<uint8_t> data = Helpers::hexToBytes(member(image, "data").get<std::string>());
    mDovrel->printImgBuffer(data, JsonMember::required<uint32_t>(image, "width"),
                            JsonMember::required<uint32_t>(image, "height"));
    return {};
}

Message Service::printQr(const std::string& payload)
{
    const nlohmann::json qr = ::MQTT::parsePayload(payload);
    const nlohmann::json& level = member(qr, "errorCorrection");
    const nlohmann::json& code = member(qr, "code");
    if (code.is_null() || ((code.is_object() || code.is_array()) && code.empty()))
        throw std::invalid_argument("code is empty");
    mDovrel->printQR(Types::QrCode(code.get<std::string>(), level.is_null() ? std::string() : level.get<std::string>()));
    return {};
}

Message Service::printBarcode(const std::string& payload)
{
    const nlohmann::json barcode = ::MQTT::parsePayload(payload);
    const auto text = [&](const char* name) {
        const nlohmann::json& value = member(barcode, name);
        return value.is_null() ? std::string() : value.get<std::string>();
    };
    mDovrel->printBarcode(Types::Barcode(member(barcode, "code").get<std::string>(), text("type"), text("hri")));
    return {};
}

Message Service::printPage(const std::string& payload, const std::string& id)
{
    Message reply{"print/page/response/" + id, nlohmann::json({{"completed", true}}).dump(), 2, false};
    if (payload.empty())
        return reply;
    std::string line;
    uint32_t counter = 0;
    try {
        const nlohmann::json page = ::MQTT::parsePayload(payload);
        const nlohmann::json elements = page.is_array() || page.is_object() ? page
                                        : page.is_null()                    ? nlohmann::json::array()
                                                                            : nlohmann::json::array({page});
        for (const nlohmann::json& element : elements) {
            line = element.get<std::string>();
            if (line.empty() || line[0] != '@')
                line = "@utf8='" + Helpers::escapeChar(line, '\'') + "'";
            mTcpService->parse(line);
            ++counter;
        }
    } catch (const std::exception& e) {
        nlohmann::json description = nlohmann::json::parse(e.what(), nullptr, false);
        if (description.is_discarded())
            description = e.what();
        const nlohmann::json failure = {
            {"completed", false},
            {"error", {{"command", line}, {"description", description}, {"index", counter}}},
        };
        reply.payload = failure.dump();
        log(Log::Warning, "%s", reply.payload.c_str());
        // The TL60 lost its device: detect the printer again.
        if (dynamic_cast<const Printers::Custom::TL60::IOError*>(&e) != nullptr)
            mDovrel->restart();
    }
    return reply;
}

} // namespace ulvo::Dovrel::API::MQTT
