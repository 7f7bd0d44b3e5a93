/*
 * Runs the device's MQTT service: commands become settings changes, audio playback, log uploads,
 * clock and power actions and statistics. The command table binds each topic to a handler and a
 * lane, and a handler returns the message to send, or an empty one. Three timers add periodic
 * status checks and uploads. Settings sit behind configLock and are mostly read as snapshots;
 * timer starts and stops go through timerLock. The constructor loads the settings and prepares the
 * journal, start() opens the connection and the timers, and the destructor ends callbacks before
 * freeing what they use.
 */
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
#include "JsonMember.h"
#include "MQTT/Json.h"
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
// Held in 64 bits so that hours are multiplied without overflow. 596 hours make 2145600000 ms,
// which fits an int of at most 2147483647; 597 hours would make 2149200000.
constexpr int64_t kHourMs = 3600000;
// The longest stop() waits for uploads before it goes on to disconnect.
constexpr int kUploadsStopWaitMs = 30000;
// Requested uploads at once, and how many more may wait their turn.
constexpr size_t kUploadThreads = 2;
constexpr size_t kUploadsWaiting = 64;
// Commands waiting for the command lane, and the payload bytes they may
// hold (a few of the largest taken); one more is refused.
constexpr ::MQTT::Inbox::Bounds kCommandLane = {100, ::MQTT::Inbox::DefaultBytes};
// Shared by upload requests and the stored window files, so a time written after one upload is
// read back in the same form by the next.
const char* const kWindowForm = "%Y%m%dT%H%M%S";
// Accepted from the settings file but not changeable by config/set: fileSchema() adds rules for
// them and setConfig() tests them apart.
const char* const kPowerKeys[] = {"allowSystemReboot", "allowSystemShutdown"};

// A message of this service: the document as the MQTT layer sends it, QoS 0.
::MQTT::Outgoing message(std::string name, const json& document, bool retained = false)
{
    return {std::move(name), ::MQTT::dumpJson(document), 0, retained};
}

// What a command that the lanes do not take is answered with.
std::string refusal(::MQTT::Inbox::Admission admission, size_t payloadBytes)
{
    // Borrows the wording that Payload has for a body over the limit; only the kind and the size
    // are filled in.
    if (admission == ::MQTT::Inbox::Admission::TooLarge) {
        ::MQTT::Payload unread;
        unread.kind = ::MQTT::Payload::Kind::TooLarge;
        unread.size = payloadBytes;
        return unread.problem();
    }
    return "too many commands waiting";
}

// The member at a/b/c when every level is an object, else nullptr.
json* memberAt(json& document, std::initializer_list<const char*> keys)
{
    // The result points into the document, so writing through it changes the document. Each level
    // is tested with contains() first because operator[] would add a null member for a missing
    // key.
    json* node = &document;
    for (const char* key : keys) {
        if (!node->is_object() || !node->contains(key))
            return nullptr;
        node = &(*node)[key];
    }
    return node;
}

} // namespace

Manager::CurlSetUp::CurlSetUp()
{
    // As a constructor this can be placed ahead of whatever starts threads, which is when
    // libcurl's set-up has to happen.
    FtpClient::globalInit();
}

::MQTT::Service::Commands Manager::commands()
{
    using Lane = ::MQTT::Service::Lane;
    // The table is built in the constructor's initialiser list, so these lambdas may store the
    // this pointer but nothing here may read a member yet. The stored pointer also means the
    // service must finish its jobs before the manager's members go.
    const auto command = [this](Handler handler, Lane lane = Lane::Command) {
        return ::MQTT::Service::Command{.handler = [this, handler](const Request& r) { return (this->*handler)(r); },
                                        .lane = lane};
    };
    const auto call = [&command](Handler handler, Lane lane = Lane::Command) {
        ::MQTT::Service::Command entry = command(handler, lane);
        // Marks an entry whose handler puts the request's id into the topic it answers on.
        entry.call = true;
        return entry;
    };
    // Answered from two values the manager holds, on the broker's thread.
    const auto quick = [&command](Handler handler) {
        ::MQTT::Service::Command entry = command(handler, Lane::Reply);
        // Such a handler must not wait or run a tool, since it would hold up the thread that
        // receives messages.
        entry.quick = true;
        return entry;
    };
    const std::string calls = ::MQTT::Service::CallTopics;
    // Replies that only read held state, and requested uploads (which only
    // queue onto the upload threads), pass a slow tool or server.
    ::MQTT::Service::Commands table = {
        {"audio/get", command(&Manager::getAudio)},
        {"audio/microphone/disable", command(&Manager::disableMicrophone)},
        {"audio/microphone/enable", command(&Manager::enableMicrophone)},
        {"audio/microphone/get", command(&Manager::getMicrophone)},
        {"audio/play", command(&Manager::playAudio)},
        {"audio/play" + calls, call(&Manager::playAudioCall)},
        {"audio/set", command(&Manager::setAudio)},
        {"clock/get", command(&Manager::getClock)},
        {"clock/set", command(&Manager::setClock)},
        {"config/get", command(&Manager::getConfig, Lane::Reply)},
        {"config/set", command(&Manager::setConfig)},
        {"info/get", quick(&Manager::getInfo)},
        {"logs/get", command(&Manager::getLogs)},
        {"logs/set", command(&Manager::setLogs)},
        {"logs/upload", command(&Manager::uploadLogs)},
        {"logs/upload" + calls, call(&Manager::uploadLogsCall, Lane::Reply)},
        {"power/reboot", call(&Manager::powerReboot)},
        {"power/shutdown", call(&Manager::powerShutdown)},
        {"stats/cpu/get", command(&Manager::getCpu)},
        {"stats/disks/get", command(&Manager::getDisks)},
        {"stats/logs/get", command(&Manager::getLogsStatus)},
        {"stats/memory/get", command(&Manager::getMemory)},
        {"status/get", quick(&Manager::getStatus)},
    };
    // Sets take an object of members only: anything else is refused whole.
    for (const char* set : {"audio/set", "clock/set", "config/set", "logs/set"})
        table.at(set).object = true;
    return table;
}

