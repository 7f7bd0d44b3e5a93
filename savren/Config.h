#pragma once
// Top level of the screen manager's settings file.
#include <cstdint>

#include "Settings.h"

namespace ulvo::Savren {

class Config : public SettingStore {
public:
    Config();

    // Milliseconds between two status checks.
    uint32_t statusPeriod() const;
};

} // namespace ulvo::Savren
