/*
 * Turns the card engine's objects into MQTT messages and parses JSON requests within bounds. The
 * make functions build a JSON value and pass it to message, which adds the topic and serialises it
 * with toPayload. The ToJson functions stand apart because RPC answers carry the same values as
 * their data. makeConfigMessage masks secrets itself, but a caller that puts a section into
 * makeRPCResponseOK must run it through publishedConfig first.
 */
#include "MQTTMessage.h"

#include "MQTT/Payload.h"
#include "MQTT/Schema.h"

#include "String.h"
#include "Version.h"

#include <stdexcept>

namespace IPC::MQTT {

namespace {

// An error text may quote a value of the request (a template name, a hex
// text): an answer carries a bounded part of it.
std::string bounded(const std::string& what)
{
    return String::excerpt(what, String::ErrorTextBytes);
}

Message message(const std::string& topic, const nlohmann::json& value, bool retained = false)
{
    return Message{topic, toPayload(value), 0, retained};
}

// Command "card/read" with id "7" gives "card/read/response/7".
std::string responseTopic(const std::string& command, const std::string& id)
{
    return command + "/response/" + id;
}

nlohmann::json deviceJson(const RFID::Info& info)
{
    return {{"firmware", info.firmware()}, {"manufacturer", info.manufacturer()}, {"model", info.model()},
            {"path", info.path()},         {"type", info.type()},                 {"uid", info.deviceUID()}};
}

nlohmann::json serviceJson()
{
    return {{"type", "rfid"}, {"version", Rivane::Version}};
}

} // namespace

std::string toPayload(const nlohmann::json& value)
{
    // The -1 asks for no line breaks or indentation. The replace handler puts U+FFFD where bytes
    // are not valid UTF-8; the default handler would throw and the message would be lost.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseJson(std::string_view payload, const JsonBounds& bounds)
{
    // Checked before parsing, so an oversized payload costs no parse.
    if (payload.size() > ::MQTT::MaxPayloadBytes)
        throw ::MQTT::PayloadError("Invalid JSON: larger than " + std::to_string(::MQTT::MaxPayloadBytes) +
                                   " bytes (" + std::to_string(payload.size()) + " bytes)");
    if (payload.empty())
        return nullptr;
    size_t values = 0;
    // The parser calls this at each event, while the document is still being built. The
    // invalid_argument thrown here passes both catch clauses below and reaches the caller as it
    // is.
    const auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using Event = nlohmann::json::parse_event_t;
        // The outermost object is at depth 0. With a bound of 3, a request's "data" is at 1, a
        // list in it at 2 and an object in that list at 3; anything opened inside that object is
        // refused.
        if ((event == Event::object_start || event == Event::array_start) && depth > bounds.depth)
            throw std::invalid_argument(std::string("Invalid value of ") + bounds.what + ": nested deeper than " +
                                        std::to_string(bounds.depth) + " levels");
        // Only scalars count, not keys, lists or objects. With a bound of 8192, value 8192 passes
        // and the next one throws.
        if (event == Event::value && ++values > bounds.values)
            throw std::invalid_argument(std::string("Invalid value of ") + bounds.what + ": more than " +
                                        std::to_string(bounds.values) + " values");
        return true;
    };
    try {
        return nlohmann::json::parse(payload.begin(), payload.end(), check);
    } catch (const nlohmann::json::parse_error& error) {
        // The library's text quotes the payload: only the position is told.
        throw ::MQTT::PayloadError("Invalid JSON (byte " + std::to_string(error.byte) + ")");
    } catch (const nlohmann::json::out_of_range&) {
        throw ::MQTT::PayloadError("Invalid JSON (a number out of range)");  // "1e999"
    }
}

// The card must not be null; cardOutcome and onRFIDCardAutoRead test it before they get here.
nlohmann::json cardToJson(const std::shared_ptr<RFID::Card>& card)
{
    // An empty data map is an empty object, as a client reading it expects.
    return {{"data", card->data().empty() ? nlohmann::json::object() : card->data().toJson()},
            {"template", card->name()},
            {"type", card->type()},
            {"uid", card->uidstr()}};
}

nlohmann::json infoToJson(const RFID::Info& info)
{
    nlohmann::json device = deviceJson(info);
    // The answer to a call leaves out the uid, while the retained info message keeps it.
    device.erase("uid");
    return {{"device", device}, {"service", serviceJson()}};
}

nlohmann::json statusToJson(const RFID::Manager::Status& status)
{
    nlohmann::json sams = nlohmann::json::array();
    // Null entries are skipped, so a position in this list is not a slot number. The slots list
    // below keeps one flag for each slot, in order.
    for (const auto& sam : status.sams)
        if (sam)
            sams.push_back(sam->info().toJson());
    nlohmann::json slots = nlohmann::json::array();
    for (bool slot : status.slots)
        slots.push_back(slot);
    // "service" is true here and false in the last will on the same topic, so the retained status
    // tells whether the service is running. Without an error the member is still present, as null.
    return {{"device",
             {{"error", status.error ? status.error.toJson() : nlohmann::json(nullptr)},
              {"sams", sams},
              {"slots", slots},
              {"state", static_cast<int>(status.state)}}},
            {"service", true}};
}

Message makeInfoMessage(const RFID::Info& info)
{
    return message("info", {{"device", deviceJson(info)}, {"service", serviceJson()}}, true);
}

Message makeStatusMessage(const RFID::Manager::Status& status)
{
    return message("status", statusToJson(status), true);
}

Message makeNFCTagMessage(const std::string& topic, const std::shared_ptr<NFC::Tag>& tag)
{
    return message(topic, {{"type", static_cast<int>(tag->type())}, {"uid", String::toHex(tag->uid())}});
}

Message makeCardMessage(const std::string& topic, const std::shared_ptr<RFID::Card>& card, const RFID::Error& error)
{
    nlohmann::json value = cardToJson(card);
    // cardToJson gives {} for a card without data; here the member is dropped, so a client must
    // not count on finding it in a card event.
    if (card->data().empty())
        value.erase("data");
    // An automatic read can deliver a card together with an error, and both go out in one message.
    if (error)
        value["error"] = {{"code", static_cast<int>(error.code())}, {"what", bounded(error.what())}};
    return message(topic, value);
}

Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info)
{
    return message(topic, info.toJson());
}