// The callbacks and timers made here all hold this, but they stay idle until start(): the
// connection is opened there, and the timers are built without being started. The body can
// therefore set up the journal before a command arrives.
Manager::Manager(std::string file, std::unique_ptr<Audio::Mixer> mixer)
    : Logger("vaduzided"),
      configFile(std::move(file)),
      service("Manager", commands(),
              {.broker = [this] { return ::MQTT::Service::brokerOf(mqttConfigSnapshot()); },
               .error = [](const std::string& what, const std::string& topic) {
                   return message("error", json{{"command", topic}, {"error", what}});
               },
               .connected = [this] { onConnected(); },
               .restarting = {},
               // Set with every login, the first one included: a crash before
               // it must not leave {"service": true} retained.
               .will = [] { return std::optional(message("status", json{{"service", false}}, true)); },
               .refusal = &refusal,
               .failed = {},
               .outside = {},
               .undoMove = [this](const ::MQTT::Service::Broker& good,
                                  ::MQTT::BrokerTrial::PutBack put) { return undoBrokerMove(good, put); }},
              kReconnectPauseMs, kCommandLane),
      audio(std::make_unique<Audio>(std::move(mixer))),
      uploads(kUploadThreads, kUploadsWaiting),
      statusTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::queryStatus, this)),
      uploadTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::uploadLogsPeriodic, this)),
      remoteUploadTimer(std::make_unique<Timer>(Timer::Periodic, &Manager::uploadLogsRemotePeriodic, this))
{
    // The result is not needed: when the file is missing or broken, the defaults already in the
    // members stay in force.
    readConfig();
    (void)writeConfig();  // logged; the service runs on with the settings read
    const Config settings = configSnapshot();
    Config shown = settings;
    // The address carries a password, so a copy of the settings is masked for printing while the
    // snapshot keeps the real one.
    shown.set("logs/ftp/url", Variant(maskUrlPassword(settings.get("logs/ftp/url").toString())));
    shown.print();
    log(Log::Info, "Logs FTP URL: '%s'", maskUrlPassword(settings.logsFtpUrl()).c_str());

    Journald::setSystemMaxFileSize(settings.logsSystemMaxFileSize());
    applySyslogForwarding(settings);
    // Flushing also rotates, which archives the active journal files. The vacuum further down
    // removes archived files only, so it has to come later.
    Journald::flush();
    Journald::setMaxDiskUsage(settings.logsSystemMaxUse());
    Journald::setMaxLevelStore(settings.logsLevel());
    Journald::setMaxLevelSyslog(settings.logsLevel());
    const uint32_t total = settings.logsSystemMaxUse();
    const uint32_t fileSize = settings.logsSystemMaxFileSize();
    Journald::vacuumSize(total != fileSize ? total - fileSize : total);
    // Both daemons read their configuration when they start, so the restarts come after the last
    // key and the forwarding rule have been written.
    Journald::restart();
    Syslog::restart();
    audio->loadAliases(settings.aliasToCardAndChannel());
}

