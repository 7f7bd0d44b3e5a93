#include "RFIDMqttHandler.h"

#include "JsonMember.h"
#include "Log.h"
#include "RegularFile.h"
#include "RFIDKey.h"
#include "RFIDSAM.h"
#include "String.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace RFID {

namespace {

const Error Missing{Error::InvalidParameter};

// A failure of the arguments themselves (wrong type, bad hex, a file name
// that leaves the folder): 306 with the reason.
struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number argument within T's range (key numbers, counters and sizes are
// bytes on the SAM: a larger value would reach another entry).
template <typename T = int>
T number(const nlohmann::json& args, const char* name, T fallback = 0)
{
    return JsonMember::optional<T>(args, name, fallback, true);
}

uint8_t byte(int value)
{
    return static_cast<uint8_t>(value);
}

bool has(const nlohmann::json& args, const char* name)
{
    return args.is_object() && args.contains(name);
}

} // namespace

const std::map<std::string, MqttHandler::Entry> MqttHandler::m_commandHandlers = {
    {"unlock", {&MqttHandler::unlock, {"key"}}},
    {"getKeyEntry", {&MqttHandler::getKeyEntry, {"keyNo"}}},
    {"getKUCEntry", {&MqttHandler::getKUCEntry, {"refNoKUC", "keyNo"}}},
    {"changeKUCEntry", {&MqttHandler::changeKUCEntry, {"refNoKUC", "keyNo", "crypto", "keyNoCKUC", "keyVCKUC"}}},
    {"authenticatePICCPart1", {&MqttHandler::authenticatePICCPart1, {"key", "authmode", "rndB", "divinput"}}},
    {"authenticatePICCPart2", {&MqttHandler::authenticatePICCPart2, {"encRndAI"}}},
    {"activateOfflineKey", {&MqttHandler::activateOfflineKey, {"key", "divinput"}}},
    {"generateMac", {&MqttHandler::generateMac, {"data", "filename", "key", "divinput", "size"}}},
    {"verifyMac", {&MqttHandler::verifyMac, {"mac", "data", "filename", "key", "divinput", "size"}}},
    {"encipherData", {&MqttHandler::encipherData, {"plain", "offset"}}},
    {"decipherData", {&MqttHandler::decipherData, {"cipher", "plainSize"}}},
    {"encipherOfflineData", {&MqttHandler::encipherOfflineData, {"plain"}}},
    {"decipherOfflineData", {&MqttHandler::decipherOfflineData, {"cipher"}}},
};

std::optional<std::string> MqttHandler::unknownArgument(const std::string& command, const nlohmann::json& args,
                                                        const std::string& under)
{
    static const std::vector<std::string> KeyMembers{"position", "version", "data"};
    const auto entry = m_commandHandlers.find(command);
    if (entry == m_commandHandlers.end() || !args.is_object())
        return std::nullopt;
    if (auto found = JsonMember::unknownMember(args, entry->second.arguments, under))
        return found;
    const auto key = args.find("key");
    if (key != args.end())
        return JsonMember::unknownMember(*key, KeyMembers, under + "key/");
    return std::nullopt;
}

Error MqttHandler::command(int channel, const std::string& command, const nlohmann::json& args,
                           nlohmann::json& result)
{
    if (!m_sam)
        return Error(Error::NoActiveSAM, "Not a MIFARE SAM");
    const auto handler = m_commandHandlers.find(command);
    if (handler == m_commandHandlers.end())
        return Error(Error::UnsupportedCommand);
    if (const auto unknown = unknownArgument(command, args))
        return Error(Error::InvalidParameter, *unknown);
    try {
        // The layouts keep offline keys per logical channel: the command
        // runs on the one asked for, and the SAM goes back to its own after.
        SAMChannelInitializer onChannel(m_sam, byte(channel));
        return (this->*handler->second.handler)(args, result);
    } catch (const std::exception& e) {
        Log::error("[MqttHandler] ERROR: %s: %s", command.c_str(), e.what());
        return Error(Error::InvalidParameter, e.what());
    }
}

MqttHandler::Bytes MqttHandler::readDataFromJson(const nlohmann::json& value)
{
    std::string hex = value.get<std::string>();
    if (hex.size() % 2)
        hex.insert(hex.begin(), '0');
    return String::fromHex(hex);
}

