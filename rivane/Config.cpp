/*
 * Builds the settings in one JSON document and derives three typed sections from it. The
 * constructor fixes the order: defaults first, then the file's sections merged over them, then, if
 * loading failed, the old file set aside and the defaults saved. Only after that are the typed
 * sections made and the table logged. They are copies, so a later change of m_document does not
 * reach them.
 */
#include "Config.h"

#include "AtomicFile.h"
#include "MQTT/Schema.h"
#include "RegularFile.h"
#include "String.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace {

// loadFromFile merges these sections only, so any other top-level key of the file does not reach
// m_document.
constexpr std::array<const char*, 3> Sections = {"mqtt", "tcp", "rfid"};
const std::string Masked = "********";

// Keys whose values the settings table never shows: passwords and the like,
// and the key store's and the SAMs' keys.
bool isSecret(const std::string& rowKey)
{
    // The name is the last dotted part without its index: "rfid.samServer.password" is judged as
    // "password". The prefix test below covers whatever lies under the unlock keys, such as
    // "rfid.samUnlockKeys[0]".
    const size_t dot = rowKey.rfind('.');
    const std::string name = rowKey.substr(dot == std::string::npos ? 0 : dot + 1);
    return ::MQTT::isSecretName(name.substr(0, name.find('['))) || rowKey == "rfid.keyStoreKey" ||
           rowKey.rfind("rfid.samUnlockKeys", 0) == 0;
}

} // namespace

Config::Config(const std::string& path) : m_document(nlohmann::json::object())
{
    log(Log::Info, "Loading configuration from '%s'.", path.c_str());
    loadDefaults();
    if (!loadFromFile(path)) {
        // Nothing of the user's is lost: an unreadable file is kept aside.
        const RegularFile::Contents existing = RegularFile::read(path, ::MQTT::MaxSettingsFileBytes);
        // An empty file is replaced without a copy, while one over the limit is set aside whatever
        // text came back. This must precede saveToFile, which renames the defaults over the same
        // path.
        if (existing.state == RegularFile::State::TooLarge || !existing.text.empty()) {
            if (AtomicFile::setAside(path))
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

// Replaces whole sections of the document, so a later call discards what a file had set there,
// while the typed sections keep their values.
void Config::loadDefaults()
{
    m_document["mqtt"] = IPC::MQTT::Config().toJson();
    m_document["tcp"] = IPC::TCP::Config().toJson();
    m_document["rfid"] = RFID::Config().toJson();
}

// The numbers of the card reader's section are read as their typed readers
// take them (any finite number).
const ::MQTT::Schema& Config::fileTable()
{
    using ::MQTT::Kind;
    // Built once, on the first call. The mqtt rules come from the section's own table, so the file
    // and a config/set are judged by the same rules. A range includes both ends: listen_port
    // accepts 1 and 65535 but not 0.
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules = ::MQTT::under("mqtt", IPC::MQTT::Config::rules());
        const std::vector<::MQTT::Rule> others = {
            {.key = "tcp/enabled", .kind = Kind::Boolean},
            {.key = "tcp/listen_port", .kind = Kind::Integer, .min = 1, .max = 65535},
            {.key = "tcp/localonly", .kind = Kind::Boolean},
            {.key = "rfid/device", .kind = Kind::Text},
            {.key = "rfid/baudrate", .kind = Kind::Number},
            {.key = "rfid/tagTypes/highFreq", .kind = Kind::Number},
            {.key = "rfid/tagTypes/lowFreq", .kind = Kind::Number},
            {.key = "rfid/samCheckMsec", .kind = Kind::Number},
            {.key = "rfid/samEnabled", .kind = Kind::Boolean},
            {.key = "rfid/firmwarePath", .kind = Kind::Text},
            {.key = "rfid/cardTypes", .kind = Kind::Any},
            {.key = "rfid/samServer/broker", .kind = Kind::Text},
            {.key = "rfid/samServer/username", .kind = Kind::Text},
            {.key = "rfid/samServer/password", .kind = Kind::Text, .secret = true},
            {.key = "rfid/samServer/topics", .kind = Kind::Any},
            {.key = "rfid/keyStoreKey", .kind = Kind::Text, .secret = true},
            {.key = "rfid/samUnlockKeys", .kind = Kind::Any, .secret = true},
            {.key = "rfid/rebootWaitMsec", .kind = Kind::Integer, .min = 0, .max = UINT32_MAX},
            {.key = "rfid/samCommandsEnabled", .kind = Kind::Boolean},
            {.key = "rfid/samFilePath", .kind = Kind::Text},
        };
        rules.insert(rules.end(), others.begin(), others.end());
        return rules;
    }());
    return table;
}

// False leaves m_document untouched, so the defaults stand.
bool Config::loadFromFile(const std::string& path)
{
    const ::MQTT::SettingsFile file = ::MQTT::readSettingsFile(path, fileTable());
    if (file.state != ::MQTT::SettingsFile::State::Read) {
        // A missing file is normal on a first start and is not reported as an error.
        if (file.state != ::MQTT::SettingsFile::State::Missing)
            log(Log::Error, "ERROR: Could not load JSON file : %s", file.problem.c_str());
        return false;
    }
    for (const char* section : Sections) {
        const auto it = file.settings.find(section);
        // Merges one level deep: a file with only tcp/enabled keeps the default listen_port, but
        // an object such as rfid/tagTypes is replaced whole. A section the file lacks changes
        // nothing.
        m_document[section].update(it == file.settings.end() ? nlohmann::json::object() : *it);
    }
    return true;
}

bool Config::saveToFile(const std::string& path) const
{
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8. It runs before any writing, so the existing
        // file survives such a failure.
        text = m_document.dump(4);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save JSON file : %s", e.what());
        return false;
    }
    const AtomicFile::Result saved = AtomicFile::write(path, text);  // mode 0600: it holds passwords
    if (!saved)
        log(Log::Error, "ERROR: Could not save JSON file : %s", saved.reason().c_str());
    return static_cast<bool>(saved);
}

