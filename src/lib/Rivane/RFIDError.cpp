#include "RFIDError.h"

#include <map>

namespace RFID {

namespace {

const std::map<Error::Code, std::string>& fixedTexts()
{
    static const std::map<Error::Code, std::string> texts{
        {Error::NoError, "No error"},
        {Error::DeviceIOError, "Device I/O error"},
        {Error::DeviceNotInitialized, "Device not initialized"},
        {Error::DeviceRFNotEnabled, "Device RF not enabled"},
        {Error::InvalidState, "Cannot execute in current state"},
        {Error::RequestTimeout, "Request not answered in time: it may still complete"},
        {Error::CardNotPresent, "Card not present"},
        {Error::UnknownCardTemplate, "Unknown card template"},
        {Error::CardReadWriteError, "Card read/write error"},
        {Error::CardWriteOutcomeUnknown, "The write may have reached the card: read the card before any retry"},
        {Error::NoActiveSAM, "No active SAM"},
        {Error::UnsupportedCommand, "SAM Command is not supported"},
        {Error::InvalidParameter, "Invalid or missing command parameter"},
        {Error::InvalidKeySize, "Invalid key size"},
        {Error::UnknownError, "Unknown error"},
    };
    return texts;
}

} // namespace

std::string Error::what() const
{
    if (!m_detail.empty())
        return m_detail;
    const auto& texts = fixedTexts();
    const auto it = texts.find(m_code);
    return it != texts.end() ? it->second : texts.at(UnknownError);
}

nlohmann::json Error::toJson() const
{
    return nlohmann::json{{"code", static_cast<int32_t>(m_code)}, {"what", m_detail}};
}

} // namespace RFID
