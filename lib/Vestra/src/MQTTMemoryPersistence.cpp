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
    std::lock_guard lock(m_lock);
    m_store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    std::lock_guard lock(m_lock);
    return m_store.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    mqtt::string_collection keys;
    std::lock_guard lock(m_lock);
    for (const auto& [key, data] : m_store)
        keys.push_back(key);
    return keys;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& bufs)
{
    std::string data;
    for (const auto& buf : bufs)
        data.append(buf.data(), buf.size());
    std::lock_guard lock(m_lock);
    m_store[key] = std::move(data);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(kKeyNotFound, "MQTTMemoryPersistance::get(): Key not found.");
    return it->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    std::lock_guard lock(m_lock);
    if (m_store.erase(key) == 0)
        throw mqtt::persistence_exception(kKeyNotFound, "MQTTMemoryPersistance::remove(): Key not found.");
}
