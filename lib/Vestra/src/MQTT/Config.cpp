/*
 * Keeps the client's settings as key and value pairs in the inherited store, with typed getters
 * and setters that convert on the way in and out. Construction stores the base and the name first
 * and then fills in the defaults, which need both: one for the "base" key, the other for the log
 * prefix. The getters read the store anew, so a later set shows at once.
 */
#include "MQTT/Config.h"

#include <cstdarg>

#include "String.h"

namespace MQTT {

namespace {

// The name becomes part of a printf format: its percent signs stay literal.
std::string escapePercent(const std::string& text)
{
    std::string result;
    for (char c : text) {
        result += c;
        // "50%" becomes "50%%", which the printf step in log() turns back into "50%".
        if (c == '%')
            result += '%';
    }
    return result;
}

} // namespace

Config::Config(const std::string& defaultBase, const std::string& name)
    : m_defaultBase(defaultBase), m_name(name)
{
    loadDefaults();
}

void Config::loadDefaults()
{
    log(Log::Info, "Loading default configuration.");
    set("url", Variant("127.0.0.1:1883"));
    set("username", Variant(""));
    set("password", Variant(""));
    set("base", Variant(m_defaultBase));
    set("monitorPeriod", Variant(200));
    set("keepAliveSec", Variant(20));
    set("log/payload", Variant(false));
    set("log/subscriptions", Variant(false));
    set("log/published", Variant(false));
    set("log/received", Variant(false));
}

// A changed password alone makes this false, while a changed log switch does not.
bool Config::sameConnection(const Config& other) const
{
    return getUrl() == other.getUrl() && getUsername() == other.getUsername()
        && getPassword() == other.getPassword() && getBase() == other.getBase()
        && getKeepAlive() == other.getKeepAlive();
}

std::string Config::getUrl() const { return get("url").toString(); }
std::string Config::getUsername() const { return get("username").toString(); }
std::string Config::getPassword() const { return get("password").toString(); }
std::string Config::getBase() const { return get("base").toString(); }
unsigned int Config::getKeepAlive() const { return get("keepAliveSec").toUInt(); }
bool Config::getLogPayload() const { return get("log/payload").toBool(); }
bool Config::getLogSubscriptions() const { return get("log/subscriptions").toBool(); }
bool Config::getLogPublished() const { return get("log/published").toBool(); }
bool Config::getLogReceived() const { return get("log/received").toBool(); }

void Config::setUrl(const std::string& url) { set("url", Variant(url)); }
void Config::setUsername(const std::string& username) { set("username", Variant(username)); }
void Config::setPassword(const std::string& password) { set("password", Variant(password)); }
void Config::setBase(const std::string& base) { set("base", Variant(base)); }
void Config::setLogPayload(bool on) { set("log/payload", Variant(on)); }
void Config::setLogSubscriptions(bool on) { set("log/subscriptions", Variant(on)); }

void Config::log(Log::Level level, const char* format, ...) const
{
    // The format goes in as an argument, so its own conversions survive this first pass: name
    // "a%b" and format "x=%d" give "[a%%b::Config] x=%d". Log::vprint then fills in the caller's
    // values.
    const std::string prefixed = String::format("[%s::Config] %s", escapePercent(m_name).c_str(), format);
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace MQTT
