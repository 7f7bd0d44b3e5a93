#include "Manager.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "AtomicFile.h"
#include "Clock.h"
#include "ClockForm.h"
#include "DateTime.h"
#include "FtpClient.h"
#include "FtpLogs.h"
#include "Helpers.h"
#include "Journald.h"
#include "MQTT/Inbox.h"
#include "MQTT/Login.h"
#include "MQTT/Payload.h"
#include "Paths.h"
#include "Power.h"
#include "Stats.h"
#include "Syslog.h"
#include "Utils.h"

namespace Vaduzided {

std::string getProjectVersion()
{
    return "1.0.17";
}

std::string getProjectDescription()
{
    return "Vaduzided Manager";
}

std::string getDefaultConfigFile()
{
    return "./vaduzided.json";
}

namespace {

using nlohmann::json;

constexpr int kReconnectPauseMs = ::MQTT::Link::DefaultRetryMs;
constexpr int kStopPauseMs = 500;
constexpr int64_t kMinStatusPeriodMs = 100;
// A timer period is a signed 32-bit count of milliseconds.
constexpr int64_t kMaxUploadIntervalHours = 596;
constexpr int64_t kHourMs = 3600000;
constexpr int kUploadsStopWaitMs = 30000;
// Requested uploads at once, and how many more may wait their turn.
constexpr size_t kUploadThreads = 2;
constexpr size_t kUploadsWaiting = 64;
// Commands waiting for the command lane, and the payload bytes they may
// hold (a few of the largest taken); one more is refused.
constexpr size_t kCommandsWaiting = 100;
constexpr size_t kCommandBytes = ::MQTT::Inbox::DefaultBytes;
// Answered on arrival: they only read held state and publish it, or (a
// requested upload) only queue onto the upload threads; a thread of the
// command lane would add its own malloc arena for nothing.
const char* const kOnArrival[] = {"config/get", "info/get", "status/get", "logs/upload/request/+"};

bool answeredOnArrival(const std::string& command)
{
    for (const char* pattern : kOnArrival)
        if (Helpers::topicMatch(command, pattern))
            return true;
    return false;
}
const char* const kWindowForm = "%Y%m%dT%H%M%S";
const char* const kPowerKeys[] = {"allowSystemReboot", "allowSystemShutdown"};

// The member at a/b/c when every level is an object, else nullptr.
// The payload's document read within its bounds, or a discarded value.
json documentOrDiscarded(const std::string& payload)
{
    ::MQTT::Payload read = ::MQTT::readPayload(payload);
    return read.json() ? std::move(read.document) : json(json::value_t::discarded);
}

json* memberAt(json& document, std::initializer_list<const char*> keys)
{
    json* node = &document;
    for (const char* key : keys) {
        if (!node->is_object() || !node->contains(key))
            return nullptr;
        node = &(*node)[key];
    }
    return node;
}

} // namespace

Manager::Manager(std::string file, std::unique_ptr<Audio::Mixer> mixer)
    : Logger("vaduzided"),
      commands{
          {"audio/get", &Manager::publishAudioStatus},
          {"audio/microphone/disable", &Manager::audioMicrophoneDisable},
          {"audio/microphone/enable", &Manager::audioMicrophoneEnable},
          {"audio/microphone/get", &Manager::audioMicrophoneGet},
          {"audio/play", &Manager::audioPlay},
          {"audio/set", &Manager::setAudio},
          {"clock/get", &Manager::publishClockStatus},
          {"clock/set", &Manager::setClock},
          {"config/get", &Manager::publishConfigStatus},
          {"config/set", &Manager::setConfig},
          {"info/get", &Manager::publishInfo},
          {"logs/get", &Manager::publishLogs},
          {"logs/set", &Manager::setLogs},
          {"logs/upload", &Manager::uploadLogs},
          {"stats/cpu/get", &Manager::publishCpuStatus},
          {"stats/disks/get", &Manager::publishDisksStatus},
          {"stats/logs/get", &Manager::publishLogsStatus},
          {"stats/memory/get", &Manager::publishMemoryStatus},
          {"status/get", &Manager::publishStatus},
      },
      rpcCommands{
          {"audio/play/request/+", &Manager::audioPlayRpc},
          {"logs/upload/request/+", &Manager::logsUploadRpc},
          {"power/reboot/request/+", &Manager::powerRebootRpc},
          {"power/shutdown/request/+", &Manager::powerShutdownRpc},
      },
      link(std::make_unique<::MQTT::Link>(
          "Manager",
          ::MQTT::Link::Hooks{
              .login = [this] {
                  const MqttConfig broker = mqttConfigSnapshot();
                  return ::MQTT::Link::Login{broker.url(), broker.username(), broker.password()};
              },
              .topics = [this] {
                  std::vector<std::string> topics;
                  for (const auto& entry : commands)
                      topics.push_back(topic(entry.first));
                  for (const auto& entry : rpcCommands)
                      topics.push_back(topic(entry.first));
                  return topics;
              },
              .connected = [this] { onConnected(); },
              .disconnected = {},
              .restarting = {},
              .received = [this](const std::string& topic, const std::string& payload, int qos,
                                 bool retained) { onMessageReceived(topic, payload, qos, retained); },
              // The will follows the base: read before every attempt.
              .will = [this] { return mqttWill(); }},
          kReconnectPauseMs)),
      configFile(std::move(file)),
      audio(std::make_unique<Audio>(std::move(mixer))),
      commandLane(1, kCommandsWaiting, kCommandBytes),
      uploads(kUploadThreads, kUploadsWaiting),
      statusTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::queryStatus, this)),
      uploadTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::uploadLogsPeriodic, this)),
      remoteUploadTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::uploadLogsRemotePeriodic, this))
{
    FtpClient::globalInit();
    readConfig();
    (void)writeConfig();  // logged; the service runs on with the settings read
    const Config settings = configSnapshot();
    Config shown = settings;
    shown.set("logs/ftp/url", Variant(maskUrlPassword(settings.get("logs/ftp/url").toString())));
    shown.print();
    log(Log::Info, "Logs FTP URL: '%s'", maskUrlPassword(settings.logsFtpUrl()).c_str());

    Journald::setSystemMaxFileSize(settings.logsSystemMaxFileSize());
    applySyslogForwarding(settings);
    Journald::flush();
    Journald::setMaxDiskUsage(settings.logsSystemMaxUse());
    Journald::setMaxLevelStore(settings.logsLevel());
    Journald::setMaxLevelSyslog(settings.logsLevel());
    const uint32_t total = settings.logsSystemMaxUse();
    const uint32_t fileSize = settings.logsSystemMaxFileSize();
    Journald::vacuumSize(total != fileSize ? total - fileSize : total);
    Journald::restart();
    Syslog::restart();
    audio->loadAliases(settings.aliasToCardAndChannel());
}

