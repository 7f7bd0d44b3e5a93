#pragma once
// Settings of the printer service itself; the settings file is merged into it.
#include <cstdint>

#include "Settings.h"

namespace ulvo::Dovrel {

class Config : public SettingStore {
public:
    Config();
    // Milliseconds between printer status polls.
    uint32_t statusPeriod() const { return get("statusPeriod").toUInt(); }
};

} // namespace ulvo::Dovrel