Manager::~Manager()
{
    // Returns at once when the manager is not running, so a manager that was never started, or was
    // already stopped, takes the same path through the steps below.
    stop();
    // Its jobs use every member below.
    service.close();
    {
        std::lock_guard guard(timerLock);
        // Set under the same lock that the start functions test, so a late caller finds it and
        // cannot start a timer that is about to be destroyed.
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
}

Config Manager::configSnapshot() const
{
    // A copy leaves the lock free while the caller runs slow tools or transfers, and gives it one
    // consistent set of values even if a config/set comes in between.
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
    // A missing file is not set aside or reported as an error: the caller writes a new one from
    // the defaults.
    if (file.state == ::MQTT::SettingsFile::State::Missing) {
        log(Log::Warning, "Could not read config file!");
        return false;
    }
    if (file.state != ::MQTT::SettingsFile::State::Read) {
        // Keep the broken file for a person to look at; the defaults replace it.
        const std::string backup = configFile + AtomicFile::BackupSuffix;
        const bool kept = bool(AtomicFile::setAside(configFile));
        log(Log::Error, "Config file is not valid (%s); %s '%s', using the defaults", file.problem.c_str(),
            kept ? "kept it as" : "could not keep it as", backup.c_str());
        return false;
    }
    // Taken only now, as reading and checking the file touch no shared settings.
    std::lock_guard guard(configLock);
    configsFromJson(file.settings);
    return true;
}

// Builds the whole file from the settings in force, with the broker settings put back in as the
// "mqtt" member, and lets fileSections merge in what it tracks together with the given set.
// Failure is returned, not thrown, because the callers differ: the constructor goes on,
// setConfig() rolls back and undoBrokerMove() passes the reason up.
AtomicFile::Result Manager::writeConfig(const json& set)
{
    log(Log::Info, "Writing config file: '%s'...", configFile.c_str());
    std::string text;
    try {
        // setConfig() and undoBrokerMove() already hold this lock when they call in, so it has to
        // be a mutex that one thread may lock more than once.
        std::lock_guard guard(configLock);
        json document = config.toJson();
        document["mqtt"] = mqttConfig.toJson();
        // dump() throws on text that is not valid UTF-8. It runs before the file is touched, so
        // the old file stays as it was.
        text = fileSections.compose(document, set).dump(4);
    } catch (const json::exception& e) {
        log(Log::Warning, "Could not write config file! (%s)", e.what());
        return AtomicFile::Result::failed(e.what());
    }
    AtomicFile::Result saved = AtomicFile::write(configFile, text);
    if (!saved)
        log(Log::Warning, "Could not write config file! (%s)", saved.reason().c_str());
    return saved;
}

// Puts the last working broker settings back in memory and, unless they are only to be in force,
// in the file too. An empty return means it worked; anything else is the reason the file was not
// written.
std::string Manager::undoBrokerMove(const ::MQTT::Service::Broker& good, ::MQTT::BrokerTrial::PutBack put)
{
    std::lock_guard guard(configLock);
    const json back = {{"mqtt", ::MQTT::Service::sectionOf(good)}};
    // In force even when not saved: the service reconnects with them. The
    // file keeps what it has then.
    if (put == ::MQTT::BrokerTrial::PutBack::InForce)
        fileSections.keep({{"mqtt", mqttConfig.toJson()}}, back);
    else
        fileSections.forget();
    // Must follow keep(), which is handed the section that this line replaces.
    mqttConfig.fromJson(back["mqtt"]);
    if (put == ::MQTT::BrokerTrial::PutBack::InForce)
        return {};
    return writeConfig().reason();
}

// Callers hold configLock. The broker section goes to its own object and is removed from a copy,
// so config never sees it and the caller's document stays whole. Without an "mqtt" member the
// broker settings are left alone.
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
    // Masking works on a copy outside the lock. The document is built from config alone, without
    // the "mqtt" section that writeConfig() adds for the file.
    return schema().masked(document);
}

// Turns forwarding on or off on both sides, the syslog rule and the journal daemon's key, so the
// two agree. It only edits files: the caller has to restart both daemons afterwards.
void Manager::applySyslogForwarding(const Config& settings)
{
    std::string target = settings.logsSyslogUrl();
    // A bad target counts as none, so an earlier rule is removed instead of going on forwarding to
    // the old host.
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
    // Raised, not refused: a period of 20 becomes 100.
    if (periodMs < kMinStatusPeriodMs) {
        log(Log::Warning, "statusPeriod %lld ms is below %lld ms; using %lld ms", static_cast<long long>(periodMs),
            static_cast<long long>(kMinStatusPeriodMs), static_cast<long long>(kMinStatusPeriodMs));
        periodMs = kMinStatusPeriodMs;
    }
    std::lock_guard guard(timerLock);
    // The timer takes an int, so a longer period is capped at INT_MAX before the cast.
    if (!timersClosed)
        statusTimer->start(static_cast<int>(std::min<int64_t>(periodMs, INT_MAX)));
}

void Manager::restartUploadTimers(const Config& settings)
{
    int64_t hours = settings.logsFtpUploadInterval();
    // Zero hours means no periodic uploads, and a negative count is treated the same way. Values
    // past the maximum are lowered to it, so the product below still fits an int.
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
    // Remote uploads depend on the local ones being possible: they need the interval, the address
    // and a storage path.
    const bool remote = upload && !settings.logsRemoteStoragePath().empty();
    std::lock_guard guard(timerLock);
    if (timersClosed)
        return;
    // Both are stopped first whatever the new settings say, so clearing the address or setting 0
    // hours turns them off. Each call begins the wait anew: 24 hours start a fresh 86400000 ms.
    uploadTimer->stop();
    remoteUploadTimer->stop();
    if (upload)
        uploadTimer->start(static_cast<int>(hours * kHourMs));
    if (remote)
        remoteUploadTimer->start(static_cast<int>(hours * kHourMs));
}

void Manager::stopTimers()
{
    // Leaves timersClosed unset, unlike the destructor, so a later start() can use the timers
    // again.
    std::lock_guard guard(timerLock);
    statusTimer->stop();
    uploadTimer->stop();
    remoteUploadTimer->stop();
}

Manager::Message Manager::configMessage() const
{
    log(Log::Info, "Configuration settings published to MQTT broker");
    return message("config", publishedConfig());
}

