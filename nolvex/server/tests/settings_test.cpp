// Nolvex's settings file and the scenario files of the terminal rig.
#include <gtest/gtest.h>

#include "NolvexSettings.h"
#include "TempDir.h"
#include "terminal-rig/TerminalRig.h"

using nfc::NolvexSettings;

TEST(NolvexSettings, AbsentFileMeansTheDefaults)
{
    testsupport::TempDir dir;
    std::string error;
    // An absent file is no refusal: load still returns settings. An empty result is kept for files
    // that exist but are refused.
    const auto settings = NolvexSettings::load(dir.file("none.json"), &error);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->chipKind, 1u);
    EXPECT_EQ(settings->samGen1HostKey, (std::array<uint8_t, 8>{}));
}

TEST(NolvexSettings, ValuesAndRefusals)
{
    testsupport::TempDir dir;
    dir.write("good.json", R"({"chipKind": 2, "samGen1HostKey": "0102030405060708"})");
    std::string error;
    const auto good = NolvexSettings::load(dir.file("good.json"), &error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->chipKind, 2u);
    // Sixteen hex digits become eight bytes in the order written, so "01" is byte 0 and "08" is
    // byte 7.
    EXPECT_EQ(good->samGen1HostKey, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

    struct Case {
        const char* text;
        const char* problem;
    };
    for (const Case& c : {Case{"{\n  \"chipKind\": 1,\n  oops\n}", ": line 3: does not parse"},
                          Case{R"({"chipKind": 3})", "\"chipKind\" must be 1 (RC663) or 2 (AS3911B)"},
                          Case{R"({"chipKind": "2"})", "\"chipKind\" must be 1 (RC663) or 2 (AS3911B)"},
                          Case{R"({"samGen1HostKey": "0102"})", "\"samGen1HostKey\" must be a string of 16"},
                          Case{R"({"samGen1HostKey": "01020304050607XY"})", "\"samGen1HostKey\" must be a string"},
                          Case{R"({"chipkind": 2})", "unknown setting \"chipkind\""},
                          Case{"[1]", "not a JSON object"}}) {
        dir.write("bad.json", c.text);
        // The string is shared by all rounds; text left from the previous case could otherwise
        // satisfy the checks below.
        error.clear();
        EXPECT_FALSE(NolvexSettings::load(dir.file("bad.json"), &error)) << c.text;
        EXPECT_NE(error.find("Nolvex settings " + dir.file("bad.json")), std::string::npos) << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        // The key's value never appears in a message.
        EXPECT_EQ(error.find("XY"), std::string::npos);
    }
}

TEST(TerminalRigScenario, RefusedWithFileLineAndReason)
{
    testsupport::TempDir dir;
    struct Case {
        const char* text;
        const char* expected;
    };
    for (const Case& c :
         {Case{"{\n\"cards\": [\n", ":3: does not parse"},
          Case{"{\n\"cards\": [\n {\"kind\": \"classic-1k\"},\n {\"kind\": \"felica\"}\n]}",
               ":4: unknown card kind \"felica\""},
          Case{"{\n\"slots\": {\n \"0\": \"\",\n \"4\": \"\"\n}}", ":4: slot \"4\" is outside 0 to 3"},
          Case{"{\"chipKind\": 3}", ":1: \"chipKind\" must be 1 (RC663) or 2 (AS3911B)"},
          Case{"{\n\"slots\": {\"1\": \"no-such.sam\"}}", ":2: SAM image: "}}) {
        dir.write("scenario.json", c.text);
        std::string error;
        EXPECT_EQ(sim::TerminalRig::load(dir.file("scenario.json"), &error), nullptr) << c.text;
        // rfind with position 0 can match at the start alone, so this tests that the message
        // begins with path, line and reason.
        EXPECT_EQ(error.rfind(dir.file("scenario.json") + c.expected, 0), 0u) << error;
    }
}
