// Rule matching on attribute chains and the device-path resolution.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Detection.h"
#include "Dovrel.h"
#include "Log.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "helpers/Helpers.h"

using namespace ulvo::Dovrel;
using Detection::AttributeChain;

namespace {

// The two TL60 maps differ only in the spelling of the maker. Values are compared with letter
// case, so each spelling has a rule of its own, 0 and 1 in the table below.
const std::map<std::string, std::string> kTL60Upper = {{"manufacturer", "CUSTOM Engineering S.p.A."}, {"product", "TL60"}};
const std::map<std::string, std::string> kTL60Lower = {{"manufacturer", "Custom Engineering S.p.A."}, {"product", "TL60"}};
// The full stop at the end of the product is part of the value. The table repeats this device
// without it and expects no match.
const std::map<std::string, std::string> kSeikoUsb = {{"idProduct", "0116"}, {"idVendor", "0619"},
                                                      {"product", "SII LTPDx47 Series."}};
// The three quad attributes with only the interface number left open: "02" leads to rule 3, "00"
// to rule 4 and "01" to none, since the other two values are the same for both rules.
std::map<std::string, std::string> quad(const std::string& number)
{
    return {{"bInterfaceNumber", number}, {"bInterfaceProtocol", "ff"}, {"interface", "Quad RS232-HS"}};
}

class DetectionTest : public ::testing::Test {
protected:
    // gtest may run this again when the tests are repeated in one process. The static local keeps
    // the log from being opened a second time, while the level is set on each run.
    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("dovrel_detection_test", true, false);
        (void)opened;
        Log::setLevel(Log::Info);
    }
};

TEST_F(DetectionTest, RulesOnAttributeChains)
{
    struct Case {
        const char* name;
        AttributeChain chain;
        int rule;
    };
    // A chain holds one attribute map per device level, and the expected value is the rule's index
    // or -1. Requirements may be met on different levels, but each exactly once: with kTL60Upper
    // and a further product "TL60", rule 0's two requirements get three hits and the result is -1.
    const Case cases[] = {
        {"TL60", {{}, kTL60Upper, {{"idVendor", "0dd4"}}}, 0},
        {"TL60 lower-case maker", {{}, kTL60Lower}, 1},
        {"CAPD247 on USB", {{}, {{"interface", "Interface0 Bidirectional"}}, kSeikoUsb}, 2},
        {"CAPD247 behind the quad interface 02", {{}, quad("02"), {{"product", "x"}}}, 3},
        {"mPlus2 behind the quad interface 00", {{}, quad("00")}, 4},
        {"quad interface 01", {{}, quad("01")}, -1},
        {"a device meeting two rules gets the earlier", {{}, quad("00"), kTL60Lower}, 1},
        {"a requirement met at two levels", {{}, kTL60Upper, {{"product", "TL60"}}}, -1},
        // Three matches for rule 3's three requirements, one of them twice and
        // bInterfaceNumber 02 missing: no CAPD247.
        {"a doubled requirement does not stand in for a missing one",
         {{{"interface", "Quad RS232-HS"}}, quad("00")}, -1},
        {"requirements spread over levels", {{{"product", "TL60"}}, {{"manufacturer", "Custom Engineering S.p.A."}}}, 1},
        {"one requirement missing", {{}, {{"idProduct", "0116"}, {"idVendor", "0619"}, {"product", "SII LTPDx47 Series"}},
                                     {{"interface", "Interface0 Bidirectional"}}}, -1},
        {"letter case counts", {{{"manufacturer", "custom engineering s.p.a."}, {"product", "TL60"}}}, -1},
        {"nothing", {{}}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Detection::matchRules(c.chain), c.rule) << c.name;

    // Capturing starts after the table, so the lines come from the single call below. Interface 00
    // meets two of rule 3's requirements before rule 4 matches in full, so partial matches are
    // logged as well, with the rule's index in brackets.
    testsupport::StderrCapture log;
    Detection::matchRules({{}, quad("00")});
    const auto lines = log.lines();
    for (const char* expected : {"udev matched [3] 'bInterfaceProtocol' = 'ff'", "udev matched [3] 'interface' = 'Quad RS232-HS'",
                                 "udev matched [4] 'bInterfaceNumber' = '00'", "udev matched [4] 'bInterfaceProtocol' = 'ff'",
                                 "udev matched [4] 'interface' = 'Quad RS232-HS'"}) {
        bool found = false;
        // Looks for the text anywhere in a line, so prefixes and the order of the lines do not
        // matter.
        for (const std::string& line : lines)
            found = found || line.find(expected) != std::string::npos;
        EXPECT_TRUE(found) << expected;
    }
}

TEST_F(DetectionTest, LinksResolved)
{
    testsupport::TempDir dir;
    // mkdir creates one level at a time, so the parent has to come first.
    ASSERT_EQ(::mkdir(dir.file("serial").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("serial/by-id").c_str(), 0700), 0);
    dir.write("ttyUSB0", "");
    // A relative target counts from the directory that holds the link: two levels up from
    // serial/by-id is the temporary directory itself, where ttyUSB0 lies.
    ASSERT_EQ(::symlink("../../ttyUSB0", dir.file("serial/by-id/usb-x").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/ttyUSB7", dir.file("absolute").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);

    // The expected path has no ".." left in it. An absolute target comes back as it stands, and a
    // target need not exist, but the path passed in must.
    EXPECT_EQ(Detection::resolveDevicePath(dir.file("serial/by-id/usb-x")), dir.file("ttyUSB0"));
    EXPECT_EQ(Detection::resolveDevicePath(dir.file("absolute")), "/dev/ttyUSB7");
    EXPECT_EQ(Detection::resolveDevicePath(dir.file("ttyUSB0")), dir.file("ttyUSB0"));  // no link
    EXPECT_EQ(Detection::resolveDevicePath(dir.file("dangling")), dir.file("nowhere"));
    try {
        Detection::resolveDevicePath(dir.file("missing"));
        // Reached only when nothing was thrown. An exception of another type is not caught here
        // and fails the test too.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Printer device not recognised");
    }
    // The link itself is examined, not its target, so a dangling link still counts as one.
    EXPECT_TRUE(Helpers::isSymlink(dir.file("dangling")));
    EXPECT_FALSE(Helpers::isSymlink(dir.file("ttyUSB0")));
    // The target is returned as stored in the link, without being resolved.
    EXPECT_EQ(Helpers::readSymlink(dir.file("serial/by-id/usb-x")), "../../ttyUSB0");
    try {
        Helpers::readSymlink(dir.file("ttyUSB0"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        // 22 is EINVAL on Linux, which readlink gives for a path that exists but is no link.
        EXPECT_EQ(std::string(e.what()), "readlink(" + dir.file("ttyUSB0") + ") failed: [22] Invalid argument");
    }
    EXPECT_THROW(Helpers::isSymlink(dir.file("missing")), std::invalid_argument);

    // A dangling link passes resolution and fails on the device's status.
    try {
        Dovrel::driverFactory(dir.file("dangling"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    // /dev/null exists, so it gets past the status check that stops the dangling link and is
    // refused only when no printer is recognised.
    try {
        Dovrel::driverFactory("/dev/null");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device not recognised");
    }
}

} // namespace
