/*
 * Passes screen commands on to the driver and remembers the last route, message and forecast, to
 * send them again once the screen is back. activate() loads the settings file, writes it back
 * completed and then starts the periodic check, so status callbacks and section functions have to
 * be registered before it. A settings set is composed, saved and applied under mConfigLock. The
 * cached texts have their own lock, mCacheLock, which is not held while the driver sends.
 */
#include "Savren.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Screens/TQ40RV25/Driver.h"

namespace ulvo::Savren {

std::string getProjectVersion()
{
    return "1.0.4";
}

std::string getDefaultConfigFile()
{
    return "./savren.json";
}

Savren::Savren(const std::string& configFile, std::unique_ptr<Screens::Driver> driver)
    : Logger("Savren"),
      mConfigFile(configFile),
      mDriver(driver ? std::move(driver) : std::make_unique<Screens::TQ40RV25::Driver>()),
      mStatusTimer(Timer::Periodic, &Savren::statusFunction, this)
{
}

Savren::~Savren()
{
    mStatusTimer.stop();
}

void Savren::activate()
{
    const ::MQTT::SettingsFile read = ::MQTT::readSettingsFile(mConfigFile, mTable ? *mTable : ::MQTT::anySettings());
    // Thrown before the save below, so an unusable file stays on disk as it was found. A file that
    // is merely not read is logged, and the values already in force are used.
    if (read.state == ::MQTT::SettingsFile::State::Unusable)
        throw std::invalid_argument("The config file '" + mConfigFile + "' is not usable: " + read.problem);
    if (read.state == ::MQTT::SettingsFile::State::Read) {
        log(Log::Info, "Reading config file: '%s'", mConfigFile.c_str());
        const nlohmann::json& file = read.settings;
        mSettings.fromJson(file);
        if (file.contains("screen")) {
            log(Log::Info, "Setting screen's config");
            mDriver->setConfig(file["screen"]);
        }
        // A section missing from the file is not handed over, so its owner keeps the values it
        // has.
        for (const auto& [name, function] : mSetSections)
            if (file.contains(name))
                function(file[name]);
    } else {
        log(Log::Error, "Could not read config file: '%s'.", mConfigFile.c_str());
    }

    // Built from what each owner reports after loading, so a setting the file lacked is written
    // with the value now in force.
    nlohmann::json updated = mSettings.toJson();
    log(Log::Info, "Getting screen's config");
    updated["screen"] = mDriver->getConfig();
    for (const auto& [name, function] : mGetSections) {
        log(Log::Debug, "Updating '%s' section.", name.c_str());
        updated[name] = function();
    }
    log(Log::Info, "Saving updated config file");
    // A failed write does not stop the start: the settings are already in force in memory.
    if (const AtomicFile::Result saved = save(updated); !saved)
        log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());

    mSettings.print();
    const std::optional<uint32_t> stored = mSettings.statusPeriod();
    // Two corrections: a stored text such as "fast" gives 5000 ms, and a stored 40, or 0, is
    // raised to 100 ms.
    uint32_t period = stored.value_or(Config::DefaultStatusPeriod);
    if (!stored) {
        log(Log::Warning, "The status period is not a number of milliseconds, using %u ms.", period);
    } else if (period < MinimumStatusPeriod) {
        log(Log::Warning, "Status period of %u ms is too short, using %u ms.", period, MinimumStatusPeriod);
        period = MinimumStatusPeriod;
    }
    mStatusTimer.start(static_cast<int>(std::min<uint32_t>(period, INT32_MAX)));
    mDriver->setTime();
}

// The lock covers just the pointer change. A replay that copied the old pointer still owns that
// entry and can go on reading it.
template <typename T>
void Savren::cache(std::shared_ptr<const T>& entry, std::shared_ptr<const T> value)
{
    std::lock_guard lock(mCacheLock);
    entry = std::move(value);
}

Types::ErrorCode Savren::setMessage(const std::string& text1, const std::string& text2)
{
    // Cached before sending, so a message the screen misses while out of reach is still there for
    // cacheReplay. The caller gets the driver's error code all the same.
    cache(mMessage, std::make_shared<const Texts>(text1, text2));
    return mDriver->setMessage(text1, text2);
}

Types::ErrorCode Savren::setRoute(const std::string& text1, const std::string& text2)
{
    cache(mRoute, std::make_shared<const Texts>(text1, text2));
    return mDriver->setRoute(text1, text2);
}

Types::ErrorCode Savren::setForecast(const std::vector<Types::Stop>& previous, const std::vector<Types::Stop>& next)
{
    cache(mForecast, std::make_shared<const Stops>(previous, next));
    return mDriver->setForecast(previous, next);
}

Types::ErrorCode Savren::clearMessage()
{
    // Emptied before the driver is called, so the old message is not replayed if the screen is
    // away now. The type is spelt out because it cannot be deduced from nullptr.
    cache<Texts>(mMessage, nullptr);
    return mDriver->clearMessage();
}

Types::ErrorCode Savren::clearRoute()
{
    cache<Texts>(mRoute, nullptr);
    return mDriver->clearRoute();
}

Types::ErrorCode Savren::clearForecast()
{
    cache<Stops>(mForecast, nullptr);
    return mDriver->clearForecast();
}

Types::ErrorCode Savren::clear()
{
    {
        // All three go under one lock, so a replay copies the entries from before the clear or
        // none of them.
        std::lock_guard lock(mCacheLock);
        mRoute.reset();
        mMessage.reset();
        mForecast.reset();
    }
    return mDriver->clear();
}

