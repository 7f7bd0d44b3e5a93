// Request fields, configuration-file edits, the syslog rule
// and the settings getters.
#include <gtest/gtest.h>

#include "Config.h"
#include "Helpers.h"
#include "Paths.h"
#include "Journald.h"
#include "Syslog.h"
#include "inspector_env.h"

using namespace Vaduzided;
using inspector_test::sandboxDir;

TEST(InspectorHelpers, OptionalFieldsKeepDefaultsAndRefuseWrongKinds)
{
    const auto request = nlohmann::json::parse(R"({"remote": "yes", "unit": "a.service", "level": 3.0, "reboot": 2})");
    bool remote = false;
    std::string unit, since = "kept";
    uint32_t reboot = 0;
    Journald::LogLevel level = Journald::Informational;
    Helpers::jsonTryToSet(request, "unit", unit);
    Helpers::jsonTryToSet(request, "since", since);
    Helpers::jsonTryToSet(request, "reboot", reboot);
    Helpers::jsonTryToSet(request, "level", level);
    EXPECT_EQ(unit, "a.service");
    EXPECT_EQ(since, "kept");
    EXPECT_EQ(reboot, 2u);
    EXPECT_EQ(level, Journald::Error);
    try {
        Helpers::jsonTryToSet(request, "remote", remote);
        FAIL() << "a text for a boolean was taken";
    } catch (const std::invalid_argument& e) {
        // The answer names the member, not the library's type alone.
        EXPECT_STREQ(e.what(), "Value of key 'remote' has the wrong type");
    }
    try {
        Helpers::jsonTryToSet(request, "unit", reboot);
        FAIL() << "a text for a number was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Value of key 'unit' is not a number");
    }
}

