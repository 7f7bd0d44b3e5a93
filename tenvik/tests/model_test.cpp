// The pin model and the hardware status record.
#include "board/GPIO.h"
#include "board/HardwareStatus.h"

#include <gtest/gtest.h>

using ulvo::Board::GPIO;
using json = nlohmann::json;

TEST(Gpio, TextsAndCodes)
{
    EXPECT_EQ(GPIO::strToMode("digitalIn"), GPIO::Input);
    EXPECT_EQ(GPIO::strToMode("digitalOut"), GPIO::Output);
    EXPECT_EQ(GPIO::strToEncoding("analogIn"), GPIO::Analog);
    EXPECT_EQ(GPIO::strToResistor(""), GPIO::Floating);
    EXPECT_EQ(GPIO::strToResistor("pullUp"), GPIO::PullUp);
    EXPECT_EQ(GPIO::typeToInt(GPIO::Output, GPIO::Analog), 0);
    EXPECT_EQ(GPIO::typeToInt(GPIO::Input, GPIO::Digital), 1);
    EXPECT_EQ(GPIO::typeToInt(GPIO::Input, GPIO::Analog), 2);
    try {
        GPIO::strToMode("analogOut");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mode analogOut is invalid");
    }
    try {
        GPIO::strToResistor("pulldown");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Resistor pulldown is invalid");
    }
}

TEST(Gpio, UpdatesFromRequests)
{
    const GPIO digitalOut(GPIO::Output, GPIO::Digital, 1);
    const GPIO analogOut(GPIO::Output, GPIO::Analog, 0);
    const GPIO input(GPIO::Input, GPIO::Digital, GPIO::PullDown, 0);
    const GPIO bareInput(GPIO::Input, GPIO::Digital, 0);
    struct Case {
        const char* name;
        GPIO pin;
        json request;
        json expected; // toJson afterwards; null: the update throws and the pin is unchanged
        uint16_t value;
    };
    const Case cases[] = {
        {"output without value", digitalOut, {{"mode", "digitalOut"}}, {{"mode", "digitalOut"}, {"value", 0}, {"resistor", nullptr}}, 0},
        {"value true", digitalOut, {{"value", true}}, {{"mode", "digitalOut"}, {"value", 0}, {"resistor", nullptr}}, 0},
        {"value 1", digitalOut, json::parse(R"({"value": 1})"), {{"mode", "digitalOut"}, {"value", 1}, {"resistor", nullptr}}, 1},
        {"value 5 on a digital output", digitalOut, json::parse(R"({"value": 5})"), {{"mode", "digitalOut"}, {"value", 1}, {"resistor", nullptr}}, 1},
        {"negative value", digitalOut, {{"value", -1}}, {{"mode", "digitalOut"}, {"value", 0}, {"resistor", nullptr}}, 0},
        {"fractional value", digitalOut, {{"value", 1.5}}, {{"mode", "digitalOut"}, {"value", 0}, {"resistor", nullptr}}, 0},
        {"analog 70000", analogOut, json::parse(R"({"value": 70000})"), {{"mode", "digitalOut"}, {"value", 4464}, {"resistor", nullptr}}, 4464},
        {"input given a value", input, {{"value", 1}}, {{"mode", "digitalIn"}, {"value", nullptr}, {"resistor", "pullDown"}}, 0},
        {"null request on an input", input, nullptr, {{"mode", "digitalIn"}, {"value", nullptr}, {"resistor", "pullDown"}}, 0},
        {"null request on an output", digitalOut, nullptr, {{"mode", "digitalOut"}, {"value", 0}, {"resistor", nullptr}}, 0},
        {"resistor on a pin without one", bareInput, {{"resistor", "pullUp"}}, {{"mode", "digitalIn"}, {"value", nullptr}, {"resistor", nullptr}}, 0},
        {"input to analog", input, {{"mode", "analogIn"}, {"resistor", "floating"}}, {{"mode", "analogIn"}, {"value", nullptr}, {"resistor", "floating"}}, 0},
        {"mode of another type", input, {{"mode", 1}}, {{"mode", "digitalIn"}, {"value", nullptr}, {"resistor", "pullDown"}}, 0},
        {"unknown mode", input, {{"mode", "analogOut"}, {"resistor", "pullUp"}}, nullptr, 0},
        {"resistor in another case", input, {{"resistor", "PullDown"}}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GPIO pin = c.pin;
        if (c.expected.is_null()) {
            EXPECT_THROW(pin.updateFromJson(c.request), std::runtime_error);
            EXPECT_EQ(pin.toJson(), c.pin.toJson());
            EXPECT_EQ(pin.resistor, c.pin.resistor);
            continue;
        }
        pin.updateFromJson(c.request);
        EXPECT_EQ(pin.toJson(), c.expected);
        EXPECT_EQ(pin.value, c.value);
    }
    GPIO bare = bareInput;
    bare.updateFromJson({{"resistor", "pullUp"}});
    EXPECT_EQ(bare.resistor, GPIO::PullUp);
    EXPECT_FALSE(bare.hasResistor);
}

TEST(HardwareStatus, BootReasonsAndFlags)
{
    const std::pair<uint8_t, const char*> reasons[] = {
        {0x00, "IgnitionOff"}, {0x01, "Overheated"}, {0x02, "BrownOutDetected"}, {0x03, "SoftReset"},
        {0x04, "HardReset"},   {0x05, "PowerButton"}, {0x06, "HardFault"},       {0x07, "Undefined"},
        {0x0C, "Undefined"},   {0x83, "Undefined"},   {0x10, "IgnitionOff"},     {0x75, "PowerButton"},
    };
    for (const auto& [code, name] : reasons) {
        const ulvo::Board::Hardware::Status status(LPCHWStatus{code, 0, 0, 0, 0});
        EXPECT_EQ(status.toJson().at("lastBootReason"), name) << int(code);
    }
    const ulvo::Board::Hardware::Status status(LPCHWStatus{0x03, 1, 0, 7, 0});
    EXPECT_EQ(status.lastBootReason, 3u);
    EXPECT_EQ(status.toJson(), json({{"wdtTriggered", true}, {"rtcFailed", false}, {"debugEnabled", true},
                                     {"lastBootReason", "SoftReset"}, {"mcuReset", false}}));
}
