#pragma once
// Settings of the mPlus2 family: code table, font type and upside-down printing.
#include <cstdint>
#include <map>

#include "Settings.h"

namespace ulvo::Dovrel::Printers::Custom::mPlus2 {

class Config : public SettingStore {
public:
    // Printer code table to the IBM code page its text is converted to.
    static const std::map<uint8_t, uint32_t> mCharCodetableToIbmCcsid;

    Config();
    // Merges the block's valid keys; each bad one is logged and left as it was.
    void merge(const nlohmann::json& block);

    uint32_t charCodeTableNumber() const;
    uint32_t fontType() const;
    bool reverse() const;
    // Throws std::runtime_error for a code table without a code page.
    uint32_t ibmCcsid() const;
};

} // namespace ulvo::Dovrel::Printers::Custom::mPlus2
