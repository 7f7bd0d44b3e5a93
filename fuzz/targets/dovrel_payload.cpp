// The printer service's broker payloads that carry numbers: a style
// (style/set) taken over the current one, and a feed's line count. A number
// that does not fit is refused naming the key, never converted.
#include "FuzzInput.h"

#include "JsonMember.h"
#include "Types/Style.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json payload =
        nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                              nullptr, false);
    if (payload.is_discarded())
        return 0;  // answered "Invalid JSON"
    try {
        ulvo::Dovrel::Types::Style style;
        style.fromJson(payload);
        (void)style.toJson().dump();
    } catch (const std::invalid_argument&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)JsonMember::required<uint32_t>(payload, "lines");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
