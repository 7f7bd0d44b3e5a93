#include "Config.h"

#include "MQTT/Schema.h"
#include "String.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr std::array<const char*, 3> Sections = {"mqtt", "tcp", "rfid"};
const std::string Masked = "********";

// Keys whose values the settings table never shows: passwords and the like,
// and the key store's and the SAMs' keys.
bool isSecret(const std::string& rowKey)
{
    const size_t dot = rowKey.rfind('.');
    const std::string name = rowKey.substr(dot == std::string::npos ? 0 : dot + 1);
    return ::MQTT::isSecretName(name.substr(0, name.find('['))) || rowKey == "rfid.keyStoreKey" ||
           rowKey.rfind("rfid.samUnlockKeys", 0) == 0;
}

bool writeAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

Config::Config(const std::string& path) : m_document(nlohmann::json::object())
{
    log(Log::Info, "Loading configuration from '%s'.", path.c_str());
    loadDefaults();
    if (!loadFromFile(path)) {
        // Nothing of the user's is lost: an unreadable file is kept aside.
        std::ifstream existing(path);
        if (existing && existing.peek() != std::ifstream::traits_type::eof()) {
            existing.close();
            if (std::rename(path.c_str(), (path + ".bak").c_str()) == 0)
                log(Log::Warning, "Kept the unreadable file as '%s.bak'.", path.c_str());
        }
        log(Log::Info, "Creating configuration file with default values.");
        saveToFile(path);
    }
    m_mqtt = IPC::MQTT::Config(m_document["mqtt"]);
    m_tcp = IPC::TCP::Config(m_document["tcp"]);
    m_rfid = RFID::Config(m_document["rfid"]);
    print();
}

void Config::loadDefaults()
{
    m_document["mqtt"] = IPC::MQTT::Config().toJson();
    m_document["tcp"] = IPC::TCP::Config().toJson();
    m_document["rfid"] = RFID::Config().toJson();
}

bool Config::loadFromFile(const std::string& path)
{
    try {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        const nlohmann::json loaded = nlohmann::json::parse(text.str());
        for (const char* section : Sections) {
            if (!loaded.is_object())
                (void)loaded[section];  // the library's type error for a non-object
            const auto it = loaded.find(section);
            m_document[section].update(it == loaded.end() ? nlohmann::json() : *it);
        }
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not load JSON file : %s", e.what());
        return false;
    }
}

bool Config::saveToFile(const std::string& path) const
{
    std::string text;
    try {
        text = m_document.dump(4);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save JSON file : %s", e.what());
        return false;
    }
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log(Log::Error, "ERROR: Could not save JSON file : cannot open '%s'", temporary.c_str());
        return false;
    }
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        log(Log::Error, "ERROR: Could not save JSON file : cannot write '%s'", path.c_str());
        return false;
    }
    return true;
}

void Config::getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                              const nlohmann::json& value)
{
    auto visit = [&](const std::string& name, const nlohmann::json& entry) {
        const std::string key = prefix + (!prefix.empty() && !name.empty() ? "." : "") + name;
        if (entry.is_object()) {
            getKeyValueTable(table, key, entry);
        } else if (entry.is_array()) {
            for (size_t i = 0; i < entry.size(); ++i)
                getKeyValueTable(table, String::format("%s[%d]", key.c_str(), static_cast<int>(i)), entry[i]);
        } else {
            table[key] = entry.dump();
        }
    };
    if (value.is_object()) {
        for (const auto& [name, entry] : value.items())
            visit(name, entry);
    } else {
        visit("", value);
    }
}

void Config::print() const
{
    std::map<std::string, std::string> table;
    getKeyValueTable(table, "", m_document);
    size_t keyWidth = 10, valueWidth = 10;
    for (auto& [key, value] : table) {
        if (isSecret(key) && value != "\"\"")
            value = Masked;
        else if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = '"' + ::MQTT::maskedUrl(value.substr(1, value.size() - 2)) + '"';  // an address's password
        keyWidth = std::max(keyWidth, key.size());
        valueWidth = std::max(valueWidth, value.size());
    }
    const int kw = static_cast<int>(keyWidth), vw = static_cast<int>(valueWidth);
    const std::string border = String::format("+%s+%s+", std::string(keyWidth + 2, '-').c_str(),
                                              std::string(valueWidth + 2, '-').c_str());
    log(Log::Info, border);
    log(Log::Info, "| %-*s | %-*s |", kw, "SETTING", vw, "VALUE");
    log(Log::Info, border);
    for (const auto& [key, value] : table)
        log(Log::Info, "| %-*s : %-*s |", kw, key.c_str(), vw, value.c_str());
    log(Log::Info, border);
}

void Config::log(Log::Level level, const std::string& text) const
{
    Log::print(level, "[Config] " + text);
}

void Config::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[Config] ", format, args);
    va_end(args);
}
