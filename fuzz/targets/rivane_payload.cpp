// Rivane's command payloads: parsed and masked for the log as its MQTT
// interface does, the card data of a write taken as the card engine gets
// it, SAM key material read, and the members and arguments a SAM command
// takes checked. Card data may not cost more memory than a small multiple
// of the payload (a deeply nested document once grew quadratically when
// flattened). A card command's payload is read by its own reader alone, as
// the service reads it: never through the general reader first, whose depth
// bound would refuse a deep card document before the card reader saw it.
#include "FuzzInput.h"

#include "JsonMember.h"
#include "MQTT/Payload.h"
#include "MQTTService.h"
#include "RFIDKey.h"
#include "RFIDMqttHandler.h"

#include <stdexcept>

namespace {

// Flattened keys and texts, in bytes, that a payload of `size` bytes may
// give: generous for wide documents, far below what depth costs when it
// repeats every parent's name in every key below it.
size_t flattenedBound(size_t size)
{
    return 256 * size + 65536;
}

void readCardData(const std::string& payload)
{
    const size_t size = payload.size();
    try {
        const VariantMap data = IPC::MQTT::dataMap(IPC::MQTT::cardRequest(payload).document);
        size_t bytes = 0;
        for (const std::string& key : data.keys())
            bytes += key.size() + data[key].toString().size();
        if (bytes > flattenedBound(size))
            fuzz::fail("card data flattened far larger than its payload");
    } catch (const std::invalid_argument&) {
        // refused, naming the key
    } catch (const nlohmann::json::exception&) {
        // answered "Invalid JSON"
    }
}

// The numbers and flags the command handlers read, with their widths: each
// fits or is refused naming the key.
void readMembers(const nlohmann::json& request)
{
    if (!request.is_object())
        return;
    const auto read = [&](auto reader) {
        try {
            reader();
        } catch (const std::invalid_argument&) {
        }
    };
    read([&] { (void)JsonMember::optional<bool>(request, "autoread", false); });
    read([&] { (void)JsonMember::optional<unsigned>(request, "usageLogs", 1u); });
    read([&] { (void)JsonMember::optional<unsigned>(request, "topupLogs", 0u); });
    read([&] { (void)JsonMember::optional<std::string>(request, "template", std::string("auto")); });
    read([&] { (void)JsonMember::optional<uint8_t>(request, "channel", uint8_t(0)); });
    for (const char* key : {"volume", "frequency", "on_msec", "off_msec", "slot"})
        read([&] { (void)JsonMember::required<int>(request, key); });
    read([&] { (void)JsonMember::required<uint32_t>(request, "limit"); });
    read([&] { (void)JsonMember::required<uint16_t>(request, "SET"); });
    read([&] { (void)JsonMember::required<uint8_t>(request, "version"); });
}

void readKey(const nlohmann::json& request)
{
    if (!request.is_object() || !request.contains("key"))
        return;
    try {
        (void)RFID::Key::fromJson(request.at("key"));
    } catch (const std::exception&) {
        // answered as an error by the handler
    }
}

// A SAM command's members and its arguments: an unknown one is named.
void readSamMembers(const nlohmann::json& request)
{
    (void)JsonMember::unknownMember(request, {"slot", "channel", "args", "key"});
    if (!request.is_object() || !request.contains("args"))
        return;
    for (const char* word : {"unlock", "generateMac", "changeKUCEntry"})
        (void)RFID::MqttHandler::unknownArgument(word, request.at("args"), "args/");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    readCardData(payload);
    (void)::MQTT::loggablePayload(payload);
    nlohmann::json request;
    try {
        request = ::MQTT::parsePayload(payload);
    } catch (const std::invalid_argument&) {
        return 0;  // answered "Invalid JSON" or refused beyond the bounds
    }
    readMembers(request);
    readKey(request);
    readSamMembers(request);
    return 0;
}
