#pragma once
// A settings set as a broker client sends it to config/set: parsed, masked
// for the log and checked against the service's table, as the services do.
// What the table accepts must hold no topic the broker would refuse.
#include "FuzzInput.h"

#include "MQTT/Schema.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// The code point of the UTF-8 sequence at text[i] (its lead byte and as
// many continuation bytes as follow), leniently: validity is left to the
// library.
inline uint32_t codePointAt(const std::string& text, size_t i, size_t& length)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    return point;
}

// Whether the broker takes the text as a topic to publish under: valid
// UTF-8 is left to the library; no NUL, no C0 or C1 control character, no
// noncharacter (U+FDD0-U+FDEF, U+xFFFE, U+xFFFF), no wildcard, not under
// '$', not empty, at most 65,535 bytes.
inline bool brokerTakesTopic(const std::string& topic)
{
    if (topic.empty() || topic.size() > 65535 || topic.front() == '$')
        return false;
    for (size_t i = 0, length = 1; i < topic.size(); i += length) {
        const uint32_t point = codePointAt(topic, i, length);
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == '+' || point == '#')
            return false;
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFF) == 0xFFFE || (point & 0xFFFF) == 0xFFFF)
            return false;
    }
    return true;
}

// Every topic the table accepted, checked; the walk keeps its own stack.
inline void checkAcceptedTopics(const MQTT::Schema& schema, const nlohmann::json& document)
{
    std::vector<std::pair<const nlohmann::json*, std::string>> pending{{&document, ""}};
    while (!pending.empty()) {
        const auto [node, prefix] = pending.back();
        pending.pop_back();
        if (!node->is_object())
            continue;
        for (auto it = node->begin(); it != node->end(); ++it) {
            const std::string key = prefix.empty() ? it.key() : prefix + "/" + it.key();
            const MQTT::Rule* rule = schema.find(key);
            if (rule && rule->kind == MQTT::Kind::Topic && it.value().is_string() &&
                !brokerTakesTopic(it.value().get_ref<const std::string&>()))
                fail("a topic the broker refuses was accepted");
            pending.emplace_back(&it.value(), key);
        }
    }
}

inline int checkSettings(const MQTT::Schema& schema, const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    (void)MQTT::loggablePayload(payload);
    const nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return 0;
    (void)schema.masked(document).dump();
    if (!schema.check(document))
        checkAcceptedTopics(schema, document);
    return 0;
}

} // namespace fuzz
