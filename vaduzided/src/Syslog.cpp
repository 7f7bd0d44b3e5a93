#include "Syslog.h"

#include <cstdarg>
#include <fstream>

#include "Log.h"
#include "Paths.h"
#include "Process.h"

namespace Vaduzided::Syslog {

const ::MQTT::AddressForm& targetForm()
{
    static const ::MQTT::AddressForm form{.schemes = {""}, .emptyTaken = true};
    return form;
}

void log(int level, const char* format, ...)
{
    const std::string prefixed = std::string("[Vaduzided::Syslog] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(static_cast<Log::Level>(level), prefixed.c_str(), args);
    va_end(args);
}

bool isValidTarget(const std::string& target)
{
    return !target.empty() && !::MQTT::addressFault(target, ::MQTT::hostAndPort());
}

bool setForwardingRule(const ForwardingRule& rule)
{
    log(Log::Info, "Setting forwarding rule...");
    if (!isValidTarget(rule.target())) {
        log(Log::Error, "Could not apply forwarding rule: invalid target");
        return false;
    }
    std::ofstream out(paths().rsyslogRule, std::ios::trunc);
    if (!out) {
        log(Log::Error, "Could not apply forwarding rule");
        return false;
    }
    out << rule.toString() << '\n' << "stop" << '\n';
    out.close();
    log(Log::Info, "Forwarding rule updated.");
    return true;
}

bool removeForwardingRule()
{
    log(Log::Info, "Removing forwarding rule...");
    std::ofstream out(paths().rsyslogRule, std::ios::trunc);
    if (!out) {
        log(Log::Error, "Could not remove forwarding rule");
        return false;
    }
    out.close();
    log(Log::Info, "Forwarding rule removed.");
    return true;
}

bool restart()
{
    log(Log::Info, "Restarting rsyslog...");
    if (Process::run({"systemctl", "restart", "rsyslog"}).ok())
        return true;
    log(Log::Error, "Could not restart rsyslog");
    return false;
}

} // namespace Vaduzided::Syslog
