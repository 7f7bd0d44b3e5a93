// Orsine's additions to the support library: values, maps, file names,
// texts, the serial line's queries and the hardware clock.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "Clock.h"
#include "Mutex.h"
#include "PtyPair.h"
#include "SerialPort.h"
#include "String.h"
#include "TempDir.h"
#include "Thread.h"
#include "Utils.h"
#include "Variant.h"
#include "VariantMap.h"

// The hardware clock stand-in reads time(); a test sets it here (0 leaves
// the real time).
namespace {
// Shared by the whole test program, so a test that sets it must put it back to 0; otherwise later
// calls of time() stay frozen.
time_t fakeNow = 0;
}
// C linkage and the library's own signature make calls to time() linked into this program resolve
// here.
extern "C" time_t time(time_t* out)
{
    time_t now = fakeNow;
    // The kernel is asked directly, so the real time does not depend on the function replaced
    // here.
    if (now == 0) {
        timespec ts{};
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out)
        *out = now;
    return now;
}

// Narrow types widen to one tag per kind: a short becomes Integer and an unsigned char Unsigned.
// The last case tags a text explicitly, without changing its characters.
TEST(OrsineVariant, ConstructorsAndAssignmentsTagTheirWidths)
{
    struct Case {
        Variant value;
        std::string text;
        Variant::Type type;
    } cases[] = {
        {Variant(short(-5)), "-5", Variant::Integer},
        {Variant(static_cast<unsigned short>(65535)), "65535", Variant::Unsigned},
        {Variant(-7L), "-7", Variant::Integer},
        {Variant(7UL), "7", Variant::Unsigned},
        {Variant(0.5), "0.5", Variant::Double},
        {Variant(static_cast<unsigned char>(200)), "200", Variant::Unsigned},
        {Variant(std::string("12"), Variant::Unsigned), "12", Variant::Unsigned},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text);
        EXPECT_EQ(c.value.type(), c.type) << c.text;
    }

    Variant v;
    // Where char is signed, this value is -56. The text is still "200", so the byte goes in
    // without its sign, yet under the Integer tag, and converts back to the same char.
    v = static_cast<char>(200);
    EXPECT_EQ(v.toString(), "200");
    EXPECT_EQ(v.type(), Variant::Integer);
    EXPECT_EQ(static_cast<char>(v), static_cast<char>(200));
    v = short(-300);
    EXPECT_EQ(static_cast<short>(v), -300);
    EXPECT_EQ(v.type(), Variant::Integer);
    // Texts convert when they are read: the "0x" prefix selects base 16, so "0x10" gives 16.
    v = Variant("0x10");
    EXPECT_EQ(static_cast<long>(v), 16);
    v = Variant("-1");
    // The result is 32 bits wide even where unsigned long has 64.
    EXPECT_EQ(static_cast<unsigned long>(v), 0xFFFFFFFFUL);
    // Too large a number keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(static_cast<short>(Variant("70000")), static_cast<short>(70000 & 0xFFFF));
    EXPECT_DOUBLE_EQ(static_cast<double>(Variant("2.5")), 2.5);

    VariantMap map;
    map["a"] = Variant(1);
    v = map;
    EXPECT_EQ(v.type(), Variant::Map);
    EXPECT_EQ(v.toString(), "{\"a\":1}");

    // The type takes part in the comparison: both print as 5, but a text and an integer differ.
    EXPECT_TRUE(Variant("5") != Variant(5));
    EXPECT_FALSE(Variant(5) != Variant(5));
}

TEST(OrsineVariantMap, EraseMergeCompareAndPrint)
{
    VariantMap map(std::map<std::string, Variant>{
        {"a", Variant(1)}, {"a/b", Variant(2)}, {"a/c", Variant(3)}, {"ab", Variant(4)}});
    // Erasing a key takes the keys below it along, "a/b" and "a/c". "ab" merely begins with the
    // same letter and stays.
    map.erase("a");
    EXPECT_EQ(map.keys(), std::vector<std::string>{"ab"});

    VariantMap other;
    other["ab"] = Variant(9);
    other["baud"] = Variant(115200);
    // Merging only adds: "ab" is already there and keeps 4, not the 9 of the other map, while
    // "baud" is new and comes in.
    map.merge(other);
    EXPECT_EQ(map["ab"], Variant(4));
    EXPECT_EQ(map["baud"], Variant(115200));
    EXPECT_TRUE(map != other);
    other["ab"] = Variant(4);
    EXPECT_TRUE(map == other);

    // Both columns hold ten characters with a space on either side, hence the twelve dashes. Data
    // rows put ':' between key and value where the heading has '|'.
    EXPECT_EQ(map.toString(), "+------------+------------+\n"
                              "| KEY        | VALUE      |\n"
                              "+------------+------------+\n"
                              "| ab         : 4          |\n"
                              "| baud       : 115200     |\n"
                              "+------------+------------+\n");
}

