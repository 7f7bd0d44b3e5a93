#include "config/Config.h"

#include "MQTT/Schema.h"
#include "Settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace ulvo::Config {

namespace {

bool isEmpty(const nlohmann::json& j)
{
    return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

} // namespace

Config::Config(const std::string& path) : Logger("Config"), m_path(path) {}

void Config::observerAttach(const std::shared_ptr<Observer>& observer)
{
    std::lock_guard lock(m_lock);
    m_observers.insert(observer);
}

nlohmann::json Config::configGet()
{
    std::lock_guard lock(m_lock);
    log(Log::Debug, "Getting config...");
    nlohmann::json result;
    for (const auto& observer : m_observers) {
        const nlohmann::json part = observer->onConfigGet();
        if (result.is_null()) {
            result = part;
            continue;
        }
        for (auto it = part.begin(); it != part.end(); ++it)
            if (!result.contains(it.key()))
                result[it.key()] = it.value();
    }
    m_document = result;
    return result;
}

AtomicFile::Result Config::configSet(const nlohmann::json& document)
{
    std::lock_guard lock(m_lock);
    const bool fresh = !isEmpty(document);
    const nlohmann::json effective = fresh ? document : m_document;
    const nlohmann::json before = fresh ? configGet() : m_document;
    try {
        apply(effective);
    } catch (const std::exception& e) {
        // One section could not be put in force (a listener's port taken):
        // the others go back to what was in force, and the file stays.
        log(Log::Error, "The set could not be put in force (%s); the settings in force stay as they were.", e.what());
        if (fresh && before.is_object())
            apply(before);
        configGet();
        throw;
    }
    configGet();
    // The file's own broker settings stay unless the set names them.
    AtomicFile::Result saved = write(fresh ? document : nlohmann::json::object());
    if (saved && fresh)
        m_fileSections.saved(document);
    // Saving is part of the set: one the disk refused is undone, so that
    // what is in force is what the next start reads.
    if (!saved && fresh && before.is_object()) {
        log(Log::Error, "The set was not saved; the settings in force stay as they were.");
        apply(before);
        configGet();
    }
    return saved;
}

AtomicFile::Result Config::putBack(const nlohmann::json& document, bool save)
{
    std::lock_guard lock(m_lock);
    if (save)
        m_fileSections.forget();
    else
        m_fileSections.keep(configGet(), document);  // the file keeps what it has
    apply(document);
    configGet();
    return save ? fileWrite() : AtomicFile::Result::ok();
}

void Config::apply(const nlohmann::json& document)
{
    if (Log::enabled(Log::Debug))  // masking walks the document: only when shown
        log(Log::Debug, "Setting config %s", MQTT::loggableDocument(document).c_str());
    for (const auto& observer : m_observers) {
        log(Log::Debug, "Setting config on an observer");
        observer->onConfigSet(document);
    }
}

bool Config::fileRead()
{
    std::lock_guard lock(m_lock);
    const MQTT::SettingsFile file = MQTT::readSettingsFile(m_path, m_table ? *m_table : MQTT::anySettings());
    switch (file.state) {
    case MQTT::SettingsFile::State::Missing:
        log(Log::Error, "Could not read config file: '%s'.", m_path.c_str());
        return false;
    case MQTT::SettingsFile::State::Empty:
    case MQTT::SettingsFile::State::Unusable:
        log(Log::Error, "Could not read config file '%s': %s", m_path.c_str(), file.problem.c_str());
        keepBackup();
        return false;
    case MQTT::SettingsFile::State::Read:
        break;
    }
    m_document = file.settings;
    return true;
}

// The user's file is kept before the defaults replace it.
void Config::keepBackup() const
{
    if (AtomicFile::setAside(m_path))
        log(Log::Error, "The unusable file was kept as '%s%s'.", m_path.c_str(), AtomicFile::BackupSuffix);
}

AtomicFile::Result Config::fileWrite() const
{
    return write(nlohmann::json::object());
}

AtomicFile::Result Config::write(const nlohmann::json& set) const
{
    std::lock_guard lock(m_lock);
    const nlohmann::json document = m_fileSections.compose(m_document, set);
    SettingStore table;
    if (document.is_object())
        table.fromJson(document);
    table.print();

    log(Log::Info, "Saving updated config file");
    const std::string text = document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    AtomicFile::Result saved = AtomicFile::write(m_path, text);  // mode 0600: it holds the broker password
    if (!saved)
        log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());
    return saved;
}

void Config::update()
{
    std::lock_guard lock(m_lock);
    if (fileRead()) {
        if (!m_document.is_object())
            keepBackup(); // valid JSON, but no section can be found in it
        (void)configSet(nullptr);  // a failed write is logged; the file's settings are in force
        return;
    }
    configGet();
    (void)fileWrite();  // logged; the service runs on with the settings read
}

} // namespace ulvo::Config
