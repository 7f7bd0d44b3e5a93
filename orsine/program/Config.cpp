/*
 * Builds the settings in one pass when constructed: the file is read against a table of permitted
 * keys and ranges, the defaults are merged in, and the result is saved and printed. After that the
 * accessors convert values from the store on each call, so a change made through store() is seen
 * at once, but reaches the disk only with save().
 */
#include "Config.h"

#include <cstdarg>
#include <stdexcept>

#include "MQTT/Schema.h"
#include "SerialPort.h"

namespace {

// What the file holds; each value it refuses gives way to its default.
const ::MQTT::Schema& fileTable()
{
    using ::MQTT::Kind;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const ::MQTT::Schema table({
        {.key = "device", .kind = Kind::Text},
        {.key = "baud",
         .kind = Kind::Integer,
         .min = 1,
         .max = INT32_MAX,
         .check = [](const nlohmann::json& baud) -> std::optional<std::string> {
             if (SerialPort::supportsBaudrate(baud.get<unsigned>()))
                 return std::nullopt;
             return "not a rate the serial port supports";
         }},
        {.key = "flowctrl", .kind = Kind::Integer, .min = 0, .max = 255},
    });
    return table;
}

} // namespace

Config::Config(const std::string& path) : m_path(path)
{
    log(Log::Info, "Loading configuration from '%s'.", m_path.c_str());
    const ::MQTT::SettingsFile file = ::MQTT::readSettingsFile(m_path, fileTable());
    // A missing file passes with a warning and is created by the save below. An unusable one
    // throws before that save, which would otherwise overwrite it.
    if (file.state == ::MQTT::SettingsFile::State::Missing)
        log(Log::Warning, "File '%s' not found. Creating file with default values.", m_path.c_str());
    else if (file.state != ::MQTT::SettingsFile::State::Read)
        throw std::invalid_argument("The settings file '" + m_path + "' is not usable: " + file.problem);
    else
        m_store.fromJson(file.settings);
    // Merged after loading so that the file wins: one holding only a baud of 9600 keeps it and
    // gains the default device and flow control.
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
