#pragma once
// Value types shared by the screen manager's core, screen driver and MQTT
// interface.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ulvo::Savren::Types {

enum ErrorCode {
    Success = 0,
    // 1 has no name: the MQTT interface reports unexpected failures with it.
    ConnectionTimeout = 2,
    AckNotRecieved = 3,
    MalformedJson = 4,
};

// "Success", "ConnectionTimeout", ...; "" for a number without a name.
std::string errorCodeName(int code);

struct Stop {
    std::string lang1;
    std::string lang2;
    int64_t eta = 0;  // seconds since the epoch (UTC); 0: no arrival time
};

// Reachability of the screen as seen by the last probe.
class Status {
public:
    virtual ~Status() = default;

    // Records whether the value differs from the previous one, then keeps it.
    void setActive(bool active)
    {
        m_changed = active != m_active;
        m_active = active;
    }
    bool hasChanged() const { return m_changed; }
    bool getIsActive() const { return m_active; }
    nlohmann::json toJson() const { return {{"active", m_active}}; }

private:
    bool m_active = true;
    bool m_changed = false;
};

} // namespace ulvo::Savren::Types
