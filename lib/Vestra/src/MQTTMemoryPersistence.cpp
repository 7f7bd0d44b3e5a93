/*
 * Keeps each record as one string in a map, from put() until remove() or clear(). A put() under a
 * PUBREL key also tells the receipt, while get() and remove() throw on a key that is absent.
 */
#include "MQTTMemoryPersistence.h"

#include <cstdlib>
#include <mqtt/exception.h>

namespace {
// The library's "key not found" persistence code.
constexpr int kKeyNotFound = -2;
} // namespace

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

// Leaves the records in place: they outlast a close and a later open.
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

int MQTTMemoryPersistence::pubrelId(const std::string& key)
{
    static const std::string prefix = "sc-";
    if (key.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::string digits = key.substr(prefix.size());
    // Five digits at most keep atoi within int: "sc-12" gives 12, while "sc-", "sc-1x" and "s-12"
    // give 0.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::atoi(digits.c_str());
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& bufs)
{
    // The buffers are joined before locking, so the lock covers only the map update; an existing
    // key is overwritten.
    std::string data;
    for (const auto& buf : bufs)
        data.append(buf.data(), buf.size());
    {
        std::lock_guard lock(m_lock);
        m_store[key] = std::move(data);
    }
    // Called after the lock's scope ends: the mutex is not recursive, so a receipt that used the
    // store would otherwise deadlock.
    if (m_receipt) {
        if (const int id = pubrelId(key))
            m_receipt(id);
    }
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
