// The settings file: a section set is in force only once the file holds it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Config.h"
#include "SmallDisk.h"

namespace {

std::string text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a full or read-only disk the set is refused with the reason; the
// section in force, the file and a later reading keep the old values.
TEST(OstrelConfig, ASetThatCannotBeSavedIsRefusedAndChangesNothing)
{
    for (const auto failure : {testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly}) {
        SCOPED_TRACE(testsupport::failureName(failure));
        testsupport::SmallDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        const std::string path = disk.file("ostrel.conf");
        Ostrel::Config config(QString::fromStdString(path));
        const std::string before = text(path);
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(disk.make(failure));

        Ostrel::Config::Wifi wifi = config.wifi();
        wifi.ssid = "Elsewhere";
        const QString refused = config.setWifi(wifi);
        EXPECT_TRUE(refused.contains("could not be written")) << refused.toStdString();
        EXPECT_NE(config.wifi().ssid, "Elsewhere");

        disk.readOnly(false);
        disk.empty();
        EXPECT_EQ(text(path), before);
        EXPECT_NE(Ostrel::Config(QString::fromStdString(path)).wifi().ssid, "Elsewhere");
        // Room again: the next set is written and in force.
        EXPECT_TRUE(config.setWifi(wifi).isEmpty());
        EXPECT_EQ(config.wifi().ssid, "Elsewhere");
        EXPECT_EQ(Ostrel::Config(QString::fromStdString(path)).wifi().ssid, "Elsewhere");
    }
}

} // namespace
