/*
 * Checks wildcard matching, path joining, folder listing, file moves and deletes, the process id
 * and the change to the program's own folder. The file tests work in temporary folders that they
 * fill themselves, with pipes, links and a socket beside plain files. For the folder change the
 * test program starts itself again as a child, where a static initialiser answers through standard
 * output and exits before main() is reached. The parent then compares that output with the folder
 * it prepared.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Mosquitto.h"
#include "TempDir.h"
#include "Utils.h"

namespace {

// When started by the AppPath test, report what changeToAppPath did and leave
// before any test runs.
[[maybe_unused]] const bool appPathProbe = [] {
    // The variable is set only for the child process; a normal run gets false here and goes on to
    // the tests.
    if (std::getenv("BASE_TEST_APP_PATH_PROBE") == nullptr)
        return false;
    std::string path = Utils::changeToAppPath();
    char cwd[PATH_MAX];
    // Prints the returned path and the real working folder separately, so that a right answer
    // without the actual change is noticed too.
    std::printf("%s\n%s\n", path.c_str(), getcwd(cwd, sizeof cwd) ? cwd : "");
    // _exit() does not flush stdio buffers, and output to a pipe is buffered, so without this the
    // parent could read nothing.
    std::fflush(stdout);
    _exit(0);
}();

TEST(UtilsMatch, GlobTable)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    };
    // The pattern has to cover the whole text. '?' takes exactly one character and '*' any run,
    // slashes included. For "abxbx" against "*bx" the first "bx" leaves two characters over, so
    // the matcher must let the star grow up to the last "bx".
    const Case cases[] = {
        {"pkg.mfh", "*.mfh", true},
        {"abc", "a?c", true},
        {"aXbYc", "a*b*c", true},
        {"x", "*", true},
        {"", "", true},
        {"", "*", true},
        {"", "**", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "*.mfh", false},
        {"abc", "?", false},
        {"", "?", false},
        {"a/b/c", "a*c", true},
        {"ulvo/rfid/card", "ulvo/*/card", true},
        {"abcx", "abc*x", true},
        {"abxbx", "*bx", true},
        {"abxby", "*bx", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*iss*ppi", true},
        {"mississippi", "m*iss*iss*iss*", false},
        {"abc", "abc*", true},
        {"a*c", "a*c", true},
        // A '*' with the text used up still needs the rest of the pattern.
        {"abc", "abc*x", false},
        {"", "*x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.matches) << "'" << c.text << "' ~ '" << c.pattern << "'";
}

TEST(UtilsMatch, ManyStarsStayFast)
{
    // Exponential for a backtracking matcher that tries every split; the
    // test's time limit catches that.
    std::string text(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i)
        pattern += "*a";
    // The text has no 'b', so the match can only fail after the stars have been tried. The second
    // check adds the 'b' and must succeed, which rules out a matcher that simply gives up on long
    // input.
    EXPECT_FALSE(Utils::match(text, pattern + "*b"));
    EXPECT_TRUE(Utils::match(text + "b", pattern + "*b"));
}

TEST(UtilsPath, CombinePath)
{
    struct Case {
        const char* first;
        const char* second;
        const char* path;
    };
    // At most one slash is taken off each side of the joint before one is put in: "a/" and "/b"
    // give "a/b", while "a//" keeps one of its two and gives "a//b".
    const Case cases[] = {
        {"a", "b", "a/b"}, {"a/", "/b", "a/b"}, {"a", "", "a"},      {"", "/b", "b"},
        {"a//", "b", "a//b"}, {"", "", ""},     {"a", "//b", "a//b"}, {"/", "x", "/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::combinePath(c.first, c.second), c.path) << c.first << " + " << c.second;
}

// Gives each test its own temporary folder, and closes the socket in the destructor, which runs
// even when an assertion has ended the test early.
class UtilsFiles : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    void makeSocket(const std::string& path)
    {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The size must be strictly smaller: copy() writes no terminator, so the last zero comes
        // from the cleared structure.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~UtilsFiles() override
    {
        if (sock >= 0)
            close(sock);
    }

    // -1 means that no socket was made and there is nothing to close.
    int sock = -1;
};

TEST_F(UtilsFiles, ListsOnlyVisibleNonDirectoriesMatchingByName)
{
    dir.write("a.mfh", "a");
    dir.write("b.txt", "b");
    dir.write(".hidden.mfh", "h");
    // The folder's name matches the pattern, yet neither it nor the file inside may be listed, so
    // the listing does not descend.
    ASSERT_EQ(mkdir(dir.file("sub.mfh").c_str(), 0755), 0);
    dir.write("sub.mfh/inner.mfh", "i");
    ASSERT_EQ(mkfifo(dir.file("pipe.mfh").c_str(), 0644), 0);
    // Links are judged by their target: link.mfh leads to a file and is listed, dead.mfh leads
    // nowhere and is left out.
    ASSERT_EQ(symlink(dir.file("a.mfh").c_str(), dir.file("link.mfh").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dead.mfh").c_str()), 0);
    makeSocket(dir.file("sock.mfh"));

    auto listed = Utils::listFiles(dir.path(), "*.mfh");
    std::set<std::string> got(listed.begin(), listed.end());
    EXPECT_EQ(got, (std::set<std::string>{dir.file("a.mfh"), dir.file("pipe.mfh"), dir.file("link.mfh")}));

    auto all = Utils::listFiles(dir.path() + "/");
    EXPECT_EQ(all.size(), 4u);  // a.mfh, b.txt, pipe.mfh, link.mfh; no doubled slash
    for (const auto& path : all)
        EXPECT_EQ(path.find("//"), std::string::npos) << path;
}

// Callers take the first file that suits them, so the listing is in name
// order whatever order the file system keeps (tmpfs lists the newest first).
TEST(UtilsListing, FilesComeInNameOrderOnEveryFileSystem)
{
    for (const char* base : {"/dev/shm", "/tmp"}) {
        SCOPED_TRACE(base);
        // A folder that is absent or not writable on this machine is skipped, not counted as a
        // failure.
        if (access(base, W_OK) != 0)
            continue;
        std::string pattern = std::string(base) + "/ulvo-list-XXXXXX";
        // mkdtemp() writes the final name over the X's, so it needs the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const std::string folder = pattern;
        std::list<std::string> expected;
        for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
            expected.push_back(folder + "/" + name);
        for (auto it = expected.rbegin(); it != expected.rend(); ++it)
            std::ofstream(*it) << "x";
        EXPECT_EQ(Utils::listFiles(folder, "*.bin"), expected);
        for (const auto& path : expected)
            std::remove(path.c_str());
        // rmdir() removes only empty folders, so the files have to go first.
        rmdir(folder.c_str());
    }
}

TEST_F(UtilsFiles, ListAppendsAndReportsMissingFolder)
{
    dir.write("one", "1");
    // The entry already in the list must survive both the successful and the failed call.
    std::list<std::string> files{"kept"};
    EXPECT_TRUE(Utils::listFilesInDir(dir.path(), files, ""));
    EXPECT_EQ(files, (std::list<std::string>{"kept", dir.file("one")}));

    EXPECT_FALSE(Utils::listFilesInDir(dir.file("absent"), files, "*"));
    EXPECT_EQ(files.size(), 2u);
    // This form returns only the list, so a missing folder looks the same as an empty one.
    EXPECT_TRUE(Utils::listFiles(dir.file("absent"), "*").empty());
}

TEST_F(UtilsFiles, MoveDeleteExists)
{
    dir.write("src", "data");
    EXPECT_TRUE(Utils::fileExists(dir.file("src")));
    EXPECT_FALSE(Utils::fileExists(dir.file("dst")));
    dir.write("dst", "old");
    EXPECT_TRUE(Utils::moveFile(dir.file("src"), dir.file("dst")));  // replaces the destination
    EXPECT_FALSE(Utils::fileExists(dir.file("src")));
    EXPECT_EQ(dir.read("dst"), "data");
    // The source has already been moved away, so a second move has to report failure.
    EXPECT_FALSE(Utils::moveFile(dir.file("src"), dir.file("other")));
    EXPECT_TRUE(Utils::deleteFile(dir.file("dst")));
    EXPECT_FALSE(Utils::deleteFile(dir.file("dst")));
    EXPECT_FALSE(Utils::fileExists(dir.file("dst")));
}

TEST(UtilsProcess, ProcessId)
{
    EXPECT_EQ(Utils::getProcessId(), std::to_string(getpid()));
}

TEST(UtilsProcess, ChangeToAppPathUsesTheStartedName)
{
    // Start this test program as ./bin/prog from the temporary folder; the
    // probe above reports the folder it changed to.
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    char self[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept free for the zero set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The link sits in a different folder from the real program file. Following /proc/self/exe
    // would lead to the real file's folder, so only the started name yields the expected one.
    ASSERT_EQ(symlink(self, dir.file("bin/prog").c_str()), 0);
    char root[PATH_MAX];
    // getcwd() reports a path with links resolved, so the expected folder must be resolved as
    // well.
    ASSERT_NE(realpath(dir.path().c_str(), root), nullptr);

    int status = -1;
    std::string out = testsupport::runCommand("cd '" + dir.path() + "' && BASE_TEST_APP_PATH_PROBE=1 ./bin/prog", &status);
    EXPECT_EQ(status, 0);
    std::string expected = std::string(root) + "/bin";
    EXPECT_EQ(out, expected + "\n" + expected + "\n");
}

} // namespace
