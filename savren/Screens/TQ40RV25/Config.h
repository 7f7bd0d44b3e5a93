#pragma once
// Settings of the TQ40RV25 screen: the "screen" section of the settings file.
#include <cstdint>
#include <string>

#include "MQTT/Schema.h"
#include "Settings.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

// Where the screen sits on the vehicle's private network.
constexpr const char* DefaultAddress = "192.168.17.40";
constexpr int DefaultPort = 6000;
constexpr uint32_t DefaultIbmCcsid = 1253;
constexpr uint32_t DefaultRetransmit = 3;
// Transmissions of one frame at most: each waits up to half a second for the
// acknowledgement, and an exchange holds the screen from every other caller.
constexpr uint32_t MaxRetransmit = 5;

class Config : public SettingStore {
public:
    Config();
    void defaults();

    // Every key of the block, its kind and range; the code page must be one
    // the converter knows.
    static const std::vector<::MQTT::Rule>& rules();

    std::string address() const;
    uint16_t port() const;
    uint32_t ibmCcsid() const;
    std::string textFlow() const;  // "right": right-to-left, else left-to-right
    uint32_t retransmit() const;  // at most MaxRetransmit
    std::string etaFormat() const;  // "absolute": clock times, else remaining times
};

} // namespace ulvo::Savren::Screens::TQ40RV25
