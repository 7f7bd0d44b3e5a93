#pragma once
// Base of every settings object: settings kept by '/'-separated path keys,
// merged from JSON, turned back into JSON and printed into the log as a table.
// Lists are kept as numbered entries without a count entry.
//
// A store is shared by the threads of a service (a settings get answered on
// one lane while a set runs on another), so every operation holds the
// store's lock: a reader sees the settings before or after a whole
// fromJson, set or load, never a value being written.
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Variant.h"
#include "VariantMap.h"

class SettingStore {
public:
    SettingStore() = default;
    // Copies the other store's settings as they are at one moment.
    SettingStore(const SettingStore& other);
    SettingStore& operator=(const SettingStore& other);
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

    // Orsine's build: settings files and whole-store operations.
    enum FileType { Auto = 0, SQLite = 1, JSON = 2 };

    // Auto decides by the extension: "sqlite" or "db" in it is SQLite,
    // "json" JSON; any other name gives false with nothing read or written.
    bool load(const std::string& path, FileType type = Auto);
    bool save(const std::string& path, FileType type = Auto) const;
    // Entries of the file overwrite those of the same key; others stay. A
    // text that is not JSON throws the JSON library's parse error.
    bool loadJSON(const std::string& path);
    // Written to a synced temporary file beside it, renamed over the old one.
    bool saveJSON(const std::string& path) const;
    bool loadSQLite(const std::string& path);
    // Replaces the table in one transaction: a failed save keeps the old one.
    bool saveSQLite(const std::string& path) const;

    // Adds the entries whose keys are absent; held entries keep their values.
    SettingStore& merge(const VariantMap& map);
    // Copies every entry, overwriting those of the same key.
    SettingStore& fromMap(const VariantMap& map);
    VariantMap toMap() const;
    // Replaces all entries by a copy of the map.
    void load(const std::map<std::string, Variant>& entries);
    std::vector<std::string> keys() const;
    bool exists(const std::string& key) const;
    // Same settings, entry by entry (also for stores that have no JSON form).
    bool sameSettings(const SettingStore& other) const;
    // The entry, inserted null when missing. The reference is not guarded:
    // only for a store no other thread uses meanwhile (set is the shared way).
    Variant& operator[](const std::string& key);

private:
    using Entries = std::map<std::string, Variant>;
    // A copy of every entry, taken under the lock.
    Entries entries() const;

    mutable std::mutex m_lock;
    Entries m_settings;
};
