#pragma once
// Settings of the TQ40RV25 screen: the "screen" section of the settings file.
#include <cstdint>
#include <string>

#include "Settings.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

// Where the screen sits on the vehicle's private network.
constexpr const char* DefaultAddress = "192.168.17.40";
constexpr int DefaultPort = 6000;

class Config : public SettingStore {
public:
    Config();
    void defaults();

    std::string address() const;
    uint16_t port() const;  // low 16 bits of the setting
    uint32_t ibmCcsid() const;
    std::string textFlow() const;  // "right": right-to-left, else left-to-right
    uint32_t retransmit() const;
    std::string etaFormat() const;  // "absolute": clock times, else remaining times
};

} // namespace ulvo::Savren::Screens::TQ40RV25
