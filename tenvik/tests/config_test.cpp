// The board settings of the "device" section.
#include "board/Config.h"
#include "board/GPIO.h"

#include "Log.h"
#include "StderrCapture.h"

#include <gtest/gtest.h>

using ulvo::Board::Config;
using ulvo::Board::Peripheral;
namespace Serial = ulvo::Board::Serial;
using json = nlohmann::json;

namespace {

// A board with a printer, a display, two serial ports and one pin.
Config filled(bool delayedShutdown = true, bool display = true)
{
    Config config(delayedShutdown, display);
    config.peripheralSet(Peripheral::printer, true);
    config.peripheralSet(Peripheral::display, true);
    config.serialProtocolSet(0, Serial::rs232);
    config.serialDuplexSet(0, Serial::full);
    // No duplex is set for port 1, so it keeps the default: SectionMerges expects "full" to be
    // written for it.
    config.serialProtocolSet(1, Serial::rs485);
    config.pinSet(0, ulvo::Board::GPIO(ulvo::Board::GPIO::Input, ulvo::Board::GPIO::Digital,
                                       ulvo::Board::GPIO::PullDown, 0)
                         .toJson());
    return config;
}

} // namespace

// Each constructor flag adds a section: with both off only the status period is written, and the
// empty power, serial and gpio tables leave no key behind.
TEST(BoardConfig, Defaults)
{
    EXPECT_EQ(Config(false, false).toJson(), json({{"statusPeriod", 5000}}));
    EXPECT_EQ(Config(true, true).toJson(),
              json({{"statusPeriod", 5000},
                    {"delayShutdownFor", 0},
                    {"display", {{"brightness", 100}, {"mode", "auto"}}}}));
    const Config config(false, true);
    EXPECT_TRUE(config.displayBrightnessMode());
    // A peripheral that was not set reads as false, up to the last one, 14 (usbHub). Number 15
    // lies outside the table and throws, as does a serial port that was not set.
    EXPECT_FALSE(config.peripheral(Peripheral::usbHub));
    EXPECT_THROW(config.serialProtocol(0), std::out_of_range);
    EXPECT_THROW(config.peripheral(Peripheral(15)), std::out_of_range);
}

TEST(BoardConfig, NameTables)
{
    ASSERT_EQ(ulvo::Board::peripheralToString.size(), 15u);
    EXPECT_EQ(ulvo::Board::peripheralToString.at(Peripheral::display), "display");
    EXPECT_EQ(ulvo::Board::peripheralToString.at(Peripheral(9)), "rfidReader");
    EXPECT_EQ(ulvo::Board::peripheralToString.at(Peripheral(14)), "usbHub");
    // Looks up each name in the reverse table, so a peripheral added to or renamed in this table
    // alone fails here; at() throws when the name is absent.
    for (const auto& [value, name] : ulvo::Board::peripheralToString)
        EXPECT_EQ(ulvo::Board::stringToPeripherals.at(name), value);
}

// fromJson changes what the section names and leaves the rest: display power is not mentioned and
// stays on. Entries for things filled() did not set up, such as coffeeMaker, port 7 and pin 3, are
// dropped rather than added. "simplex" is not accepted, so port 0 takes the new protocol but keeps
// its full duplex.
TEST(BoardConfig, SectionMerges)
{
    Config config = filled();
    config.fromJson(json::parse(R"({
        "statusPeriod": 0,
        "power": {"printer": false, "coffeeMaker": true},
        "serial": {"0": {"protocol": "rs485", "duplex": "simplex"}, "7": {"protocol": "rs485"}},
        "gpio": {"0": {"mode": "digitalOut", "value": 1}, "3": {"mode": "digitalOut"}},
        "display": {"brightness": 40, "mode": "night"},
        "delayShutdownFor": 120
    })"));
    EXPECT_EQ(config.statusPeriod(), 0u);
    EXPECT_FALSE(config.peripheral(Peripheral::printer));
    EXPECT_TRUE(config.peripheral(Peripheral::display));
    EXPECT_EQ(config.serialProtocol(0), Serial::rs485);
    EXPECT_EQ(config.serialDuplex(0), Serial::full);
    EXPECT_THROW(config.serialProtocol(7), std::out_of_range);
    EXPECT_FALSE(config.displayBrightnessMode());
    EXPECT_EQ(config.displayBrightness(), 40u);
    EXPECT_EQ(config.delayShutdownFor(), 120u);
    const json written = config.toJson();
    EXPECT_EQ(written.at("power"), json({{"display", true}, {"printer", false}}));
    EXPECT_EQ(written.at("serial"), json({{"0", {{"protocol", "rs485"}, {"duplex", "full"}}},
                                           {"1", {{"protocol", "rs485"}, {"duplex", "full"}}}}));
    EXPECT_EQ(written.at("gpio"), json({{"0", {{"mode", "digitalOut"}, {"value", 1}}}}));
    EXPECT_EQ(written.at("display").at("mode"), "night");
}

// Both flags are off, so the section's display and delay values are passed over, the getters stay
// at 100 and 0, and toJson leaves the keys out even though filled() switched the display
// peripheral on.
TEST(BoardConfig, FlagsGateDisplayAndDelayedShutdown)
{
    Config config = filled(false, false);
    config.fromJson({{"display", {{"brightness", 10}, {"mode", "manual"}}}, {"delayShutdownFor", 30}});
    EXPECT_EQ(config.displayBrightness(), 100u);
    EXPECT_EQ(config.delayShutdownFor(), 0u);
    EXPECT_FALSE(config.toJson().contains("display"));
    EXPECT_FALSE(config.toJson().contains("delayShutdownFor"));
}

TEST(BoardConfig, MembersOfTheWrongTypeAreSkippedByName)
{
    static const bool opened = Log::open("tenvik_test", true, false);
    (void)opened;
    Config config = filled();
    testsupport::StderrCapture capture;
    config.fromJson(json::parse(R"({
        "statusPeriod": "fast",
        "power": {"printer": 0, "display": false},
        "serial": {"0": "rs485", "1": {"duplex": "half"}},
        "display": {"brightness": "max", "mode": "manual"},
        "delayShutdownFor": true
    })"));
    const auto lines = capture.lines();
    // The closing quote is part of the search text, so "serial/0" has to be the whole logged name
    // and not the start of a longer one.
    const auto logged = [&](const std::string& name) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("[Lpc::Config] Ignoring \"" + name + "\"") != std::string::npos;
        });
    };
    for (const char* name : {"statusPeriod", "power/printer", "serial/0", "display/brightness", "delayShutdownFor"})
        EXPECT_TRUE(logged(name)) << name;
    EXPECT_EQ(config.statusPeriod(), 5000u);
    // The number 0 is not read as false: the printer keeps its earlier true, while its neighbour
    // with a proper boolean is still applied.
    EXPECT_TRUE(config.peripheral(Peripheral::printer));
    EXPECT_FALSE(config.peripheral(Peripheral::display));
    EXPECT_EQ(config.serialDuplex(1), Serial::half);
    EXPECT_EQ(config.displayBrightness(), 100u);
    EXPECT_FALSE(config.displayBrightnessMode());
    // true is not converted to 1, so the delay stays 0.
    EXPECT_EQ(config.delayShutdownFor(), 0u);
}
