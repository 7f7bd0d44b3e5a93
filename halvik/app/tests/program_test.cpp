// The halvik program end to end, offscreen: a copy of the program with a
// package beside it updates the simulated reader on a pseudo-terminal.
#include "calypso/CalypsoSam.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The POSIX environment of this process, ended by a null pointer; runProgram copies most of it for
// the child.
extern char** environ;

namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// and not as an exception. Binary mode matters for the PPM picture read below.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the 32 raw digest bytes, not hexadecimal text. Comparing digests keeps a failed check
// from printing the whole package.
std::string sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

struct ProgramRun {
    // Stays -1 when the program could not be started, ran past its limit or was ended by a signal;
    // in the first two cases out and err stay empty as well.
    int status = -1;
    std::string out, err;
};

// Runs the program copy in dir with arguments; stdout and stderr to files.
ProgramRun runProgram(const testsupport::TempDir& dir, std::vector<std::string> args, std::chrono::seconds limit)
{
    const std::string program = dir.file("halvik");
    // argv holds pointers into program and args, so both must stay unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // No port of this machine is ever probed: the scan list is empty. Qt's
    // runtime folder is the run's own (without one Qt makes runtime-<user>
    // in the shared temporary folder).
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                 "HALVIK_TEST_TIMING=scan=100,scans=2,probe=1000,result=10000,end=50",
                                 "HALVIK_TEST_PORTS=", "HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path()};
    // Inherited entries that would compete with the settings above are left out by prefix:
    // QT_QPA_PLATFORM=xcb is dropped, PATH is kept.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0)
            env.push_back(entry);
    }
    // Pointers are taken only once env is complete, since a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes to files rather than pipes, so it cannot block on a full pipe while the
    // loop below only waits for its end.
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProgramRun run;
    // posix_spawn returns an error number instead of -1, so anything but 0 means that no child
    // exists to wait for.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        return run;
    posix_spawn_file_actions_destroy(&actions);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs, so the loop polls every 20 ms and
    // can enforce the limit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, so that no zombie remains; the run keeps its
            // status of -1.
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(dir.file("out.txt"));
    run.err = readFile(dir.file("err.txt"));
    return run;
}

class HalvikProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test has its own copy in a fresh folder, so a package can be put beside the program
        // without touching the build folder.
        std::filesystem::copy_file(HALVIK_PROGRAM, dir.file("halvik"));
        std::filesystem::permissions(dir.file("halvik"), std::filesystem::perms::owner_all);
    }
    testsupport::TempDir dir;
};

TEST_F(HalvikProgram, WithoutArgumentsShowsTheUsage)
{
    const ProgramRun run = runProgram(dir, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("ERROR : command string not have arguments. Example : \n./"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(" 'reader_version_file_name.mfh' 'reader_port' \n"), std::string::npos) << run.err;
    // Dashes, version line and the following message form one string, so the search also proves
    // that they follow each other without a gap.
    std::string banner(58, '-');
    banner.append("#PROGRAM_VERSION;halvik;19.02.07\nCreate information screen");
    EXPECT_NE(run.out.find(banner), std::string::npos) << run.out;
}

TEST_F(HalvikProgram, UpdatesTheReaderEndToEnd)
{
    std::string package;
    // As 31 is odd, any 256 bytes in a row hold each byte value once (7, 38, 69 and so on),
    // including the control bytes that ZMODEM has to escape.
    for (int i = 0; i < 40000; ++i)
        package += char((i * 31 + 7) & 0xFF);
    // The version 2.11-0 stands only in this name, not in the content; the output is expected to
    // show it, while the reader still reports 2.10-7.
    const std::string name = "DEDAD_FIRMWARE__2.11-0.P.mfh";
    dir.write(name, package);

    testsupport::PtyPair pty;
    sim::DedadReader reader(pty);
    reader.insert(1, std::make_shared<sim::CalypsoSam>());
    reader.setUpgradeResult(1);

    // The package is given by its bare name and lies beside the program copy, not in the working
    // directory, which the child inherits from the test.
    const ProgramRun run = runProgram(dir, {name, pty.slavePath()}, std::chrono::seconds(120));
    // Status 0 alone proves little, as a missing package ends with 0 too; the checks on the
    // reader's side show that the update took place.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Port = '" + pty.slavePath() + "' Buff = '0700082232"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("baudRate =115200"), std::string::npos);
    EXPECT_NE(run.out.find("DEDAD reader found on '" + pty.slavePath() + "'. Software version is: \"2.10-7\""),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("#PROGRAM_VERSION;tessamir;2.11-0"), std::string::npos);

    ASSERT_EQ(reader.firmware().size(), 1u);
    EXPECT_EQ(reader.firmware()[0].name, name);
    const sim::Bytes received = reader.firmware()[0].content;
    EXPECT_EQ(sha256(std::string(received.begin(), received.end())), sha256(package)) << reader.receiverLog() << run.err;
    const auto commands = reader.commands();
    ASSERT_GE(commands.size(), 3u);
    // The last three commands are pinned in order: upgrade (9), LEDs (6), reboot (10). The size
    // check before keeps end() - 3 inside the vector.
    EXPECT_EQ(std::vector<uint8_t>(commands.end() - 3, commands.end()), (std::vector<uint8_t>{9, 6, 10}));
    EXPECT_EQ(reader.ledCalls(), std::vector<uint8_t>{0x20});
}

TEST_F(HalvikProgram, MissingPackageEndsWithoutSending)
{
    testsupport::PtyPair pty;
    sim::DedadReader reader(pty);
    const ProgramRun run = runProgram(dir, {"absent.mfh", pty.slavePath()}, std::chrono::seconds(60));
    // The status is that of a successful run, so only the message and the reader's empty log tell
    // the two apart: the reader is not even asked for its version.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("not found."), std::string::npos) << run.err;
    EXPECT_TRUE(reader.frames().empty());
}

} // namespace