MqttHandler::Bytes MqttHandler::readDataFromFile(const std::string& path)
{
    Log::debug("Reading data from file : %s", path.c_str());
    // Far more than a card or SAM command carries; only a regular file is
    // read, so a FIFO named in a command cannot hold the card lane.
    const RegularFile::Contents file = RegularFile::read(path, 1 << 20);
    if (!file) {
        Log::error("ERROR: Could not read file: %s", file.problem.c_str());
        return {};
    }
    return Bytes(file.text.begin(), file.text.end());
}

Error MqttHandler::convertSamError(NFC::MifareSAM::ErrorCode code)
{
    return Error(Error::SAMError, NFC::MifareSAM::errorToStr(code));
}

bool MqttHandler::contains(const nlohmann::json& value, const char* name)
{
    return value.is_object() && value.contains(name) && !value.at(name).is_null();
}

Error MqttHandler::activateKey(const nlohmann::json& args)
{
    if (!contains(args, "key"))
        return Error();
    const auto key = Key::fromJson(args.at("key"));
    const Bytes divInput = has(args, "divinput") ? readDataFromJson(args.at("divinput")) : Bytes();
    if (const auto code = m_sam->activateOfflineKey(byte(key->position()), byte(key->version()), divInput))
        return convertSamError(code);
    return Error();
}

bool MqttHandler::messageData(const nlohmann::json& args, Bytes& data) const
{
    if (contains(args, "data")) {
        data = readDataFromJson(args.at("data"));
        return true;
    }
    if (!contains(args, "filename"))
        return true;
    // Only names inside the file folder, links followed, are read.
    namespace fs = std::filesystem;
    const fs::path name = args.at("filename").get<std::string>();
    if (name.is_absolute())
        throw BadArgument("File name outside the SAM file folder");
    for (const auto& part : name)
        if (part == "..")
            throw BadArgument("File name outside the SAM file folder");
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(fs::absolute(m_fileFolder), error);
    const fs::path file = fs::weakly_canonical(folder / name, error);
    const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    if (error || end != folder.end())
        throw BadArgument("File name outside the SAM file folder");
    data = readDataFromFile(file.string());
    return true;
}

Error MqttHandler::unlock(const nlohmann::json& args, nlohmann::json&)
{
    if (!has(args, "key"))
        return Missing;
    const auto key = Key::fromJson(args.at("key"));
    if (const auto code = m_sam->lockUnlock(key->data(), byte(key->position()), byte(key->version())))
        return convertSamError(code);
    return Error();
}

Error MqttHandler::getKeyEntry(const nlohmann::json& args, nlohmann::json& result)
{
    if (!contains(args, "keyNo"))
        return Missing;
    const int keyNo = number<uint8_t>(args, "keyNo");
    NFC::MifareSAM::KeyEntry entry;
    if (const auto code = m_sam->getKeyEntry(keyNo, entry))
        return convertSamError(code);
    result = {{"keyNo", keyNo},          {"va", entry.va},
              {"vb", entry.vb},          {"vc", entry.vc},
              {"DF_AID", entry.DF_AID},  {"DF_KeyNo", entry.DF_KeyNo},
              {"keyNoCEK", entry.keyNoCEK}, {"keyVCEK", entry.keyVCEK},
              {"refNoKUC", entry.refNoKUC}, {"SET", entry.SET},
              {"extSET", entry.extSET}};
    return Error();
}

Error MqttHandler::getKUCEntry(const nlohmann::json& args, nlohmann::json& result)
{
    if (!contains(args, "refNoKUC") && !contains(args, "keyNo"))
        return Missing;
    const int counter = contains(args, "refNoKUC") ? number<uint8_t>(args, "refNoKUC") : number<uint8_t>(args, "keyNo");
    NFC::MifareSAM::KUCEntry entry;
    if (const auto code = m_sam->getKUCEntry(counter, entry))
        return convertSamError(code);
    result = {{"refNoKUC", counter},
              {"limit", entry.limit},
              {"keyNoCKUC", entry.keyNoCKUC},
              {"keyVCKUC", entry.keyVCKUC},
              {"curVal", entry.curVal}};
    return Error();
}

