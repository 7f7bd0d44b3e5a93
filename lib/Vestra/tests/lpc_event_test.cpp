// Board indications turned into events.
#include "LPCEvent.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The value-initialised message leaves the fields not set here, SeqNo among them, at zero. The
// copy does not check the length, so data must fit into m.Data.
API_Message_t indication(uint8_t id, std::vector<uint8_t> data)
{
    API_Message_t m{};
    m.ID = id;
    m.Type = API_TYPE_INDICATION;
    m.Size = uint16_t(data.size());
    std::copy(data.begin(), data.end(), m.Data);
    return m;
}

} // namespace

TEST(LpcEvent, IndicationTable)
{
    struct Case {
        uint8_t id;
        std::vector<uint8_t> data;
        int type;
        const char* name;
        const char* text;
    };
    // A temperature is two bytes, high byte first, in hundredths: 0x2134 is 8500 and gives 85,
    // 0x213E is 8510 and gives 85.1. Without the fourth byte the text falls back to 0 while type
    // and name stay. An input change under id 1 is reported as input 0.
    const Case cases[] = {
        {1, {10, 1}, 2, "IgnitionChanged", "1"},
        {1, {10}, 2, "IgnitionChanged", "0"},
        {1, {3}, 1, "SystemOff", ""},
        {1, {5, 1}, 3, "PowerButtonPressed", "1"},
        {4, {1, 0x21, 0x34, 0}, 4, "Overtemperature", "85"},
        {4, {1, 0x21, 0x3E, 0}, 4, "Overtemperature", "85.1"},
        {4, {1, 0x21, 0x3E}, 4, "Overtemperature", "0"},
        {4, {1, 0x88, 0xB8, 0}, 4, "Overtemperature", "350"}, // read as unsigned
        {5, {0, 1}, 5, "AudioJackChanged", "1,0"},
        {5, {0, 1, 1}, 5, "AudioJackChanged", "1,1"},
        {7, {2, 3, 1}, 6, "InputChanged", "3,1"},
        {1, {6, 1}, 6, "InputChanged", "0,1"},
        {1, {4}, 0, "UnknownEvent", ""},
        {1, {}, 0, "UnknownEvent", ""},
        {9, {0, 1}, 0, "UnknownEvent", ""},
    };
    for (const Case& c : cases) {
        // An empty payload has no first byte, so the trace shows a dash instead of reading
        // data[0].
        SCOPED_TRACE(std::to_string(c.id) + "." + (c.data.empty() ? "-" : std::to_string(c.data[0])));
        const LPCEvent event = LPCEvent::create(indication(c.id, c.data));
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.name, c.name);
        EXPECT_EQ(event.data, c.text);
        // Every event made is one the README's table is held to.
        const auto described = LPCEvent::described();
        EXPECT_TRUE(std::any_of(described.begin(), described.end(),
                                [&](const LPCEvent::Described& d) { return d.name == event.name; }));
    }
}

TEST(LpcEvent, StampedWithTheCurrentTime)
{
    const DateTime before = DateTime::currentDateTime();
    const LPCEvent event = LPCEvent::create(indication(1, {3}));
    // The reference time is taken before the event is made, so the difference cannot be negative
    // unless the clock is set back; the upper bound leaves room for a slow machine.
    EXPECT_GE(DateTime::diff(event.timestamp, before), 0.0);
    EXPECT_LE(DateTime::diff(event.timestamp, before), 2.0);
}