Manager::~Manager()
{
    stop();
    // Its jobs use every member below.
    if (const size_t dropped = commandLane.close())
        log(Log::Warning, "%zu command(s) dropped before they ran", dropped);
    {
        std::lock_guard guard(timerLock);
        timersClosed = true;
        statusTimer->stop();
        uploadTimer->stop();
        remoteUploadTimer->stop();
    }
    // Each timer's destructor waits for a callback in progress; then no
    // broker callback can reach this object once the client is gone.
    statusTimer.reset();
    uploadTimer.reset();
    remoteUploadTimer.reset();
    // Requested uploads still use the client and the settings.
    if (const size_t dropped = uploads.close())
        log(Log::Warning, "%zu requested log upload(s) dropped before they started", dropped);
    audio.reset();  // waits for playbacks, whose end is published
    link.reset();
}

Config Manager::configSnapshot() const
{
    std::lock_guard guard(configLock);
    return config;
}

MqttConfig Manager::mqttConfigSnapshot() const
{
    std::lock_guard guard(configLock);
    return mqttConfig;
}

// ---- settings ----

bool Manager::readConfig()
{
    log(Log::Info, "Reading config file: '%s'...", configFile.c_str());
    // Each value the table refuses gives way to the one in force, so a
    // hand-edited file can never leave settings that later sets trip over.
    const ::MQTT::SettingsFile file = ::MQTT::readSettingsFile(configFile, fileSchema());
    if (file.state == ::MQTT::SettingsFile::State::Missing) {
        log(Log::Warning, "Could not read config file!");
        return false;
    }
    if (file.state != ::MQTT::SettingsFile::State::Read) {
        // Keep the broken file for a person to look at; the defaults replace it.
        const std::string backup = configFile + ".bak";
        const bool kept = std::rename(configFile.c_str(), backup.c_str()) == 0;
        log(Log::Error, "Config file is not valid (%s); %s '%s', using the defaults", file.problem.c_str(),
            kept ? "kept it as" : "could not keep it as", backup.c_str());
        return false;
    }
    std::lock_guard guard(configLock);
    configsFromJson(file.settings);
    return true;
}

AtomicFile::Result Manager::writeConfig()
{
    log(Log::Info, "Writing config file: '%s'...", configFile.c_str());
    std::string text;
    try {
        std::lock_guard guard(configLock);
        json document = config.toJson();
        document["mqtt"] = mqttConfig.toJson();
        text = document.dump(4);
    } catch (const json::exception& e) {
        log(Log::Warning, "Could not write config file! (%s)", e.what());
        return AtomicFile::Result::failed(e.what());
    }
    AtomicFile::Result saved = AtomicFile::write(configFile, text);
    if (!saved)
        log(Log::Warning, "Could not write config file! (%s)", saved.reason().c_str());
    return saved;
}

void Manager::configsFromJson(const json& document)
{
    json copy = document;
    if (copy.is_object() && copy.contains("mqtt")) {
        mqttConfig.fromJson(copy["mqtt"]);
        copy.erase("mqtt");
    }
    config.fromJson(copy);
}

json Manager::publishedConfig() const
{
    json document;
    {
        std::lock_guard guard(configLock);
        document = config.toJson();
    }
    return schema().masked(document);
}

