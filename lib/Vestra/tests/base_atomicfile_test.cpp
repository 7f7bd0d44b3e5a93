// A settings file is replaced whole or not at all, and a failure says why.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "SmallDisk.h"
#include "TempDir.h"

namespace {

using testsupport::SmallDisk;

const std::string OldText = "{\"password\":\"hunter2-old\"}";
const std::string NewText = "{\"password\":\"hunter2-new\"}";

size_t entries(const std::string& folder)
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.path().filename() != ".filling";
    return n;
}

long peakResidentKiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Whether a file was read since the watch began: the kernel tells every read
// of it (inotify's IN_ACCESS, also for the holes of a sparse file) without
// the watch touching it. Opening it and asking its size are no reads.
class ReadWatch {
public:
    explicit ReadWatch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_ACCESS), 0) << path;
    }
    ~ReadWatch() { ::close(m_fd); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool read() const
    {
        alignas(inotify_event) char events[4096];
        bool accessed = false;
        for (ssize_t n; (n = ::read(m_fd, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                accessed = accessed || (event->mask & IN_ACCESS) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return accessed;
    }

private:
    int m_fd;
};

TEST(AtomicFile, ReplacesTheFileOwnerOnly)
{
    testsupport::TempDir dir;
    dir.write("s.json", OldText);
    const AtomicFile::Result result = AtomicFile::write(dir.file("s.json"), NewText);
    ASSERT_TRUE(result) << result.reason();
    EXPECT_EQ(dir.read("s.json"), NewText);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("s.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), 2u);  // and its backup
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The file replaced is kept as "<file>.bak", readable by no more than the
// new file (an operator's 0644 file holding a password is rewritten owner
// only, and so is its backup); the same bytes again leave both alone, so the
// backup still holds the one before.
TEST(AtomicFile, KeepsTheReplacedFileAsBak)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("s.json");
    ASSERT_TRUE(AtomicFile::write(path, OldText, 0644));
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));  // nothing was replaced
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        std::string backup;
        mode_t backupMode;
    } steps[] = {
        {"new text", NewText, 0600, OldText, 0600},
        {"same text and mode", NewText, 0600, OldText, 0600},
        {"same text, new mode", NewText, 0640, NewText, 0600},
        {"third text", "{}", 0600, NewText, 0600},
        {"wider new mode", "[]", 0644, "{}", 0600},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const struct stat before = statOf(path);
        ASSERT_TRUE(AtomicFile::write(path, step.text, step.mode));
        EXPECT_EQ(dir.read("s.json"), step.text);
        EXPECT_EQ(dir.read("s.json.bak"), step.backup);
        EXPECT_EQ(statOf(path).st_mode & 0777, step.mode);
        EXPECT_EQ(statOf(path + ".bak").st_mode & 0777, step.backupMode);
        if (std::string(step.name) == "same text and mode") {
            EXPECT_EQ(statOf(path).st_ino, before.st_ino);  // not rewritten at all
        }
    }
    EXPECT_EQ(entries(dir.path()), 2u);
}

// A file a service cannot use is moved aside whole, and readable by no more
// than the file that replaces it.
TEST(AtomicFile, AFileSetAsideIsOwnerOnly)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("s.json");
    dir.write("s.json", OldText);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const AtomicFile::Result kept = AtomicFile::setAside(path);
    ASSERT_TRUE(kept) << kept.reason();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(dir.read("s.json.bak"), OldText);
    EXPECT_EQ(statOf(path + ".bak").st_mode & 0777, 0600u);

    const AtomicFile::Result none = AtomicFile::setAside(path);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.reason(), "could not keep the file as '" + path + ".bak': No such file or directory");
    EXPECT_EQ(dir.read("s.json.bak"), OldText);
}

// Failures that need no mount: run everywhere, also as root.
TEST(AtomicFile, AFailedStepKeepsTheOldFileAndSaysWhy)
{
    testsupport::TempDir dir;
    dir.write("s.json", OldText);
    dir.write("plain", "x");
    std::filesystem::create_directories(dir.file("busy/inside"));
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"parent is a file", dir.file("plain/s.json"), "could not open file"},
        {"target is a folder in use", dir.file("busy"), "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AtomicFile::Result result = AtomicFile::write(c.path, NewText);
        EXPECT_FALSE(result);
        EXPECT_NE(result.reason().find(c.reason), std::string::npos) << result.reason();
        EXPECT_NE(result.reason().find(c.path), std::string::npos) << result.reason();
        EXPECT_EQ(result.reason().find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(dir.read("s.json"), OldText);
    EXPECT_EQ(entries(dir.path()), 3u);  // no temporary file left behind
    EXPECT_EQ(entries(dir.file("busy")), 1u);
}

// What is in the file's place when a set saves is taken as at start: only a
// regular file within the bound. A FIFO without a writer, a folder or a file
// past the bound (a sparse one of 1 GiB, one a byte past it) is refused at
// once naming it, left as it was and never read, not even up to the bound
// (its size says enough); a file at the bound is read and replaced.
TEST(AtomicFile, AFileInPlaceThatIsNoRegularFileWithinTheBoundIsRefusedUnread)
{
    testsupport::TempDir dir;
    const auto sparse = [&](const std::string& name, off_t size) {
        dir.write(name, "");
        std::filesystem::resize_file(dir.file(name), static_cast<uintmax_t>(size));
    };
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    sparse("huge.json", off_t(1) << 30);
    sparse("over.json", off_t(AtomicFile::MaxHeldBytes) + 1);
    sparse("bound.json", off_t(AtomicFile::MaxHeldBytes));
    const struct {
        const char* name;
        const char* reason;  // empty: replaced
    } cases[] = {
        {"fifo.json", "is not a regular file"},
        {"folder.json", "is not a regular file"},
        {"huge.json", "is larger than 1048576 bytes"},
        {"over.json", "is larger than 1048576 bytes"},
        {"bound.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::stat(dir.file(c.name).c_str(), &before), 0);
        const long peakBefore = peakResidentKiB();
        const ReadWatch watch(dir.file(c.name));
        const AtomicFile::Result result = AtomicFile::write(dir.file(c.name), NewText);
        // Reading the 1 GiB file would take as much memory (and many seconds).
        EXPECT_LT(peakResidentKiB() - peakBefore, 64L * 1024);
        EXPECT_EQ(watch.read(), *c.reason == '\0');
        struct stat after {};
        ASSERT_EQ(::stat(dir.file(c.name).c_str(), &after), 0);
        if (*c.reason == '\0') {
            EXPECT_TRUE(result) << result.reason();
            EXPECT_EQ(dir.read(c.name), NewText);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(result.reason(), "'" + dir.file(c.name) + "' " + c.reason);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(c.name) + ".bak")));
    }
    EXPECT_EQ(entries(dir.path()), 6u);  // no temporary file left behind
}

class AtomicFileDisk : public ::testing::TestWithParam<SmallDisk::Failure> {};

TEST_P(AtomicFileDisk, KeepsTheOldFile)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    ASSERT_TRUE(AtomicFile::write(disk.file("s.json"), OldText));
    ASSERT_TRUE(disk.make(GetParam()));
    const AtomicFile::Result result = AtomicFile::write(disk.file("s.json"), NewText);
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.reason().empty());
    disk.readOnly(false);
    disk.empty();
    std::ifstream in(disk.file("s.json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, OldText);
    EXPECT_EQ(entries(disk.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Disks, AtomicFileDisk, ::testing::Values(SmallDisk::Failure::Full, SmallDisk::Failure::ReadOnly),
                         [](const auto& info) { return testsupport::failureName(info.param); });

} // namespace
