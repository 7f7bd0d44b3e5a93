// The six settable nodes of the board tree: getters and setters against the
// simulated board, the facade in between.
#include "TenvikTestSupport.h"

#include "Log.h"

#include <gtest/gtest.h>

using namespace ulvo::Board;
using State = sim::LpcBoard::State;

namespace {

struct NodesTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("tenvik_nodes_test", true, false);
        (void)opened;
        Log::setLevel(Log::Warning);
        rig = new tenviktest::BoardRig;
        board = &rig->board;
        adaptor = rig->adaptor;
    }
    static void TearDownTestSuite()
    {
        adaptor.reset();
        delete rig;
    }

    static tenviktest::BoardRig* rig;
    static sim::LpcBoard* board;
    static std::shared_ptr<MqttAdaptor> adaptor;
};

tenviktest::BoardRig* NodesTest::rig = nullptr;
sim::LpcBoard* NodesTest::board = nullptr;
std::shared_ptr<MqttAdaptor> NodesTest::adaptor;

TEST_F(NodesTest, DisplayScales)
{
    struct Case {
        uint8_t raw, sensor;
        unsigned brightness, sensorPercent;
    };
    for (const Case& c : {Case{49, 0, 0, 0}, Case{50, 128, 0, 50}, Case{153, 255, 50, 100}, Case{255, 0, 100, 0}}) {
        board->withState([&](State& s) { s.backlightLevel = c.raw, s.lightSensor = c.sensor, s.brightnessMode = 0; });
        const auto [ok, value] = adaptor->displayGet();
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, (nlohmann::json{{"brightness", c.brightness}, {"mode", "manual"}, {"sensor", c.sensorPercent}}))
            << int(c.raw);
    }
    struct Set {
        nlohmann::json percent;
        int raw; // -1: unchanged
    };
    for (const Set& c : {Set{0, 50}, Set{50, 153}, Set{100, 255}, Set{101, 1}, Set{256, 50}, Set{-5, -1}, Set{40.5, -1}}) {
        board->withState([](State& s) { s.backlightLevel = 7; });
        const auto [ok, value] = adaptor->displaySet({{"brightness", c.percent}});
        EXPECT_TRUE(ok);
        EXPECT_TRUE(value.is_null());
        EXPECT_EQ(board->state().backlightLevel, c.raw < 0 ? 7 : c.raw) << c.percent;
    }
    EXPECT_TRUE(adaptor->displaySet(5).first);
    EXPECT_EQ(adaptor->displaySet({{"mode", "dim"}}), (MqttAdaptor::Result{false, "InvalidArgument"}));
    board->setError(2, 1, 1);
    EXPECT_EQ(adaptor->displayGet(), (MqttAdaptor::Result{false, "HardwareError"}));
    board->setError(2, 1, 0);
}

