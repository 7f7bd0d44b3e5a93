#include "MQTT/Payload.h"

#include <atomic>
#include <vector>

#include "Log.h"
#include "MQTT/Schema.h"

using nlohmann::json;

namespace MQTT {

std::string Payload::problem() const
{
    const std::string bytes = std::to_string(size) + " bytes";
    switch (kind) {
    case Kind::Empty:
        return "Empty payload";
    case Kind::Json:
        return {};
    case Kind::Text:
        return "Invalid JSON (byte " + std::to_string(errorByte) + ")";
    case Kind::TooDeep:
        return "Invalid JSON: nested deeper than " + std::to_string(MaxPayloadDepth) + " levels (" + bytes + ")";
    case Kind::TooLarge:
        return "Invalid payload: larger than " + std::to_string(MaxPayloadBytes) + " bytes (" + bytes + ")";
    }
    return "Invalid payload";
}

namespace {

// Built piece by piece: GCC 12 warns falsely on `"(" + std::to_string(n)`.
std::string sizeNote(std::size_t size, const char* what)
{
    std::string note = "(";
    note += std::to_string(size);
    note += " bytes, ";
    note += what;
    note += ')';
    return note;
}

} // namespace

std::string Payload::loggable() const
{
    switch (kind) {
    case Kind::Empty:
        return {};
    case Kind::Json:
        // A document longer than a log record carries is shown by its size:
        // masking and printing it whole would only be cut again.
        if (size > Log::MaxMessage)
            return sizeNote(size, "JSON");
        return maskedText(document);
    case Kind::Text:
        return sizeNote(size, "not JSON");
    case Kind::TooDeep:
        return sizeNote(size, "nested too deeply");
    case Kind::TooLarge:
        return sizeNote(size, "too large");
    }
    return {};
}

namespace {

std::atomic<std::size_t> g_payloadsRead{0};
thread_local ReceivedPayload* t_received = nullptr;

} // namespace

ReceivedPayload::ReceivedPayload(std::string_view text, Payload read)
    : m_text(text), m_read(std::move(read)), m_outer(t_received)
{
    t_received = this;
}

ReceivedPayload::~ReceivedPayload()
{
    t_received = m_outer;
}

Payload takeReceived(std::string_view text)
{
    ReceivedPayload* received = t_received;
    // The handler may hold a copy of the message: the same characters count
    // (comparing them costs far less than parsing them).
    if (received && !received->m_taken && received->m_text == text) {
        received->m_taken = true;
        return std::move(received->m_read);
    }
    return readPayload(text);
}

std::size_t payloadsRead()
{
    return g_payloadsRead.load();
}

Payload readPayload(std::string_view text)
{
    Payload payload;
    payload.size = text.size();
    if (text.empty())
        return payload;
    if (text.size() > MaxPayloadBytes) {
        payload.kind = Payload::Kind::TooLarge;
        return payload;
    }
    // The parser itself keeps its own stack; the callback drops everything
    // below the bound, so the document built never nests past it.
    bool tooDeep = false;
    const json::parser_callback_t bound = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= MaxPayloadDepth) {
            tooDeep = true;
            return false;
        }
        return !tooDeep;
    };
    g_payloadsRead.fetch_add(1, std::memory_order_relaxed);
    try {
        json document = json::parse(text.begin(), text.end(), bound);
        if (tooDeep) {
            payload.kind = Payload::Kind::TooDeep;
        } else {
            payload.kind = Payload::Kind::Json;
            payload.document = std::move(document);
        }
    } catch (const json::parse_error& error) {
        payload.kind = Payload::Kind::Text;
        payload.errorByte = error.byte;
    } catch (const json::out_of_range&) {
        // A number past a double ("1e99999"): not a document we can take.
        payload.kind = Payload::Kind::Text;
    }
    return payload;
}

std::optional<std::string> objectFault(const Payload& payload)
{
    if (payload.json() && payload.document.is_object())
        return std::nullopt;
    if (payload.kind == Payload::Kind::Empty || payload.json())
        return NotAnObject;
    return payload.problem();
}

json parsePayload(std::string_view text)
{
    Payload payload = readPayload(text);
    if (payload.kind == Payload::Kind::Empty)
        return nullptr;
    if (!payload.json())
        throw PayloadError(payload.problem());
    return std::move(payload.document);
}

std::size_t depthOf(const json& document)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const json& item : *value)
            pending.emplace_back(&item, depth + 1);
    }
    return deepest;
}

} // namespace MQTT
