#pragma once
// rsyslog forwarding: the rule file and the daemon's restart.
#include <string>

#include "MQTT/Schema.h"

namespace Vaduzided::Syslog {

class ForwardingRule {
public:
    ForwardingRule(std::string facility, std::string priority, std::string target)
        : m_facility(std::move(facility)), m_priority(std::move(priority)), m_target(std::move(target))
    {
    }
    const std::string& facility() const { return m_facility; }
    const std::string& priority() const { return m_priority; }
    const std::string& target() const { return m_target; }
    // "<facility>.<priority> @<target>": UDP forwarding.
    std::string toString() const { return m_facility + "." + m_priority + " @" + m_target; }

private:
    const std::string m_facility;
    const std::string m_priority;
    const std::string m_target;
};

// True for "host" or "host:port": a host name, an IPv4 address or a
// bracketed IPv6 address; port 1-65535. Anything else (blanks, line feeds,
// rsyslog syntax) is refused, since the target lands in a file rsyslog
// reads as root.
bool isValidTarget(const std::string& target);
// The target as the settings take it: the same, or "" for no forwarding.
const ::MQTT::AddressForm& targetForm();

// Writes the rule and "stop"; false (file unchanged) when the target is not
// valid or the file cannot be opened.
bool setForwardingRule(const ForwardingRule& rule);
bool removeForwardingRule();
bool restart();

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Vaduzided::Syslog
