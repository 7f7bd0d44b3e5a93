#pragma once
// The one reading of a payload that came from outside (a broker message, a
// settings document sent over MQTT or TCP): parsed once, with a bound on its
// size and on how deeply its arrays and objects nest, before anything logs or
// walks it. Deeper or larger documents are refused as invalid, so no later
// walk (masking, dumping, a handler) meets one.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace MQTT {

// Every payload the services take nests a handful of levels.
inline constexpr std::size_t MaxPayloadDepth = 64;
// Generous for the largest legitimate payloads (route documents with their
// shape points); a message past it is refused unread.
inline constexpr std::size_t MaxPayloadBytes = 2u << 20;
// Received commands a service keeps waiting for their handlers: as many as
// the broker queues for a client (its default 1000), so that a burst the
// broker passes on is answered whole rather than refused part-way.
inline constexpr std::size_t MaxWaitingCommands = 1024;

struct Payload {
    enum class Kind {
        Empty,    // no bytes at all
        Json,     // document holds the parsed value
        Text,     // not JSON: a plain text payload, never quoted in logs
        TooDeep,  // JSON nested past MaxPayloadDepth: refused
        TooLarge  // more than MaxPayloadBytes: refused unread
    };
    Kind kind = Kind::Empty;
    std::size_t size = 0;
    nlohmann::json document;  // null unless kind is Json
    std::size_t errorByte = 0;  // for Text: where parsing stopped

    bool json() const { return kind == Kind::Json; }
    bool refused() const { return kind == Kind::TooDeep || kind == Kind::TooLarge; }
    // Why a payload is not a usable JSON document, by its size and position
    // only ("Invalid JSON (byte 3)"); empty for a document.
    std::string problem() const;
    // The payload as a log may show it: the document with its secrets
    // masked, or only its size and kind.
    std::string loggable() const;
};

// Reads a payload once, within the bounds above.
Payload readPayload(std::string_view text);

// The payload of the message a thread is handling, read once when it
// arrived: while a ReceivedPayload lives, takeReceived() on that thread
// hands its reading to the first handler that asks for the same text (the
// message may have been copied on its way), so a handler that was given only
// the text does not parse it again.
class ReceivedPayload {
public:
    ReceivedPayload(std::string_view text, Payload read);
    ~ReceivedPayload();
    ReceivedPayload(const ReceivedPayload&) = delete;
    ReceivedPayload& operator=(const ReceivedPayload&) = delete;

    const Payload& read() const { return m_read; }

private:
    friend Payload takeReceived(std::string_view text);
    std::string_view m_text;
    Payload m_read;
    bool m_taken = false;
    ReceivedPayload* m_outer;
};

// The reading of `text` when it is the payload of the message this thread is
// handling and nobody took it yet; else `text` read now.
Payload takeReceived(std::string_view text);

// Payloads parsed by readPayload since the process started (for tests).
std::size_t payloadsRead();

// The refusal of a payload that is no object of members where a command
// takes one (a set): a list, a text, a number, null or nothing at all.
inline constexpr const char* NotAnObject = "(document): expected a JSON object";

// Why a payload is not an object of members, or nothing when it is: its own
// problem when it is no JSON document (too large, too deep, not JSON),
// NotAnObject for an empty payload and for any other document.
std::optional<std::string> objectFault(const Payload& payload);

// Thrown by parsePayload: its text names the problem, never the content.
class PayloadError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The document of a JSON payload; throws PayloadError for anything else.
// An empty payload reads as null.
nlohmann::json parsePayload(std::string_view text);

// How deeply a document nests (a scalar is 0), found without recursion.
std::size_t depthOf(const nlohmann::json& document);

} // namespace MQTT
