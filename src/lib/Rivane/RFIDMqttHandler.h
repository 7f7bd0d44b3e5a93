#pragma once
// Executes one command of the remote SAM protocol on one local MIFARE SAM.
// This version knows no command yet: each is answered with 305.
#include "Protocols/MifareSAM.h"
#include "RFIDError.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace RFID {

class MqttHandler {
public:
    explicit MqttHandler(std::shared_ptr<NFC::MifareSAM> sam) : m_sam(std::move(sam)) {}

    Error command(int channel, const std::string& command, const nlohmann::json& args, nlohmann::json& result);

private:
    std::shared_ptr<NFC::MifareSAM> m_sam;
};

} // namespace RFID
