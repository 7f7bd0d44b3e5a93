#pragma once
// A JSON document held flat: one Variant per leaf, keyed by the leaf's path of
// member names and list positions joined by '/'. A list at key P also keeps
// its element count under "P/_size"; an empty list or object below the top
// is kept as Variant::emptyContainer under its own key.
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Variant.h"

class VariantMap {
public:
    VariantMap() = default;
    VariantMap(const VariantMap&) = default;
    VariantMap& operator=(const VariantMap&) = default;
    virtual ~VariantMap() = default;
    explicit VariantMap(const std::map<std::string, Variant>& entries) : m_entries(entries) {}
    explicit VariantMap(std::map<std::string, Variant>&& entries) : m_entries(std::move(entries)) {}

    friend bool operator==(const VariantMap& a, const VariantMap& b) { return a.m_entries == b.m_entries; }
    friend bool operator!=(const VariantMap& a, const VariantMap& b) { return !(a == b); }

    // Removes the key and every key below it ("key/..."); "keyx" stays.
    void erase(const std::string& key);
    // Adds the entries of `other` whose keys are absent here.
    VariantMap& merge(const VariantMap& other);
    // The entries as a KEY / VALUE text table, one line per entry.
    std::string toString() const;

    bool exists(const std::string& key) const { return m_entries.count(key) != 0; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    std::vector<std::string> keys() const;

    // Throws std::out_of_range "Key not found: <key>" for a missing key.
    const Variant& operator[](const std::string& key) const;
    // Inserts a null Variant for a missing key.
    Variant& operator[](const std::string& key) { return m_entries[key]; }

    // Stores the value under key; a Map value is spread below the key. Never
    // removes anything already stored below the key.
    void set(const std::string& key, const Variant& value);
    // The value stored at key, else a Map value of everything below it, else null.
    Variant get(const std::string& key) const;

    // Replaces the content by the flattened document.
    VariantMap& fromJson(const nlohmann::json& document);
    // Rebuilds the document; throws nlohmann::json::type_error 305 when two
    // keys disagree about a level, or the parse error of a Map value that is
    // not JSON.
    nlohmann::json toJson() const;

private:
    std::map<std::string, Variant> m_entries;
};
