// Trace switch files: each call looks at the folder, standard error wins over
// the log file, csc.log is appended to, errno survives.
#include "calypso/Trace.h"

#include "StderrCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Googletest builds a new fixture object for each test, so every test has its own TempDir.
// TearDown runs before that member is destroyed, so the trace folder is reset first.
class HalvikTrace : public ::testing::Test {
protected:
    void SetUp() override { CscTraceSetFolder(dir.path()); }
    void TearDown() override { CscTraceSetFolder(""); }

    // A missing csc.log reads as an empty string, so comparing with "" also covers a log that was
    // never created.
    std::string log() const
    {
        std::ifstream in(dir.file("csc.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void remove(const std::string& name) const { std::remove(dir.file(name).c_str()); }

    testsupport::TempDir dir;
};

TEST_F(HalvikTrace, SwitchFilesTakeEffectAtOnce)
{
    // The logfile switch only picks the destination. Nothing is written until a file named after
    // the first argument exists too.
    dir.write("logfile", "");
    CscTrace("morvask", "DFT", "f", 0, 0, "before %d;", 1);
    EXPECT_EQ(log(), "");

    dir.write("morvask", "");
    CscTrace("morvask", "DFT", "f", 0, 0, "one %d;", 1);
    CscTrace("tessamir", "DFT", "f", 0, 0, "other switch;");
    // The match is exact because the last number before the format is 0, which leaves out the date
    // and function header.
    EXPECT_EQ(log(), "one 1;");

    remove("morvask");
    CscTrace("morvask", "DFT", "f", 0, 0, "gone;");
    EXPECT_EQ(log(), "one 1;");
}

TEST_F(HalvikTrace, LogFileIsAppendedWithHeaders)
{
    dir.write("csc.log", "earlier\n");
    dir.write("logfile", "");
    dir.write("morvask", "");
    CscTrace("morvask", "DFT", "CscCoupleurOpen", 0, 1, "opened %s", "ok");
    const std::string text = log();
    // This must be an ASSERT: substr(10) below throws on a shorter text. The 10 is the 8
    // characters of "earlier\n" plus the "\r\n" that opens the header.
    ASSERT_EQ(text.rfind("earlier\n\r\n", 0), 0u) << text;
    // "\r\n%Y-%m-%d %H:%M:%S,mmm [DFT:CscCoupleurOpen]>opened ok"
    const std::string rest = text.substr(10);
    EXPECT_EQ(rest[4], '-');
    EXPECT_EQ(rest[19], ',');
    EXPECT_EQ(rest.substr(23), " [DFT:CscCoupleurOpen]>opened ok");
}

TEST_F(HalvikTrace, StandardErrorWinsOverTheLogFile)
{
    dir.write("logfile", "");
    dir.write("stdoutput", "");
    dir.write("morvask", "");
    testsupport::StderrCapture capture;
    CscTrace("morvask", "DFT", "f", 0, 0, "to stderr\n");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "to stderr");
    EXPECT_EQ(log(), "");
}

TEST_F(HalvikTrace, MessagesAreCutAndErrnoIsKept)
{
    dir.write("logfile", "");
    dir.write("morvask", "");
    // Set after the switch files are written, since creating them may change errno itself.
    errno = EAGAIN;
    CscTrace("morvask", "DFT", "f", 0, 0, "%s", std::string(400, 'x').c_str());
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(log(), std::string(CscTraceMaxText, 'x'));

    errno = ENOENT;
    EXPECT_FALSE(CscTraceOn("absent"));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HalvikTrace, HexDumps)
{
    dir.write("logfile", "");
    dir.write("morvask", "");
    uint8_t bytes[26];
    for (int i = 0; i < 26; ++i)
        bytes[i] = uint8_t(i);
    CscTraceHex("morvask", bytes, 26);
    // A row holds 24 bytes, so the last two, 0x18 and 0x19, move to a new line that starts with a
    // tab.
    std::string expected;
    for (int i = 0; i < 24; ++i) {
        char cell[4];
        snprintf(cell, sizeof cell, "%02X ", i);
        expected += cell;
    }
    expected += "\r\n\t18 19 ";
    EXPECT_EQ(log(), expected);

    remove("csc.log");
    CscTraceSetFolder(dir.path()); // the log file is opened again
    // Nine bytes fill one row of eight and start another with its own header. The unprintable 0x01
    // shows as a dot in the text column.
    const uint8_t text[] = {'A', 'B', 'C', 'D', 0x01, 'x', 'y', 'z', 'Q'};
    CscTraceHexText("morvask", "BUF", "dump", text, 9);
    const std::string out = log();
    EXPECT_NE(out.find("[BUF:dump]>41424344 0178797A ABCD.xyz"), std::string::npos) << out;
    EXPECT_NE(out.find("[BUF:dump]>51 Q"), std::string::npos) << out;
}

} // namespace