void Manager::applySyslogForwarding(const Config& settings)
{
    std::string target = settings.logsSyslogUrl();
    if (!target.empty() && !Syslog::isValidTarget(target)) {
        log(Log::Error, "logs/syslog/url is not a valid host[:port]; syslog forwarding stays off");
        target.clear();
    }
    if (target.empty()) {
        Syslog::removeForwardingRule();
        Journald::disableSyslogForwarding();
    } else {
        Syslog::setForwardingRule(Syslog::ForwardingRule("*", "*", target));
        Journald::enableSyslogForwarding();
    }
}

void Manager::startStatusTimer(int64_t periodMs)
{
    if (periodMs < kMinStatusPeriodMs) {
        log(Log::Warning, "statusPeriod %lld ms is below %lld ms; using %lld ms", static_cast<long long>(periodMs),
            static_cast<long long>(kMinStatusPeriodMs), static_cast<long long>(kMinStatusPeriodMs));
        periodMs = kMinStatusPeriodMs;
    }
    std::lock_guard guard(timerLock);
    if (!timersClosed)
        statusTimer->start(static_cast<int>(std::min<int64_t>(periodMs, INT_MAX)));
}

void Manager::restartUploadTimers(const Config& settings)
{
    int64_t hours = settings.logsFtpUploadInterval();
    if (hours < 0) {
        log(Log::Warning, "logs/ftp/uploadIntervalHours %lld is negative; uploads stay off",
            static_cast<long long>(hours));
        hours = 0;
    } else if (hours > kMaxUploadIntervalHours) {
        log(Log::Warning, "logs/ftp/uploadIntervalHours %lld is above %lld; using %lld", static_cast<long long>(hours),
            static_cast<long long>(kMaxUploadIntervalHours), static_cast<long long>(kMaxUploadIntervalHours));
        hours = kMaxUploadIntervalHours;
    }
    const bool upload = hours != 0 && !settings.logsFtpUrl().empty();
    const bool remote = upload && !settings.logsRemoteStoragePath().empty();
    std::lock_guard guard(timerLock);
    if (timersClosed)
        return;
    uploadTimer->stop();
    remoteUploadTimer->stop();
    if (upload)
        uploadTimer->start(static_cast<int>(hours * kHourMs));
    if (remote)
        remoteUploadTimer->start(static_cast<int>(hours * kHourMs));
}

void Manager::stopTimers()
{
    std::lock_guard guard(timerLock);
    statusTimer->stop();
    uploadTimer->stop();
    remoteUploadTimer->stop();
}

