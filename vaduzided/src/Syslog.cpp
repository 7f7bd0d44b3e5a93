#include "Syslog.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <fstream>

#include "Log.h"
#include "Paths.h"
#include "Process.h"

namespace Vaduzided::Syslog {

namespace {

bool isHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    size_t labelLength = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (c == '.') {
            if (labelLength == 0)
                return false;
            labelLength = 0;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && labelLength > 0))
            return false;
        if (++labelLength > 63)
            return false;
    }
    return host.back() != '-';
}

bool isPort(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

} // namespace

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
    std::string host = target;
    std::string port;
    if (!target.empty() && target[0] == '[') {
        const size_t close = target.find(']');
        if (close == std::string::npos)
            return false;
        host = target.substr(1, close - 1);
        const std::string rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (!isPort(port))
                return false;
        }
        in6_addr address;
        return inet_pton(AF_INET6, host.c_str(), &address) == 1;
    }
    const size_t colon = target.find(':');
    if (colon != std::string::npos) {
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        if (!isPort(port))
            return false;
    }
    // Dotted digits must be a real IPv4 address, everything else a host name.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr address;
        return inet_pton(AF_INET, host.c_str(), &address) == 1;
    }
    return isHostName(host);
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
