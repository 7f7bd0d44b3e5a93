#pragma once
// The "rfid" section of Rivane's configuration: the reader device, the tag
// types it may report, SAM use, the firmware package folder, the card
// templates allowed per card family and the link to other instances' SAMs.
// Every accessor reads the JSON value anew (see ConfigSection for the typing
// rules).
#include "ConfigSection.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace RFID {

class Config : public ConfigSection {
public:
    struct SAMServer {
        std::string broker;
        std::string username;
        std::string password;
        std::vector<std::string> topics;
    };

    // One SAM unlock key as the optional "samUnlockKeys" gives it.
    struct UnlockKey {
        int32_t position = 0;
        int32_t version = 0;
        std::string data;  // hexadecimal
    };

    static constexpr uint32_t DefaultRebootWaitMsec = 60000;

    Config();
    // The defaults with the value merged over them (it must be an object).
    explicit Config(const nlohmann::json& value);

    // Sets every key to its default.
    void defaults();

    std::string device() const;
    uint32_t baudrate() const;
    uint32_t tagTypesHF() const;
    uint32_t tagTypesLF() const;
    uint32_t samCheckPeriod() const;
    bool samEnabled() const;
    std::string firmwarePath() const;
    std::vector<std::string> ultralightCardTemplates() const;
    // Application id (from hexadecimal text) to template name.
    std::map<int32_t, std::string> desfireCardTemplates() const;
    SAMServer samServer() const;
    // The key store's cipher key from the optional "keyStoreKey" (48 hex
    // digits); empty when absent or malformed (the built-in key then holds).
    std::vector<uint8_t> keyStoreKey() const;
    // The optional "samUnlockKeys": label to {"position", "version", "data"}.
    // Entries that are not such objects are left out (the built-in key of
    // the label then holds).
    std::map<std::string, UnlockKey> samUnlockKeys() const;
    // How long a reader that restarts after a firmware update is left alone:
    // the optional "rebootWaitMsec", else 60000 ms (a full minute).
    uint32_t rebootWaitMsec() const;
    // Whether other clients of the broker may run commands on this
    // instance's SAMs: the optional "samCommandsEnabled", else true.
    bool samCommandsEnabled() const;
    // The folder whose files SAM MAC commands may name: the optional
    // "samFilePath", else "." (the program's folder).
    std::string samFilePath() const;

    void setDevice(const std::string& device);
    void setBaudrate(uint32_t baudrate);

protected:
    const nlohmann::json& defaultValues() const override;
};

} // namespace RFID
