#pragma once
// The CAPD247's memory-switch block (40 bytes) as 20 named settings, the
// code page of its character-code table and its print orientation.
#include <array>
#include <cstdint>
#include <map>

#include "MQTT/Schema.h"
#include "Settings.h"

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

class Config : public SettingStore {
public:
    using Block = std::array<uint8_t, 40>;

    // Character-code table to the IBM code page its text is converted to.
    static const std::map<uint8_t, uint32_t> mCharCodetableToIbmCcsid;

    Config();

    void defaults();
    // Every key of the block with its kind and range.
    static const std::vector<::MQTT::Rule>& rules();
    // Merges the block's valid keys; each bad one is logged and left as it was.
    void merge(const nlohmann::json& block);
    // The block for the current values. A value outside its field's range is
    // clipped to the range (with a warning) and never reaches another field.
    Block toBuffer();
    // Stores the values the block carries; printReverse stays.
    void fromBuffer(const Block& block);
    // Throws std::runtime_error for a table without a code page.
    uint32_t ibmCcsid() const;
    bool reverse() const;
    // While set, toBuffer switches automatic status reports on first.
    void forceAutoStatus(bool force) { mForceAutoStatus = force; }

    // The block from the printer's 80-byte answer (two bytes a block byte,
    // low nibble first).
    static Block decodeAnswer(const std::vector<uint8_t>& answer);

private:
    bool mForceAutoStatus = false;
};

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
