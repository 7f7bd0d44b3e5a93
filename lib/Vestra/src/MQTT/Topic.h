#pragma once
// Topics and bases as the broker takes them. A topic the broker would refuse
// makes it drop the whole connection ("malformed packet"), so every service
// checks a base or topic from outside here before it keeps it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace MQTT {

// Well under the protocol's 65,535 bytes: a base is a few levels, and the
// service's command names are appended to it.
inline constexpr size_t MaxTopicBytes = 1024;

enum class TopicUse {
    Publish,   // a topic or base the service publishes under: no wildcard
    Subscribe  // a filter: '+' as a whole level, '#' as the whole last level
};

// Why the broker would refuse the topic, or none: empty, longer than
// MaxTopicBytes, not valid UTF-8, NUL, U+0001-U+001F, U+007F-U+009F, a
// noncharacter (U+FDD0-U+FDEF, U+FFFE and U+FFFF of any plane), a wildcard
// where it is not allowed, or under '$' (the broker's own topics).
std::optional<std::string> topicFault(std::string_view topic, TopicUse use = TopicUse::Publish);

// Whether the text is well-formed UTF-8 (which QUrl, for one, needs).
bool wellFormedUtf8(std::string_view text);

inline bool usableTopic(std::string_view topic, TopicUse use = TopicUse::Publish)
{
    return !topicFault(topic, use);
}

} // namespace MQTT
