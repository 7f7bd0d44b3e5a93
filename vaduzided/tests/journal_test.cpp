// Journal queries, configuration keys and vacuum through the journalctl and
// systemctl stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "DateTime.h"
#include "Journald.h"
#include "Paths.h"
#include "Process.h"
#include "inspector_env.h"

using namespace Vaduzided;
using Calls = std::vector<std::vector<std::string>>;
using Args = std::vector<std::string>;

namespace {

const char* kExport =
    "__REALTIME_TIMESTAMP=1704462301000000\n__MONOTONIC_TIMESTAMP=1000\n"
    "_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=disk is failing\nPRIORITY=3\n"
    "_SYSTEMD_UNIT=x'; touch p #\n_HOSTNAME=bus1\nSYSLOG_IDENTIFIER=probe\n\n"
    "__REALTIME_TIMESTAMP=1704462302000000\n__MONOTONIC_TIMESTAMP=2000\n"
    "_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=started\nPRIORITY=6\n"
    "_SYSTEMD_UNIT=bar.service\n_HOSTNAME=bus1\nSYSLOG_IDENTIFIER=probe\n\n";

class InspectorJournal : public testing::Test {
protected:
    void SetUp() override
    {
        inspector_test::resetSystemFiles();
        folder = inspector_test::sandboxDir().file("journal");
        mkdir(folder.c_str(), 0755);
        inspector_test::makeJournal(folder + "/remote-bus1.journal", kExport);
        setenv("ULVO_STUB_JOURNAL_DIR", folder.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ULVO_STUB_JOURNAL_DIR");
        unsetenv("ULVO_STUB_FAIL");
    }
    std::string folder;
};

} // namespace

TEST_F(InspectorJournal, QueriesPassEachValueAsOneArgument)
{
    const DateTime none;
    Journald::logs(none, none, "", Journald::Informational, "", 0);
    Journald::logs(none, none, "x", Journald::Error, "", 2);
    Journald::logs(DateTime::fromString("20240105T134501", "%Y%m%dT%H%M%S"),
                   DateTime::fromString("20240106T000000", "%Y%m%dT%H%M%S"), "", Journald::Debug,
                   folder + "/remote-*.journal", 0);
    const Calls calls = inspector_test::takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Args{"journalctl", "--no-pager", "--priority=6"}));
    EXPECT_EQ(calls[1], (Args{"journalctl", "--no-pager", "--unit=x", "--priority=3", "--boot=2"}));
    EXPECT_EQ(calls[2], (Args{"journalctl", "--no-pager", "--since=2024-01-05 13:45:01", "--until=2024-01-06 00:00:00",
                              "--priority=7", "--file=" + folder + "/remote-*.journal"}));
}

TEST_F(InspectorJournal, UnitWithShellTextReachesJournalctlAsIs)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string unit = "x'; touch p #";
    const std::string text = Journald::logs(DateTime(), DateTime(), unit, Journald::Debug, "", 0);
    const Calls calls = inspector_test::takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][2], "--unit=" + unit);
    EXPECT_NE(access((std::string(cwd) + "/p").c_str(), F_OK), 0) << "a shell ran the unit text";
    EXPECT_NE(access((inspector_test::sandboxDir().path() + "/p").c_str(), F_OK), 0);
}

TEST_F(InspectorJournal, ExtractEqualsADirectQueryOfTheFile)
{
    const std::string pattern = folder + "/remote-*.journal";
    const std::string text = Journald::logs(DateTime(), DateTime(), "", Journald::Debug, pattern, 0);
    const Process::Result direct =
        Process::run({"/usr/bin/journalctl", "--no-pager", "--priority=7", "--file=" + pattern}, true);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(text, direct.output);
    EXPECT_NE(text.find("disk is failing"), std::string::npos);
    EXPECT_NE(text.find("started"), std::string::npos);

    const std::string errors = Journald::logs(DateTime(), DateTime(), "", Journald::Error, pattern, 0);
    EXPECT_NE(errors.find("disk is failing"), std::string::npos);
    EXPECT_EQ(errors.find("started"), std::string::npos);
}

