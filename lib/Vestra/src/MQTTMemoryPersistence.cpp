#include "MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

namespace {
// The library's "key not found" persistence code.
constexpr int kKeyNotFound = -2;
} // namespace

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear()
{
    m_store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    return m_store.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    m_keys.clear();
    for (const auto& [key, data] : m_store)
        m_keys.push_back(key);
    return m_keys;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& bufs)
{
    std::string data;
    for (const auto& buf : bufs)
        data.append(buf.data(), buf.size());
    m_store[key] = std::move(data);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(kKeyNotFound, "MQTTMemoryPersistance::get(): Key not found.");
    return it->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    if (m_store.erase(key) == 0)
        throw mqtt::persistence_exception(kKeyNotFound, "MQTTMemoryPersistance::remove(): Key not found.");
}