Types::ErrorCode Savren::restart()
{
    return mDriver->restart();
}

Types::ErrorCode Savren::setPlaylistId(int32_t id)
{
    return mDriver->setPlaylistId(id);
}

Types::Status Savren::status()
{
    return mDriver->status();
}

std::string Savren::getModel() const
{
    return mDriver->getModel();
}

nlohmann::json Savren::getConfig() const
{
    std::lock_guard lock(mConfigLock);
    return composeConfig();
}

// The section functions run with mConfigLock held when this is called from getConfig, setConfig or
// putBack. They must not call any of those three, as a std::mutex cannot be taken twice by one
// thread.
nlohmann::json Savren::composeConfig() const
{
    nlohmann::json config = mSettings.toJson();
    config["screen"] = mDriver->getConfig();
    for (const auto& [name, function] : mGetSections)
        config[name] = function();
    return config;
}

AtomicFile::Result Savren::save(const nlohmann::json& config) const
{
    return AtomicFile::write(mConfigFile, config.dump(4));  // mode 0600: it holds the broker password
}

Types::ErrorCode Savren::setConfig(const nlohmann::json& config)
{
    // Saving is part of the set: the file is written first, so that a set
    // the disk refuses changes nothing in force and is answered as refused.
    std::lock_guard lock(mConfigLock);
    nlohmann::json wanted = composeConfig();
    // The merge goes into nested objects: {"screen": {"port": 6001}} changes the port and keeps
    // the screen's other settings. A set that is not an object changes nothing here or in
    // applyConfig.
    if (config.is_object())
        wanted.update(config, true);
    // The file's own broker settings stay unless the set names them.
    wanted = mFileSections.compose(wanted, config);
    if (const AtomicFile::Result saved = save(wanted); !saved)
        throw std::runtime_error("The settings were not saved: " + saved.reason());
    // Reached only after a successful write, so mFileSections is not told of a set that the disk
    // refused.
    mFileSections.saved(config);
    applyConfig(config);
    // What the driver or a section made of the values is what the next
    // start must find.
    const nlohmann::json applied = mFileSections.compose(composeConfig());
    // They differ when the driver or a section kept another value than the one asked for. A
    // failure of this second write is only logged, because the set is already in force.
    if (applied != wanted) {
        if (const AtomicFile::Result saved = save(applied); !saved)
            log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());
    }
    return Types::Success;
}

AtomicFile::Result Savren::putBack(const nlohmann::json& config, bool save)
{
    std::lock_guard lock(mConfigLock);
    // Has to come before applyConfig: keep() is given the settings as they stand before the undo
    // replaces them.
    if (save)
        mFileSections.forget();
    else
        mFileSections.keep(composeConfig(), config);  // the file keeps what it has
    applyConfig(config);
    // The parameter hides the member function of the same name, hence this->.
    return save ? this->save(composeConfig()) : AtomicFile::Result::ok();
}

// Only owners named in the set are called, so a partial set leaves the others as they are.
void Savren::applyConfig(const nlohmann::json& config)
{
    if (!config.is_object())
        return;
    mSettings.fromJson(config);
    if (config.contains("screen"))
        mDriver->setConfig(config["screen"]);
    for (const auto& [name, function] : mSetSections)
        if (config.contains(name))
            function(config[name]);
}

void Savren::addStatusCallback(StatusCallback callback)
{
    mStatusCallbacks.push_back(std::move(callback));
}

void Savren::addGetConfigCallback(const std::string& name, GetSection function)
{
    mGetSections.emplace(name, std::move(function));
}

void Savren::addSetConfigCallback(const std::string& name, SetSection function)
{
    mSetSections.emplace(name, std::move(function));
}

void Savren::cacheReplay()
{
    log(Log::Info, "Cache replay starting...");
    std::shared_ptr<const Texts> route;
    std::shared_ptr<const Texts> message;
    std::shared_ptr<const Stops> forecast;
    {
        // Only pointers are copied under the lock. The sends below can take seconds, and a thread
        // storing a new text must not wait for them.
        std::lock_guard lock(mCacheLock);
        route = mRoute;
        message = mMessage;
        forecast = mForecast;
    }
    // Each entry is immutable once made, so the copies stay valid whatever
    // the MQTT thread stores meanwhile.
    try {
        // An empty pointer means never set, or cleared since, and nothing is sent for it.
        if (route)
            setRoute(route->first, route->second);
        if (message)
            setMessage(message->first, message->second);
        if (forecast)
            setForecast(forecast->first, forecast->second);
    } catch (const std::exception& e) {
        // Building a forecast throws when no time zone is found, for example. Caught here, it does
        // not leave the timer's callback, but the entries after the failed one are not sent.
        log(Log::Warning, "Cache replay failed: %s", e.what());
    }
    log(Log::Info, "Cache replay done");
}

// The timer calls a plain function, so the object comes back through the pointer given in the
// constructor.
void Savren::statusFunction(void* core)
{
    static_cast<Savren*>(core)->checkStatus();
}

void Savren::checkStatus()
{
    log(Log::Debug, "Checking status...");
    Types::Status status;
    try {
        status = mDriver->status();
        // Callbacks and replay follow a change only; a screen that stays up or stays down causes
        // neither.
        if (!status.hasChanged())
            return;
        for (const auto& callback : mStatusCallbacks)
            callback(status);
    } catch (...) {
        return;
    }
    // Only a changed status gets this far, so active means the screen has just become reachable.
    if (status.getIsActive()) {
        log(Log::Info, "Detected device reconnection");
        cacheReplay();
    }
}

} // namespace ulvo::Savren
