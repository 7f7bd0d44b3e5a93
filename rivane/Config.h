#pragma once
// Rivane's configuration file: one JSON object with the sections "mqtt",
// "tcp" and "rfid", merged over the built-in defaults at start-up. A file
// that cannot be loaded is written back with the defaults (an unreadable
// one is kept beside it as "<file>.bak" first). The settings table is logged
// once, with secrets masked.
#include "Log.h"
#include "MQTTConfig.h"
#include "RFIDConfig.h"
#include "TCPConfig.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace MQTT {
class Schema;
}

class Config {
public:
    explicit Config(const std::string& path);

    void loadDefaults();
    bool loadFromFile(const std::string& path);
    // Writes a temporary file (mode 0600: it holds passwords), syncs it and
    // renames it over the target; false, logged, when that fails.
    bool saveToFile(const std::string& path) const;
    void print() const;
    // What the file holds, section by section; each value it refuses gives
    // way to its default.
    static const ::MQTT::Schema& fileTable();
    static void getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                                 const nlohmann::json& value);

    const nlohmann::json& document() const { return m_document; }
    IPC::MQTT::Config& mqtt() { return m_mqtt; }
    IPC::TCP::Config& tcp() { return m_tcp; }
    RFID::Config& rfid() { return m_rfid; }

    void log(Log::Level level, const std::string& text) const;
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    nlohmann::json m_document;
    IPC::MQTT::Config m_mqtt;
    IPC::TCP::Config m_tcp;
    RFID::Config m_rfid;
};