namespace {

// The settings a config/set may carry. A threshold above 100 is how a
// watch is turned off.
std::vector<::MQTT::Rule> settingRules()
{
    using ::MQTT::Kind;
    // A "*" in a key stands for any alias name. The status period may be as low as 1 here, yet
    // startStatusTimer() raises whatever lies under 100 ms. The upload maximum is the one
    // restartUploadTimers() applies, so a value accepted here is not lowered there.
    std::vector<::MQTT::Rule> rules = {
        {.key = "cpuThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "diskThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "memoryThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "logsThresholdPercent", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
        {.key = "audio/alias/*/card", .kind = Kind::Text},
        {.key = "audio/alias/*/channel", .kind = Kind::Text},
        // An address without a scheme would be read as http by libcurl.
        {.key = "logs/ftp/url", .kind = Kind::Url, .address = ::MQTT::ftpFolder()},
        {.key = "logs/ftp/uploadIntervalHours", .kind = Kind::Integer, .min = 0, .max = double(kMaxUploadIntervalHours)},
        {.key = "logs/syslog/url", .kind = Kind::Url, .address = Syslog::targetForm()},
        {.key = "logs/level", .kind = Kind::Integer, .min = 0, .max = 7},
        {.key = "logs/maxFileSizeMb", .kind = Kind::Integer, .min = 1, .max = 1 << 20},
        {.key = "logs/totalMb", .kind = Kind::Integer, .min = 1, .max = 1 << 20},
        {.key = "logs/remoteStoragePath", .kind = Kind::Text},
        {.key = "mqtt/statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT_MAX, .unit = "milliseconds"},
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
            {.key = "mqtt/statusPeriod",
             .kind = ::MQTT::Kind::Integer,
             .min = INT_MIN,
             .max = INT_MAX,
             .unit = "milliseconds"},
        };
        // These rules exist only in this table. schema() does not know the keys, which is why
        // setConfig() removes them before its check.
        for (const char* key : kPowerKeys)
            rules.push_back({.key = key, .kind = ::MQTT::Kind::Boolean});
        for (::MQTT::Rule& rule : settingRules())
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

// Works in three stages. The request is checked without changing anything; then, under one lock,
// it is applied and saved, or rolled back; last, outside the lock, the old and new documents are
// compared so that only the affected services are touched. A throw in the first two stages leaves
// settings and file as they were.
Manager::Message Manager::setConfig(const Request& received)
{
    log(Log::Info, "Updating Configuration settings...");
    json request = received.document();
    if (!request.is_object())
        throw std::invalid_argument("The settings must be a JSON object");

    // Nothing is applied or saved unless every key is known and valid.
    json others = request;
    // Taken out of a copy only, because the loop below still has to look at them in the request.
    for (const char* key : kPowerKeys)
        others.erase(key);
    if (const auto refusal = schema().check(others))
        throw std::invalid_argument(refusal->text());
    // Power permissions come from the settings file only: a set that would
    // change one is refused whole, never answered as if it had been taken.
    // The value in force sent back (a published config returned) is no change.
    for (const char* key : kPowerKeys) {
        if (!request.contains(key))
            continue;
        bool inForce = false;
        {
            std::lock_guard guard(configLock);
            inForce = config.get(key).toBool();
        }
        // Compared as JSON, so the type counts as well: the text "true" is not equal to the
        // boolean true and is refused.
        if (request[key] != json(inForce))
            throw std::invalid_argument(std::string(key) + ": set in the settings file only");
        // Once found unchanged, the key is dropped, so it is not passed on to the settings or to
        // the file sections.
        request.erase(key);
    }

    json oldConfig, oldMqtt, newConfig, newMqtt;
    Config settings;
    MqttConfig broker;
    {
        // Held from the first comparison with the settings in force to the final copies, so
        // neither another set nor an undone broker move can come in between.
        std::lock_guard guard(configLock);
        // The FTP address is published masked; that form sent back means "unchanged".
        if (json* url = memberAt(request, {"logs", "ftp", "url"}); url && url->is_string()) {
            const std::string current = config.get("logs/ftp/url").toString();
            // The real address is put into the request before it is applied; otherwise the mask
            // would be saved as the password.
            if (url->get<std::string>() == maskUrlPassword(current))
                *url = current;
        }
        // Needs the address and login now in force, so it runs under the lock, and still ahead of
        // the first change.
        if (const auto refusal = ::MQTT::loginFault(
                request.value("mqtt", json::object()),
                {mqttConfig.url(), mqttConfig.username(), mqttConfig.password()}, "mqtt"))
            throw std::invalid_argument(refusal->text());
        // Copies for the way back: writeConfig() takes its text from the members, so the new
        // values have to be in them before it is known whether saving works.
        const Config savedConfig = config;
        const MqttConfig savedMqtt = mqttConfig;
        oldConfig = config.toJson();
        oldMqtt = mqttConfig.toJson();
        configsFromJson(request);
        if (const AtomicFile::Result saved = writeConfig(request); !saved) {
            config = savedConfig;
            mqttConfig = savedMqtt;
            throw std::runtime_error("Could not save configuration file: " + saved.reason());
        }
        // Called only after the file has been written, so a failed save leaves no trace in the
        // tracked sections.
        fileSections.saved(request);
        newConfig = config.toJson();
        newMqtt = mqttConfig.toJson();
        settings = config;
        broker = mqttConfig;
    }

    // A missing address yields null, so two documents without one compare as equal and cause no
    // restart.
    const auto syslogUrl = [](json& document) {
        const json* url = memberAt(document, {"logs", "syslog", "url"});
        return url ? *url : json();
    };
    if (syslogUrl(oldConfig) != syslogUrl(newConfig)) {
        applySyslogForwarding(settings);
        Syslog::restart();
    }
    // The syslog address lies inside "logs", so a change to it comes through here too. That
    // matters because this restart of the journal daemon is what makes it read the forwarding key
    // written above.
    if (oldConfig.value("logs", json()) != newConfig.value("logs", json())) {
        Journald::flush();
        Journald::setMaxDiskUsage(settings.logsSystemMaxUse());
        Journald::setMaxLevelStore(settings.logsLevel());
        Journald::setMaxLevelSyslog(settings.logsLevel());
        Journald::restart();
        restartUploadTimers(settings);
    }
    if (oldMqtt != newMqtt) {
        // A new connection only for new broker settings; the status period
        // applies in place.
        const bool reconnecting = service.restartIfBrokerChanged();
        {
            std::lock_guard guard(timerLock);
            if (!timersClosed)
                statusTimer->stop();
        }
        // Holds back the new status timer, so its first period starts half a second after the
        // reconnection was asked for.
        if (reconnecting)
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopPauseMs));
        // A manager that is not running must not get a status timer from a settings change.
        if (running)
            startStatusTimer(broker.statusPeriod());
    }
    log(Log::Info, "Configuration settings updated!");
    return configMessage();
}

// ---- start, stop, connection ----

void Manager::start()
{
    // The exchange makes a second call harmless. The flag is also what statusMessage() publishes
    // and what uploads test to go on, so it has to be true before the service connects.
    if (running.exchange(true))
        return;
    log(Log::Info, "Starting...");
    const MqttConfig broker = mqttConfigSnapshot();
    const Config settings = configSnapshot();
    service.keepBrokerBeside(configFile);
    service.start(::MQTT::Service::clientId("vaduzided_"));
    startStatusTimer(broker.statusPeriod());
    restartUploadTimers(settings);
    log(Log::Info, "Started");
}

void Manager::stop()
{
    {
        // The flag changes under the lock that belongs to waitWake, so a thread that has just
        // tested it cannot miss the wake-up below. Clearing it also cuts running transfers at
        // their next progress step, which keeps the wait for uploads short.
        std::lock_guard guard(waitLock);
        if (!running.exchange(false))
            return;
    }
    waitWake.notify_all();
    log(Log::Info, "Stopping...");
    if (audio->microphoneEnabled())
        audio->microphoneDisable();
    stopTimers();
    // Comes before the disconnect, because an upload that ends during the wait still publishes its
    // result.
    waitForUploads(kUploadsStopWaitMs);
    // The stop publishes the will's {"service": false} and waits for the broker.
    log(Log::Info, "Disconnecting mqtt");
    service.stop();
    log(Log::Info, "Stopped");
}

std::string Manager::topic(const std::string& name) const
{
    return Utils::combinePath(service.base(), name);
}

// Announces the current state after each connection. The messages are built one by one inside the
// try, so a failure, such as statistics that cannot be read, costs only its own message and is
// reported under the command that would have asked for it.
void Manager::onConnected()
{
    const std::pair<const char*, std::function<Message()>> announcements[] = {
        {"config/get", [this] { return configMessage(); }},
        {"status/get", [this] { return statusMessage(); }},
        {"info/get", [this] { return infoMessage(); }},
        {"stats/disks/get", [this] { return disksMessage(); }},
        {"stats/memory/get", [this] { return memoryMessage(); }},
        {"stats/logs/get", [this] { return logsStatusMessage(); }},
    };
    for (const auto& [name, make] : announcements) {
        try {
            service.publish(make());
        } catch (const std::exception& e) {
            service.answerError(e.what(), topic(name));
        }
    }
}

// ---- own topics ----

Manager::Message Manager::statusMessage() const
{
    log(Log::Debug, "Publishing status");
    // Retained, like the will, so the two replace each other on the same topic: a lost connection
    // turns the stored true into false.
    return message("status", json{{"service", running.load()}}, true);
}

Manager::Message Manager::infoMessage() const
{
    log(Log::Debug, "Publishing info");
    return message("info", json{{"service", {{"type", "vaduzided"}, {"version", getProjectVersion()}}}}, true);
}

// ---- audio ----

Manager::Message Manager::audioMessage() const
{
    log(Log::Info, "Audio settings published to MQTT broker");
    return message("audio", audio->audioToJson());
}

Manager::Message Manager::microphoneMessage() const
{
    return message("audio/microphone", audio->microphoneToJson(), true);
}

// An object of members, as the command table requires; a device it does not
// name keeps its volume.
Manager::Message Manager::setAudio(const Request& received)
{
    const json& request = received.document();
    // Goes through the known devices, not the request, so names that match no device are passed
    // over without an error.
    for (const std::string& alias : audio->getDevices()) {
        if (!request.contains(alias) || !request[alias].is_object())
            continue;
        const json& entry = request[alias];
        // Negative numbers, fractions and texts are skipped and leave the volume alone. The low
        // eight bits are passed on: 200 stays 200 and 300 becomes 44.
        if (entry.contains("volume") && entry["volume"].is_number_unsigned())
            audio->volumeSet(alias, entry["volume"].get<uint64_t>() & 0xFFu);
    }
    return audioMessage();
}

Manager::Message Manager::enableMicrophone(const Request& received)
{
    // A second request does not restart the link with other devices; it is answered with the
    // present state.
    if (audio->microphoneEnabled()) {
        log(Log::Error, "Microphone is already active");
        return microphoneMessage();
    }
    if (!received.payload.json())
        return {};
    const json& request = received.document();
    for (const char* key : {"capture", "playback"}) {
        if (!request.is_object() || !request.contains(key)) {
            log(Log::Error, "Missing argument: %s", key);
            return microphoneMessage();
        }
    }
    audio->microphoneEnable(JsonMember::as<std::string>(request["capture"], "capture"),
                            JsonMember::as<std::string>(request["playback"], "playback"));
    // A handler can return one message, so the first of the two is sent directly and the second is
    // left to the caller.
    service.answer(microphoneMessage());
    return audioMessage();
}

Manager::Message Manager::disableMicrophone(const Request&)
{
    audio->microphoneDisable();
    service.answer(microphoneMessage());
    return audioMessage();
}

// The result has three states: no value when the request was not usable and nothing was tried,
// false when the playback did not start, true when it did. playAudioCall() depends on the
// difference.
std::optional<bool> Manager::startPlayback(const Request& received)
{
    if (!received.payload.json())
        return std::nullopt;
    const json& request = received.document();
    for (const char* key : {"filepath", "device"}) {
        if (!request.is_object() || !request.contains(key)) {
            log(Log::Error, "Missing argument: %s", key);
            return std::nullopt;
        }
    }
    // The reply address is copied into the callback because the playback outlives the request. The
    // id travels with it and comes back as the callback's argument.
    const bool started = audio->play(JsonMember::as<std::string>(request["filepath"], "filepath"),
                                     JsonMember::as<std::string>(request["device"], "device"),
                                     [this, caller = received.replyAddress()](const std::string& ended) {
                                         playbackEnded(ended, caller);
                                     },
                                     received.id);
    // Sent before returning, so a caller sees the new audio state ahead of the response to its
    // call.
    service.answer(audioMessage());
    return started;
}

Manager::Message Manager::playAudio(const Request& request)
{
    startPlayback(request);
    return {};
}

Manager::Message Manager::playAudioCall(const Request& request)
{
    // An unusable request gets no response, only the log line. Here "completed" means that the
    // playback started; its end is announced later by playbackEnded().
    if (const std::optional<bool> started = startPlayback(request))
        return message("audio/play/response/" + request.id, json{{"completed", *started}});
    return {};
}

// Runs when a playback finishes, after the handler that started it has returned, so it works from
// the stored address and id alone. A plain audio/play may carry no id and then gets only the
// general audio state.
void Manager::playbackEnded(const std::string& id, const ::MQTT::ReplyAddress& caller)
{
    log(Log::Info, "Playback %s ended!", id.c_str());
    service.publish(audioMessage());
    // The end of a requested playback is its topic alone, for the caller on
    // the base and broker the request came in on.
    if (!id.empty())
        service.answer(caller.to({.topic = "audio/play/ended/" + id, .payload = "", .evenEmpty = true}));
}

// ---- log uploads ----

struct Manager::UploadRequest {
    std::string url;
    // Left at its default, this puts no lower bound on the window.
    DateTime since;
    // Taken when the object is made, so a request without "until" ends at the moment it was read,
    // not when its upload gets a thread.
    DateTime until = DateTime::currentDateTime();
    std::string unit;
    Journald::LogLevel level = Journald::Informational;
    // Zero covers all boots.
    uint32_t reboot = 0;
    bool remote = false;
    std::string file;
};

Manager::UploadRequest Manager::readUploadRequest(const json& request) const
{
    const Config settings = configSnapshot();
    UploadRequest r;
    // Set before the members are read, so an address in the request replaces it. That address is
    // checked by FtpLogs::upload(), not here.
    r.url = settings.logsFtpUrl();
    std::string since, until;
    Helpers::jsonTryToSet(request, "since", since);
    Helpers::jsonTryToSet(request, "until", until);
    Helpers::jsonTryToSet(request, "unit", r.unit);
    Helpers::jsonTryToSet(request, "level", r.level);
    Helpers::jsonTryToSet(request, "reboot", r.reboot);
    Helpers::jsonTryToSet(request, "remote", r.remote);
    Helpers::jsonTryToSet(request, "url", r.url);
    // An empty text counts as absent and keeps the default bound.
    if (!since.empty())
        r.since = DateTime::fromString(since, kWindowForm);
    if (!until.empty())
        r.until = DateTime::fromString(until, kWindowForm);
    // The request can only switch remote logs on; the path itself comes from the settings.
    r.file = r.remote ? settings.logsRemoteStoragePath() : std::string();
    return r;
}

// Sends everything since the last successful run. If the runs at 10:00 and 11:00 succeed and fail,
// the one at 12:00 covers 10:00 to 12:00, because the stored time moves only on success. Local and
// remote logs keep separate files, so one falling behind does not hold back the other.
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
    // Read before the extract is made, so entries written during the upload belong to the next
    // window. Times are kept in UTC and turned into local time only for the extract, which keeps
    // the stored value free of clock changes in the time zone.
    const DateTime now = DateTime::currentDateTimeUTC();
    const std::string zone = getLocalTimezone();
    log(Log::Debug, "Checking last successful timestamp");
    if (const std::optional<std::string> token = Helpers::firstWord(windowFile)) {
        since = DateTime::fromString(*token, kWindowForm);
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
    // The upload itself has succeeded by now; without the stored time the next run sends the same
    // window again.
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
    // Nothing may be thrown back into the timer that calls this, so a failure ends this run and is
    // published as an error.
    try {
        self.runPeriodicUpload(false);
    } catch (const std::exception& e) {
        self.service.answerError(e.what(), "periodic log upload");
    }
}

void Manager::uploadLogsRemotePeriodic(void* manager)
{
    auto& self = *static_cast<Manager*>(manager);
    try {
        self.runPeriodicUpload(true);
    } catch (const std::exception& e) {
        self.service.answerError(e.what(), "periodic remote log upload");
    }
}

namespace {

// Null, {} and [] count as empty. Values such as 0, false or "" do not, and go on to be read as a
// request.
bool isEmptyRequest(const json& request)
{
    return request.is_null() || ((request.is_object() || request.is_array()) && request.empty());
}

} // namespace

Manager::Message Manager::uploadLogs(const Request& received)
{
    const json& request = received.document();
    // An empty request means "upload now what the timers would", and it moves their stored windows
    // on as well. This runs on the command lane, so later commands wait until both transfers are
    // over.
    if (isEmptyRequest(request)) {
        runPeriodicUpload(false);
        runPeriodicUpload(true);
        return {};
    }
    const UploadRequest r = readUploadRequest(request);
    FtpLogs::upload(r.url, r.since, r.until, r.unit, r.level, r.file, r.reboot, [this] { return running.load(); });
    return {};
}

// Answers twice: the returned response says whether the upload was queued, and a later message on
// the "finished" topic says whether it worked. The handler itself does not wait for the transfer.
Manager::Message Manager::uploadLogsCall(const Request& received)
{
    const json& request = received.document();
    const std::string& id = received.id;
    const std::string response = "logs/upload/response/" + id;
    if (isEmptyRequest(request))
        return message(response, json{{"completed", false}});
    // Read here rather than in the job, so a bad member throws to the caller instead of failing
    // later on an upload thread.
    const UploadRequest r = readUploadRequest(request);
    // The job may start long after this handler has returned, so the request's values, id and
    // reply address are captured as copies.
    const bool accepted = uploads.submit([this, r, id, caller = received.replyAddress()] {
        bool uploaded = false;
        try {
            // A stop cuts the transfer at its next step instead of waiting
            // for a stalled server's time-outs.
            uploaded = FtpLogs::upload(r.url, r.since, r.until, r.unit, r.level, r.file, r.reboot,
                                       [this] { return running.load(); });
        } catch (const std::exception& e) {
            log(Log::Error, "Log upload %s failed: %s", id.c_str(), e.what());
        }
        // For the caller on the base and broker the request came in on.
        service.answer(caller.to(message("logs/upload/finished/" + id, json{{"completed", uploaded}})));
    });
    // With two threads and 64 places to wait, a further request is turned away when all of them
    // are taken.
    if (!accepted)
        log(Log::Warning, "Log upload %s refused: %zu uploads are running or waiting", id.c_str(), uploads.pending());
    return message(response, json{{"completed", accepted}});
}

void Manager::waitForUploads(int ms)
{
    // Gives up after the given time and lets the stop go on; the destructor closes the queue
    // later.
    if (!uploads.waitIdle(ms))
        log(Log::Warning, "%zu log upload(s) still running or waiting", uploads.pending());
}

// ---- clock and power ----

json Manager::clockStatus() const
{
    return {{"local", Clock::local()}, {"rtc", Clock::utc()}, {"utc", Clock::utc()}};
}

Manager::Message Manager::clockMessage() const
{
    log(Log::Info, "Clock status published to MQTT broker");
    return message("clock", clockStatus());
}

Manager::Message Manager::setClock(const Request& request)
{
    log(Log::Info, "Updating Clock...");
    const std::string local = JsonMember::required<std::string>(request.document(), "local");
    // Checked before the clock is touched: the parser reads any other text
    // as 1970-01-01.
    checkClockText(local);
    Clock::setSystemClock(Clock::fromString(local));
    log(Log::Info, "Clock updated!");
    return clockMessage();
}

std::string Manager::getLocalTimezone()
{
    // Read once per process, so a changed time zone shows after a restart. An unreadable file
    // gives an empty name.
    static const std::string zone = Helpers::firstWord(paths().timezone).value_or("");
    return zone;
}

// The code decides the whole answer: EPERM when the settings forbid the action, EACCES when the
// process is not root, else what the action returns, with 0 as success. The action runs only after
// both tests have passed, and the response carries the code and its text when it is not 0.
Manager::Message Manager::answerPower(const std::string& name, const std::string& id, bool allowed, int (*action)())
{
    int code = EPERM;
    if (allowed)
        code = getuid() != 0 ? EACCES : action();
    json reply = {{"completed", code == 0}};
    if (code != 0)
        reply["error"] = {{"code", code}, {"description", std::strerror(code)}};
    return message(name + "/response/" + id, reply);
}

Manager::Message Manager::powerReboot(const Request& request)
{
    return answerPower("power/reboot", request.id, configSnapshot().powerRebootAllowed(), &Power::reboot);
}

Manager::Message Manager::powerShutdown(const Request& request)
{
    return answerPower("power/shutdown", request.id, configSnapshot().powerShutdownAllowed(), &Power::shutdown);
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
        // The list gets one entry for each core counted, with 0.0 where no reading exists, so its
        // length always agrees with "coreCount".
        for (uint32_t i = 0; i < cpu.coreCount(); ++i)
            list.push_back(i < cores.size() ? static_cast<double>(cores[i]) : 0.0);
        status["cores"] = std::move(list);
    }
    return status;
}

json Manager::memoryStatus()
{
    const auto [total, available] = Memory::stats();
    // Capped so that the subtraction cannot wrap if more is reported available than exists. With a
    // total of 1000 and 250 available, 750 are used, which is 75 percent; a total of 0 gives 0
    // instead of a division by zero.
    const uint32_t free = std::min(available, total);
    const uint32_t used = total - free;
    const float usage = total ? static_cast<float>(used) * 100.0f / static_cast<float>(total) : 0.0f;
    return {{"free", free}, {"total", total}, {"usage", static_cast<double>(usage)}, {"used", used}};
}

json Manager::disksStatus()
{
    json status = {{"root", nullptr}, {"disks", nullptr}};
    for (const Disks::Stats& disk : Disks::mounts()) {
        // "root" is the position of "/" in the list, taken before the entry is added: if "/" is
        // the second mount, one entry is there and root is 1. It stays null when no such mount is
        // found.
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
    // Usage can pass the configured limit, and free then stays at 0 instead of wrapping.
    const uint64_t free = used < total ? total - used : 0;
    // Cut to a whole percent: 499 MB of 500 MB is 99.8 and gives 99. Above the limit it can exceed
    // 100.
    const uint64_t usage = total ? static_cast<uint64_t>(static_cast<double>(used) * 100.0 / static_cast<double>(total))
                                 : 0;
    return {{"free", free}, {"total", total}, {"usage", usage}, {"used", used}};
}

Manager::Message Manager::cpuMessage()
{
    const json status = cpuStatus();
    log(Log::Info, "CPU status     : Usage: %.1f%%", status["usage"].get<double>());
    return message("stats/cpu", status);
}

Manager::Message Manager::memoryMessage()
{
    const json status = memoryStatus();
    log(Log::Info, "Memory status  : Total: %.1fM | Used: %.1fM | Free: %.1fM | Usage: %.1f%%",
        status["total"].get<double>() / 1000, status["used"].get<double>() / 1000,
        status["free"].get<double>() / 1000, status["usage"].get<double>());
    return message("stats/memory", status);
}

Manager::Message Manager::disksMessage()
{
    const json status = disksStatus();
    // Without a mount at "/" the index is null and get<unsigned>() throws, so no message is built
    // and the caller reports the error.
    const json& root = status.at("disks").at(status.at("root").get<unsigned>());
    log(Log::Info, "Disk status    : Total: %.1fG | Used: %.1fG | Free: %.1fG | Usage: %.1f%%",
        root["total"].get<double>() / 1e9, root["used"].get<double>() / 1e9, root["free"].get<double>() / 1e9,
        root["usage"].get<double>());
    return message("stats/disk", status);
}

Manager::Message Manager::logsStatusMessage()
{
    const json status = logsStatus();
    log(Log::Info, "Journal status : Total: %.1fM | Used: %.1fM | Free: %.1fM | Usage: %.1f%%",
        status["total"].get<double>() / 1e6, status["used"].get<double>() / 1e6, status["free"].get<double>() / 1e6,
        status["usage"].get<double>());
    return message("stats/logs", status);
}

// Checks each reading against its threshold and publishes those that reach it, so a threshold of 0
// publishes at every firing. The message functions measure again, so a published figure can differ
// slightly from the one tested.
void Manager::queryStatus(void* argument)
{
    auto& manager = *static_cast<Manager*>(argument);
    manager.log(Log::Debug, "Query Status Timer fired");
    try {
        const Config settings = manager.configSnapshot();
        if (manager.cpuStatus()["usage"].get<double>() >= settings.cpuThresholdPercent())
            manager.service.publish(manager.cpuMessage());
        if (manager.memoryStatus()["usage"].get<double>() >= settings.memoryThresholdPercent())
            manager.service.publish(manager.memoryMessage());
        const json disks = manager.disksStatus();
        const unsigned root = disks.at("root").get<unsigned>();
        // The disk figure is cut to a whole number first: 89.9 is read as 89 and does not reach a
        // threshold of 90. The CPU and memory figures above are compared with their fractions.
        if (settings.diskThresholdPercent() <= disks.at("disks").at(root).at("usage").get<unsigned>())
            manager.service.publish(manager.disksMessage());
        if (static_cast<float>(settings.logsThresholdPercent()) <= manager.logsStatus()["usage"].get<float>())
            manager.service.publish(manager.logsStatusMessage());
    } catch (const std::exception& e) {
        // A failure skips the rest of this round only; the timer is periodic and fires again.
        manager.service.answerError(e.what(), "status checking thread");
    }
}

// ---- journal commands ----

Manager::Message Manager::getLogs(const Request& received)
{
    const json& request = received.document();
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
    // The default size limit applies, so the published text stays within 1048576 bytes and, when
    // cut, ends with a line saying so. It is sent as plain text, not JSON.
    const std::string text = Journald::logs(DateTime::fromString(since, form), DateTime::fromString(until, form),
                                            unit, level, file, reboot);
    log(Log::Info, "Logs published to MQTT broker");
    // Published even when there are none.
    return {.topic = "logs", .payload = text, .evenEmpty = true};
}

Manager::Message Manager::setLogs(const Request& received)
{
    const json& request = received.document();
    // Tested before the vacuum, which deletes journal entries for good.
    if (!request.is_object() || !request.contains("first") || !request["first"].is_string())
        throw std::invalid_argument("The request must be a JSON object with a text \"first\" (%Y%m%d%H%M%S)");
    // "first" is the oldest time to keep. Its form has no "T" between day and time, unlike the
    // windows of the upload requests. The answer then shows the usage after the clean-up.
    Journald::vacuumTime(DateTime::fromString(request["first"].get<std::string>(), "%Y%m%d%H%M%S"));
    return logsStatusMessage();
}

} // namespace Vaduzided
