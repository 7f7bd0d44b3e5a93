#pragma once
// The inspector's settings (thresholds, power permissions, audio aliases,
// log keeping and upload) and its broker settings, each a SettingStore filled
// with defaults at construction.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Settings.h"

namespace Vaduzided {

class Config : public SettingStore {
public:
    Config();
    ~Config() override = default;

    void defaults();

    uint32_t cpuThresholdPercent() const;
    uint32_t memoryThresholdPercent() const;
    uint32_t diskThresholdPercent() const;
    uint32_t logsThresholdPercent() const;
    bool powerRebootAllowed() const;
    bool powerShutdownAllowed() const;
    std::string logsSyslogUrl() const;
    uint32_t logsLevel() const;
    uint32_t logsSystemMaxUse() const;
    uint32_t logsSystemMaxFileSize() const;
    std::string logsRemoteStoragePath() const;
    int64_t logsFtpUploadInterval() const;
    // The upload address with "${device.serialnumber}" replaced.
    std::string logsFtpUrl() const;
    // alias -> (card, mixer control); "external" is the headset.
    std::map<std::string, std::pair<std::string, std::string>> aliasToCardAndChannel() const;
};

class MqttConfig : public SettingStore {
public:
    MqttConfig();
    ~MqttConfig() override = default;

    void defaults();

    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;
    int64_t statusPeriod() const;
};

// Text shown in place of a secret.
inline constexpr const char* kMaskedSecret = "********";

// The URL with the password of its user part shown as kMaskedSecret
// ("ftp://user:********@host/path"); unchanged when it holds none.
std::string maskUrlPassword(const std::string& url);

} // namespace Vaduzided
