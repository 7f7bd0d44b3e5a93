// A file a service reads is read only when it is a regular file: a FIFO
// (with no writer: opening it would wait for one), a folder or a device is
// refused at once, naming the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RegularFile.h"
#include "TempDir.h"

namespace {

using RegularFile::State;

TEST(RegularFile, OnlyARegularFileIsReadAndAnythingElseIsNamed)
{
    testsupport::TempDir dir;
    dir.write("settings.json", "{\"a\":1}");
    dir.write("empty", "");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    const struct {
        std::string path;
        State state;
        std::string text;
    } cases[] = {
        {dir.file("settings.json"), State::Read, "{\"a\":1}"},
        {dir.file("empty"), State::Read, ""},
        {dir.file("none"), State::Missing, ""},
        {dir.file("fifo"), State::NotRegular, ""},
        {dir.file("folder"), State::NotRegular, ""},
        {"/dev/null", State::NotRegular, ""},
        // A regular file whose size says nothing of what it yields.
        {"/proc/self/status", State::Failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const RegularFile::Contents read = RegularFile::read(c.path, 1024);
        EXPECT_EQ(read.state, c.state) << read.problem;
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.problem.empty(), c.state == State::Read) << read.problem;
        if (c.state != State::Read) {
            EXPECT_NE(read.problem.find("'" + c.path + "'"), std::string::npos) << read.problem;
        }

        const RegularFile::Opened opened = RegularFile::open(c.path);
        const bool openable = c.state == State::Read || c.state == State::Failed;
        EXPECT_EQ(bool(opened), openable) << opened.problem();
        EXPECT_EQ(opened.fd() >= 0, openable);
    }
    const RegularFile::Contents large = RegularFile::read(dir.file("settings.json"), 6);
    EXPECT_EQ(large.state, State::TooLarge);
    EXPECT_NE(large.problem.find("larger than 6 bytes"), std::string::npos) << large.problem;
}

// A working file of the service's own is never read through a link, which
// another user could point anywhere: the link is refused naming it, and set
// aside itself, its target untouched. A settings file may be a link.
TEST(RegularFile, ALinkIsRefusedWhereLinksAreNotFollowed)
{
    testsupport::TempDir dir;
    dir.write("target", "kept");
    ASSERT_EQ(::chmod(dir.file("target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(RegularFile::read(dir.file("link"), 64).text, "kept");
    const RegularFile::Contents refused = RegularFile::read(dir.file("link"), 64, RegularFile::Links::Refuse);
    EXPECT_EQ(refused.state, State::NotRegular);
    EXPECT_EQ(refused.problem, "'" + dir.file("link") + "' is a symbolic link, not a regular file");
    EXPECT_FALSE(RegularFile::open(dir.file("link"), RegularFile::Links::Refuse));

    const std::string moved = RegularFile::setAsideUnlessUsable(dir.file("link"), 64, RegularFile::Links::Refuse);
    EXPECT_NE(moved.find("moved aside as '" + dir.file("link") + ".bak'"), std::string::npos) << moved;
    struct stat st {};
    EXPECT_NE(::lstat(dir.file("link").c_str(), &st), 0);
    ASSERT_EQ(::lstat(dir.file("link.bak").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.read("target"), "kept");
    ASSERT_EQ(::stat(dir.file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The descriptor handed out reads as any other: blocking, and closed once.
TEST(RegularFile, AnOpenedFileIsHandedOverInBlockingMode)
{
    testsupport::TempDir dir;
    dir.write("payload", "abc");
    RegularFile::Opened opened = RegularFile::open(dir.file("payload"));
    ASSERT_TRUE(opened) << opened.problem();
    EXPECT_EQ(::fcntl(opened.fd(), F_GETFL) & O_NONBLOCK, 0);
    const int fd = opened.release();
    EXPECT_EQ(opened.fd(), -1);
    char text[4] = {};
    EXPECT_EQ(::read(fd, text, sizeof text), 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(::close(fd), 0);
}

} // namespace
