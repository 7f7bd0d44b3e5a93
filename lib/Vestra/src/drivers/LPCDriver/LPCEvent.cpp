/*
 * Turns a board indication into an LPCEvent by looking up its group ID and sub-code in one table.
 * The matching row supplies the type, the name and the function that formats the parameter bytes
 * as text. An indication without a row becomes UnknownEvent with empty data. The same table feeds
 * the list of event descriptions, so a new indication needs just a row and, if its format is new,
 * a formatter.
 */
#include "LPCEvent.h"

#include <algorithm>
#include <sstream>

namespace {

// Parameter byte `index` of the indication, 0 when the message ends before it.
int param(const API_Message_t& m, int index)
{
    return index < m.Size ? m.Data[index] : 0;
}

std::string none(const API_Message_t&)
{
    return {};
}

std::string first(const API_Message_t& m)
{
    return std::to_string(param(m, 1));
}

std::string pair(int a, int b)
{
    std::ostringstream out;
    out << a << ',' << b;
    return out.str();
}

std::string twoBytes(const API_Message_t& m)
{
    return pair(param(m, 1), param(m, 2));
}

// Group 1 reports a single state byte; the fixed 0 in front gives it the same two-number form as
// the group 7 input event.
std::string generalInput(const API_Message_t& m)
{
    return pair(0, param(m, 1));
}

// Centi-degrees, unsigned, in the stream's default format (85, 85.1).
std::string temperature(const API_Message_t& m)
{
    std::ostringstream out;
    out << (m.Size >= 4 ? (param(m, 1) * 256 + param(m, 2)) / 100.0 : 0.0);
    return out.str();
}

// One table row: id and sub are the lookup key, data builds the event's text.
struct Kind {
    uint8_t id;
    uint8_t sub;
    LPCEvent::Type type;
    const char* name;
    std::string (*data)(const API_Message_t&);
    // What the data text holds.
    const char* form;
};

constexpr const char* EMPTY = "empty";
constexpr const char* BYTE = "whole number 0-255";
constexpr const char* PAIR = "two whole numbers 0-255, a comma between";

constexpr Kind KINDS[] = {
    {1, 3, LPCEvent::SystemOff, "SystemOff", none, EMPTY},
    {1, 5, LPCEvent::PowerButtonPressed, "PowerButtonPressed", first, BYTE},
    {1, 10, LPCEvent::IgnitionChanged, "IgnitionChanged", first, BYTE},
    {1, 6, LPCEvent::InputChanged, "InputChanged", generalInput, PAIR},
    {4, 1, LPCEvent::Overtemperature, "Overtemperature", temperature, "degrees Celsius 0-655.35"},
    {5, 0, LPCEvent::AudioJackChanged, "AudioJackChanged", twoBytes, PAIR},
    {7, 2, LPCEvent::InputChanged, "InputChanged", twoBytes, PAIR},
};

constexpr const char* UNKNOWN = "UnknownEvent";

} // namespace

// The timestamp is the host's time when the event object is built, not a time sent by the board.
LPCEvent::LPCEvent(int type, std::string name, std::string data)
    : type(type), name(std::move(name)), data(std::move(data)), timestamp(DateTime::currentDateTime())
{
}

LPCEvent LPCEvent::create(const API_Message_t& message)
{
    // Data[0] holds the sub-code, so an empty message must skip the lookup.
    if (message.Size > 0)
        for (const Kind& kind : KINDS)
            if (kind.id == message.ID && kind.sub == message.Data[0])
                return LPCEvent(kind.type, kind.name, kind.data(message));
    return LPCEvent(UnknownEvent, UNKNOWN, "");
}

std::vector<LPCEvent::Described> LPCEvent::described()
{
    // These two have no table row: one is the fallback, the other is raised by the driver during a
    // firmware download.
    std::vector<std::pair<int, Described>> all = {{UnknownEvent, {UNKNOWN, EMPTY}},
                                                  {DownloadProgress, {DownloadProgressName, "whole number 0-100"}}};
    for (const Kind& kind : KINDS) {
        const auto same = [&](const auto& d) { return d.second.name == kind.name; };
        // InputChanged has two rows but is listed once, with the form of the first.
        if (std::none_of(all.begin(), all.end(), same))
            all.push_back({kind.type, {kind.name, kind.form}});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Described> out;
    for (auto& [type, d] : all)
        out.push_back(std::move(d));
    return out;
}
