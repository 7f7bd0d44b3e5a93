/*
 * Exercises the log through its standard-error copy: a test starts a capture, opens the log as
 * "basetest", writes records and compares what was captured. recordsOf takes the identity off each
 * line and body takes off the seconds, so the expected texts hold only tag, message and colour.
 * The level is state of the log itself, not of a test, so the fixture sets it on opening and again
 * on teardown. The last test needs other mounts and another standard error, so it logs in a forked
 * child and judges the files the child leaves behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "Log.h"
#include "Logger.h"
#include "StderrCapture.h"
#include "TempDir.h"

namespace {

// The records of the log's standard-error copy ("basetest: <record>"),
// without the identity.
std::vector<std::string> recordsOf(testsupport::StderrCapture& capture)
{
    std::vector<std::string> result;
    for (const std::string& line : capture.lines()) {
        const std::string head = "basetest: ";
        // rfind from position 0 can match only at the very start, so 0 means the line begins with
        // the identity. A mismatch is reported but the line is still kept, so the record count
        // stays that of the captured lines.
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        result.push_back(line.substr(head.size()));
    }
    return result;
}

// "[    0.001] " and the rest of the record.
std::string body(const std::string& record)
{
    // The length check pins the padding as well as the form: "[", five places for whole seconds,
    // ".", three decimals, "]" and a space make 12 characters. A record without this prefix fails
    // the test and comes back whole, so the caller's comparison still shows it.
    static const std::regex prefix(R"(^\[ *[0-9]+\.[0-9]{3}\] )");
    std::smatch m;
    if (!std::regex_search(record, m, prefix) || m.length(0) != 12) {
        ADD_FAILURE() << "no seconds prefix in '" << record << "'";
        return record;
    }
    return m.suffix();
}

// Fixture for the tests that change the log's level or colours.
class LogTest : public ::testing::Test {
protected:
    void openLog(bool colors)
    {
        Log::open("basetest", true, colors);
        Log::setLevel(Log::Debug);
    }
    // LevelMaskDropsLowerPriorities leaves a level of 9 behind; Debug is put back so that no later
    // test inherits it.
    void TearDown() override { Log::setLevel(Log::Debug); }
};

TEST_F(LogTest, PlainRecordsAndLiteralText)
{
    testsupport::StderrCapture capture;
    openLog(false);
    Log::print(Log::Info, std::string("100%"));
    // print with a text and no arguments takes it literally, as a C string too, so "%n" is
    // harmless here. Log::info always formats, even with no arguments, which is why its "%%" comes
    // out as a single "%".
    Log::print(Log::Warning, "%s%n literal");
    Log::print(Log::Error, std::string("%s%n%d"));
    Log::print(Log::Info, "v=%d", 5);
    Log::info("%%");
    Log::error("e%s", "rr");
    Log::warning("w%c", '!');
    Log::debug("d%u", 3u);
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 8u);
    std::vector<std::string> bodies;
    for (const auto& r : records)
        bodies.push_back(body(r));
    EXPECT_EQ(bodies, (std::vector<std::string>{"100%", "%s%n literal", "%s%n%d", "v=5", "%", "err", "w!", "d3"}));
    // The first record must carry zero whole seconds, padded to five places.
    EXPECT_TRUE(std::regex_search(records[0], std::regex(R"(^\[    0\.[0-9]{3}\] )"))) << records[0];
}

TEST_F(LogTest, ControlBytesAreEscapedAndARecordIsOneLine)
{
    testsupport::StderrCapture capture;
    openLog(false);
    // The name holds a line feed followed by a made-up seconds prefix. Written raw, it would show
    // up as a fourth record, which the count of 3 below rules out.
    const std::string name = std::string("pkg\n[    9.999] forged\x1b[2J\t\x7f\x01.mfh");
    Log::info("Received : %s", name.c_str());
    // A line feed at the very end is dropped, not escaped as one inside the text is.
    Log::print(Log::Warning, std::string("ends with a line end\n"));
    // The two bytes of the UTF-8 character lie above 0x7F and pass unescaped, unlike 0x7F itself.
    Log::info("caf\xc3\xa9 %s", "stays");
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
    EXPECT_EQ(body(records[0]), "Received : pkg\\x0A[    9.999] forged\\x1B[2J\\x09\\x7F\\x01.mfh");
    EXPECT_EQ(body(records[1]), "ends with a line end");
    EXPECT_EQ(body(records[2]), "caf\xc3\xa9 stays");
}

TEST_F(LogTest, ColoursByLevel)
{
    testsupport::StderrCapture capture;
    openLog(true);
    Log::print(Log::Error, std::string("e"));
    Log::print(Log::Warning, std::string("w"));
    Log::print(Log::Info, std::string("i"));
    Log::print(Log::Debug, std::string("d"));
    // A level with no colour of its own gets no opening sequence but still the closing reset.
    Log::print(static_cast<Log::Level>(4), std::string("x"));
    Log::info("n=%d", 1);
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 6u);
    const std::string reset = "\033[39m";
    EXPECT_EQ(body(records[0]), "\033[31me" + reset);
    EXPECT_EQ(body(records[1]), "\033[33mw" + reset);
    EXPECT_EQ(body(records[2]), "\033[39mi" + reset);
    EXPECT_EQ(body(records[3]), "\033[35md" + reset);
    EXPECT_EQ(body(records[4]), "x" + reset);
    EXPECT_EQ(body(records[5]), "\033[39mn=1" + reset);
    // The seconds are never coloured.
    EXPECT_EQ(records[0].front(), '[');
}

TEST_F(LogTest, LevelMaskDropsLowerPriorities)
{
    testsupport::StderrCapture capture;
    openLog(false);
    Log::setLevel(Log::Warning);
    Log::info("hidden");
    Log::debug("hidden");
    Log::warning("shown w");
    Log::error("shown e");
    Log::setLevel(Log::Error);
    Log::warning("hidden");
    // A level above the named ones is accepted as a threshold: with 9 set, both level 7 and Debug
    // pass.
    Log::setLevel(static_cast<Log::Level>(9));
    Log::print(static_cast<Log::Level>(7), std::string("shown 7"));
    Log::debug("shown d");
    auto records = recordsOf(capture);
    std::vector<std::string> bodies;
    for (const auto& r : records)
        bodies.push_back(body(r));
    EXPECT_EQ(bodies, (std::vector<std::string>{"shown w", "shown e", "shown 7", "shown d"}));
}

TEST_F(LogTest, LoggerTagsRecordsAndNeverFormatsItsName)
{
    testsupport::StderrCapture capture;
    openLog(false);
    Logger("Manager").log(Log::Info, "x=%d", 5);
    // If the name became part of the format, its %s would swallow "z" and its %n would write
    // through an argument that was never passed.
    Logger("odd%s%nname").log(Log::Info, "y=%s", "z");
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(body(records[0]), "[Manager] x=5");
    EXPECT_EQ(body(records[1]), "[odd%s%nname] y=z");
}

TEST_F(LogTest, ColourWrapsTheTagToo)
{
    testsupport::StderrCapture capture;
    openLog(true);
    Logger("Tag").log(Log::Error, "bad");
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(body(records[0]), "\033[31m[Tag] bad\033[39m");
}

TEST_F(LogTest, LongMessagesArriveWhole)
{
    testsupport::StderrCapture capture;
    openLog(false);
    std::string text(700, 'm');
    Log::info("%s", text.c_str());
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(body(records[0]), text);
}

// A message longer than a record carries is cut, with its full size noted,
// in every form of log call; a cut never splits a UTF-8 character.
TEST_F(LogTest, LongMessagesAreCutWithTheirSize)
{
    // 2u << 20 is 2 * 1048576 = 2097152, the size the expected note gives.
    const std::string huge(2u << 20, 'x');
    // 'é' (two bytes) straddling the cut.
    const std::string straddling = std::string(Log::MaxMessage - 1, 'a') + "\xc3\xa9" + std::string(100, 'b');
    testsupport::StderrCapture capture;
    openLog(false);
    Log::info("%s", huge.c_str());
    Log::print(Log::Info, huge);
    Logger("Big").log(Log::Info, "%s", huge.c_str());
    Log::info("%s", straddling.c_str());
    auto records = recordsOf(capture);
    ASSERT_EQ(records.size(), 4u);
    const std::string note = " ... (cut, 2097152 bytes)";
    EXPECT_EQ(body(records[0]), std::string(Log::MaxMessage, 'x') + note);
    EXPECT_EQ(body(records[1]), std::string(Log::MaxMessage, 'x') + note);
    // The limit counts the message alone: the tag comes on top of MaxMessage bytes and is not in
    // the noted size.
    EXPECT_EQ(body(records[2]), "[Big] " + std::string(Log::MaxMessage, 'x') + " ... (cut, 2097152 bytes)");
    // The cut moves back one byte, to MaxMessage - 1, because keeping the next byte would leave
    // half a character. The note still counts the whole message, MaxMessage + 101 bytes.
    EXPECT_EQ(body(records[3]), std::string(Log::MaxMessage - 1, 'a') + " ... (cut, "
                                    + std::to_string(straddling.size()) + " bytes)");
}

// Without a log daemon, records go to standard error alone, never to the
// console (syslog's fallback opens /dev/console for each record). Run in a
// child with a private mount namespace, where /dev/console is a file and
// /dev/log a plain file nobody listens on.
TEST(LogDestination, WithoutALogDaemonNothingReachesTheConsole)
{
    testsupport::TempDir dir;
    const std::string console = dir.file("console");
    const std::string deadLog = dir.file("log");
    const std::string errors = dir.file("stderr");
    dir.write("console", "");
    dir.write("log", "");
    // Mounts, standard error and environment are changed in the child only, so the test process
    // keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Should a log call hang, SIGALRM ends the child after 20 s, and the WIFEXITED check below
        // fails.
        alarm(20);
        // Making every mount private keeps the bind mounts below from spreading to the parent's
        // namespace. Exit status 77 tells the parent to skip, as these calls need privileges the
        // test may not have.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (mount(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // A bind mount needs an existing target; with no /dev/log there is nothing to cover.
        if (access("/dev/log", F_OK) == 0 && mount(deadLog.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // With and without the standard-error switch, and with the
        // environment's choice: the console stays untouched.
        for (const bool toStderr : {false, true}) {
            Log::open("consoletest", toStderr, false);
            Log::setLevel(Log::Debug);
            Log::error("record %d", int(toStderr));
        }
        // Set only after the loop, so the first two records depend on the switch alone.
        setenv("ULVO_LOG", "stderr", 1);
        Log::open("consoletest", false, false);
        Log::warning("record 2");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("console"), "");
    const std::string copy = dir.read("stderr");
    // Exactly three lines: record 0 appears although the switch was off, and record 1 is not
    // doubled although it was on.
    const std::regex records(R"(^(consoletest: \[ *0\.[0-9]{3}\] record [0-2]\n){3}$)");
    EXPECT_TRUE(std::regex_search(copy, records)) << copy;
}

} // namespace

