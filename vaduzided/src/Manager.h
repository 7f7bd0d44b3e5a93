#pragma once
// The inspector's central object: settings, broker connection, timers and the
// dispatch of every command and request/response call under the base topic.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AtomicFile.h"
#include "Audio.h"
#include "Config.h"
#include "Logger.h"
#include "MQTT/Link.h"
#include "MQTT/Schema.h"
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
    using Handler = void (Manager::*)(const std::string& command, const std::string& payload);
    using RpcHandler = void (Manager::*)(const std::string& id, const std::string& payload);

    // Settings (see Config.cpp for the file form).
    bool readConfig();
    AtomicFile::Result writeConfig();
    void configsFromJson(const nlohmann::json& document);
    nlohmann::json publishedConfig() const;
    void applyLogSettings(const Config& settings, bool atStartUp);
    void applySyslogForwarding(const Config& settings);
    void restartUploadTimers(const Config& settings);
    void startStatusTimer(int64_t periodMs);
    void stopTimers();

    std::optional<::MQTT::Link::Will> mqttWill() const;
    std::string topic(const std::string& name) const;
    void publish(const std::string& name, const std::string& payload, bool retained = false);
    // From the broker connection.
    void onConnected();
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained);
    // Runs one command or request/response call (on the command lane or,
    // for the replies, at once); a failure is published as an error.
    void dispatch(const std::string& topic, const std::string& command, const std::string& payload);

    // Handlers of this service's own topics, settings and statistics.
    void publishStatus(const std::string&, const std::string&);
    void publishInfo(const std::string&, const std::string&);
    void publishError(const std::string& error, const std::string& command);
    void publishConfigStatus(const std::string&, const std::string&);
    void setConfig(const std::string& command, const std::string& payload);
    void publishCpuStatus(const std::string&, const std::string&);
    void publishMemoryStatus(const std::string&, const std::string&);
    void publishDisksStatus(const std::string&, const std::string&);
    void publishLogsStatus(const std::string&, const std::string&);
    void publishLogs(const std::string& command, const std::string& payload);
    void setLogs(const std::string& command, const std::string& payload);

public:
    // First word of the time-zone file, read once per process; empty when
    // it cannot be read.
    static std::string getLocalTimezone();

private:
    // Clock and power.
    nlohmann::json clockStatus() const;
    void publishClockStatus(const std::string&, const std::string&);
    void setClock(const std::string& command, const std::string& payload);
    void powerRebootRpc(const std::string& id, const std::string& payload);
    void powerShutdownRpc(const std::string& id, const std::string& payload);
    void answerPower(const std::string& name, const std::string& id, bool allowed, int (*action)());

    // Log uploads.
    struct UploadRequest;
    UploadRequest readUploadRequest(const nlohmann::json& request) const;
    void runPeriodicUpload(bool remote);
    void uploadLogs(const std::string& command, const std::string& payload);
    void logsUploadRpc(const std::string& id, const std::string& payload);
    void waitForUploads(int ms);

    // Audio.
    void publishAudioStatus(const std::string&, const std::string&);
    void setAudio(const std::string& command, const std::string& payload);
    void audioMicrophoneGet(const std::string&, const std::string&);
    void audioMicrophoneEnable(const std::string& command, const std::string& payload);
    void audioMicrophoneDisable(const std::string& command, const std::string& payload);
    void audioPlay(const std::string& command, const std::string& payload);
    void audioPlayRpc(const std::string& id, const std::string& payload);
    void audioPlayCallback(const std::string& id);
    // Starts a playback from a request; nullopt when the request is ignored.
    std::optional<bool> startPlayback(const std::string& payload, const std::string& id);

    const std::map<std::string, Handler> commands;
    const std::map<std::string, RpcHandler> rpcCommands;
    std::unique_ptr<::MQTT::Link> link;
    const std::string configFile;
    mutable std::recursive_mutex configLock;  // guards config and mqttConfig (setConfig writes with it held)
    Config config;
    MqttConfig mqttConfig;
    std::unique_ptr<Audio> audio;
    std::atomic<bool> running = false;
    std::mutex waitLock;
    std::condition_variable waitWake;
    // Commands in arrival order on one thread of their own.
    Vestra::WorkQueue commandLane;
    // Requested uploads: a few threads, a bounded line of waiting requests.
    Vestra::WorkQueue uploads;
    std::mutex timerLock;       // timer starts and stops; closed before destruction
    bool timersClosed = false;
    std::unique_ptr<Timer> statusTimer;
    std::unique_ptr<Timer> uploadTimer;
    std::unique_ptr<Timer> remoteUploadTimer;
};

} // namespace Vaduzided
