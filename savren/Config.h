#pragma once
// Top level of the screen manager's settings file.
#include <cstdint>

#include "Settings.h"

namespace ulvo::Savren {

class Config : public SettingStore {
public:
    Config();

    static constexpr uint32_t DefaultStatusPeriod = 5000;
    // Milliseconds between two status checks; 0 when the stored value is not
    // a positive whole number (a file may hold anything).
    uint32_t statusPeriod() const;
};

} // namespace ulvo::Savren
