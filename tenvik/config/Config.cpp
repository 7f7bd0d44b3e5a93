#include "config/Config.h"

#include "MQTT/Schema.h"
#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace ulvo::Config {

namespace {

bool isEmpty(const nlohmann::json& j)
{
    return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

Config::Config(const std::string& path) : Logger("Config"), m_path(path) {}

void Config::observerAttach(const std::shared_ptr<Observer>& observer)
{
    m_observers.insert(observer);
}

nlohmann::json Config::configGet()
{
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

void Config::configSet(const nlohmann::json& document)
{
    const nlohmann::json effective = isEmpty(document) ? m_document : document;
    if (Log::enabled(Log::Debug))  // masking walks the document: only when shown
        log(Log::Debug, "Setting config %s", MQTT::maskedText(effective).c_str());
    for (const auto& observer : m_observers) {
        log(Log::Debug, "Setting config on an observer");
        observer->onConfigSet(effective);
    }
    configGet();
    fileWrite();
}

bool Config::fileRead()
{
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
    const std::string backup = m_path + ".bak";
    if (std::rename(m_path.c_str(), backup.c_str()) == 0)
        log(Log::Error, "The unusable file was kept as '%s'.", backup.c_str());
}

bool Config::fileWrite() const
{
    SettingStore table;
    if (m_document.is_object())
        table.fromJson(m_document);
    table.print();

    const std::string temporary = m_path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log(Log::Error, "Could not write config file: '%s'.", m_path.c_str());
        return false;
    }
    fchmod(fd, 0600);
    log(Log::Info, "Saving updated config file");
    const std::string text = m_document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool written = writeAll(fd, text) && fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        log(Log::Error, "Could not write config file: '%s'.", m_path.c_str());
        return false;
    }
    return true;
}

void Config::update()
{
    if (fileRead()) {
        if (!m_document.is_object())
            keepBackup(); // valid JSON, but no section can be found in it
        configSet(nullptr);
        return;
    }
    configGet();
    fileWrite();
}

} // namespace ulvo::Config
