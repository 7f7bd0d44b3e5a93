#include "LPCEvent.h"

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

struct Kind {
    uint8_t id;
    uint8_t sub;
    LPCEvent::Type type;
    const char* name;
    std::string (*data)(const API_Message_t&);
};

constexpr Kind KINDS[] = {
    {1, 3, LPCEvent::SystemOff, "SystemOff", none},
    {1, 5, LPCEvent::PowerButtonPressed, "PowerButtonPressed", first},
    {1, 10, LPCEvent::IgnitionChanged, "IgnitionChanged", first},
    {1, 6, LPCEvent::InputChanged, "InputChanged", generalInput},
    {4, 1, LPCEvent::Overtemperature, "Overtemperature", temperature},
    {5, 0, LPCEvent::AudioJackChanged, "AudioJackChanged", twoBytes},
    {7, 2, LPCEvent::InputChanged, "InputChanged", twoBytes},
};

} // namespace

LPCEvent::LPCEvent(int type, std::string name, std::string data)
    : type(type), name(std::move(name)), data(std::move(data)), timestamp(DateTime::currentDateTime())
{
}

LPCEvent LPCEvent::create(const API_Message_t& message)
{
    if (message.Size > 0)
        for (const Kind& kind : KINDS)
            if (kind.id == message.ID && kind.sub == message.Data[0])
                return LPCEvent(kind.type, kind.name, kind.data(message));
    return LPCEvent(UnknownEvent, "UnknownEvent", "");
}
