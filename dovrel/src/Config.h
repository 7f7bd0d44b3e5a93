#pragma once
// Settings of the printer service itself; the settings file is merged into it.
#include <cstdint>
#include <optional>

#include "Number.h"
#include "Settings.h"

namespace ulvo::Dovrel {

class Config : public SettingStore {
public:
    Config();
    static constexpr uint32_t DefaultStatusPeriod = 5000;
    // Milliseconds between printer status polls; none when the stored value
    // is not a whole number from 0 up (a file may hold anything).
    std::optional<uint32_t> statusPeriod() const
    {
        return Number::integer<uint32_t>(get("statusPeriod"), 0u, uint32_t(INT32_MAX));
    }
};

} // namespace ulvo::Dovrel
