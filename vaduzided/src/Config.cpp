#include "Config.h"

#include "Helpers.h"
#include "Log.h"
#include "MQTT/Schema.h"

namespace Vaduzided {

namespace {

constexpr const char* kSerialPlaceholder = "${device.serialnumber}";

} // namespace

Config::Config()
{
    defaults();
}

void Config::defaults()
{
    set("cpuThresholdPercent", Variant(90u));
    set("diskThresholdPercent", Variant(90u));
    set("memoryThresholdPercent", Variant(90u));
    set("allowSystemReboot", Variant(false));
    set("allowSystemShutdown", Variant(false));
    set("audio/alias/internal/card", Variant("hw:0"));
    set("audio/alias/internal/channel", Variant("Headphone"));
    set("audio/alias/mic/card", Variant("plug:duplicated"));
    set("audio/alias/mic/channel", Variant("_Volume"));
    set("audio/alias/headset/card", Variant("hw:headset"));
    set("audio/alias/headset/channel", Variant("Speaker"));
    set("audio/alias/vehicle/card", Variant("hw:vehicle"));
    set("audio/alias/vehicle/channel", Variant("Speaker"));
    set("logsThresholdPercent", Variant(90u));
    set("logs/ftp/url", Variant(""));
    set("logs/ftp/uploadIntervalHours", Variant(0));
    set("logs/syslog/url", Variant(""));
    set("logs/level", Variant(7u));
    set("logs/maxFileSizeMb", Variant(5u));
    set("logs/totalMb", Variant(350u));
    set("logs/remoteStoragePath", Variant(""));
}

uint32_t Config::cpuThresholdPercent() const { return get("cpuThresholdPercent").toUInt(); }
uint32_t Config::memoryThresholdPercent() const { return get("memoryThresholdPercent").toUInt(); }
uint32_t Config::diskThresholdPercent() const { return get("diskThresholdPercent").toUInt(); }
uint32_t Config::logsThresholdPercent() const { return get("logsThresholdPercent").toUInt(); }
bool Config::powerRebootAllowed() const { return get("allowSystemReboot").toBool(); }
bool Config::powerShutdownAllowed() const { return get("allowSystemShutdown").toBool(); }
std::string Config::logsSyslogUrl() const { return get("logs/syslog/url").toString(); }
uint32_t Config::logsLevel() const { return get("logs/level").toUInt(); }
uint32_t Config::logsSystemMaxUse() const { return get("logs/totalMb").toUInt(); }
uint32_t Config::logsSystemMaxFileSize() const { return get("logs/maxFileSizeMb").toUInt(); }
std::string Config::logsRemoteStoragePath() const { return get("logs/remoteStoragePath").toString(); }
int64_t Config::logsFtpUploadInterval() const { return get("logs/ftp/uploadIntervalHours").toInt(); }

std::string Config::logsFtpUrl() const
{
    std::string url = get("logs/ftp/url").toString();
    const size_t start = url.find(kSerialPlaceholder);
    if (start == std::string::npos)
        return url;
    const size_t length = std::char_traits<char>::length(kSerialPlaceholder);
    const std::string serial = Helpers::serialNumber();
    Log::info("final: %d, %d, %s", static_cast<int>(start), static_cast<int>(start + length), serial.c_str());
    url.replace(start, length, serial);
    return url;
}

std::map<std::string, std::pair<std::string, std::string>> Config::aliasToCardAndChannel() const
{
    const auto pairOf = [this](const std::string& alias) {
        const std::string prefix = "audio/alias/" + alias + "/";
        return std::make_pair(get(prefix + "card").toString(), get(prefix + "channel").toString());
    };
    return {{"internal", pairOf("internal")},
            {"headset", pairOf("headset")},
            {"vehicle", pairOf("vehicle")},
            {"mic", pairOf("mic")},
            {"external", pairOf("headset")}};
}

MqttConfig::MqttConfig()
{
    defaults();
}

void MqttConfig::defaults()
{
    set("url", Variant("127.0.0.1:1883"));
    set("username", Variant("VestraUser"));
    set("password", Variant("quillbrake"));
    set("base", Variant("ulvo/vaduzided"));
    set("statusPeriod", Variant(5000));
}

std::string MqttConfig::url() const { return get("url").toString(); }
std::string MqttConfig::username() const { return get("username").toString(); }
std::string MqttConfig::password() const { return get("password").toString(); }
std::string MqttConfig::base() const { return get("base").toString(); }
int64_t MqttConfig::statusPeriod() const { return get("statusPeriod").toInt(); }

std::string maskUrlPassword(const std::string& url)
{
    return ::MQTT::maskedUrl(url);
}

} // namespace Vaduzided