void Manager::publishConfigStatus(const std::string&, const std::string&)
{
    log(Log::Info, "Configuration settings published to MQTT broker");
    publish("config", publishedConfig().dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

std::optional<std::string> syslogTargetFault(const json& target)
{
    const std::string& text = target.get_ref<const std::string&>();
    if (text.empty() || Syslog::isValidTarget(text))
        return std::nullopt;
    return "must be host[:port] (a name, an IPv4 address or a bracketed IPv6 address; port 1-65535)";
}

} // namespace

namespace {

// The settings a config/set may carry. A threshold above 100 is how a
// watch is turned off.
std::vector<::MQTT::Rule> settingRules()
{
    using ::MQTT::Kind;
    std::vector<::MQTT::Rule> rules = {
        {.key = "cpuThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "diskThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "memoryThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "logsThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "audio/alias/*/card", .kind = Kind::Text},
        {.key = "audio/alias/*/channel", .kind = Kind::Text},
        {.key = "logs/ftp/url", .kind = Kind::Url},
        {.key = "logs/ftp/uploadIntervalHours", .kind = Kind::Integer, .min = 0, .max = double(kMaxUploadIntervalHours)},
        {.key = "logs/syslog/url", .kind = Kind::Text, .check = syslogTargetFault},
        {.key = "logs/level", .kind = Kind::Integer, .min = 0, .max = 7},
        {.key = "logs/maxFileSizeMb", .kind = Kind::Integer, .min = 1, .max = 1 << 20},
        {.key = "logs/totalMb", .kind = Kind::Integer, .min = 1, .max = 1 << 20},
        {.key = "logs/remoteStoragePath", .kind = Kind::Text},
        {.key = "mqtt/statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT_MAX},
    };
    for (::MQTT::Rule& rule : ::MQTT::connectionRules("mqtt"))
        rules.push_back(std::move(rule));
    return rules;
}

} // namespace

const ::MQTT::Schema& Manager::schema()
{
    static const ::MQTT::Schema table(settingRules());
    return table;
}

const ::MQTT::Schema& Manager::fileSchema()
{
    static const ::MQTT::Schema table([] {
        // A period below the shortest is raised to it at start (the first
        // rule of a key wins over the set's).
        std::vector<::MQTT::Rule> rules = {
            {.key = "mqtt/statusPeriod", .kind = ::MQTT::Kind::Integer, .min = INT_MIN, .max = INT_MAX},
        };
        for (const char* key : kPowerKeys)
            rules.push_back({.key = key, .kind = ::MQTT::Kind::Boolean});
        for (::MQTT::Rule& rule : settingRules())
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

void Manager::setConfig(const std::string& command, const std::string& payload)
{
    log(Log::Info, "Updating Configuration settings...");
    json request = ::MQTT::parsePayload(payload);
    if (!request.is_object())
        throw std::invalid_argument("The settings must be a JSON object");

    // Power permissions come from the settings file only.
    for (const char* key : kPowerKeys) {
        if (request.contains(key)) {
            log(Log::Warning, "'%s' can only be changed in the settings file; ignored", key);
            request.erase(key);
        }
    }
    // Nothing is applied or saved unless every key is known and valid.
    if (const auto refusal = schema().check(request))
        throw std::invalid_argument(refusal->text());

    json oldConfig, oldMqtt, newConfig, newMqtt;
    Config settings;
    MqttConfig broker;
    {
        std::lock_guard guard(configLock);
        // The FTP address is published masked; that form sent back means "unchanged".
        if (json* url = memberAt(request, {"logs", "ftp", "url"}); url && url->is_string()) {
            const std::string current = config.get("logs/ftp/url").toString();
            if (url->get<std::string>() == maskUrlPassword(current))
                *url = current;
        }
        if (const auto refusal = ::MQTT::loginFault(
                request.value("mqtt", json::object()),
                {mqttConfig.url(), mqttConfig.username(), mqttConfig.password()}, "mqtt"))
            throw std::invalid_argument(refusal->text());
        const Config savedConfig = config;
        const MqttConfig savedMqtt = mqttConfig;
        oldConfig = config.toJson();
        oldMqtt = mqttConfig.toJson();
        configsFromJson(request);
        if (const AtomicFile::Result saved = writeConfig(); !saved) {
            config = savedConfig;
            mqttConfig = savedMqtt;
            throw std::runtime_error("Could not save configuration file: " + saved.reason());
        }
        newConfig = config.toJson();
        newMqtt = mqttConfig.toJson();
        settings = config;
        broker = mqttConfig;
    }

    const auto syslogUrl = [](json& document) {
        const json* url = memberAt(document, {"logs", "syslog", "url"});
        return url ? *url : json();
    };
    if (syslogUrl(oldConfig) != syslogUrl(newConfig)) {
        applySyslogForwarding(settings);
        Syslog::restart();
    }
    if (oldConfig.value("logs", json()) != newConfig.value("logs", json())) {
        Journald::flush();
        Journald::setMaxDiskUsage(settings.logsSystemMaxUse());
        Journald::setMaxLevelStore(settings.logsLevel());
        Journald::setMaxLevelSyslog(settings.logsLevel());
        Journald::restart();
        restartUploadTimers(settings);
    }
    if (oldMqtt != newMqtt) {
        link->restart();
        {
            std::lock_guard guard(timerLock);
            if (!timersClosed)
                statusTimer->stop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPauseMs));
        if (running)
            startStatusTimer(broker.statusPeriod());
    }
    log(Log::Info, "Configuration settings updated!");
    publishConfigStatus("", "");
    (void)command;
}

// ---- start, stop, connection ----

void Manager::start()
{
    if (running.exchange(true))
        return;
    log(Log::Info, "Starting...");
    const MqttConfig broker = mqttConfigSnapshot();
    const Config settings = configSnapshot();
    const std::string clientId = "vaduzided_" + Utils::getProcessId();
    log(Log::Info, "Connecting to MQTT broker %s (clientId=%s).", ::MQTT::maskedUrl(broker.url()).c_str(),
        clientId.c_str());
    link->setClientId(clientId);
    // The will covers the first connection too (set with the login): a crash
    // before it must not leave {"service": true} retained.
    link->start();
    startStatusTimer(broker.statusPeriod());
    restartUploadTimers(settings);
    log(Log::Info, "Started");
}

void Manager::stop()
{
    {
        std::lock_guard guard(waitLock);
        if (!running.exchange(false))
            return;
    }
    waitWake.notify_all();
    log(Log::Info, "Stopping...");
    if (audio->microphoneEnabled())
        audio->microphoneDisable();
    stopTimers();
    waitForUploads(kUploadsStopWaitMs);
    publishStatus("", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPauseMs));
    log(Log::Info, "Disconnecting mqtt");
    link->stop(0);
    log(Log::Info, "Stopped");
}

std::string Manager::topic(const std::string& name) const
{
    return Utils::combinePath(mqttConfigSnapshot().base(), name);
}

void Manager::publish(const std::string& name, const std::string& payload, bool retained)
{
    link->publish(topic(name), payload, 0, retained);
}

std::optional<::MQTT::Link::Will> Manager::mqttWill() const
{
    return ::MQTT::Link::Will{topic("status"),
                              json{{"service", false}}.dump(-1, ' ', false, json::error_handler_t::replace), 0, true};
}

void Manager::onConnected()
{
    const std::pair<const char*, Handler> announcements[] = {
        {"config/get", &Manager::publishConfigStatus},   {"status/get", &Manager::publishStatus},
        {"info/get", &Manager::publishInfo},             {"stats/disks/get", &Manager::publishDisksStatus},
        {"stats/memory/get", &Manager::publishMemoryStatus}, {"stats/logs/get", &Manager::publishLogsStatus},
    };
    for (const auto& [name, handler] : announcements) {
        try {
            (this->*handler)("", "");
        } catch (const std::exception& e) {
            publishError(e.what(), topic(name));
        }
    }
}

void Manager::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    log(Log::Debug, "New message received.");
    log(Log::Debug, "Topic    : %s", topic.c_str());
    // Read once within its bounds before anything logs or walks it.
    const ::MQTT::Payload read = ::MQTT::readPayload(payload);
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Data     : %s", read.loggable().c_str());
    log(Log::Debug, "QoS      : %d", qos);
    log(Log::Debug, "Retained : %s.", retained ? "true" : "false");

    const std::string base = mqttConfigSnapshot().base();
    if (topic.rfind(base, 0) != 0 || topic.size() <= base.size() || topic[base.size()] != '/') {
        log(Log::Debug, "Topic does not contain base_topic=%s.", base.c_str());
        return;
    }
    const std::string command = topic.substr(base.size() + 1);
    try {
        if (read.refused())
            throw ::MQTT::PayloadError(read.problem());
        // Replies and queued uploads are taken here at once; every
        // other command waits its turn on the command lane, so a slow tool or
        // server never holds the broker link or these replies.
        if (answeredOnArrival(command)) {
            dispatch(topic, command, payload);
            return;
        }
        if (commandLane.offer([this, topic, command, payload] { dispatch(topic, command, payload); },
                              payload.size()) != Vestra::WorkQueue::Admission::Taken)
            throw std::runtime_error("too many commands waiting");
    } catch (const std::exception& e) {
        publishError(::MQTT::failureText(e), topic);
    }
}

void Manager::dispatch(const std::string& topic, const std::string& command, const std::string& payload)
{
    try {
        if (const auto it = commands.find(command); it != commands.end()) {
            (this->*(it->second))(command, payload);
            return;
        }
        for (const auto& [pattern, handler] : rpcCommands) {
            if (!Helpers::topicMatch(command, pattern))
                continue;
            const auto [name, id] = Helpers::parseRpcTopicRequest(command);
            log(Log::Info, "Handling RPC: %s (id=%s)", name.c_str(), id.c_str());
            (this->*handler)(id, payload);
            return;
        }
        log(Log::Warning, "Not a supported command. Ignoring.");
    } catch (const std::exception& e) {
        publishError(::MQTT::failureText(e), topic);
    }
}

// ---- own topics ----

void Manager::publishStatus(const std::string&, const std::string&)
{
    log(Log::Debug, "Publishing status");
    publish("status", json{{"service", running.load()}}.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

void Manager::publishInfo(const std::string&, const std::string&)
{
    log(Log::Debug, "Publishing info");
    publish("info", json{{"service", {{"type", "vaduzided"}, {"version", getProjectVersion()}}}}.dump(-1, ' ', false, json::error_handler_t::replace), true);
}

void Manager::publishError(const std::string& error, const std::string& command)
{
    log(Log::Warning, "Command %s failed. Error message published to MQTT broker", command.c_str());
    publish("error", json{{"command", command}, {"error", error}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- audio ----

void Manager::publishAudioStatus(const std::string&, const std::string&)
{
    log(Log::Info, "Audio settings published to MQTT broker");
    publish("audio", audio->audioToJson().dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::setAudio(const std::string&, const std::string& payload)
{
    const json request = documentOrDiscarded(payload);
    if (request.is_discarded())
        return;
    for (const std::string& alias : audio->getDevices()) {
        if (!request.is_object() || !request.contains(alias) || !request[alias].is_object())
            continue;
        const json& entry = request[alias];
        if (entry.contains("volume") && entry["volume"].is_number_unsigned())
            audio->volumeSet(alias, entry["volume"].get<uint64_t>() & 0xFFu);
    }
    publishAudioStatus("", "");
}

void Manager::audioMicrophoneGet(const std::string&, const std::string&)
{
    publish("audio/microphone", audio->microphoneToJson().dump(-1, ' ', false, json::error_handler_t::replace), true);
}

void Manager::audioMicrophoneEnable(const std::string&, const std::string& payload)
{
    if (audio->microphoneEnabled()) {
        log(Log::Error, "Microphone is already active");
        audioMicrophoneGet("", "");
        return;
    }
    const json request = documentOrDiscarded(payload);
    if (request.is_discarded())
        return;
    for (const char* key : {"capture", "playback"}) {
        if (!request.is_object() || !request.contains(key)) {
            log(Log::Error, "Missing argument: %s", key);
            audioMicrophoneGet("", "");
            return;
        }
    }
    audio->microphoneEnable(request["capture"].get<std::string>(), request["playback"].get<std::string>());
    audioMicrophoneGet("", "");
    publishAudioStatus("", "");
}

void Manager::audioMicrophoneDisable(const std::string&, const std::string&)
{
    audio->microphoneDisable();
    audioMicrophoneGet("", "");
    publishAudioStatus("", "");
}

std::optional<bool> Manager::startPlayback(const std::string& payload, const std::string& id)
{
    const json request = documentOrDiscarded(payload);
    if (request.is_discarded())
        return std::nullopt;
    for (const char* key : {"filepath", "device"}) {
        if (!request.is_object() || !request.contains(key)) {
            log(Log::Error, "Missing argument: %s", key);
            return std::nullopt;
        }
    }
    const bool started = audio->play(request["filepath"].get<std::string>(), request["device"].get<std::string>(),
                                     [this](const std::string& ended) { audioPlayCallback(ended); }, id);
    publishAudioStatus("", "");
    return started;
}

void Manager::audioPlay(const std::string&, const std::string& payload)
{
    startPlayback(payload, "");
}

void Manager::audioPlayRpc(const std::string& id, const std::string& payload)
{
    if (const std::optional<bool> started = startPlayback(payload, id))
        publish("audio/play/response/" + id, json{{"completed", *started}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::audioPlayCallback(const std::string& id)
{
    log(Log::Info, "Playback %s ended!", id.c_str());
    publishAudioStatus("", "");
    if (!id.empty())
        publish("audio/play/ended/" + id, "");
}

// ---- log uploads ----

struct Manager::UploadRequest {
    std::string url;
    DateTime since;
    DateTime until = DateTime::currentDateTime();
    std::string unit;
    Journald::LogLevel level = Journald::Informational;
    uint32_t reboot = 0;
    bool remote = false;
    std::string file;
};

Manager::UploadRequest Manager::readUploadRequest(const json& request) const
{
    const Config settings = configSnapshot();
    UploadRequest r;
    r.url = settings.logsFtpUrl();
    std::string since, until;
    Helpers::jsonTryToSet(request, "since", since);
    Helpers::jsonTryToSet(request, "until", until);
    Helpers::jsonTryToSet(request, "unit", r.unit);
    Helpers::jsonTryToSet(request, "level", r.level);
    Helpers::jsonTryToSet(request, "reboot", r.reboot);
    Helpers::jsonTryToSet(request, "remote", r.remote);
    Helpers::jsonTryToSet(request, "url", r.url);
    if (!since.empty())
        r.since = DateTime::fromString(since, kWindowForm);
    if (!until.empty())
        r.until = DateTime::fromString(until, kWindowForm);
    r.file = r.remote ? settings.logsRemoteStoragePath() : std::string();
    return r;
}

void Manager::runPeriodicUpload(bool remote)
{
    const Config settings = configSnapshot();
    std::string file;
    if (remote) {
        log(Log::Info, "Uploading Remote Logs...");
        file = settings.logsRemoteStoragePath();
        if (file.empty()) {
            log(Log::Warning, "Remote Path is not set!");
            return;
        }
    } else {
        log(Log::Info, "Uploading Logs...");
    }
    const std::string windowFile = remote ? paths().lastRemoteTimestamp : paths().lastTimestamp;
    DateTime since;
    const DateTime now = DateTime::currentDateTimeUTC();
    const std::string zone = getLocalTimezone();
    log(Log::Debug, "Checking last successful timestamp");
    if (std::ifstream in(windowFile); in) {
        std::string token;
        in >> token;
        since = DateTime::fromString(token, kWindowForm);
        log(Log::Info, "Recovered last 'until' timestamp: (utc=%s, local=%s)", since.toString(kWindowForm).c_str(),
            DateTime::toLocal(since, zone).toString(kWindowForm).c_str());
    }
    const bool uploaded = FtpLogs::upload(settings.logsFtpUrl(), DateTime::toLocal(since, zone),
                                          DateTime::toLocal(now, zone), "",
                                          static_cast<Journald::LogLevel>(settings.logsLevel()), file, 0,
                                          [this] { return running.load(); });
    if (!uploaded)
        return;  // the next run covers this window again
    std::ofstream out(windowFile, std::ios::trunc);
    if (!out) {
        log(Log::Error, "Could not store current timestamp");
        return;
    }
    log(Log::Info, "Storing successful timestamp: (utc=%s, local=%s)", now.toString(kWindowForm).c_str(),
        DateTime::toLocal(now, zone).toString(kWindowForm).c_str());
    out << now.toString(kWindowForm) << '\n';
}

void Manager::uploadLogsPeriodic(void* manager)
{
    auto& self = *static_cast<Manager*>(manager);
    try {
        self.runPeriodicUpload(false);
    } catch (const std::exception& e) {
        self.publishError(e.what(), "periodic log upload");
    }
}

void Manager::uploadLogsRemotePeriodic(void* manager)
{
    auto& self = *static_cast<Manager*>(manager);
    try {
        self.runPeriodicUpload(true);
    } catch (const std::exception& e) {
        self.publishError(e.what(), "periodic remote log upload");
    }
}

namespace {

bool isEmptyRequest(const json& request)
{
    return request.is_null() || ((request.is_object() || request.is_array()) && request.empty());
}

} // namespace

void Manager::uploadLogs(const std::string&, const std::string& payload)
{
    const json request = payload.empty() ? json() : ::MQTT::parsePayload(payload);
    if (isEmptyRequest(request)) {
        runPeriodicUpload(false);
        runPeriodicUpload(true);
        return;
    }
    const UploadRequest r = readUploadRequest(request);
    FtpLogs::upload(r.url, r.since, r.until, r.unit, r.level, r.file, r.reboot, [this] { return running.load(); });
}

void Manager::logsUploadRpc(const std::string& id, const std::string& payload)
{
    const json request = payload.empty() ? json() : ::MQTT::parsePayload(payload);
    const std::string response = "logs/upload/response/" + id;
    if (isEmptyRequest(request)) {
        publish(response, json{{"completed", false}}.dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    const UploadRequest r = readUploadRequest(request);
    const bool accepted = uploads.submit([this, r, id] {
        bool uploaded = false;
        try {
            // A stop cuts the transfer at its next step instead of waiting
            // for a stalled server's time-outs.
            uploaded = FtpLogs::upload(r.url, r.since, r.until, r.unit, r.level, r.file, r.reboot,
                                       [this] { return running.load(); });
        } catch (const std::exception& e) {
            log(Log::Error, "Log upload %s failed: %s", id.c_str(), e.what());
        }
        publish("logs/upload/finished/" + id, json{{"completed", uploaded}}.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    if (!accepted)
        log(Log::Warning, "Log upload %s refused: %zu uploads are running or waiting", id.c_str(), uploads.pending());
    publish(response, json{{"completed", accepted}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::waitForUploads(int ms)
{
    if (!uploads.waitIdle(ms))
        log(Log::Warning, "%zu log upload(s) still running or waiting", uploads.pending());
}

// ---- clock and power ----

json Manager::clockStatus() const
{
    return {{"local", Clock::local()}, {"rtc", Clock::utc()}, {"utc", Clock::utc()}};
}

void Manager::publishClockStatus(const std::string&, const std::string&)
{
    log(Log::Info, "Clock status published to MQTT broker");
    publish("clock", clockStatus().dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::setClock(const std::string&, const std::string& payload)
{
    log(Log::Info, "Updating Clock...");
    const std::string local = ::MQTT::parsePayload(payload).at("local").get<std::string>();
    // Checked before the clock is touched: the parser reads any other text
    // as 1970-01-01.
    checkClockText(local);
    Clock::setSystemClock(Clock::fromString(local));
    log(Log::Info, "Clock updated!");
    publishClockStatus("", "");
}

std::string Manager::getLocalTimezone()
{
    static const std::string zone = [] {
        std::ifstream in(paths().timezone);
        std::string word;
        in >> word;
        return word;
    }();
    return zone;
}

void Manager::answerPower(const std::string& name, const std::string& id, bool allowed, int (*action)())
{
    int code = EPERM;
    if (allowed)
        code = getuid() != 0 ? EACCES : action();
    json reply = {{"completed", code == 0}};
    if (code != 0)
        reply["error"] = {{"code", code}, {"description", std::strerror(code)}};
    publish(name + "/response/" + id, reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::powerRebootRpc(const std::string& id, const std::string&)
{
    answerPower("power/reboot", id, configSnapshot().powerRebootAllowed(), &Power::reboot);
}

void Manager::powerShutdownRpc(const std::string& id, const std::string&)
{
    answerPower("power/shutdown", id, configSnapshot().powerShutdownAllowed(), &Power::shutdown);
}

// ---- statistics ----

json Manager::cpuStatus()
{
    static CPU cpu;
    cpu.updateUsage();
    json status;
    status["name"] = cpu.name();
    status["usage"] = static_cast<double>(cpu.usage());
    status["coreCount"] = cpu.coreCount();
    const std::vector<float> cores = cpu.coreUsage();
    if (cpu.coreCount() > 0) {
        json list = json::array();
        for (uint32_t i = 0; i < cpu.coreCount(); ++i)
            list.push_back(i < cores.size() ? static_cast<double>(cores[i]) : 0.0);
        status["cores"] = std::move(list);
    }
    return status;
}

json Manager::memoryStatus()
{
    const auto [total, available] = Memory::stats();
    const uint32_t free = std::min(available, total);
    const uint32_t used = total - free;
    const float usage = total ? static_cast<float>(used) * 100.0f / static_cast<float>(total) : 0.0f;
    return {{"free", free}, {"total", total}, {"usage", static_cast<double>(usage)}, {"used", used}};
}

json Manager::disksStatus()
{
    json status = {{"root", nullptr}, {"disks", nullptr}};
    for (const Disks::Stats& disk : Disks::mounts()) {
        if (disk.mountPoint == "/")
            status["root"] = status["disks"].is_array() ? status["disks"].size() : 0;
        const float usage = static_cast<float>(disk.used) / static_cast<float>(disk.total) * 100.0f;
        status["disks"].push_back({{"name", disk.device},
                                   {"mount", disk.mountPoint},
                                   {"total", disk.total},
                                   {"free", disk.free},
                                   {"used", disk.used},
                                   {"usage", static_cast<double>(usage)}});
    }
    return status;
}

json Manager::logsStatus()
{
    const uint64_t used = Journald::diskUsage();
    const uint64_t total = static_cast<uint64_t>(configSnapshot().logsSystemMaxUse()) * 1000000u;
    const uint64_t free = used < total ? total - used : 0;
    const uint64_t usage = total ? static_cast<uint64_t>(static_cast<double>(used) * 100.0 / static_cast<double>(total))
                                 : 0;
    return {{"free", free}, {"total", total}, {"usage", usage}, {"used", used}};
}

void Manager::publishCpuStatus(const std::string&, const std::string&)
{
    const json status = cpuStatus();
    log(Log::Info, "CPU status     : Usage: %.1f%%", status["usage"].get<double>());
    publish("stats/cpu", status.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::publishMemoryStatus(const std::string&, const std::string&)
{
    const json status = memoryStatus();
    log(Log::Info, "Memory status  : Total: %.1fM | Used: %.1fM | Free: %.1fM | Usage: %.1f%%",
        status["total"].get<double>() / 1000, status["used"].get<double>() / 1000,
        status["free"].get<double>() / 1000, status["usage"].get<double>());
    publish("stats/memory", status.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::publishDisksStatus(const std::string&, const std::string&)
{
    const json status = disksStatus();
    const json& root = status.at("disks").at(status.at("root").get<unsigned>());
    log(Log::Info, "Disk status    : Total: %.1fG | Used: %.1fG | Free: %.1fG | Usage: %.1f%%",
        root["total"].get<double>() / 1e9, root["used"].get<double>() / 1e9, root["free"].get<double>() / 1e9,
        root["usage"].get<double>());
    publish("stats/disk", status.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::publishLogsStatus(const std::string&, const std::string&)
{
    const json status = logsStatus();
    log(Log::Info, "Journal status : Total: %.1fM | Used: %.1fM | Free: %.1fM | Usage: %.1f%%",
        status["total"].get<double>() / 1e6, status["used"].get<double>() / 1e6, status["free"].get<double>() / 1e6,
        status["usage"].get<double>());
    publish("stats/logs", status.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Manager::queryStatus(void* argument)
{
    auto& manager = *static_cast<Manager*>(argument);
    manager.log(Log::Debug, "Query Status Timer fired");
    try {
        const Config settings = manager.configSnapshot();
        if (manager.cpuStatus()["usage"].get<double>() >= settings.cpuThresholdPercent())
            manager.publishCpuStatus("", "");
        if (manager.memoryStatus()["usage"].get<double>() >= settings.memoryThresholdPercent())
            manager.publishMemoryStatus("", "");
        const json disks = manager.disksStatus();
        const unsigned root = disks.at("root").get<unsigned>();
        if (settings.diskThresholdPercent() <= disks.at("disks").at(root).at("usage").get<unsigned>())
            manager.publishDisksStatus("", "");
        if (static_cast<float>(settings.logsThresholdPercent()) <= manager.logsStatus()["usage"].get<float>())
            manager.publishLogsStatus("", "");
    } catch (const std::exception& e) {
        manager.publishError(e.what(), "status checking thread");
    }
}

// ---- journal commands ----

void Manager::publishLogs(const std::string&, const std::string& payload)
{
    const json request = payload.empty() ? json::object() : ::MQTT::parsePayload(payload);
    std::string since, until, unit;
    Journald::LogLevel level = Journald::Informational;
    uint32_t reboot = 0;
    bool remote = false;
    Helpers::jsonTryToSet(request, "since", since);
    Helpers::jsonTryToSet(request, "until", until);
    Helpers::jsonTryToSet(request, "unit", unit);
    Helpers::jsonTryToSet(request, "level", level);
    Helpers::jsonTryToSet(request, "reboot", reboot);
    Helpers::jsonTryToSet(request, "remote", remote);
    const char* form = "%Y%m%dT%H%M%S";
    const std::string file = remote ? configSnapshot().logsRemoteStoragePath() : std::string();
    const std::string text = Journald::logs(DateTime::fromString(since, form), DateTime::fromString(until, form),
                                            unit, level, file, reboot);
    publish("logs", text);
    log(Log::Info, "Logs published to MQTT broker");
}

void Manager::setLogs(const std::string&, const std::string& payload)
{
    const json request = ::MQTT::parsePayload(payload);
    if (!request.is_object() || !request.contains("first") || !request["first"].is_string())
        throw std::invalid_argument("The request must be a JSON object with a text \"first\" (%Y%m%d%H%M%S)");
    Journald::vacuumTime(DateTime::fromString(request["first"].get<std::string>(), "%Y%m%d%H%M%S"));
    publishLogsStatus("", "");
}

} // namespace Vaduzided
