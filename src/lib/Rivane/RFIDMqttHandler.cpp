#include "RFIDMqttHandler.h"

namespace RFID {

Error MqttHandler::command(int, const std::string&, const nlohmann::json&, nlohmann::json&)
{
    if (!m_sam)
        return Error(Error::NoActiveSAM, "Not a MIFARE SAM");
    return Error(Error::UnsupportedCommand);
}

} // namespace RFID
