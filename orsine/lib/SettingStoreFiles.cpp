// Orsine's settings files: the store as a JSON text or an SQLite table, and
// the whole-store operations around them.
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "AtomicFile.h"
#include "RegularFile.h"
#include "Settings.h"
#include "Utils.h"

namespace {

constexpr const char* createTable = "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)";

std::optional<SettingStore::FileType> getFileTypeFromExt(const std::string& path)
{
    const std::string ext = Utils::getFileExtension(path);
    if (ext.find("sqlite") != std::string::npos || ext.find("db") != std::string::npos)
        return SettingStore::SQLite;
    if (ext.find("json") != std::string::npos)
        return SettingStore::JSON;
    return std::nullopt;
}

std::optional<SettingStore::FileType> resolve(const std::string& path, SettingStore::FileType type)
{
    if (type == SettingStore::Auto)
        return getFileTypeFromExt(path);
    return type;
}

} // namespace

bool SettingStore::load(const std::string& path, FileType type)
{
    const auto kind = resolve(path, type);
    if (!kind)
        return false;
    return *kind == SQLite ? loadSQLite(path) : loadJSON(path);
}

bool SettingStore::save(const std::string& path, FileType type) const
{
    const auto kind = resolve(path, type);
    if (!kind)
        return false;
    return *kind == SQLite ? saveSQLite(path) : saveJSON(path);
}

bool SettingStore::loadJSON(const std::string& path)
{
    // A regular file within the bound the services' files are read in: a
    // FIFO in its place would hold the caller for good.
    const RegularFile::Contents file = RegularFile::read(path, AtomicFile::MaxHeldBytes);
    if (file.state == RegularFile::State::Missing) {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    if (!file) {
        log(Log::Error, "loadJSON(): %s.", file.problem.c_str());
        return false;
    }
    const nlohmann::json document = nlohmann::json::parse(file.text);  // whole document before any entry
    fromJson(document);
    return true;
}

bool SettingStore::saveJSON(const std::string& path) const
{
    // A temporary file beside the target, renamed over it once complete and
    // on disk: the old file stays whole until then.
    std::string text;
    try {
        text = toJson().dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {  // settings that disagree about a level
        log(Log::Error, "saveJSON(): '%s' not written: %s.", path.c_str(), e.what());
        return false;
    }
    const AtomicFile::Result saved = AtomicFile::write(path, text, 0644);
    if (!saved)
        log(Log::Error, "saveJSON(): %s.", saved.reason().c_str());
    return static_cast<bool>(saved);
}

bool SettingStore::loadSQLite(const std::string& path)
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM settings");
        Entries read;
        while (query.executeStep()) {
            const std::string key = query.getColumn(0).getString();  // NULL gives ""
            const std::string value = query.getColumn(1).getString();
            const int type = query.getColumn(2).getInt();
            read[key] = Variant(value, static_cast<Variant::Type>(type));
        }
        std::lock_guard lock(m_lock);
        for (auto& [key, value] : read)
            m_settings[key] = std::move(value);
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, std::string("loadSQLite(): ") + e.what());
        return false;
    }
}

bool SettingStore::saveSQLite(const std::string& path) const
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The old table goes inside the transaction: a save that fails keeps it.
        SQLite::Transaction transaction(db);
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec(createTable);
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& [key, value] : entries()) {
            insert.reset();
            insert.bind(1, key);
            insert.bind(2, value.toString());
            insert.bind(3, static_cast<int>(value.type()));
            insert.exec();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, std::string("saveSQLite(): ") + e.what());
        return false;
    }
}

SettingStore& SettingStore::merge(const VariantMap& map)
{
    std::lock_guard lock(m_lock);
    for (const auto& key : map.keys())
        m_settings.try_emplace(key, map[key]);
    return *this;
}

SettingStore& SettingStore::fromMap(const VariantMap& map)
{
    std::lock_guard lock(m_lock);
    for (const auto& key : map.keys())
        m_settings[key] = map[key];
    return *this;
}

VariantMap SettingStore::toMap() const
{
    return VariantMap(entries());
}

void SettingStore::load(const std::map<std::string, Variant>& entries)
{
    Entries copy = entries;  // the caller's map may be this store's own
    std::lock_guard lock(m_lock);
    m_settings = std::move(copy);
}

std::vector<std::string> SettingStore::keys() const
{
    const Entries held = entries();
    std::vector<std::string> result;
    result.reserve(held.size());
    for (const auto& entry : held)
        result.push_back(entry.first);
    return result;
}
