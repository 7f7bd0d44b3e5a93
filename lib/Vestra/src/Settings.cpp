#include "Settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "MQTT/Schema.h"
#include "String.h"
#include "VariantJson.h"

namespace {

constexpr const char* maskedText = "********";

// A setting is never shown when any piece of its path names a secret
// ("mqtt/password", "rfid/samUnlockKeys/0").
bool isSecret(const std::string& key)
{
    for (size_t start = 0; start <= key.size();) {
        const size_t end = std::min(key.find('/', start), key.size());
        if (MQTT::isSecretName(key.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

int widthOf(size_t length)
{
    return static_cast<int>(std::max<size_t>(length, 10));
}

} // namespace

SettingStore::SettingStore(const SettingStore& other) : m_settings(other.entries()) {}

SettingStore& SettingStore::operator=(const SettingStore& other)
{
    if (this != &other) {
        Entries copy = other.entries();  // one lock at a time: no order between two stores
        std::lock_guard lock(m_lock);
        m_settings = std::move(copy);
    }
    return *this;
}

SettingStore::Entries SettingStore::entries() const
{
    std::lock_guard lock(m_lock);
    return m_settings;
}

bool SettingStore::exists(const std::string& key) const
{
    std::lock_guard lock(m_lock);
    return m_settings.count(key) != 0;
}

bool SettingStore::sameSettings(const SettingStore& other) const
{
    if (this == &other)
        return true;
    const Entries theirs = other.entries();
    std::lock_guard lock(m_lock);
    return m_settings == theirs;
}

Variant& SettingStore::operator[](const std::string& key)
{
    std::lock_guard lock(m_lock);
    return m_settings[key];
}

void SettingStore::set(const std::string& key, const Variant& value)
{
    // A map value is unpacked (and may throw) before the lock is taken.
    Entries spread;
    VariantJson::store(spread, key, value);
    std::lock_guard lock(m_lock);
    for (auto& [entryKey, entry] : spread)
        m_settings[entryKey] = std::move(entry);
}

Variant SettingStore::get(const std::string& key) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_settings.find(key);
    if (it != m_settings.end())
        return it->second;
    return VariantJson::collect(m_settings, key, VariantJson::Cut::AfterFirstSlash);
}

void SettingStore::fromJson(const nlohmann::json& document)
{
    // Flattened first, applied in one step: a reader sees all of it or none.
    std::vector<std::pair<std::string, Variant>> flat;
    VariantJson::flatten(document, false, [&flat](const std::string& key, const Variant& value) {
        flat.emplace_back(key, value);
    });
    std::lock_guard lock(m_lock);
    for (auto& [key, value] : flat)
        m_settings[key] = std::move(value);
}

nlohmann::json SettingStore::toJson() const
{
    // A level is a list only when it holds exactly the indices 0..n-1: an
    // object with numeric member names ("17", "22") written back at every
    // start must not turn into a list and lose its names.
    return VariantJson::rebuild(entries(), {.topLevelLists = false, .sizeIsCount = false});
}

void SettingStore::print() const
{
    std::vector<std::pair<std::string, std::string>> rows;
    size_t keyLength = 0;
    size_t valueLength = 0;
    for (const auto& [key, value] : entries()) {
        std::string shown = value.toString();
        if (!shown.empty() && isSecret(key))
            shown = maskedText;
        else
            shown = MQTT::maskedUrl(shown);
        keyLength = std::max(keyLength, key.size());
        valueLength = std::max(valueLength, shown.size());
        rows.emplace_back(key, std::move(shown));
    }
    const int keyWidth = widthOf(keyLength);
    const int valueWidth = widthOf(valueLength);
    std::string separator = "+";
    separator.append(static_cast<size_t>(keyWidth) + 2, '-').append("+");
    separator.append(static_cast<size_t>(valueWidth) + 2, '-').append("+");

    log(Log::Info, separator);
    log(Log::Info, "| %-*s | %-*s |", keyWidth, "SETTING", valueWidth, "VALUE");
    log(Log::Info, separator);
    for (const auto& [key, shown] : rows)
        log(Log::Info, "| %-*s : %-*s |", keyWidth, key.c_str(), valueWidth, shown.c_str());
    log(Log::Info, separator);
}

void SettingStore::log(Log::Level level, const char* format, ...) const
{
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

void SettingStore::log(Log::Level level, const std::string& text) const
{
    Log::print(level, "[Settings] " + text);
}
