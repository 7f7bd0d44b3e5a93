#pragma once
// The "tcp" section of the settings file: where the command protocol listens.
#include <cstdint>
#include <string>

#include "Settings.h"

namespace ulvo::Dovrel::API::TCP {

class Config : public SettingStore {
public:
    Config();
    std::string interface() const { return get("interface").toString(); }
    uint32_t port() const { return get("port").toUInt(); }
};

} // namespace ulvo::Dovrel::API::TCP