void Config::getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                              const nlohmann::json& value)
{
    auto visit = [&](const std::string& name, const nlohmann::json& entry) {
        // The dot appears only between two non-empty parts: "rfid" and "device" give
        // "rfid.device", while a plain array entry, visited with an empty name, keeps its key
        // "rfid.cardTypes[0]".
        const std::string key = prefix + (!prefix.empty() && !name.empty() ? "." : "") + name;
        if (entry.is_object()) {
            getKeyValueTable(table, key, entry);
        } else if (entry.is_array()) {
            // Each entry recurses under its indexed key, so an object inside a list gives rows
            // like "list[0].name". An empty list or object gives no row.
            for (size_t i = 0; i < entry.size(); ++i)
                getKeyValueTable(table, String::format("%s[%d]", key.c_str(), static_cast<int>(i)), entry[i]);
        } else {
            // dump leaves a string in its quotes, by which print tells texts from other values.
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
        // An empty secret stays visible as "", so the log shows that none is set.
        if (isSecret(key) && value != "\"\"")
            value = Masked;
        else if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = '"' + ::MQTT::maskedUrl(value.substr(1, value.size() - 2)) + '"';  // an address's password
        // Widths are measured after masking, so the column does not reveal a secret's length.
        keyWidth = std::max(keyWidth, key.size());
        valueWidth = std::max(valueWidth, value.size());
    }
    const int kw = static_cast<int>(keyWidth), vw = static_cast<int>(valueWidth);
    // The 2 stands for the blanks around a cell: a width of 10 needs 12 dashes.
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

// A string literal selects this overload and is read as a format; a std::string, such as the
// border in print, goes to the other one as finished text.
void Config::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[Config] ", format, args);
    va_end(args);
}
