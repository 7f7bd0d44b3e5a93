#pragma once
// The "tcp" section of the settings file: where the command protocol listens.
#include <cstdint>
#include <string>

#include "Number.h"
#include "Settings.h"

namespace ulvo::Dovrel::API::TCP {

class Config : public SettingStore {
public:
    Config();
    std::string interface() const { return get("interface").toString(); }
    static constexpr uint16_t DefaultPort = 1413;
    // A stored port that is not one (a file may hold anything) gives the
    // default, never a port of the system's choosing.
    uint32_t port() const { return Number::integer<uint16_t>(get("port"), uint16_t(1), uint16_t(65535)).value_or(DefaultPort); }
};

} // namespace ulvo::Dovrel::API::TCP
