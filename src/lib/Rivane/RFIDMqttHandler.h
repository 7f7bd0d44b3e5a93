#pragma once
// Executes one command of the remote SAM protocol on one local MIFARE SAM:
// arguments and results as JSON (byte strings as hexadecimal text), on the
// logical channel the request names. Built for one command and dropped.
#include "Protocols/MifareSAM.h"
#include "RFIDError.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RFID {

class MqttHandler {
public:
    using Bytes = std::vector<uint8_t>;

    // fileFolder: the only folder whose files "filename" arguments may name.
    explicit MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string fileFolder = ".")
        : m_sam(std::move(sam)), m_fileFolder(std::move(fileFolder))
    {
    }

    // Unknown names give 305, missing arguments 306, SAM failures 304;
    // arguments of the wrong type or malformed hex give 306 with the reason.
    Error command(int channel, const std::string& command, const nlohmann::json& args, nlohmann::json& result);

    // "Unknown key '<under><name>'" for the first argument of the command
    // (a member of args, or of its "key") that the command does not take;
    // none when all are its own, or for a command of no such name (which
    // command() refuses itself).
    static std::optional<std::string> unknownArgument(const std::string& command, const nlohmann::json& args,
                                                      const std::string& under = "");

    // Hex text; an odd number of digits reads as if a "0" stood in front.
    static Bytes readDataFromJson(const nlohmann::json& value);
    static Bytes readDataFromFile(const std::string& path);
    static Error convertSamError(NFC::MifareSAM::ErrorCode code);
    // An object holding the member with a value other than null.
    static bool contains(const nlohmann::json& value, const char* name);

private:
    using Handler = Error (MqttHandler::*)(const nlohmann::json& args, nlohmann::json& result);
    struct Entry {
        Handler handler;
        std::vector<std::string> arguments;  // "key": a SAM key, {"position", "version", "data"}
    };
    static const std::map<std::string, Entry> m_commandHandlers;

    Error unlock(const nlohmann::json& args, nlohmann::json& result);
    Error getKeyEntry(const nlohmann::json& args, nlohmann::json& result);
    Error getKUCEntry(const nlohmann::json& args, nlohmann::json& result);
    Error changeKUCEntry(const nlohmann::json& args, nlohmann::json& result);
    Error authenticatePICCPart1(const nlohmann::json& args, nlohmann::json& result);
    Error authenticatePICCPart2(const nlohmann::json& args, nlohmann::json& result);
    Error activateOfflineKey(const nlohmann::json& args, nlohmann::json& result);
    Error generateMac(const nlohmann::json& args, nlohmann::json& result);
    Error verifyMac(const nlohmann::json& args, nlohmann::json& result);
    Error encipherData(const nlohmann::json& args, nlohmann::json& result);
    Error decipherData(const nlohmann::json& args, nlohmann::json& result);
    Error encipherOfflineData(const nlohmann::json& args, nlohmann::json& result);
    Error decipherOfflineData(const nlohmann::json& args, nlohmann::json& result);

    // The optional offline key activation of the MAC and counter commands.
    Error activateKey(const nlohmann::json& args);
    // The data of "data", else of the file "filename" inside the file folder;
    // false for a name that leaves the folder.
    bool messageData(const nlohmann::json& args, Bytes& data) const;

    std::shared_ptr<NFC::MifareSAM> m_sam;
    std::string m_fileFolder;
};

} // namespace RFID