TEST_F(NodesTest, SetterEdgeCases)
{
    using R = MqttAdaptor::Result;
    struct Case {
        const char* name;
        std::function<R()> call;
        R expected;
    };
    const std::vector<Case> cases = {
        {"audio 5", [] { return adaptor->audioSet(5); }, {false, "MalformedRequest"}},
        {"audio jack ignored", [] { return adaptor->audioSet({{"jack1", true}, {"mute", "x"}}); }, {true, nullptr}},
        {"gpio value on input", [] { return adaptor->gpioSet({{"2", {{"value", 1}}}}); }, {false, "InvalidArgument"}},
        {"gpio not an object", [] { return adaptor->gpioSet({{"2", 5}}); }, {false, "InvalidArgument"}},
        {"gpio resistor on output", [] { return adaptor->gpioSet({{"3", {{"mode", "digitalOut"}, {"resistor", "pullUp"}}}}); }, {false, "InvalidArgument"}},
        {"gpio out then value", [] { return adaptor->gpioSet({{"2", {{"mode", "digitalOut"}, {"value", 1}}}}); }, {true, nullptr}},
        {"power not bool", [] { return adaptor->powerSet({{"printer", 1}}); }, {false, "Expected boolean value"}},
        {"power unknown name", [] { return adaptor->powerSet({{"kettle", false}}); }, {true, nullptr}},
        {"lcd colour part missing", [] { return adaptor->lcdSet({{"color", {{"r", 255}, {"g", 0}}}}); }, {false, "MalformedRequest"}},
        {"lcd colour negative", [] { return adaptor->lcdSet({{"color", {{"r", -1}, {"g", 0}, {"b", 0}}}}); }, {false, "InvalidArgument"}},
        {"lcd colour 300", [] { return adaptor->lcdSet({{"color", {{"r", 300}, {"g", 0}, {"b", 0}}}}); }, {true, nullptr}},
        {"lcd 5", [] { return adaptor->lcdSet(5); }, {false, "MalformedRequest"}},
        {"serial bad protocol", [] { return adaptor->serialSet({{"0", {{"protocol", "rs999"}}}}); }, {false, "InvalidArgument"}},
        {"serial port 5 ignored", [] { return adaptor->serialSet({{"5", {{"protocol", "rs485"}}}}); }, {true, nullptr}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_THROW(adaptor->gpioSet({{"1", {{"mode", "out"}}}}), std::runtime_error);
    const auto state = board->state();
    EXPECT_EQ(state.pins[2].mode, 0); // output
    EXPECT_EQ(state.pins[2].output, 1);
    EXPECT_EQ(state.screenBacklight[0], 44);
    EXPECT_EQ(state.power[printer], 1);
}

TEST_F(NodesTest, CallsCheckPayloadsAndReply)
{
    using Call = std::string (MqttAdaptor::*)(const std::string&, const std::string&, const std::string&);
    struct Case {
        Call call;
        const char* payload;
        const char* reply;
    };
    const auto failed = [](const char* error) { return std::string(R"({"completed":false,"error":")") + error + "\"}"; };
    const Case cases[] = {
        {&MqttAdaptor::lcdEnable, "not json", R"({"completed":true})"},
        {&MqttAdaptor::ledColorSet, "{", "MalformedRequest"},
        {&MqttAdaptor::ledColorSet, R"({"r": 255, "g": 0})", "InvalidArgument"},
        {&MqttAdaptor::ledColorSet, R"({"r": -1, "g": 0, "b": 0})", "InvalidArgument"},
        {&MqttAdaptor::ledColorSet, R"({"r": 256, "g": 7, "b": 0})", R"({"completed":true})"},
        {&MqttAdaptor::ledPlay, R"({"steps": {}})", "MalformedRequest"},
        {&MqttAdaptor::ledPlay, R"({"steps": [{"duration": 100}]})", "MalformedRequest"},
        {&MqttAdaptor::ledPlay, R"({"steps": [{"duration": true, "color": {"r": 0, "g": 0, "b": 0}}]})", "InvalidArgument"},
        {&MqttAdaptor::ledPlay, R"({"steps": [], "repeat": true})", R"({"completed":true})"},
        // Numbers past the field they go into are refused, never cut.
        {&MqttAdaptor::ledPlay, R"({"steps": [{"duration": 4294967296, "color": {"r": 0, "g": 0, "b": 0}}]})", "InvalidArgument"},
        {&MqttAdaptor::ledPlay, R"({"steps": [], "repeat": 4294967297})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawBitmap, R"({"bank": 2147483648, "width": 8, "height": 8})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawBitmap, R"({"bank": 1, "width": 8, "height": 8, "x": 4294967296})", "InvalidArgument"},
        {&MqttAdaptor::lcdStoreBuffer, R"({"bank": 1, "width": 4294967304, "height": 8, "buffer": "00"})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawText, R"({"text": "t", "font": 4294967297})", "InvalidArgument"},
        {&MqttAdaptor::lcdDrawText, R"({"text": "t", "y": 18446744073709551615})", "InvalidArgument"},
        {&MqttAdaptor::buzzerPlay, R"([1])", "MalformedRequest"},
        {&MqttAdaptor::buzzerPlay, R"({"offMsec": 1})", "MalformedRequest"},
        {&MqttAdaptor::buzzerPlay, R"({"onMsec": 1.5})", "InvalidArgument"},
        {&MqttAdaptor::buzzerPlay, R"({"onMsec": 70000})", R"({"completed":true})"},
        {&MqttAdaptor::ota, R"({"path": 5})", "MalformedRequest"},
        {&MqttAdaptor::ota, R"({"path": "/nonexistent/fw.bin"})", "OpenFailed"},
        {&MqttAdaptor::powerReset, R"({"id": "kettle"})", "InvalidArgument"},
        {&MqttAdaptor::powerReset, R"({})", "InvalidArgument"},
        {&MqttAdaptor::powerReset, R"({"id": "printer"})", R"({"completed":true})"},
    };
    for (const auto& c : cases) {
        const std::string reply = ((*adaptor).*(c.call))("name", c.payload, "1");
        const std::string expected = c.reply[0] == '{' ? std::string(c.reply) : failed(c.reply);
        EXPECT_EQ(reply, expected) << c.payload;
    }
    const auto state = board->state();
    EXPECT_EQ(state.led, (std::array<uint8_t, 3>{0, 7, 0}));
    EXPECT_EQ(state.buzzerOn, 4464);
    EXPECT_EQ(state.buzzerOff, 0);
    EXPECT_EQ(state.ledRepeat, 0);
    EXPECT_EQ(state.peripheralResets, (std::vector<uint8_t>{printer}));
}

// A channel that does not fit the board's byte is refused and changes
// nothing; one that fits is set.
TEST_F(NodesTest, AudioChannelsPastTheBoardsByteAreRefused)
{
    using R = MqttAdaptor::Result;
    board->withState([](State& s) { s.channel = 2; });
    for (const nlohmann::json& channel : {nlohmann::json(4294967297ull), nlohmann::json(18446744073709551615ull),
                                         nlohmann::json(2147483648ull), nlohmann::json(256)}) {
        EXPECT_EQ(adaptor->audioSet({{"channel", channel}}), (R{false, "InvalidArgument"})) << channel;
        EXPECT_EQ(board->state().channel, 2) << channel;
    }
    EXPECT_EQ(adaptor->audioSet({{"channel", 255}}), (R{true, nullptr}));
    EXPECT_EQ(board->state().channel, 255);
    EXPECT_EQ(adaptor->audioSet({{"channel", 1}}), (R{true, nullptr}));
    EXPECT_EQ(board->state().channel, 1);
}

TEST_F(NodesTest, GettersReadTheBoard)
{
    board->withState([](State& s) {
        s.mute = 1, s.jack1 = 1, s.jack2 = 0;
        s.ports[1].protocol = 0, s.ports[1].duplex = 0;
        s.ports[0].protocol = 1, s.ports[0].duplex = 0;
    });
    EXPECT_EQ(adaptor->audioGet().second,
              (nlohmann::json{{"amplifier", true}, {"channel", 0}, {"jack1", true}, {"jack2", false}, {"mute", true}}));
    EXPECT_EQ(adaptor->serialGet().second,
              (nlohmann::json{{"0", {{"duplex", "half"}, {"protocol", "rs485"}}}, {"1", {{"duplex", nullptr}, {"protocol", "rs232"}}}}));
    board->setError(5, 1, 1);
    const auto audio = adaptor->audioGet();
    EXPECT_TRUE(audio.first);
    EXPECT_TRUE(audio.second["jack1"].is_null());
    board->setError(5, 1, 0);
    EXPECT_EQ(adaptor->powerGet().second.size(), 15u);
    EXPECT_EQ(adaptor->gpioGet().second.size(), 4u);
}

} // namespace
