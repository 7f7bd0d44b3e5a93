#include "Cards/UlvoLUC/OfflineKeys.h"

#include "RFIDMqttAdapter.h"

#include <algorithm>

namespace UlvoLUC {

bool stillActive(const std::vector<uint32_t>& active, uint32_t id, const NFC::MifareSAM& sam)
{
    if (dynamic_cast<const RFID::MqttAdapter*>(&sam))
        return false;
    return std::find(active.begin(), active.end(), id) != active.end();
}

void passwordFrom(std::vector<uint8_t> cryptogram, uint32_t& password, uint16_t& pack)
{
    cryptogram.resize(std::max<size_t>(cryptogram.size(), 6), 0);
    password = static_cast<uint32_t>(cryptogram[0]) << 24 | static_cast<uint32_t>(cryptogram[1]) << 16 |
               static_cast<uint32_t>(cryptogram[2]) << 8 | cryptogram[3];
    pack = static_cast<uint16_t>(cryptogram[4] << 8 | cryptogram[5]);
}

} // namespace UlvoLUC