namespace {

// The demonstration as a user runs it by hand: from a folder of its own,
// with QT_QPA_PLATFORM=offscreen exported (as for the program alone) and
// without the test's source-tree variable; its exit status and log.
int runDemo(const testsupport::TempDir& dir, const std::string& timing)
{
    const std::string build = std::filesystem::path(HALVIK_PROGRAM).parent_path().string();
    // HALVIK_DEMO must be a string literal, as it is joined to its neighbours at compile time. The
    // shell changes folder first, so shot.png and demo.log land in dir.
    const std::string command = "cd '" + dir.path() + "' && env -u ULVO_SOURCE_DIR QT_QPA_PLATFORM=offscreen " +
                                "XDG_RUNTIME_DIR='" + dir.path() + "' " +
                                "HALVIK_TEST_PORTS= HALVIK_TEST_TIMING=" + timing + " " HALVIK_DEMO " '" + build +
                                "' shot.png > demo.log 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The demonstration under a virtual X display: a black 1024 × 768 window
// with the blue bar, converted to PPM and looked at.
TEST(HalvikScreenshot, BlackWindowWithTheBar)
{
    if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/xwd", X_OK) != 0)
        GTEST_SKIP() << "xvfb-run or xwd not installed";
    testsupport::TempDir dir;
    ASSERT_EQ(runDemo(dir, "probe=1000"), 0) << readFile(dir.file("demo.log"));
    EXPECT_NE(readFile(dir.file("demo.log")).find("reader updated with DEDAD_FIRMWARE__2.11-0.P.mfh"),
              std::string::npos);
    const std::string command = "pngtopnm '" + dir.file("shot.png") + "' > '" + dir.file("shot.ppm") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string ppm = readFile(dir.file("shot.ppm"));
    // Searching backwards from position 0 is a prefix test. A maximum of 255 means one byte per
    // colour, which the size check and the pixel loop depend on.
    ASSERT_EQ(ppm.rfind("P6\n1024 768\n255\n", 0), 0u) << ppm.substr(0, 20);
    const size_t start = std::string("P6\n1024 768\n255\n").size();
    // 16 header bytes and 1024 × 768 × 3 = 2,359,296 colour bytes: a cut or padded picture fails
    // here before any pixel is counted.
    ASSERT_EQ(ppm.size(), start + 1024 * 768 * 3);
    size_t black = 0, blue = 0, white = 0;
    for (size_t i = start; i + 2 < ppm.size(); i += 3) {
        // The casts are needed where char is signed: a full colour byte would otherwise read as -1
        // and never equal 255.
        const uint8_t r = uint8_t(ppm[i]), g = uint8_t(ppm[i + 1]), b = uint8_t(ppm[i + 2]);
        black += r == 0 && g == 0 && b == 0;
        blue += r == 0 && g == 0 && b == 255;
        white += r == 255 && g == 255 && b == 255;
    }
    // More than 707,788 of the 786,432 pixels must be pure black. Blended edge pixels of the text
    // fall into none of the three counts.
    EXPECT_GT(black, size_t(1024 * 768 * 9 / 10));
    EXPECT_GT(blue, 0u);  // the bar
    EXPECT_GT(white, 0u); // title and status
}

// A reader whose download result never comes in time: Halvik gives up
// (with status 0), and the demonstration says so with a failing status.
TEST(HalvikScreenshot, AFailedUpdateFailsTheDemonstration)
{
    if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/xwd", X_OK) != 0)
        GTEST_SKIP() << "xvfb-run or xwd not installed";
    testsupport::TempDir dir;
    // The shell's status could be non-zero for other reasons, so the log must also name the failed
    // update.
    EXPECT_NE(runDemo(dir, "result=1,tick=1000"), 0) << readFile(dir.file("demo.log"));
    EXPECT_NE(readFile(dir.file("demo.log")).find("update failed"), std::string::npos)
        << readFile(dir.file("demo.log"));
}

} // namespace