Error MqttHandler::changeKUCEntry(const nlohmann::json& args, nlohmann::json&)
{
    if ((!contains(args, "refNoKUC") && !contains(args, "keyNo")) || !contains(args, "crypto"))
        return Missing;
    const int counter = contains(args, "refNoKUC") ? number<uint8_t>(args, "refNoKUC") : number<uint8_t>(args, "keyNo");
    const Bytes crypto = readDataFromJson(args.at("crypto"));
    if (contains(args, "keyNoCKUC"))
        if (const auto code = m_sam->activateOfflineKey(number<uint8_t>(args, "keyNoCKUC"), number<uint8_t>(args, "keyVCKUC"), {}))
            return convertSamError(code);
    if (const auto code = m_sam->changeKUCEntry(counter, crypto))
        return convertSamError(code);
    return Error();
}

Error MqttHandler::authenticatePICCPart1(const nlohmann::json& args, nlohmann::json& result)
{
    if (!has(args, "key") || !has(args, "authmode") || !has(args, "rndB"))
        return Missing;
    const auto key = Key::fromJson(args.at("key"));
    const Bytes divInput = has(args, "divinput") ? readDataFromJson(args.at("divinput")) : Bytes();
    Bytes answer;
    if (const auto code = m_sam->authenticatePICCPart1(byte(key->position()), number<uint8_t>(args, "authmode"),
                                                        readDataFromJson(args.at("rndB")), divInput, answer))
        return convertSamError(code);
    result = String::toHex(answer);
    return Error();
}

Error MqttHandler::authenticatePICCPart2(const nlohmann::json& args, nlohmann::json&)
{
    if (!has(args, "encRndAI"))
        return Missing;
    if (const auto code = m_sam->authenticatePICCPart2(readDataFromJson(args.at("encRndAI"))))
        return convertSamError(code);
    return Error();
}

Error MqttHandler::activateOfflineKey(const nlohmann::json& args, nlohmann::json&)
{
    if (!has(args, "key"))
        return Missing;
    return activateKey(args);
}

Error MqttHandler::generateMac(const nlohmann::json& args, nlohmann::json& result)
{
    Bytes data;
    messageData(args, data);
    if (data.empty())
        return Missing;
    if (const Error failure = activateKey(args))
        return failure;
    Bytes mac;
    if (const auto code = m_sam->generateMAC(data, mac, number<uint8_t>(args, "size")))
        return convertSamError(code);
    result = String::toHex(mac);
    return Error();
}

Error MqttHandler::verifyMac(const nlohmann::json& args, nlohmann::json&)
{
    if (!contains(args, "mac"))
        return Missing;
    Bytes data;
    messageData(args, data);
    const Bytes mac = readDataFromJson(args.at("mac"));
    if (const Error failure = activateKey(args))
        return failure;
    data.insert(data.end(), mac.begin(), mac.end());
    if (const auto code = m_sam->verifyMAC(data, number<uint8_t>(args, "size")))
        return convertSamError(code);
    return Error();
}

Error MqttHandler::encipherData(const nlohmann::json& args, nlohmann::json& result)
{
    if (!has(args, "plain"))
        return Missing;
    Bytes cipher;
    if (const auto code = m_sam->encipherData(readDataFromJson(args.at("plain")), cipher, number(args, "offset")))
        return convertSamError(code);
    result = String::toHex(cipher);
    return Error();
}

Error MqttHandler::decipherData(const nlohmann::json& args, nlohmann::json& result)
{
    if (!has(args, "cipher") || !has(args, "plainSize"))
        return Missing;
    Bytes plain;
    if (const auto code = m_sam->decipherData(readDataFromJson(args.at("cipher")), plain,
                                              JsonMember::required<unsigned int>(args, "plainSize")))
        return convertSamError(code);
    result = String::toHex(plain);
    return Error();
}

Error MqttHandler::encipherOfflineData(const nlohmann::json& args, nlohmann::json& result)
{
    if (!has(args, "plain"))
        return Missing;
    Bytes cipher;
    if (const auto code = m_sam->encipherOfflineData(readDataFromJson(args.at("plain")), cipher))
        return convertSamError(code);
    result = String::toHex(cipher);
    return Error();
}

Error MqttHandler::decipherOfflineData(const nlohmann::json& args, nlohmann::json& result)
{
    if (!has(args, "cipher"))
        return Missing;
    Bytes plain;
    if (const auto code = m_sam->decipherOfflineData(readDataFromJson(args.at("cipher")), plain))
        return convertSamError(code);
    result = String::toHex(plain);
    return Error();
}

} // namespace RFID
