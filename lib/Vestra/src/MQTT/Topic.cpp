/*
 * Walks the text one UTF-8 sequence at a time: decode yields a code point and its byte length, and
 * both public functions advance by that length, so each step starts at the next sequence.
 * topicFault makes its whole-string checks first, then tests each code point and returns the first
 * fault as text. No state is kept between calls.
 */
#include "MQTT/Topic.h"

#include <cstdint>

namespace MQTT {

namespace {

// The code point starting at text[at] and its length in bytes; nullopt for
// a sequence that is not well-formed UTF-8 (overlong, surrogate, beyond
// U+10FFFF, cut short).
std::optional<std::pair<uint32_t, size_t>> decode(std::string_view text, size_t at)
{
    // Needs at < text.size(); both loops check that before calling.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return std::pair<uint32_t, size_t>{lead, 1};
    size_t length = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
        return std::nullopt;
    }
    // Subtracting from the size cannot wrap, as at is below it, and it keeps the loop below within
    // the text.
    if (text.size() - at < length)
        return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        point = (point << 6) | (next & 0x3Fu);
    }
    // The bytes C0 80 decode to 0, below the least 0x80 for two bytes, so an overlong NUL is
    // refused here.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    return std::pair<uint32_t, size_t>{point, length};
}

} // namespace

bool wellFormedUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const auto point = decode(text, at);
        if (!point)
            return false;
        at += point->second;
    }
    return true;
}

namespace {

bool isControl(uint32_t point)
{
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F);
}

// U+FDD0-U+FDEF and the last two code points of every plane: the broker
// takes them for a malformed packet.
bool isNoncharacter(uint32_t point)
{
    // The mask drops the plane and the lowest bit: 0x1FFFE and 0x1FFFF both leave 0xFFFE.
    return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEu) == 0xFFFEu;
}

// '+' alone in its level; '#' alone in the last level.
std::optional<std::string> wildcardFault(std::string_view topic, size_t at, TopicUse use)
{
    if (use == TopicUse::Publish)
        return "holds the wildcard '" + std::string(1, topic[at]) + "'";
    const bool levelStarts = at == 0 || topic[at - 1] == '/';
    const bool levelEnds = at + 1 == topic.size() || topic[at + 1] == '/';
    if (!levelStarts || !levelEnds)
        return "a wildcard that is not a whole level";
    // Only a '#' filling its level gets here: "a/#/b" fails on this test, "a/#b" on the one above.
    if (topic[at] == '#' && at + 1 != topic.size())
        return "'#' before the last level";
    return std::nullopt;
}

} // namespace

std::optional<std::string> topicFault(std::string_view topic, TopicUse use)
{
    if (topic.empty())
        return "empty";
    if (topic.size() > MaxTopicBytes)
        return "longer than " + std::to_string(MaxTopicBytes) + " bytes";
    if (topic.front() == '$')
        return "under '$', the broker's own topics";
    for (size_t at = 0; at < topic.size();) {
        const auto point = decode(topic, at);
        if (!point)
            return "not valid UTF-8 (byte " + std::to_string(at) + ")";
        if (isControl(point->first))
            return "holds a control character (byte " + std::to_string(at) + ")";
        if (isNoncharacter(point->first))
            return "holds a Unicode noncharacter (byte " + std::to_string(at) + ")";
        if (point->first == '+' || point->first == '#')
            if (auto fault = wildcardFault(topic, at, use))
                return fault;
        at += point->second;
    }
    return std::nullopt;
}

} // namespace MQTT
