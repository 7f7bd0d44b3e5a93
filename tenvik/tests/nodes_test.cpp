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
    // A percentage past 100, negative or with a fraction is refused, never cut.
    for (const Set& c : {Set{0, 50}, Set{50, 153}, Set{100, 255}, Set{101, -1}, Set{256, -1}, Set{-5, -1}, Set{40.5, -1}}) {
        board->withState([](State& s) { s.backlightLevel = 7; });
        const auto [ok, value] = adaptor->displaySet({{"brightness", c.percent}});
        EXPECT_EQ(ok, c.raw >= 0) << c.percent;
        EXPECT_EQ(ok ? value : nlohmann::json(), nlohmann::json()) << c.percent;
        EXPECT_EQ(board->state().backlightLevel, c.raw < 0 ? 7 : c.raw) << c.percent;
    }
    EXPECT_EQ(adaptor->displaySet(5), (MqttAdaptor::Result{false, "MalformedRequest"}));
    EXPECT_EQ(adaptor->displaySet({{"mode", "dim"}}).first, false);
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
        {"audio jack is read-only", [] { return adaptor->audioSet({{"jack1", true}}); }, {false, "InvalidArgument: jack1"}},
        {"gpio value on input", [] { return adaptor->gpioSet({{"2", {{"value", 1}}}}); }, {false, "InvalidArgument"}},
        {"gpio not an object", [] { return adaptor->gpioSet({{"2", 5}}); }, {false, "InvalidArgument"}},
        {"gpio resistor on output", [] { return adaptor->gpioSet({{"3", {{"mode", "digitalOut"}, {"resistor", "pullUp"}}}}); }, {false, "InvalidArgument"}},
        {"gpio out then value", [] { return adaptor->gpioSet({{"2", {{"mode", "digitalOut"}, {"value", 1}}}}); }, {true, nullptr}},
        {"power printer on", [] { return adaptor->powerSet({{"printer", true}}); }, {true, nullptr}},
        {"power not bool", [] { return adaptor->powerSet({{"printer", 0}}); }, {false, "InvalidArgument: printer"}},
        {"power unknown name", [] { return adaptor->powerSet({{"kettle", false}}); }, {false, "InvalidArgument: kettle"}},
        {"lcd colour part missing", [] { return adaptor->lcdSet({{"color", {{"r", 255}, {"g", 0}}}}); }, {false, "MalformedRequest"}},
        {"lcd colour negative", [] { return adaptor->lcdSet({{"color", {{"r", -1}, {"g", 0}, {"b", 0}}}}); }, {false, "InvalidArgument"}},
        {"lcd colour 300", [] { return adaptor->lcdSet({{"color", {{"r", 300}, {"g", 0}, {"b", 0}}}}); }, {false, "InvalidArgument: color/r"}},
        {"lcd colour 255", [] { return adaptor->lcdSet({{"color", {{"r", 255}, {"g", 0}, {"b", 0}}}}); }, {true, nullptr}},
        {"lcd 5", [] { return adaptor->lcdSet(5); }, {false, "MalformedRequest"}},
        {"serial bad protocol", [] { return adaptor->serialSet({{"0", {{"protocol", "rs999"}}}}); }, {false, "InvalidArgument"}},
        {"serial port 5", [] { return adaptor->serialSet({{"5", {{"protocol", "rs485"}}}}); }, {false, "InvalidArgument: 5"}},
    };
    // A refusal's text starts with the error's name; the member follows.
    for (const auto& c : cases) {
        const R result = c.call();
        EXPECT_EQ(result.first, c.expected.first) << c.name;
        const nlohmann::json& want = c.expected.second;
        const nlohmann::json got = result.second.is_string() && want.is_string()
                                       ? nlohmann::json(result.second.get<std::string>().substr(0, want.get<std::string>().size()))
                                       : result.second;
        EXPECT_EQ(got, want) << c.name << ": " << result.second;
    }
    EXPECT_FALSE(adaptor->gpioSet({{"1", {{"mode", "out"}}}}).first);
    const auto state = board->state();
    EXPECT_EQ(state.pins[2].mode, 0); // output
    EXPECT_EQ(state.pins[2].output, 1);
    EXPECT_EQ(state.screenBacklight[0], 255);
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
    const auto failed = [](const char* error) { return std::string(R"({"completed":false,"error":")") + error; };
    const Case cases[] = {
        {&MqttAdaptor::lcdEnable, "not json", R"({"completed":true})"},
        {&MqttAdaptor::ledColorSet, "{", "MalformedRequest"},
        {&MqttAdaptor::ledColorSet, R"({"r": 255, "g": 0})", "MalformedRequest"},
        {&MqttAdaptor::ledColorSet, R"({"r": -1, "g": 0, "b": 0})", "InvalidArgument"},
        {&MqttAdaptor::ledColorSet, R"({"r": 256, "g": 7, "b": 0})", "InvalidArgument: r: "},
        {&MqttAdaptor::ledColorSet, R"({"r": 0, "g": 7, "b": 0})", R"({"completed":true})"},
        {&MqttAdaptor::ledPlay, R"({"steps": {}})", "MalformedRequest"},
        {&MqttAdaptor::ledPlay, R"({"steps": [{"duration": 100}]})", "MalformedRequest"},
        {&MqttAdaptor::ledPlay, R"({"steps": [{"duration": true, "color": {"r": 0, "g": 0, "b": 0}}]})", "InvalidArgument"},
        {&MqttAdaptor::ledPlay, R"({"steps": [], "repeat": true})", "InvalidArgument: repeat: "},
        {&MqttAdaptor::ledPlay, R"({"steps": []})", R"({"completed":true})"},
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
        {&MqttAdaptor::buzzerPlay, R"({"onMsec": 70000})", "InvalidArgument: onMsec: "},
        {&MqttAdaptor::buzzerPlay, R"({"onMsec": 4464})", R"({"completed":true})"},
        {&MqttAdaptor::ota, R"({"path": 5})", "InvalidArgument: path: "},
        {&MqttAdaptor::ota, R"({"path": "/nonexistent/fw.bin"})", "OpenFailed"},
        {&MqttAdaptor::powerReset, R"({"id": "kettle"})", "InvalidArgument"},
        {&MqttAdaptor::powerReset, R"({})", "MalformedRequest"},
        {&MqttAdaptor::powerReset, R"({"id": 5})", "InvalidArgument: id: "},
        {&MqttAdaptor::powerReset, R"({"id": "printer"})", R"({"completed":true})"},
    };
    for (const auto& c : cases) {
        const std::string reply = ((*adaptor).*(c.call))("name", c.payload, "1");
        // A refusal's text starts with the error's name, the member after it.
        const std::string expected = c.reply[0] == '{' ? std::string(c.reply) : failed(c.reply);
        EXPECT_EQ(reply.substr(0, c.reply[0] == '{' ? std::string::npos : expected.size()), expected) << c.payload;
    }
    // An unknown member of 1 MiB is named by a bounded part of it, the cut marked.
    const std::string longKey = nlohmann::json{{"r", 0}, {"g", 7}, {"b", 0}, {std::string(1u << 20, 'k'), 1}}.dump();
    const std::string refused = adaptor->ledColorSet("name", longKey, "1");
    EXPECT_EQ(refused.rfind(failed("InvalidArgument: kkkk"), 0), 0u) << refused.substr(0, 600);
    EXPECT_NE(refused.find(" more bytes)"), std::string::npos) << refused.substr(0, 600);
    EXPECT_LE(refused.size(), 1024u) << refused.substr(0, 600);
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
        const R result = adaptor->audioSet({{"channel", channel}});
        EXPECT_FALSE(result.first) << channel;
        EXPECT_EQ(result.second.get<std::string>().rfind("InvalidArgument: channel: ", 0), 0u) << result.second;
        EXPECT_EQ(board->state().channel, 2) << channel;
    }
    EXPECT_EQ(adaptor->audioSet({{"channel", 255}}), (R{true, nullptr}));
    EXPECT_EQ(board->state().channel, 255);
    EXPECT_EQ(adaptor->audioSet({{"channel", 1}}), (R{true, nullptr}));
    EXPECT_EQ(board->state().channel, 1);
}

