#pragma once
// Description of the contactless reader device, as six texts.
#include "VariantMap.h"

#include <string>

namespace RFID {

class Info {
public:
    std::string path() const { return text("path"); }
    std::string manufacturer() const { return text("manufacturer"); }
    std::string model() const { return text("model"); }
    std::string firmware() const { return text("firmware"); }
    std::string type() const { return text("type"); }
    std::string deviceUID() const { return text("deviceUID"); }

    void setPath(const std::string& value) { m_values["path"] = value; }
    void setManufacturer(const std::string& value) { m_values["manufacturer"] = value; }
    void setModel(const std::string& value) { m_values["model"] = value; }
    void setFirmware(const std::string& value) { m_values["firmware"] = value; }
    void setType(const std::string& value) { m_values["type"] = value; }
    void setDeviceUID(const std::string& value) { m_values["deviceUID"] = value; }

    // The values under their keys (empty for a fresh description).
    const VariantMap& values() const { return m_values; }

private:
    std::string text(const std::string& key) const
    {
        return m_values.exists(key) ? m_values[key].toString() : std::string();
    }

    VariantMap m_values;
};

} // namespace RFID
