#pragma once
// In-memory store for the MQTT library's in-flight messages. Nothing
// survives a restart: QoS 1 and 2 messages in flight are lost with the process.
// The library calls it from several threads at once (the publishing thread
// stores its command, the receiving thread removes what was acknowledged),
// so every call holds the store's lock.
//
// The library stores its PUBREL for a QoS 2 publication here once the
// broker's PUBREC arrived (key "sc-<message id>"); the receipt is told to
// the owner: the exchange moved, though it is complete only at PUBCOMP.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <mqtt/iclient_persistence.h>

class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence {
public:
    using Receipt = std::function<void(int messageId)>;
    // Set before the library uses the store; called on the library's thread.
    void setReceipt(Receipt receipt) { m_receipt = std::move(receipt); }
    // The message id of a stored PUBREL's key, or 0.
    static int pubrelId(const std::string& key);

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
    Receipt m_receipt;
};
