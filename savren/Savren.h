#pragma once
// Core of the screen manager: forwards route, message and forecast to the
// screen driver, caches the last of each, checks the screen's reachability
// periodically and replays the cache when the screen comes back.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AtomicFile.h"
#include "Config.h"
#include "Logger.h"
#include "MQTT/FileSections.h"
#include "MQTT/Schema.h"
#include "Screens/Driver.h"
#include "Timer.h"
#include "Types.h"

namespace ulvo::Savren {

std::string getProjectVersion();
std::string getDefaultConfigFile();

class Savren : private Logger {
public:
    using Texts = std::pair<std::string, std::string>;
    using Stops = std::pair<std::vector<Types::Stop>, std::vector<Types::Stop>>;
    using StatusCallback = std::function<void(Types::Status)>;
    using GetSection = std::function<nlohmann::json()>;
    using SetSection = std::function<void(const nlohmann::json&)>;

    // Shortest status period; a shorter setting would probe without pause.
    static constexpr uint32_t MinimumStatusPeriod = 100;

    // `driver` defaults to a TQ40RV25 screen driver.
    explicit Savren(const std::string& configFile, std::unique_ptr<Screens::Driver> driver = nullptr);
    virtual ~Savren();
    Savren(const Savren&) = delete;
    Savren& operator=(const Savren&) = delete;

    // The table the settings file is read through (the services' whole
    // one, set before activate); each value it refuses gives way to the one
    // in force. Until then every top-level member is taken.
    void setSettingsTable(const ::MQTT::Schema& table) { mTable = &table; }
    // Reads the settings file (throws on a file that is not a JSON object),
    // hands out its sections, rewrites it, starts the status check and sends
    // the screen clock.
    void activate();

    Types::ErrorCode setMessage(const std::string& text1, const std::string& text2);
    Types::ErrorCode setRoute(const std::string& text1, const std::string& text2);
    Types::ErrorCode setForecast(const std::vector<Types::Stop>& previous, const std::vector<Types::Stop>& next);
    Types::ErrorCode clearMessage();
    Types::ErrorCode clearRoute();
    Types::ErrorCode clearForecast();
    Types::ErrorCode clear();
    Types::ErrorCode restart();
    Types::ErrorCode setPlaylistId(int32_t id);
    Types::Status status();
    std::string getModel() const;

    // The settings in force; a set under way is seen whole or not at all.
    nlohmann::json getConfig() const;
    const std::string& configFile() const { return mConfigFile; }
    // Saves the settings with the set laid over them, then applies it. A file
    // that cannot be written throws with the reason, nothing applied.
    Types::ErrorCode setConfig(const nlohmann::json& config);
    // Settings put back by an undo: applied at once, then saved when save
    // says so. A file that cannot be written changes nothing in force; the
    // result says why.
    AtomicFile::Result putBack(const nlohmann::json& config, bool save);

    void addStatusCallback(StatusCallback callback);
    // A name already present keeps its first function.
    void addGetConfigCallback(const std::string& name, GetSection function);
    void addSetConfigCallback(const std::string& name, SetSection function);

    void cacheReplay();
    static void statusFunction(void* core);

private:
    void checkStatus();
    // The settings, the screen's and every section's; under mConfigLock.
    nlohmann::json composeConfig() const;
    // Hands the set's members to the settings, the screen and the sections;
    // under mConfigLock.
    void applyConfig(const nlohmann::json& config);
    // The settings file replaced whole (temporary file, fsync, rename) or not at all.
    AtomicFile::Result save(const nlohmann::json& config) const;
    // Replaces one cache entry under the cache lock.
    template <typename T>
    void cache(std::shared_ptr<const T>& entry, std::shared_ptr<const T> value);

    // Held by a settings set from start to end and by every get: the reply
    // lane's get never reads the settings, the screen's and the sections'
    // half changed by the command lane's set. Taken before a section's lock.
    mutable std::mutex mConfigLock;
    mutable std::mutex mCacheLock;
    std::shared_ptr<const Texts> mMessage;
    std::shared_ptr<const Texts> mRoute;
    std::shared_ptr<const Stops> mForecast;
    std::string mConfigFile;
    const ::MQTT::Schema* mTable = nullptr;
    std::unique_ptr<Screens::Driver> mDriver;
    Config mSettings;
    // The file's broker settings while the kept ones are in force only;
    // under mConfigLock.
    ::MQTT::FileSections mFileSections;
    std::map<std::string, GetSection> mGetSections;
    std::map<std::string, SetSection> mSetSections;
    std::vector<StatusCallback> mStatusCallbacks;
    // Last: stopped and joined first, before what its callback uses goes.
    Timer mStatusTimer;
};

} // namespace ulvo::Savren