TEST(InspectorHelpers, NumbersThatDoNotFitAreRefusedAndNothingChanges)
{
    struct Case {
        const char* payload;
        bool taken;
        uint32_t reboot;  // afterwards
    };
    for (const Case& c : {Case{R"({"reboot": 1e300})", false, 9}, Case{R"({"reboot": -1e300})", false, 9},
                          Case{R"({"reboot": -1})", false, 9}, Case{R"({"reboot": 4294967296})", false, 9},
                          Case{R"({"reboot": 18446744073709551615})", false, 9}, Case{R"({"reboot": 4294967295})", true, 4294967295u},
                          Case{R"({"reboot": 2.9})", true, 2}, Case{R"({"reboot": 0})", true, 0}}) {
        SCOPED_TRACE(c.payload);
        uint32_t reboot = 9;
        const auto request = nlohmann::json::parse(c.payload);
        if (c.taken) {
            EXPECT_NO_THROW(Helpers::jsonTryToSet(request, "reboot", reboot));
        } else {
            try {
                Helpers::jsonTryToSet(request, "reboot", reboot);
                ADD_FAILURE() << "taken as " << reboot;
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()).rfind("'reboot' ", 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(reboot, c.reboot);
    }
    for (const char* payload : {R"({"level": 8})", R"({"level": 1e300})", R"({"level": -3})"}) {
        SCOPED_TRACE(payload);
        Journald::LogLevel level = Journald::Informational;
        EXPECT_THROW(Helpers::jsonTryToSet(nlohmann::json::parse(payload), "level", level), std::out_of_range);
        EXPECT_EQ(level, Journald::Informational);
    }
}

TEST(InspectorHelpers, SetValueUncommentsReplacesOrAppends)
{
    const std::string file = sandboxDir().file("edit.conf");
    sandboxDir().write("edit.conf", "[Journal]\n#SystemMaxUse=\n#Other=1\n");
    ASSERT_TRUE(Helpers::setValue(".*SystemMaxUse=.*$", "SystemMaxUse=350M", file));
    EXPECT_EQ(sandboxDir().read("edit.conf"), "[Journal]\nSystemMaxUse=350M\n#Other=1\n");
    ASSERT_TRUE(Helpers::setValue(".*MaxLevelStore=.*$", "MaxLevelStore=4", file));
    EXPECT_EQ(sandboxDir().read("edit.conf"), "[Journal]\nSystemMaxUse=350M\n#Other=1\nMaxLevelStore=4\n");

    const std::string missing = sandboxDir().file("created.conf");
    ASSERT_TRUE(Helpers::setValue(".*SystemMaxUse=.*$", "SystemMaxUse=1M", missing));
    EXPECT_EQ(sandboxDir().read("created.conf"), "SystemMaxUse=1M\n");
}

TEST(InspectorHelpers, EndsWith)
{
    EXPECT_TRUE(Helpers::endsWith("a.wav", ".wav"));
    EXPECT_FALSE(Helpers::endsWith("wav", ".wav"));
    EXPECT_TRUE(Helpers::endsWith("", ""));
}

TEST(InspectorSyslog, TargetsAreHostAndOptionalPortOnly)
{
    for (const char* good : {"logs.example", "10.0.0.7", "10.0.0.7:514", "[fe80::1]", "[::1]:65535", "host-1:1"})
        EXPECT_TRUE(Syslog::isValidTarget(good)) << good;
    for (const char* bad : {"", "a\nstop", "a b", "host:0", "host:65536", "host:", "300.1.1.1", "fe80::1",
                            "[fe80::1", "[zz]:5", "-host", "h@st", "host:5\n*.* @x", "a..b", "host:01",
                            "://logs.example:514", "://host"})
        EXPECT_FALSE(Syslog::isValidTarget(bad)) << bad;
}

TEST(InspectorSyslog, RuleFileHoldsTheRuleAndStopOrNothing)
{
    const std::string& file = paths().rsyslogRule;
    ASSERT_TRUE(Syslog::setForwardingRule(Syslog::ForwardingRule("*", "*", "logs.example:514")));
    EXPECT_EQ(sandboxDir().read("redirect.conf"), "*.* @logs.example:514\nstop\n");
    EXPECT_FALSE(Syslog::setForwardingRule(Syslog::ForwardingRule("*", "*", "x\n*.* /tmp/x")));
    EXPECT_EQ(sandboxDir().read("redirect.conf"), "*.* @logs.example:514\nstop\n");
    ASSERT_TRUE(Syslog::removeForwardingRule());
    EXPECT_EQ(sandboxDir().read("redirect.conf"), "");
    (void)file;
}

TEST(InspectorConfig, AliasesAndSerialNumberInTheUploadAddress)
{
    Config config;
    using Pair = std::pair<std::string, std::string>;
    const auto aliases = config.aliasToCardAndChannel();
    ASSERT_EQ(aliases.size(), 5u);
    EXPECT_EQ(aliases.at("external"), Pair("hw:headset", "Speaker"));
    EXPECT_EQ(aliases.at("headset"), Pair("hw:headset", "Speaker"));
    EXPECT_EQ(aliases.at("internal"), Pair("hw:0", "Headphone"));
    EXPECT_EQ(aliases.at("mic"), Pair("plug:duplicated", "_Volume"));
    EXPECT_EQ(aliases.at("vehicle"), Pair("hw:vehicle", "Speaker"));

    config.set("logs/ftp/url", Variant("ftp://h/logs/${device.serialnumber}/x/${device.serialnumber}"));
    std::remove(paths().serialNumber.c_str());
    EXPECT_EQ(config.logsFtpUrl(), "ftp://h/logs/K00000000/x/${device.serialnumber}");
    sandboxDir().write("serialnumber", "  B1234567 trailing\n");
    EXPECT_EQ(config.logsFtpUrl(), "ftp://h/logs/B1234567/x/${device.serialnumber}");
    sandboxDir().write("serialnumber", "\n");
    EXPECT_EQ(config.logsFtpUrl(), "ftp://h/logs/K00000000/x/${device.serialnumber}");
}

TEST(InspectorConfig, PasswordsInAddressesAreMasked)
{
    EXPECT_EQ(maskUrlPassword("ftp://user:secret@host:21/p/a:b@c"), "ftp://user:********@host:21/p/a:b@c");
    EXPECT_EQ(maskUrlPassword("ftp://user@host/p"), "ftp://user@host/p");
    EXPECT_EQ(maskUrlPassword("ftp://host/p:q@r"), "ftp://host/p:q@r");
    EXPECT_EQ(maskUrlPassword("user:pw@host"), "user:********@host");
    EXPECT_EQ(maskUrlPassword(""), "");
}
