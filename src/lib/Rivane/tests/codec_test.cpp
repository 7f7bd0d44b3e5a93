// The card byte codec: field layouts, edge cases and an independent encoder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "Cards/KavrelDES/CardUtils.h"
#include "Mosquitto.h"
#include "String.h"

namespace {

using namespace CardUtils;

// Runs a writer on a fresh buffer of n bytes and checks how far it moved.
Bytes written(size_t n, const std::function<void(Position&)>& write)
{
    // The 0xEE fill makes a byte that the writer skips show up as EE in the hex text, where a zero
    // fill would pass for padding.
    Bytes buffer(n, 0xEE);
    Position it = buffer.begin();
    write(it);
    // The writer moves the iterator it gets by reference, and it must move by exactly the field
    // width or the next field of a record would start at the wrong byte.
    EXPECT_EQ(it - buffer.begin(), static_cast<long>(n));
    return buffer;
}

std::string hex(const Bytes& bytes)
{
    return String::toHex(bytes);
}

TEST(CardUtils, EdgeCases)
{
    // Words are stored low byte first. A date is (year - 1990) << 9 | month << 5 | day, so
    // 1990-01-02 is 0x0022, and 1990-01-01 (0x21) is stored as 0. Years outside 1990 to 2117 are
    // clamped while month and day stay: 1985-03-04 gives 0x0064 and 2120-03-04 gives 0xFE64. The
    // time 13:45:31 is 13 << 11 | 45 << 5 | 15 = 0x6DAF. An instance ID is cut or zero-filled at
    // its end first and then reversed.
    const struct {
        const char* what;
        size_t size;
        std::function<void(Position&)> write;
        const char* bytes;
    } cases[] = {
        {"first day", 2, [](Position& it) { pushDateC(it, Date(1990, 1, 1)); }, "0000"},
        {"second day", 2, [](Position& it) { pushDateC(it, Date(1990, 1, 2)); }, "2200"},
        {"before 1990", 2, [](Position& it) { pushDateC(it, Date(1985, 3, 4)); }, "6400"},
        {"after 2117", 2, [](Position& it) { pushDateC(it, Date(2120, 3, 4)); }, "64FE"},
        {"time", 4, [](Position& it) { pushDateTimeC(it, DateTime(Date(1990, 1, 1), Time(13, 45, 31))); }, "0000AF6D"},
        {"short", 2, [](Position& it) { pushShort(it, 0x1234); }, "3412"},
        {"long", 4, [](Position& it) { pushLong(it, 0x12345678); }, "78563412"},
        {"padded text", 6, [](Position& it) { pushString(it, "abc", 6); }, "616263000000"},
        {"cut text", 2, [](Position& it) { pushString(it, "abc", 2); }, "6162"},
        {"hex odd", 2, [](Position& it) { pushHexString(it, "ABC", 2); }, "AB0C"},
        {"hex short", 2, [](Position& it) { pushHexString(it, "AB", 2); }, "AB00"},
        {"hex not digits", 2, [](Position& it) { pushHexString(it, "zz1", 2); }, "0001"},
        {"instance", 4, [](Position& it) { pushInstanceID(it, "12345678", 4); }, "78563412"},
        {"instance short", 4, [](Position& it) { pushInstanceID(it, "1234", 4); }, "00003412"},
        {"instance long", 2, [](Position& it) { pushInstanceID(it, "123456", 2); }, "3412"},
        {"byte", 1, [](Position& it) { pushByte(it, 0x7F); }, "7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(written(c.size, c.write)), c.bytes) << c.what;

    // The fields lie back to back in the order of the pops below, so a pop that moves too far or
    // too little breaks all later ones.
    Bytes record = String::fromHex("0000" "0002" "3F00" "AF6D" "3412" "78563412" "616263000000" "202020202020"
                                   "0AFF" "78563412");
    Position it = record.begin();
    EXPECT_EQ(popDateC(it).toString("%Y-%m-%d"), "1990-01-01");
    EXPECT_EQ(popDateC(it).toString("%Y-%m-%d"), "1991-01-01");  // month 0 and day 0
    const DateTime dt = popDateTimeC(it);  // day 31, month 1
    // The seconds field counts in twos: 0x6DAF ends in 15, which reads as 30, so an odd second
    // loses one.
    EXPECT_EQ(dt.toString("%Y-%m-%dT%H:%M:%S"), "1990-01-31T13:45:30");
    EXPECT_EQ(popShort(it), 0x1234);
    EXPECT_EQ(popLong(it), 0x12345678u);
    EXPECT_EQ(popString(it, 6), "abc");
    // Six spaces read as empty text, so trailing spaces are padding just as zeros are.
    EXPECT_EQ(popString(it, 6), "");
    EXPECT_EQ(popHexString(it, 2), "0AFF");
    // popVector leaves the iterator where it is, so popInstanceID then reads the same four bytes,
    // this time reversed.
    const Position before = it;
    EXPECT_EQ(hex(popVector(it, 4)), "78563412");
    EXPECT_EQ(it, before);
    EXPECT_EQ(popInstanceID(it, 4), "12345678");
    EXPECT_EQ(it, record.end());
}

TEST(CardUtils, UnstorableHexTextIsRefusedBeforeWriting)
{
    Bytes buffer(4, 0xEE);
    Position it = buffer.begin();
    // Text longer than the field is refused here, while an instance ID that is too long is cut.
    // Instance IDs in turn refuse odd lengths and characters that are not hex digits, both of
    // which pushHexString accepts.
    EXPECT_THROW(pushHexString(it, "ABCDEF", 2), std::invalid_argument);
    EXPECT_THROW(pushInstanceID(it, "123", 4), std::invalid_argument);
    EXPECT_THROW(pushInstanceID(it, "12G4", 4), std::invalid_argument);
    EXPECT_EQ(it, buffer.begin());
    EXPECT_EQ(hex(buffer), "EEEEEEEE");
}

TEST(CardUtils, EveryDayFrom1990To2117RoundTrips)
{
    // The step may pass a day one past the end of the month and relies on Date to roll it over.
    // The loop ends at 2117 because seven bits of year reach 1990 + 127.
    for (Date day(1990, 1, 1); day.year() <= 2117; day = Date(day.year(), day.month(), day.day() + 1)) {
        Bytes buffer(2);
        Position it = buffer.begin();
        pushDateC(it, day);
        it = buffer.begin();
        const Date back = popDateC(it);
        ASSERT_EQ(back.toString("%Y-%m-%d"), day.toString("%Y-%m-%d"));
    }
}

TEST(CardUtils, CompactWordsMatchAnIndependentEncoder)
{
    // Python's own calendar walks the dates; the words come from the layout's
    // bit fields written out independently.
    const char* script = R"(
import datetime, json
out = []
d = datetime.datetime(1990, 1, 1, 0, 0, 1)
while d.year < 2118:
    date = ((d.year - 1990) << 9) | (d.month << 5) | d.day
    if date == 0x21:
        date = 0
    time = (d.hour << 11) | (d.minute << 5) | (d.second // 2)
    out.append([d.year, d.month, d.day, d.hour, d.minute, d.second,
                (date & 0xFF) | (date >> 8) << 8 | time << 16])
    d += datetime.timedelta(days=37, hours=5, minutes=13, seconds=7)
print(json.dumps(out))
)";
    // The script sits in single quotes for the shell, so it must not contain one itself.
    const std::string command = std::string("/usr/bin/python3 -c '") + script + "'";
    const std::string output = testsupport::runCommand(command);
    const nlohmann::json cases = nlohmann::json::parse(output);
    // An empty or short list would let the loop below pass without testing much. Steps of about 37
    // days over 128 years give some 1250 cases.
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& c : cases) {
        Bytes buffer(4);
        Position it = buffer.begin();
        pushDateTimeC(it, DateTime(Date(c[0], c[1], c[2]), Time(c[3], c[4], c[5])));
        it = buffer.begin();
        // popLong takes the first byte as the lowest, so the date word is the low half and the
        // time word the high half, as in the script's sum.
        ASSERT_EQ(popLong(it), c[6].get<uint32_t>()) << c.dump();
    }
}

} // namespace
