#pragma once
// In-memory store for the MQTT library's in-flight messages. Nothing
// survives a restart: QoS 1 and 2 messages in flight are lost with the process.
// The library calls it from several threads at once (the publishing thread
// stores its command, the receiving thread removes what was acknowledged),
// so every call holds the store's lock.
#include <map>
#include <mutex>
#include <string>

#include <mqtt/iclient_persistence.h>

class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence {
public:
    void open(const std::string& clientId, const std::string& serverURI) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    mqtt::string_collection keys() const override;
    void put(const std::string& key, const std::vector<mqtt::string_view>& bufs) override;
    std::string get(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_store;
};
