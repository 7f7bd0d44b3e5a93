// SetConfig over the line: a new rate is answered at the old one, saved,
// and the next frame is read at the new one; a rate the line cannot run is
// refused with nothing saved.
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace {

using namespace orsinetest;
using namespace Z2151;

TEST(ServerConfig, SetConfigChangesTheLineRate)
{
    SerialLine line;
    OrsineProcess orsine;
    ASSERT_TRUE(orsine.startOn(line)) << orsine.errors();
    Client client(line);
    const std::string file = orsine.dir().file("orsine.json");
    const std::string before = fileText(file);

    // A rate outside the serial port's table: refused, nothing saved.
    EXPECT_EQ(client.result(int(Command::SetConfig), [](Message& m) { m.pushInt(TagBaud, 4, 12345); }), 5);
    EXPECT_EQ(fileText(file), before);
    EXPECT_EQ(line.orsineBaud(), 115200u);

    // No items: saved as it is, the line reopened at the same rate.
    EXPECT_EQ(client.result(int(Command::SetConfig)), 0);
    ASSERT_TRUE(orsine.waitForErrors("Opening serial device : " + line.orsinePath() + " @ 115200\n") &&
                testsupport::waitFor([&] { return client.result(9, {}, 300) == 0; }, 10s));
    auto saved = nlohmann::json::parse(fileText(file));
    EXPECT_EQ(saved["baud"], 115200);
    EXPECT_EQ(saved["device"], line.orsinePath()) << "the whole store is saved, overrides included";

    // 57600: the answer still comes at 115200, then the line moves.
    const auto answer = client.call(int(Command::SetConfig), [](Message& m) { m.pushInt(TagBaud, 4, 57600); });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->popInt(TagResult), 0);
    EXPECT_EQ(answer->popStr(TagDevice), line.orsinePath());
    EXPECT_EQ(answer->popInt(TagBaud), 57600);
    EXPECT_EQ(answer->popInt(TagFlowControl), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return line.orsineBaud() == 57600; }, 10s));
    EXPECT_EQ(nlohmann::json::parse(fileText(file))["baud"], 57600);
    EXPECT_EQ(client.result(9, {}, 500), -1) << "nothing readable at the old rate";
    ASSERT_TRUE(client.port.setBaudrate(57600));
    Config config;
    ASSERT_EQ(client.reader.getConfig(config), 0);
    EXPECT_EQ(config.baud, 57600);
}

// A set whose settings file cannot be replaced (a folder in its place) is
// refused as not saved; the rate and the settings in force stay.
TEST(ServerConfig, ASetThatCannotBeSavedChangesNothing)
{
    SerialLine line;
    OrsineProcess orsine;
    ASSERT_TRUE(orsine.startOn(line)) << orsine.errors();
    Client client(line);
    const std::string file = orsine.dir().file("orsine.json");
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((file + "/in-use").c_str(), 0700), 0);

    EXPECT_EQ(client.result(int(Command::SetConfig), [](Message& m) { m.pushInt(TagBaud, 4, 57600); }), 10);
    EXPECT_TRUE(orsine.waitForErrors("saveJSON(): 'orsine.json' is not a regular file")) << orsine.errors();
    EXPECT_EQ(line.orsineBaud(), 115200u);
    Config config;
    ASSERT_EQ(client.reader.getConfig(config), 0);
    EXPECT_EQ(config.baud, 115200);
}

// Hand-edited settings files: each bad value gives way to its default with a
// warning naming the key; the line opens at the default rate, and a later
// SetConfig is taken and saved.
TEST(ServerConfig, HandEditedFileValuesGiveWayToTheDefaultsNamed)
{
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {R"({"baud": "fast"})", "baud"},
        {R"({"baud": [1]})", "baud"},
        {R"({"baud": 12345})", "baud"},
        {R"({"flowctrl": -1})", "flowctrl"},
        {R"({"device": {"a": 1}})", "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SerialLine line;
        OrsineProcess orsine;
        orsine.dir().write("orsine.json", c.file);
        ASSERT_TRUE(orsine.startOn(line)) << orsine.errors();
        EXPECT_NE(orsine.errors().find(std::string(c.key) + ": "), std::string::npos) << orsine.errors();
        EXPECT_EQ(line.orsineBaud(), 115200u);
        Client client(line);
        EXPECT_EQ(client.result(int(Command::SetConfig)), 0);
        const std::string file = orsine.dir().file("orsine.json");
        ASSERT_TRUE(testsupport::waitFor([&] {
            return nlohmann::json::parse(fileText(file), nullptr, false)["baud"] == 115200;
        }, 10s)) << fileText(file);
    }
}

} // namespace