// A range of the journal may hold any amount: the answer holds at most the
// bound, ending with the last whole line within it and a line saying it was
// cut; what fits is given whole.
TEST_F(InspectorJournal, ARangeLargerThanTheBoundIsCutAtALineAndSaysSo)
{
    const std::string pattern = folder + "/remote-*.journal";
    const std::string whole = Journald::logs(DateTime(), DateTime(), "", Journald::Debug, pattern, 0);
    const std::size_t firstLine = whole.find('\n') + 1;
    ASSERT_GT(whole.size(), firstLine + 10);
    const std::size_t pastFirstLine = firstLine + 5 + Journald::cutLine(firstLine).size() + 10;
    const struct {
        std::size_t bound;
        std::string expected;
    } cases[] = {
        {whole.size() + 1000, whole},
        {pastFirstLine, whole.substr(0, firstLine) + Journald::cutLine(pastFirstLine)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        const std::string text = Journald::logs(DateTime(), DateTime(), "", Journald::Debug, pattern, 0, c.bound);
        EXPECT_EQ(text, c.expected);
        EXPECT_LE(text.size(), c.bound);
    }
}

TEST_F(InspectorJournal, FailedQueryGivesEmptyText)
{
    setenv("ULVO_STUB_FAIL", "journalctl", 1);
    EXPECT_EQ(Journald::logs(DateTime(), DateTime(), "", Journald::Debug, "", 0), "");
    unsetenv("ULVO_STUB_FAIL");
    // No such boot in the fixture: journalctl itself exits with 1.
    EXPECT_EQ(Journald::logs(DateTime(), DateTime(), "", Journald::Debug, "", 2), "");
}

TEST_F(InspectorJournal, ConfigurationKeysAndTools)
{
    EXPECT_TRUE(Journald::setMaxDiskUsage(350));
    EXPECT_TRUE(Journald::setSystemMaxFileSize(5));
    EXPECT_TRUE(Journald::disableSyslogForwarding());
    EXPECT_TRUE(Journald::setMaxLevelStore(4));
    EXPECT_TRUE(Journald::setMaxLevelSyslog(4));
    EXPECT_TRUE(Journald::enableSyslogForwarding());
    EXPECT_EQ(inspector_test::sandboxDir().read("journald.conf"),
              "[Journal]\n#Storage=auto\nSystemMaxUse=350M\nSystemMaxFileSize=5M\nForwardToSyslog=yes\n"
              "MaxLevelStore=4\nMaxLevelSyslog=4\n");

    EXPECT_TRUE(Journald::flush());
    EXPECT_TRUE(Journald::vacuumSize(345));
    EXPECT_TRUE(Journald::restart());
    setenv("ULVO_STUB_FAIL", "systemctl", 1);
    EXPECT_FALSE(Journald::restart());
    const Calls calls = inspector_test::takeCalls();
    // The sed runs of the edits are not logged: sed is the real one.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (Args{"journalctl", "--flush", "--rotate"}));
    EXPECT_EQ(calls[1], (Args{"journalctl", "--vacuum-size=345M"}));
    EXPECT_EQ(calls[2], (Args{"systemctl", "restart", "systemd-journald"}));
}

TEST_F(InspectorJournal, VacuumTimeCountsSecondsBackFromNow)
{
    const time_t now = time(nullptr);
    char past[32], future[32];
    const time_t earlier = now - 5400;
    strftime(past, sizeof past, "%Y%m%d%H%M%S", localtime(&earlier));
    const time_t later = now + 3600;
    strftime(future, sizeof future, "%Y%m%d%H%M%S", localtime(&later));
    EXPECT_TRUE(Journald::vacuumTime(DateTime::fromString(past, "%Y%m%d%H%M%S")));
    EXPECT_TRUE(Journald::vacuumTime(DateTime::fromString(future, "%Y%m%d%H%M%S")));
    const Calls calls = inspector_test::takeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0][1] == "--vacuum-time=5400s" || calls[0][1] == "--vacuum-time=5401s") << calls[0][1];
    EXPECT_EQ(calls[1][1], "--vacuum-time=0s");
}

TEST_F(InspectorJournal, DiskUsageOfAJournalFolder)
{
    paths().journalDirectory = folder;
    struct stat info;
    ASSERT_EQ(stat((folder + "/remote-bus1.journal").c_str(), &info), 0);
    EXPECT_EQ(Journald::diskUsage(), static_cast<uint64_t>(info.st_blocks) * 512u);
    paths().journalDirectory = folder + "/missing";
    EXPECT_EQ(Journald::diskUsage(), 50u);
    paths().journalDirectory.clear();
}
