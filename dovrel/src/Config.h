#pragma once
// Settings of the printer service itself; the settings file is merged into it.
#include <cstdint>

#include "Number.h"
#include "Settings.h"

namespace ulvo::Dovrel {

class Config : public SettingStore {
public:
    Config();
    static constexpr uint32_t DefaultStatusPeriod = 5000;
    // Milliseconds between printer status polls; 0 when the stored value is
    // not a positive whole number (a file may hold anything).
    uint32_t statusPeriod() const
    {
        return Number::integer<uint32_t>(get("statusPeriod"), 1u, uint32_t(INT32_MAX)).value_or(0);
    }
};

} // namespace ulvo::Dovrel