TEST(OrsineUtils, FileNames)
{
    // The whole path is searched, so a dot in a folder name counts as well: "a.b/c" gives ".b/c".
    struct {
        const char* path;
        const char* extension;
    } extensions[] = {{"/var/tmp/pkg.mfh", ".mfh"}, {"/var/tmp/pkg", ""}, {"a.b/c", ".b/c"}};
    for (const auto& c : extensions)
        EXPECT_EQ(Utils::getFileExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(Utils::changeFileExt("pkg.tar", ".mfh"), "pkg.mfh");
    EXPECT_EQ(Utils::changeFileExt("pkg", ".mfh"), "pkg.mfh");
    // Both '/' and '\' separate names here, and the last separator in the path decides.
    EXPECT_EQ(Utils::getFilenameFromFilepath("/a/b\\c.txt"), "c.txt");
    EXPECT_EQ(Utils::getFilenameFromFilepath("c.txt"), "c.txt");
    EXPECT_EQ(Utils::getPathFromFilepath("/a/b/c.txt"), "/a/b");
    // With no folder in the path, the input comes back whole, not empty.
    EXPECT_EQ(Utils::getPathFromFilepath("c.txt"), "c.txt");

    // One decimal digit per byte, the highest first. Zero still gives one digit; a negative number
    // gives none.
    EXPECT_EQ(Utils::decToBCD(1905), (std::vector<uint8_t>{1, 9, 0, 5}));
    EXPECT_EQ(Utils::decToBCD(0), (std::vector<uint8_t>{0}));
    EXPECT_TRUE(Utils::decToBCD(-3).empty());

    std::ostringstream out;
    // Seventeen bytes are one more than a row of 16 holds, so the dump has to wrap. Each byte is
    // followed by a space, also at the end of a row.
    std::vector<uint8_t> bytes(17);
    bytes[0] = 0xAB;
    Utils::printVector(bytes, out);
    EXPECT_EQ(out.str(), "Size : 17\nab 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n00 \n");
}

TEST(OrsineUtils, LinksAndFolders)
{
    testsupport::TempDir dir;
    dir.write("target", "x");
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    EXPECT_TRUE(Utils::isSymlink(dir.file("link")));
    EXPECT_FALSE(Utils::isSymlink(dir.file("target")));
    EXPECT_FALSE(Utils::isSymlink(dir.file("absent")));
    // The link's text comes back as stored, relative and not resolved; a path that is no link
    // comes back itself.
    EXPECT_EQ(Utils::readSymlink(dir.file("link")), "target");
    EXPECT_EQ(Utils::readSymlink(dir.file("target")), dir.file("target"));
    EXPECT_TRUE(pathExists(dir.path()));
    // Only folders count: a regular file gives false although it is there.
    EXPECT_FALSE(pathExists(dir.file("target")));

    // Outside text never reaches a shell: one folder of that very name.
    const std::string odd = dir.file("x';touch " + dir.file("ran") + ";'");
    EXPECT_TRUE(Utils::makePath(odd + "/deep/er"));
    struct stat info {};
    EXPECT_EQ(stat((odd + "/deep/er").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back
    // at once. A umask of 077 would make the expected mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    EXPECT_NE(stat(dir.file("ran").c_str(), &info), 0);
    EXPECT_TRUE(Utils::makePath(odd));  // already there
    // A level that is a file cannot become a folder.
    EXPECT_FALSE(Utils::makePath(dir.file("target") + "/sub"));
}

TEST(OrsineString, Additions)
{
    std::string text = "MiXed";
    String::toUpper(text);
    EXPECT_EQ(text, "MIXED");
    const std::string constant = "ABC";
    EXPECT_EQ(String::toLower(constant), "abc");

    // Characters inside the text count too: "a\r\nb\n" loses its '\r' and its last '\n' but keeps
    // the first '\n'.
    struct {
        std::string in;
        std::string out;
    } newlines[] = {{"line\r\n", "line"}, {"a\nb", "ab"}, {"a\r\nb\n", "a\nb"}, {"plain", "plain"}};
    for (auto c : newlines) {
        String::removeTrailingNewLineChar(c.in);
        EXPECT_EQ(c.in, c.out);
    }

    text = "value # comment";
    // Each character of the second argument starts a comment by itself. The space before the '#'
    // is kept.
    String::removeComments(text, "#;");
    EXPECT_EQ(text, "value ");
    EXPECT_EQ(String::extract("key=[value] rest", "[", "]"), "value");
    EXPECT_EQ(String::extract("<<a>>", "<<", ">"), "a");
    EXPECT_EQ(String::extract("none", "[", "]"), "");
    // Without the closing mark, the rest of the text is the result; without the opening one, it is
    // empty.
    EXPECT_EQ(String::extract("x[tail", "[", "]"), "tail");
    const uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(String::toHex(bytes, 2), "0AFF");
}

TEST(OrsineSerialPort, Queries)
{
    testsupport::PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slavePath(), 115200, 500, 8, 1, 0));
    unsigned rate = 0;
    ASSERT_TRUE(port.getBaudrate(rate));
    EXPECT_EQ(rate, 115200u);

    // The rate is changed past the class, on the descriptor itself. 4800 is reported as 9600, and
    // the call still succeeds.
    termios t = pty.slaveSettings();
    cfsetospeed(&t, B4800);
    cfsetispeed(&t, B4800);
    ASSERT_EQ(tcsetattr(port.fd(), TCSANOW, &t), 0);
    ASSERT_TRUE(port.getBaudrate(rate));
    EXPECT_EQ(rate, 9600u);

    int ms = 7;
    ASSERT_TRUE(port.getReadTimeout(ms));
    EXPECT_EQ(ms, 500);
    ASSERT_TRUE(port.setReadTimeout(-1));
    ASSERT_TRUE(port.getReadTimeout(ms));
    EXPECT_EQ(ms, -1);
    ASSERT_TRUE(port.setReadTimeout(0));
    ASSERT_TRUE(port.getReadTimeout(ms));
    EXPECT_EQ(ms, 0);

    // A pseudo-terminal has no serial driver flags: the error is kept.
    bool low = false;
    EXPECT_FALSE(port.getLowLatency(low));
    EXPECT_NE(port.error(), 0);
    port.setError(0);
    EXPECT_EQ(port.error(), 0);

    ASSERT_TRUE(port.setReadTimeout(1000));
    // getline drops '\r' and '\n' inside the line and consumes the ';' without storing it. What
    // follows stays for the next read.
    pty.write(std::string("ab\rc\nd;rest"));
    std::string line;
    EXPECT_TRUE(port.getline(line, ';'));
    EXPECT_EQ(line, "abcd");
    std::vector<uint8_t> bytes;
    EXPECT_EQ(port.readBytes(bytes), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "rest");
    line.clear();
    EXPECT_FALSE(port.getline(line, ';'));  // timeout
}

TEST(OrsineClock, HardwareClockWithOffset)
{
    struct tm evening {};
    evening.tm_year = 2026 - 1900;
    evening.tm_mon = 11;
    evening.tm_mday = 31;
    evening.tm_hour = 23;
    evening.tm_min = 30;
    // 23:30 UTC on 31 December: one hour more carries into the minute-independent fields up to the
    // year, giving 00:30 on 1 January 2027.
    fakeNow = timegm(&evening);

    Clock::setOffsetFromUTC(3600);
    const struct tm local = Clock::getTime();
    EXPECT_EQ(local.tm_year, 2027 - 1900);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 30);
    const struct tm utc = Clock::getTimeUTC();
    EXPECT_EQ(utc.tm_mday, 31);
    EXPECT_EQ(utc.tm_hour, 23);
    EXPECT_EQ(Clock::seconds(), fakeNow + 3600);
    // The current time includes the offset but this start does not, so the difference is the
    // offset itself. A start taken from seconds() would match.
    EXPECT_EQ(Clock::elapsedSeconds(fakeNow), 3600);
    Clock::setOffsetFromUTC(0);
    EXPECT_EQ(Clock::getTime().tm_hour, 23);
    // The checks above are EXPECTs, which do not leave the test, so this reset is reached even
    // when one fails.
    fakeNow = 0;
}

TEST(OrsineRuntime, ThreadDetachAndTryLock)
{
    // Static, so the lambda can use it without a capture.
    static std::atomic<bool> ran{false};
    Thread thread([](void*) { ran = true; });
    EXPECT_FALSE(thread.detach());
    ASSERT_TRUE(thread.run());
    while (!ran)
        Thread::yield();
    EXPECT_TRUE(thread.detach());
    EXPECT_FALSE(thread.detach());
    // A detached thread still reports running. Waiting here keeps the Thread object alive until
    // its function has ended.
    while (thread.running())
        Thread::yield();

    Mutex mutex;
    EXPECT_TRUE(mutex.trylock());
    // A second try from the same thread fails at once: the mutex is not recursive.
    EXPECT_FALSE(mutex.trylock());
    EXPECT_TRUE(mutex.unlock());
}