// A member of the wrong kind, sign or range is refused by name, and a
// payload that is no object is refused; nothing of either reaches the board.
TEST_F(NodesTest, WrongMembersAreRefusedByNameAndNothingIsSent)
{
    using Set = MqttAdaptor::Result (MqttAdaptor::*)(const nlohmann::json&);
    struct Case {
        Set set;
        nlohmann::json value;
        const char* refusal; // the start of the failure text
    };
    const nlohmann::json wrongChannels[] = {-1, 0.5, 1e300, "7", nlohmann::json::array({1}), {{"a", 1}}};
    std::vector<Case> cases;
    for (const auto& channel : wrongChannels)
        cases.push_back({&MqttAdaptor::audioSet, {{"mute", true}, {"channel", channel}}, "InvalidArgument: channel: "});
    const std::vector<Case> others = {
        {&MqttAdaptor::audioSet, {{"amplifier", "no"}}, "InvalidArgument: amplifier: "},
        {&MqttAdaptor::audioSet, {{"mute", 1}}, "InvalidArgument: mute: "},
        {&MqttAdaptor::audioSet, "7", "MalformedRequest"},
        {&MqttAdaptor::serialSet, "x", "MalformedRequest"},
        {&MqttAdaptor::serialSet, nlohmann::json::array({1}), "MalformedRequest"},
        {&MqttAdaptor::serialSet, {{"0", {{"protocol", "rs485"}}}, {"1", {{"duplex", 1}}}}, "InvalidArgument: 1/duplex: "},
        {&MqttAdaptor::gpioSet, {{"3", {{"mode", "digitalOut"}, {"value", 65536}}}}, "InvalidArgument: 3/value: "},
        {&MqttAdaptor::displaySet, {{"mode", "auto"}, {"brightness", "50"}}, "InvalidArgument: brightness: "},
        {&MqttAdaptor::lcdSet, {{"enabled", true}, {"color", {{"r", 1}, {"g", 2}, {"b", 2.5}}}}, "InvalidArgument: color/b: "},
        {&MqttAdaptor::powerSet, {{"display", false}, {"printer", "off"}}, "InvalidArgument: printer: "},
        {&MqttAdaptor::powerSet, nlohmann::json::array(), "MalformedRequest"},
    };
    cases.insert(cases.end(), others.begin(), others.end());
    board->withState([](State& s) { s.channel = 2, s.mute = 0; });
    const State before = board->state();
    const size_t sent = board->requestCount();
    for (const Case& c : cases) {
        const auto [ok, text] = ((*adaptor).*(c.set))(c.value);
        EXPECT_FALSE(ok) << c.value;
        EXPECT_EQ(text.is_string() ? text.get<std::string>().rfind(c.refusal, 0) : 1u, 0u) << c.value << " -> " << text;
    }
    EXPECT_EQ(board->requestCount(), sent);
    EXPECT_EQ(board->state().channel, before.channel);
    EXPECT_EQ(board->state().mute, before.mute);
    // The fixture sees what does reach the board.
    EXPECT_EQ(adaptor->audioSet({{"channel", 3}, {"mute", true}}), (MqttAdaptor::Result{true, nullptr}));
    EXPECT_GT(board->requestCount(), sent);
    EXPECT_EQ(board->state().channel, 3);
    board->withState([&](State& s) { s.channel = 0, s.mute = before.mute; });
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