Message makeErrorMessage(const std::string& command, int code, const std::string& what)
{
    // The command can be a topic taken from an incoming message, so its length is limited as well.
    return message("error", {{"code", code}, {"command", String::excerpt(command)}, {"what", bounded(what)}});
}

Message makeErrorMessage(const std::string& command, const RFID::Error& error)
{
    return makeErrorMessage(command, static_cast<int>(error.code()), error.what());
}

Message makeRPCResponseOK(const std::string& command, const std::string& id, const nlohmann::json& data)
{
    // A command with no result passes null, and "data" is then present as null.
    return message(responseTopic(command, id), {{"completed", true}, {"data", data}});
}

Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what)
{
    return message(responseTopic(command, id),
                   {{"completed", false}, {"error", {{"code", code}, {"command", command}, {"what", bounded(what)}}}});
}

Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error)
{
    return makeRPCResponseError(command, id, static_cast<int>(error.code()), error.what());
}

Message makeProgressMessage(int percent, int minutes, int seconds)
{
    // Pads to two digits: 3 minutes and 7 seconds give "03:07", and 100 minutes keep all three
    // digits.
    return message("update/progress", {{"eta", String::format("%02d:%02d", minutes, seconds)}, {"percent", percent}});
}

nlohmann::json publishedConfig(const nlohmann::json& section)
{
    // The password, any other secret by name and the broker address's password.
    return ::MQTT::maskSecrets(section);
}

// Takes the section with its real password, as config().toJson() gives it; the masking happens
// here.
Message makeConfigMessage(const nlohmann::json& section)
{
    return message("config", publishedConfig(section), true);
}

} // namespace IPC::MQTT
