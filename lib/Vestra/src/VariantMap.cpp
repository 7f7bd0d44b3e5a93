/*
 * Keeps the flat map of path keys and leaves spreading, flattening and rebuilding to the
 * VariantJson functions; plain lookups go straight to the map.
 */
#include "VariantMap.h"

#include <stdexcept>

#include "VariantJson.h"

std::vector<std::string> VariantMap::keys() const
{
    std::vector<std::string> result;
    result.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        result.push_back(entry.first);
    return result;
}

const Variant& VariantMap::operator[](const std::string& key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        throw std::out_of_range("Key not found: " + key);
    return it->second;
}

void VariantMap::set(const std::string& key, const Variant& value)
{
    VariantJson::store(m_entries, key, value);
}

Variant VariantMap::get(const std::string& key) const
{
    const auto it = m_entries.find(key);
    if (it != m_entries.end())
        return it->second;
    // A stored key wins over what lies below it: with "a" and "a/b" both present, "a" gives its
    // own value.
    return VariantJson::collect(m_entries, key, VariantJson::Cut::AfterKey);
}

VariantMap& VariantMap::fromJson(const nlohmann::json& document)
{
    // The sink only adds or overwrites, so keys of the former content would stay without this.
    m_entries.clear();
    VariantJson::flatten(document, true, [this](const std::string& key, const Variant& value) {
        m_entries[key] = value;
    });
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    return VariantJson::rebuild(m_entries, {.topLevelLists = true, .sizeIsCount = true});
}
