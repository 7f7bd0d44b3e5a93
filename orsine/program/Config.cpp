#include "Config.h"

#include <cstdarg>

Config::Config(const std::string& path) : m_path(path)
{
    log(Log::Info, "Loading configuration from '%s'.", m_path.c_str());
    if (!m_store.load(m_path, SettingStore::JSON))
        log(Log::Warning, "File '%s' not found. Creating file with default values.", m_path.c_str());
    m_store.merge(defaults());
    save();  // a failed save is logged by the store
    m_store.print();
}

std::string Config::device() const
{
    return m_store.get("device").toString();
}

int Config::baud() const
{
    return m_store.get("baud").toInt();
}

int Config::flowctrl() const
{
    return m_store.get("flowctrl").toInt();
}

bool Config::save() const
{
    return m_store.save(m_path, SettingStore::JSON);
}

VariantMap Config::defaults()
{
    VariantMap map;
    map["device"] = Variant("/dev/ttyS1");
    map["baud"] = Variant(115200);
    map["flowctrl"] = Variant(0);
    return map;
}

void Config::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log::vprint(level, ("[Config] " + std::string(format)).c_str(), args);
    va_end(args);
}
