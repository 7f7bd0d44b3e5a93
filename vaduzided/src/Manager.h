#pragma once
// The inspector's central object: settings, broker connection, timers and the
// dispatch of every command and request/response call under the base topic.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AtomicFile.h"
#include "Audio.h"
#include "Config.h"
#include "Logger.h"
#include "MQTT/FileSections.h"
#include "MQTT/Schema.h"
#include "MQTT/Service.h"
#include "Timer.h"
#include "WorkQueue.h"

namespace Vaduzided {

std::string getProjectVersion();
std::string getProjectDescription();
std::string getDefaultConfigFile();

class Manager : public Logger {
public:
    // `mixer`: the audio mixer to use; ALSA when null.
    explicit Manager(std::string configFile, std::unique_ptr<Audio::Mixer> mixer = nullptr);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void start();
    void stop();
    bool isRunning() const { return running; }

    // Copies of the settings, safe to read from any thread.
    Config configSnapshot() const;
    MqttConfig mqttConfigSnapshot() const;
    // Puts the broker settings that connected last back in force, then, as
    // put says, in the file: a move did not connect in time. Why they were
    // not saved, or empty.
    std::string undoBrokerMove(const ::MQTT::Service::Broker& good, ::MQTT::BrokerTrial::PutBack put);

    // The settings a config/set may carry, their kinds and secrets.
    static const ::MQTT::Schema& schema();
    // The settings file's table: the one above and the power permissions,
    // which only the file sets.
    static const ::MQTT::Schema& fileSchema();

    // Statistics objects (also used by the threshold watch).
    nlohmann::json cpuStatus();
    nlohmann::json memoryStatus();
    nlohmann::json disksStatus();
    nlohmann::json logsStatus();

    // Threshold watch, the status timer's callback.
    static void queryStatus(void* manager);
    static void uploadLogsPeriodic(void* manager);
    static void uploadLogsRemotePeriodic(void* manager);

private:
    using Message = ::MQTT::Outgoing;
    using Request = ::MQTT::Request;
    using Handler = Message (Manager::*)(const Request& request);

    // The command table: name, lane and handler.
    ::MQTT::Service::Commands commands();

    // Settings (see Config.cpp for the file form).
    bool readConfig();
    // The settings in force, with the file's own broker settings while the
    // kept ones are in force only, unless set names them.
    AtomicFile::Result writeConfig(const nlohmann::json& set = nlohmann::json::object());
    void configsFromJson(const nlohmann::json& document);
    nlohmann::json publishedConfig() const;
    void applyLogSettings(const Config& settings, bool atStartUp);
    void applySyslogForwarding(const Config& settings);
    void restartUploadTimers(const Config& settings);
    void startStatusTimer(int64_t periodMs);
    void stopTimers();

    // The full topic of a name below the base.
    std::string topic(const std::string& name) const;
    // From the broker connection.
    void onConnected();

    // This service's own messages, settings and statistics.
    Message statusMessage() const;
    Message infoMessage() const;
    Message configMessage() const;
    Message cpuMessage();
    Message memoryMessage();
    Message disksMessage();
    Message logsStatusMessage();

    // Handlers of this service's own topics, settings and statistics.
    Message getStatus(const Request&) { return statusMessage(); }
    Message getInfo(const Request&) { return infoMessage(); }
    Message getConfig(const Request&) { return configMessage(); }
    Message setConfig(const Request& request);
    Message getCpu(const Request&) { return cpuMessage(); }
    Message getMemory(const Request&) { return memoryMessage(); }
    Message getDisks(const Request&) { return disksMessage(); }
    Message getLogsStatus(const Request&) { return logsStatusMessage(); }
    Message getLogs(const Request& request);
    Message setLogs(const Request& request);

public:
    // First word of the time-zone file, read once per process; empty when
    // it cannot be read.
    static std::string getLocalTimezone();

private:
    // Clock and power.
    nlohmann::json clockStatus() const;
    Message clockMessage() const;
    Message getClock(const Request&) { return clockMessage(); }
    Message setClock(const Request& request);
    Message powerReboot(const Request& request);
    Message powerShutdown(const Request& request);
    Message answerPower(const std::string& name, const std::string& id, bool allowed, int (*action)());

    // Log uploads.
    struct UploadRequest;
    UploadRequest readUploadRequest(const nlohmann::json& request) const;
    void runPeriodicUpload(bool remote);
    Message uploadLogs(const Request& request);
    Message uploadLogsCall(const Request& request);
    void waitForUploads(int ms);

    // Audio.
    Message audioMessage() const;
    Message microphoneMessage() const;
    Message getAudio(const Request&) { return audioMessage(); }
    Message setAudio(const Request& request);
    Message getMicrophone(const Request&) { return microphoneMessage(); }
    Message enableMicrophone(const Request& request);
    Message disableMicrophone(const Request& request);
    Message playAudio(const Request& request);
    Message playAudioCall(const Request& request);
    // caller: the base and broker the playback's request came in on.
    void playbackEnded(const std::string& id, const ::MQTT::ReplyAddress& caller);
    // Starts a playback from a request; nullopt when the request is ignored.
    std::optional<bool> startPlayback(const Request& request);

    // libcurl's process-wide set-up: first, before any member starts a thread.
    struct CurlSetUp {
        CurlSetUp();
    } curlSetUp;
    const std::string configFile;
    mutable std::recursive_mutex configLock;  // guards config and mqttConfig (setConfig writes with it held)
    Config config;
    MqttConfig mqttConfig;
    // The file's broker settings while the kept ones are in force only;
    // under configLock.
    ::MQTT::FileSections fileSections;
    std::atomic<bool> running = false;
    std::mutex waitLock;
    std::condition_variable waitWake;
    // The broker plumbing: status, info and settings replies and the
    // requested uploads (which only queue) on one lane, every other command
    // on another, in arrival order. Before the members its handlers use, and
    // closed first in the destructor.
    ::MQTT::Service service;
    std::unique_ptr<Audio> audio;
    // Requested uploads: a few threads, a bounded line of waiting requests.
    Vestra::WorkQueue uploads;
    std::mutex timerLock;       // timer starts and stops; closed before destruction
    bool timersClosed = false;
    std::unique_ptr<Timer> statusTimer;
    std::unique_ptr<Timer> uploadTimer;
    std::unique_ptr<Timer> remoteUploadTimer;
};

} // namespace Vaduzided
