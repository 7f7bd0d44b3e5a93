#pragma once
// Top level of the screen manager's settings file.
#include <cstdint>
#include <optional>

#include "Settings.h"

namespace ulvo::Savren {

class Config : public SettingStore {
public:
    Config();

    static constexpr uint32_t DefaultStatusPeriod = 5000;
    // Milliseconds between two status checks; none when the stored value is
    // not a whole number from 0 up (a file may hold anything).
    std::optional<uint32_t> statusPeriod() const;
};

} // namespace ulvo::Savren
