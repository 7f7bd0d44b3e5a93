#pragma once
// Work item queued to a message service.
#include <cstdint>
#include <memory>
#include <string>

class BaseMessage {
public:
    explicit BaseMessage(const std::string& name = "");
    virtual ~BaseMessage() = default;
    BaseMessage& operator=(const BaseMessage&) = delete;

    // A heap copy with the same name and id.
    virtual std::unique_ptr<BaseMessage> clone() const;

    // Hands the message to whoever handles it; the base does nothing.
    virtual void handler() const {}

    const std::string& name() const { return m_name; }
    uint64_t id() const { return m_id; }

    // Process-wide counter; the first value is 1.
    static uint64_t getUniqueId();

protected:
    BaseMessage(const BaseMessage&) = default;

private:
    std::string m_name;
    uint64_t m_id;
};
