#pragma once
// Base of every settings object: settings kept by '/'-separated path keys,
// merged from JSON, turned back into JSON and printed into the log as a table.
// Lists are kept as numbered entries without a count entry.
#include <cstdarg>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Variant.h"

class SettingStore {
public:
    SettingStore() = default;
    SettingStore(const SettingStore&) = default;
    SettingStore& operator=(const SettingStore&) = default;
    virtual ~SettingStore() = default;

    // Stores the value; a Map value is spread below the key. Settings below
    // the key stay.
    void set(const std::string& key, const Variant& value);
    // The setting at key, else a Map value of the settings below it, else null.
    Variant get(const std::string& key) const;

    // Merges the flattened document into the store; nothing is removed.
    void fromJson(const nlohmann::json& document);
    // Rebuilds the document (lists by index); throws nlohmann::json::type_error
    // 305 when a setting is both a value and the prefix of other settings.
    nlohmann::json toJson() const;

    // Logs the settings as a table at info level; secrets are masked.
    void print() const;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void log(Log::Level level, const std::string& text) const;

private:
    std::map<std::string, Variant> m_settings;
};
