// ZMODEM receiver over a pseudo-terminal: files from our own sender (through
// a relay that can drop bytes) and from zmodem.js, hostile offers, resume,
// cancelling, a silent line, and frames built here with their own CRCs.
#include <gtest/gtest.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "ZmodemSender.h"

#include "other/zmodem/libzmodem/log.h"
#include "other/zmodem/libzmodem/zm.h"
#include "other/zmodem/libzmodem/zmodem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::randomBytes;
using testsupport::ZmodemSender;

// A file that cannot be opened reads as an empty string, so for an empty file this alone does not
// show that it exists; the list of completed files does.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file below dir, as paths relative to it.
std::vector<std::string> listTree(const std::string& dir)
{
    // Folders are listed as well as files, and links to folders are not entered. The order of a
    // directory walk is unspecified, hence the sort before lists are compared.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Filled by the three callbacks through their user pointer, on the receiver's thread. Tests that
// check it first take the receiver's result from its future, which makes the reads here safe
// without a lock.
struct Calls {
    std::vector<std::string> offered;
    std::vector<long> offeredSizes;
    std::vector<std::string> completed;
    int ticks = 0;
    long lastTickBytes = 0;
    int acceptFirst = -1; // accept only this many offers (-1: all)
};

int onApprove(const char* name, long size, long, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    calls->offered.emplace_back(name);
    calls->offeredSizes.push_back(size);
    // The offer has already been added, so the count includes it: with acceptFirst 1 the first
    // offer gives 1 <= 1 and is taken, the second gives 2 <= 1 and is refused.
    return calls->acceptFirst < 0 || int(calls->offered.size()) <= calls->acceptFirst;
}

int onTick(const char*, long received, long, long, int, int, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    ++calls->ticks;
    calls->lastTickBytes = received;
    return 1;
}

void onComplete(const char* name, int, unsigned, long, void* user)
{
    static_cast<Calls*>(user)->completed.emplace_back(name);
}

// Returns a raw 8-bit line, or -1 if the terminal cannot be opened. O_NOCTTY keeps it from
// becoming the test process's controlling terminal. The settings start from zero, so CREAD has to
// be added for input to arrive, and CLOCAL makes the line ignore modem signals.
int openLine(const testsupport::PtyPair& pty)
{
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        t.c_cflag |= CREAD | CLOCAL;
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Copies bytes between two pty masters in both directions; the sender's
// bytes (a -> b) can lose a few at given offsets. Counts ZRPOS headers
// coming back.
class Relay {
public:
    Relay(int a, int b, std::vector<std::pair<long, int>> drops = {})
        : m_drops(std::move(drops)), m_forward([this, a, b] { pump(a, b, true); }),
          m_back([this, a, b] { pump(b, a, false); })
    {
    }
    // The pumps wake from poll() at least every 50 ms and then look at the flag. Both are joined
    // before the members they use are destroyed.
    ~Relay()
    {
        m_stop = true;
        m_forward.join();
        m_back.join();
    }
    int zrposCount() const { return m_zrpos; }

private:
    // Runs on a thread of its own for one direction. The offset counts the bytes read, dropped
    // ones included, so the drop positions refer to the stream as the sender wrote it, with
    // anything it sends again counted too.
    void pump(int from, int to, bool forward)
    {
        std::vector<char> buf(65536);
        std::string tail;
        long offset = 0;
        while (!m_stop) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0)
                continue;
            std::string chunk(buf.data(), size_t(n));
            std::string out;
            for (size_t i = 0; i < chunk.size(); ++i, ++offset) {
                bool drop = false;
                // A drop {30000, 3} loses the bytes at offsets 30000, 30001 and 30002. Nothing is
                // dropped on the way back.
                for (auto [at, len] : m_drops)
                    drop |= forward && offset >= at && offset < at + len;
                if (!drop)
                    out += chunk[i];
            }
            if (!forward) {
                tail += chunk;
                // A header can be split between two reads, so the last bytes are kept for the next
                // round: a chunk ending in "\x18" "B0" and one starting with "9" still count as
                // one ZRPOS. A counted marker is erased together with what precedes it, so it is
                // not counted twice.
                for (size_t at; (at = tail.find("\x18" "B09")) != std::string::npos;) {
                    ++m_zrpos;
                    tail.erase(0, at + 4);
                }
                if (tail.size() > 4)
                    tail.erase(0, tail.size() - 4);
            }
            writeAll(to, out);
        }
    }
    // A terminal may take only part of the data, or none while its buffer is full. The loop then
    // waits for room and goes on, since a byte lost here would be a drop the test did not ask for.
    static void writeAll(int fd, const std::string& s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(fd, s.data() + done, s.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }

    // The threads are declared last because members are initialised in this order: the pumps use
    // the drops, the flag and the counter as soon as they start.
    std::vector<std::pair<long, int>> m_drops;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_zrpos{0};
    std::thread m_forward;
    std::thread m_back;
};

// The receiver's stop flag is set as its callers set it: by a signal
// handler, run here on the receiving thread itself, so the flag is never
// written on one thread while another reads it.
volatile sig_atomic_t gStop = 0;
extern "C" void onStopSignal(int)
{
    gStop = 1;
}

// Sets up a pseudo-terminal with the receiver on its slave end and the test, or a sender process,
// on its master end. A test starts the receiver in the background, plays or starts the sender,
// then takes the receiver's result from the future and looks at the store folder and the recorded
// callbacks.
class Receive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SA_RESTART is not set, so the signal interrupts a blocked read instead of letting it
        // resume, and the receiver gets to look at the flag.
        struct sigaction action{};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
        gStop = 0;
        store = root.path() + "/store";
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        fd = openLine(pty);
        ASSERT_GE(fd, 0);
        // Kept for comparison after a session, when the receiver must have put the line settings
        // back.
        before = pty.slaveSettings();
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }

    // The receiver on the line, in the background.
    std::future<int> startReceiver(int timeout = 5)
    {
        // The future of std::async waits for its thread when it is destroyed. A test that leaves
        // early on a failed assertion therefore still lets the receiver finish before TearDown
        // closes the line under it.
        return std::async(std::launch::async, [this, timeout] {
            // Stored by the receiving thread itself, so stopReceiver() may be called only once the
            // receiver is known to run, for example after a header from it has been read.
            receiverThread = pthread_self();
            zmodem_line_t line{fd, fd, 0, nullptr, &gStop};
            return zmodem_receive_line(&line, store.c_str(), maxBytes, onApprove, onTick, onComplete, &calls,
                                       timeout);
        });
    }

    // Asks the running receiver to give up, as a signal handler would.
    void stopReceiver() { ASSERT_EQ(pthread_kill(receiverThread.load(), SIGUSR1), 0); }

    // Writes the file into the sender's folder and returns its full path there. The name offered
    // to the receiver can be set separately, which lets a test offer names that could not exist as
    // files.
    std::string addFile(const std::string& name, const std::string& content)
    {
        src.write(name, content);
        return src.file(name);
    }

    // Runs zmodem.js's sender against the receiver; (receiver result, sender status).
    // The receiver waits up to 20 s for Node to start on a loaded machine.
    std::pair<int, int> fromZmodemJs(const std::vector<ZmodemSender::File>& files,
                                     ZmodemSender::Options options = {}, int timeout = 20)
    {
        testsupport::ZmodemPeer::script("sender.js"); // not installed: says so before a receiver waits
        auto rx = startReceiver(timeout);
        ZmodemSender tx(pty.master(), files, root.path() + "/sender.log", options);
        // The sender is waited for first and its report kept in senderLog, so that a failing check
        // on the receiver's result can print what the sender saw.
        const int status = tx.wait(60s);
        senderLog = tx.report();
        return {rx.get(), status};
    }

    testsupport::PtyPair pty;
    testsupport::TempDir root; // the store folder is root/store: root shows what leaked out
    testsupport::TempDir src;
    std::string store;
    int fd = -1;
    long maxBytes = 0; // the receiver's bound on a file; 0: its default
    std::atomic<pthread_t> receiverThread{}; // the last receiver started
    termios before{};
    Calls calls;
    std::string senderLog;
};

// ---- real senders ----

TEST_F(Receive, FilesFromZmodemJsArriveIdenticalWithTimesAndModes)
{
    // 8191 and 8192 lie just below and exactly at a full 8 KiB block; 0 and 1 are the smallest
    // sizes, and the last needs many blocks.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty.mfh", 0}, {"one.mfh", 1}, {"sub.mfh", 8191}, {"whole.mfh", 8192}, {"big.mfh", 300000}};
    std::vector<ZmodemSender::File> offers;
    unsigned seed = 1;
    for (auto& [name, size] : files)
        offers.push_back({addFile(name, randomBytes(size, seed++)), std::nullopt, 0640u});
    offers.push_back({addFile("deep.mfh", "nested"), std::string("a/b/deep.mfh"), 0644u});
    // The first entry is the access time, the second the modification time that has to arrive. It
    // is set after the file is written, because writing would replace it.
    const struct timespec times[2] = {{0, UTIME_NOW}, {1600000000, 0}};
    utimensat(AT_FDCWD, src.file("big.mfh").c_str(), times, 0);

    auto [result, status] = fromZmodemJs(offers);
    ASSERT_EQ(result, 0) << senderLog;
    EXPECT_EQ(status, 0) << senderLog;

    // Starting again from the same seed in the same order produces the same contents, so they need
    // not be kept.
    seed = 1;
    for (auto& [name, size] : files)
        EXPECT_EQ(readFile(store + "/" + name), randomBytes(size, seed++)) << name;
    EXPECT_EQ(readFile(store + "/a/b/deep.mfh"), "nested");
    struct stat st{};
    ASSERT_EQ(stat((store + "/big.mfh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The sender offered only a path, and the folders in it are created by the receiver, open to
    // their owner alone.
    ASSERT_EQ(stat((store + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(calls.completed.size(), offers.size());
    EXPECT_EQ(calls.completed.front(), store + "/empty.mfh");
    EXPECT_EQ(calls.completed.back(), store + "/a/b/deep.mfh");
    // The approver is shown the same full path that is later reported as complete.
    EXPECT_EQ(calls.offered, calls.completed);
    EXPECT_EQ(calls.offeredSizes[4], 300000);
    EXPECT_GT(calls.ticks, 0);
    testsupport::expectSameLineSettings(before, pty.slaveSettings());
}

// The flags in the receiver's ZRINIT change from 35 (0x23) to 99 (0x63). The difference is 64
// (0x40), the bit that asks for control characters to be escaped.
TEST_F(Receive, ControlCharacterEscapingAskedInZsinitShowsInLaterZrinits)
{
    // zmodem.js asks for escaping with ZSINIT before its first offer.
    auto [result, status] = fromZmodemJs({{addFile("x.mfh", randomBytes(5000, 3))}});
    ASSERT_EQ(result, 0) << senderLog;
    EXPECT_NE(senderLog.find("\"flags\":35"), std::string::npos) << senderLog;  // 0x23 first
    EXPECT_NE(senderLog.find("\"flags\":99"), std::string::npos) << senderLog;  // 0x63 after ZSINIT
    EXPECT_EQ(readFile(store + "/x.mfh"), randomBytes(5000, 3));
}

TEST_F(Receive, ResumeContinuesAnOwnPartialFileAtItsLengthRoundedDown)
{
    const std::string content = randomBytes(20000, 4);
    // The first 4096 bytes planted differ: they must be kept as they are.
    const std::string planted = std::string(4096, 'P') + content.substr(4096, 1000);
    root.write("store/r.mfh", planted);
    auto [result, status] = fromZmodemJs({{addFile("r.mfh", content)}}, {.resume = true});
    ASSERT_EQ(result, 0) << senderLog;
    EXPECT_NE(senderLog.find("\"offset\":4096"), std::string::npos) << senderLog;
    EXPECT_EQ(readFile(store + "/r.mfh"), std::string(4096, 'P') + content.substr(4096));
}

TEST_F(Receive, SenderCancellingMidFileLeavesNoPartialFile)
{
    auto [result, status] = fromZmodemJs({{addFile("c.mfh", randomBytes(400000, 5))}}, {.cancelAfter = 100000});
    // The receiver reports a cancelled session as 128. Neither the file's name nor a temporary
    // file may remain.
    EXPECT_EQ(result, 128);
    EXPECT_EQ(status, 3) << senderLog;
    EXPECT_TRUE(listTree(store).empty());
    EXPECT_TRUE(calls.completed.empty());
}

// Our own sender on a second line, joined to the receiver's by a relay.
class ReceiveFromOurSender : public Receive {
protected:
    // The sender runs on the calling thread and returns when its session is over, so the receiver
    // has to be in the background before it starts. The relay must outlive both, since their last
    // bytes still pass through it. The list only points into paths, which lives until the call
    // returns.
    int send(const std::vector<std::string>& paths, std::vector<std::pair<long, int>> drops = {})
    {
        int senderFd = openLine(senderPty);
        Relay relay(senderPty.master(), pty.master(), std::move(drops));
        auto rx = startReceiver();
        std::vector<const char*> list;
        for (auto& p : paths)
            list.push_back(p.c_str());
        zmodem_line_t line{senderFd, senderFd, 0, nullptr, nullptr};
        senderResult = zmodem_send_line(&line, int(list.size()), list.data(), nullptr, nullptr, nullptr, 5);
        const int result = rx.get();
        zrpos = relay.zrposCount();
        close(senderFd);
        return result;
    }

    testsupport::PtyPair senderPty;
    int senderResult = -1;
    int zrpos = 0;
};

TEST_F(ReceiveFromOurSender, FilesArriveIdentical)
{
    const auto a = randomBytes(70000, 6), b = randomBytes(1, 7);
    ASSERT_EQ(send({addFile("a.mfh", a), addFile("b.mfh", b)}), 0);
    EXPECT_EQ(senderResult, 0);
    EXPECT_EQ(readFile(store + "/a.mfh"), a);
    EXPECT_EQ(readFile(store + "/b.mfh"), b);
    EXPECT_EQ(calls.completed, (std::vector<std::string>{store + "/a.mfh", store + "/b.mfh"}));
    // The last tick belongs to the second file, one byte long: the count of received bytes starts
    // again with each file.
    EXPECT_EQ(calls.lastTickBytes, 1);
}

TEST_F(ReceiveFromOurSender, BytesDroppedOnTheLineAreAskedForAgain)
{
    // One mebibyte, so the three drops, the last of them at 900000, fall well inside the data.
    const auto data = randomBytes(1 << 20, 8);
    ASSERT_EQ(send({addFile("d.mfh", data)}, {{30000, 3}, {400000, 1}, {900000, 50}}), 0);
    EXPECT_EQ(readFile(store + "/d.mfh"), data);
    EXPECT_GE(zrpos, 2); // the first ZRPOS plus at least one asking again
}

TEST_F(ReceiveFromOurSender, TheApproverDecidesWhichFilesAreStored)
{
    calls.acceptFirst = 1;
    // A refusal skips that file only; the session still ends with 0.
    ASSERT_EQ(send({addFile("first.mfh", "one"), addFile("second.mfh", "two")}), 0);
    EXPECT_EQ(calls.offered.size(), 2u);
    EXPECT_EQ(listTree(store), std::vector<std::string>{"first.mfh"});
    EXPECT_EQ(calls.completed, std::vector<std::string>{store + "/first.mfh"});
}

// ---- hostile offers ----

struct Hostile {
    const char* name;
    bool cancels; // the whole session ends (else only the file is skipped)
};

// These names are refused before the approver is asked, and the refusal ends the session for both
// sides with 128 and 2. Listing the root instead of the store folder shows a file that landed one
// level up as well.
TEST_F(Receive, NamesPointingOutsideTheStoreFolderCancelTheSession)
{
    for (const char* name : {"../x.mfh", "a/../../x.mfh", "a/..", "/etc/x.mfh", "a//b.mfh", "./x.mfh", "a/"}) {
        SCOPED_TRACE(name);
        calls = {};
        auto [result, status] = fromZmodemJs({{addFile("x.mfh", "evil"), std::string(name)}});
        EXPECT_EQ(result, 128);
        EXPECT_EQ(status, 2) << senderLog;
        EXPECT_TRUE(calls.offered.empty());
        EXPECT_EQ(listTree(root.path()), (std::vector<std::string>{"sender.log", "store"}));
        std::remove((root.path() + "/sender.log").c_str());
        // Left in the terminal, these bytes would be the first thing the next round's sender reads
        // and would cancel it.
        pty.read(100ms); // the cancel sequence
    }
    EXPECT_FALSE(fs::exists("/etc/x.mfh"));
}

// The offered file holds an address and port in the form of a request to connect. A real listener
// stands behind it, so a connection would be noticed. The file offered after it shows that only
// the request was skipped and the session went on.
TEST_F(Receive, ConnectionRequestFileIsSkippedWithoutConnecting)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one, and getsockname() then tells which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string request = "[127.0.0.1]<" + std::to_string(ntohs(addr.sin_port)) + ">\n";

    auto [result, status] = fromZmodemJs(
        {{addFile("tcp", request), std::string("$tcp$.t")}, {addFile("after.mfh", "still here")}});
    EXPECT_EQ(result, 0) << senderLog;
    EXPECT_NE(senderLog.find("\"skipped\":true"), std::string::npos);
    EXPECT_EQ(listTree(store), std::vector<std::string>{"after.mfh"});
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the receiver connected";
    close(listener);
}

TEST_F(Receive, ASenderSlowBetweenItsOffersIsNotHurried)
{
    // zmodem.js takes no header between two offers nor before its end: our
    // ZRINIT after a file or ZSKIP after a refusal, repeated while it is busy,
    // would reach it as a new one.
    calls.acceptFirst = 1;
    // The pause is longer than the second or so after which a receiver facing a silent sender
    // repeats its ZRINIT. Accepting only the first file covers both waits: the one after a stored
    // file and the one after a refusal.
    auto [result, status] = fromZmodemJs({{addFile("a.mfh", "one")}, {addFile("b.mfh", "two")}}, {.pauseMs = 1500});
    EXPECT_EQ(result, 0) << senderLog;
    EXPECT_EQ(status, 0) << senderLog;
    EXPECT_EQ(calls.offered.size(), 2u);
    EXPECT_EQ(listTree(store), std::vector<std::string>{"a.mfh"});
}

TEST_F(Receive, SetuidAndWorldWritableModesAreDropped)
{
    auto [result, status] = fromZmodemJs({{addFile("m.mfh", "x"), std::nullopt, 04777u}});
    ASSERT_EQ(result, 0) << senderLog;
    struct stat st{};
    ASSERT_EQ(stat((store + "/m.mfh").c_str(), &st), 0);
    // 04777 loses the setuid bit (04000) and write permission for group and others (022), which
    // leaves 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The first four offers each aim at one planted obstacle: a linked folder, a linked file, a file
// and a folder that belong to someone else. They are skipped one by one without ending the
// session, as the fifth, ordinary file shows.
TEST_F(Receive, PlantedLinksAndForeignFilesAreNotWrittenThrough)
{
    testsupport::TempDir outside;
    outside.write("target.mfh", "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (store + "/a").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("target.mfh").c_str(), (store + "/l.mfh").c_str()), 0);
    root.write("store/foreign.mfh", "theirs");
    ASSERT_EQ(mkdir((store + "/theirs").c_str(), 0777), 0);
    // Root is not held back by permission bits, so there only a different owner makes the file and
    // the folder foreign.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((store + "/foreign.mfh").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((store + "/theirs").c_str(), 65534, 65534), 0);
    } else {
        // Without root, files that cannot be opened stand in for foreign ones.
        ASSERT_EQ(chmod((store + "/foreign.mfh").c_str(), 0444), 0);
        ASSERT_EQ(chmod((store + "/theirs").c_str(), 0555), 0);
    }

    auto [result, status] = fromZmodemJs({{addFile("1", "evil"), std::string("a/target.mfh")},
                                          {addFile("2", "evil"), std::string("l.mfh")},
                                          {addFile("3", "evil"), std::string("foreign.mfh")},
                                          {addFile("4", "evil"), std::string("theirs/x.mfh")},
                                          {addFile("5", "good"), std::string("ok.mfh")}});
    EXPECT_EQ(result, 0) << senderLog;
    EXPECT_EQ(readFile(outside.file("target.mfh")), "keep");
    EXPECT_EQ(listTree(outside.path()), std::vector<std::string>{"target.mfh"});
    EXPECT_EQ(readFile(store + "/foreign.mfh"), "theirs");
    // The link itself must survive too: it is neither followed nor replaced by the received file.
    EXPECT_TRUE(fs::is_symlink(store + "/l.mfh"));
    EXPECT_TRUE(fs::is_empty(store + "/theirs"));
    EXPECT_EQ(readFile(store + "/ok.mfh"), "good");
    EXPECT_EQ(calls.completed, std::vector<std::string>{store + "/ok.mfh"});
}

TEST_F(Receive, SilentSenderGetsTenZrinitsAboutASecondApart)
{
    const auto start = std::chrono::steady_clock::now();
    auto rx = startReceiver(10);
    std::string seen;
    // The terminal is read while the receiver runs, both to collect its headers and to keep its
    // output from filling up.
    while (rx.wait_for(10ms) != std::future_status::ready) {
        auto bytes = pty.read(100ms);
        seen.append(bytes.begin(), bytes.end());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rx.get(), 128);
    size_t count = 0;
    // Moving on by one byte after a match is enough to find the next header, since this pattern
    // cannot overlap itself.
    for (size_t at = 0; (at = seen.find("**\x18" "B0100000023", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 10u);
    // Two seconds of slack below the nominal ten, while a receiver that hurries its repeats still
    // fails.
    EXPECT_GE(elapsed, 8s); // ten reads of one second each
}

// ---- frames built here, with their own CRCs ----

uint16_t crc16(const std::string& data)
{
    // CRC-16 with polynomial 0x1021, starting from zero and taking the highest bit first. For the
    // single byte 'h' it gives 0xEDAE.
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= uint16_t(c << 8);
        for (int i = 0; i < 8; i++)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string escape(const std::string& data)
{
    std::string out;
    for (unsigned char c : data) {
        // True for 0x00 to 0x1F and 0x80 to 0x9F. Such a byte is sent as 0x18 and the byte XOR
        // 0x40, so 0x8D becomes 0x18 0xCD. This covers 0x18 itself, which must not appear
        // unescaped in data.
        if ((c & 0x60) == 0) {
            out += '\x18';
            out += char(c ^ 0x40);
        } else {
            out += char(c);
        }
    }
    return out;
}

// Lowest byte first, as positions and CRC-32 values are sent: 2548 is 0x09F4 and becomes F4 09 00
// 00.
std::string le32(uint32_t v)
{
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The CRC is taken over the five raw bytes, not over their digits, and is appended high byte
// first. For type 8 with four zero bytes the digits are 0800000000022d. They have to be lower
// case.
std::string hexHeader(int type, const std::string& four)
{
    std::string body = std::string(1, char(type)) + four;
    const uint16_t crc = crc16(body);
    body += char(crc >> 8);
    body += char(crc);
    char hex[40] = {};
    // Without the cast to unsigned char, a byte from 0x80 up would be sign-extended and print as
    // "ff". The three bytes allowed are two digits and a terminator, which the next pair
    // overwrites.
    for (size_t i = 0; i < body.size(); ++i)
        snprintf(hex + 2 * i, 3, "%02x", (unsigned char)body[i]);
    return std::string("**\x18" "B") + hex + "\r\n";
}

// Type, payload and CRC are escaped, the prefix is not. The CRC-16 goes out high byte first, the
// CRC-32 low byte first. The parameter hides zlib's function of the same name, hence the leading
// colons.
std::string binHeader(int type, const std::string& four, bool crc32)
{
    std::string body = std::string(1, char(type)) + four;
    if (crc32) {
        const uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
        return std::string("*\x18" "C") + escape(body + le32(crc));
    }
    const uint16_t crc = crc16(body);
    return std::string("*\x18" "A") + escape(body + char(crc >> 8) + char(crc));
}

std::string subpacket(const std::string& data, char end, bool crc32)
{
    // The CRC covers the data and the frame end byte but not the 0x18 between them. It is computed
    // before escaping, and the frame end itself is sent as it is. Empty data with 'h' gives 18 68
    // ED AE under CRC-16.
    const std::string covered = data + end;
    std::string tail;
    if (crc32) {
        tail = le32(uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(covered.data()), uInt(covered.size()))));
    } else {
        const uint16_t crc = crc16(covered);
        tail = {char(crc >> 8), char(crc)};
    }
    return escape(data) + '\x18' + end + escape(tail);
}

enum { kZrinit = 1, kZsinit = 2, kZack = 3, kZfile = 4, kZskip = 5, kZfin = 8, kZrpos = 9, kZdata = 10, kZeof = 11 };

// Here the test itself plays the sender: it writes frames to the master end and reads the
// receiver's hex headers from it. The parameter selects CRC-32 or CRC-16 for the binary headers
// and subpackets.
class Frames : public Receive, public ::testing::WithParamInterface<bool> {
protected:
    // Next hex header from the receiver: (type, position), or (-1, 0).
    std::pair<int, uint32_t> nextHeader()
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const size_t at = buffer.find("**\x18" "B");
            // The prefix takes 4 bytes and the digits 14, so a header that has only partly arrived
            // stays in the buffer until more is read. Its CRC digits are not checked.
            if (at != std::string::npos && buffer.size() >= at + 4 + 14) {
                const std::string hex = buffer.substr(at + 4, 14);
                buffer.erase(0, at + 18);
                const unsigned long v = std::stoul(hex.substr(2, 8), nullptr, 16);
                // The digits are read as one big-endian number, whereas the position was sent
                // lowest byte first, so the bytes are swapped: "00040000" is 0x00040000 and
                // becomes 0x00000400, or 1024.
                const uint32_t pos = uint32_t(((v >> 24) & 0xFF) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) |
                                              ((v << 24) & 0xFF000000u));
                return {std::stoi(hex.substr(0, 2), nullptr, 16), pos};
            }
            if (std::chrono::steady_clock::now() > deadline)
                return {-1, 0};
            auto bytes = pty.read(100ms, 5ms);
            buffer.append(bytes.begin(), bytes.end());
        }
    }
    std::pair<int, uint32_t> expectHeader(int type)
    {
        auto h = nextHeader();
        // Only ZRINIT is passed over, and only when something else is wanted. Any other header, or
        // the -1 after five seconds without one, ends the loop and fails the check.
        while (h.first != type && h.first >= 0 && h.first == kZrinit)
            h = nextHeader(); // repeated ZRINITs while we were slow
        EXPECT_EQ(h.first, type);
        return h;
    }
    // The info is the file name, a zero byte and then optional text starting with the size,
    // followed by modification time and mode. The conversion goes into the last of the four header
    // bytes; 2 asks for text conversion and 3 for resuming. The frame end 'k' means that the
    // sender now waits for an answer.
    void offer(const std::string& info, int conversion = 0)
    {
        pty.write(binHeader(kZfile, std::string(3, '\0') + char(conversion), crc32) +
                  subpacket(info, 'k', crc32));
    }
    // Sends a whole frame with a single subpacket. The default end 'h' closes the frame, so the
    // receiver next expects a header; 'k' closes it too but also asks for an answer.
    void data(uint32_t pos, const std::string& bytes, char end = 'h')
    {
        pty.write(binHeader(kZdata, le32(pos), crc32) + subpacket(bytes, end, crc32));
    }
    // Ends the file and then the session, in the order the receiver needs: its ZRINIT after ZEOF
    // shows the file is done, and only then may ZFIN follow. The size is the position reached in
    // the bytes sent, which for a converted text file is more than what was stored.
    void finish(uint32_t size)
    {
        pty.write(binHeader(kZeof, le32(size), crc32));
        expectHeader(kZrinit);
        pty.write(hexHeader(kZfin, std::string(4, '\0')));
        expectHeader(kZfin);
        pty.write("OO");
    }

    const bool crc32 = GetParam();
    // Bytes read from the line but not yet used. A test that runs several sessions has to clear it
    // between them, or an old header would answer for a new one.
    std::string buffer;
};

TEST_P(Frames, OutOfOrderBlocksAreKeptAndWrittenInOrder)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    const std::string a = randomBytes(1024, 9), b = randomBytes(1024, 10), c = randomBytes(500, 11);
    offer(std::string("o.mfh") + '\0' + "2548 0 100644");
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    data(1024, b); // ahead: kept, the receiver asks for 0 again
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    data(2048, c);
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    // After this block the receiver has to send nothing until ZEOF: another ZRPOS would fail
    // finish(), which expects ZRINIT next.
    data(0, a);    // fills the gap: both kept blocks follow
    finish(2548);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(readFile(store + "/o.mfh"), a + b + c);
}

TEST_P(Frames, ASenderSlowToAnswerIsNotAskedAgainAtOnce)
{
    // A sender not scheduled for a while answers the first ZRPOS late; one
    // asked again meanwhile would reach it after its ZEOF. The receiver waits
    // 4 s of silence before asking again: any header read within 2.5 s of
    // the offer was sent too early, whatever the machine's speed.
    auto rx = startReceiver();
    expectHeader(kZrinit);
    const std::string a = randomBytes(700, 13);
    const auto offered = std::chrono::steady_clock::now();
    offer(std::string("s.mfh") + '\0' + "700");
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    // The line is read for the whole time and not just checked at the end, so a header sent at any
    // moment of the wait ends up in the buffer.
    while (std::chrono::steady_clock::now() < offered + 2500ms) {
        auto bytes = pty.read(100ms, 5ms);
        buffer.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(buffer.find("**\x18" "B"), std::string::npos) << "asked again within 2.5 s of silence";
    buffer.clear();
    data(0, a);
    finish(700);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(readFile(store + "/s.mfh"), a);
}

TEST_P(Frames, SubpacketWithABadCrcIsAskedForAgain)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    const std::string a = randomBytes(3000, 12);
    offer(std::string("c.mfh") + '\0' + "3000");
    expectHeader(kZrpos);
    std::string bad = subpacket(a, 'h', crc32);
    // Changes the last CRC byte. Flipping the lowest bit neither creates nor removes an escape, so
    // the subpacket keeps its length and only the CRC is wrong.
    bad[bad.size() - 1] ^= 0x01;
    pty.write(binHeader(kZdata, le32(0), crc32) + bad);
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    data(0, a);
    finish(3000);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(readFile(store + "/c.mfh"), a);
}

TEST_P(Frames, ResumeWithoutTheSenderAskingStartsOver)
{
    root.write("store/p.mfh", std::string(5000, 'P'));
    auto rx = startReceiver();
    expectHeader(kZrinit);
    offer(std::string("p.mfh") + '\0' + "10", 0);
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    data(0, "0123456789");
    finish(10);
    EXPECT_EQ(rx.get(), 0);
    // Conversion 0 does not ask to resume, so the 5000 old bytes go completely, including those
    // past the new file's ten.
    EXPECT_EQ(readFile(store + "/p.mfh"), "0123456789");
}

TEST_P(Frames, ResumeAskedContinuesAtTheLengthRoundedDown)
{
    root.write("store/p.mfh", std::string(2100, 'P'));
    auto rx = startReceiver();
    expectHeader(kZrinit);
    offer(std::string("p.mfh") + '\0' + "3000", 3);
    // 2100 is rounded down to 2048, and 3000 - 2048 leaves the 952 bytes sent below. The 52 old
    // bytes past 2048 are replaced.
    EXPECT_EQ(expectHeader(kZrpos).second, 2048u);
    data(2048, std::string(952, 'n'));
    finish(3000);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(readFile(store + "/p.mfh"), std::string(2048, 'P') + std::string(952, 'n'));
}

TEST_P(Frames, TextFilesLoseCarriageReturnsAndEndAtControlZ)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    offer(std::string("t.txt") + '\0' + "11", 2); // ZCNL, no file type in the mode
    expectHeader(kZrpos);
    // Eleven bytes are sent and five are stored: the two carriage returns are dropped, and nothing
    // from 0x1A on is written. ZEOF must still say 11.
    data(0, "a\r\nb\r\n\x1azzzz");
    finish(11);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(readFile(store + "/t.txt"), "a\nb\n");
}

TEST_P(Frames, NameWithoutFileInformationIsFlattened)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    offer(std::string("d/e.mfh") + '\0');
    expectHeader(kZrpos);
    data(0, "flat");
    finish(4);
    EXPECT_EQ(rx.get(), 0);
    // No text follows the zero byte after the name. The path separator then becomes an underscore,
    // and no folder is made.
    EXPECT_EQ(listTree(store), std::vector<std::string>{"d_e.mfh"});
}

TEST_P(Frames, FilesPastTheSizeBoundAreRefused)
{
    maxBytes = 4096;
    auto rx = startReceiver();
    expectHeader(kZrinit);
    // A file of exactly the bound is stored.
    const std::string whole = randomBytes(4096, 23);
    offer(std::string("whole.mfh") + '\0' + "4096 0 100644");
    expectHeader(kZrpos);
    data(0, whole);
    pty.write(binHeader(kZeof, le32(4096), crc32));
    expectHeader(kZrinit);
    // Announced larger than the bound: skipped before anything is written.
    offer(std::string("big.mfh") + '\0' + "4097 0 100644");
    expectHeader(kZskip);
    // Announced small, sent large: refused at the bound, the session
    // cancelled and the partial file removed.
    offer(std::string("liar.mfh") + '\0' + "10 0 100644");
    EXPECT_EQ(expectHeader(kZrpos).second, 0u);
    // Four blocks make 4000 bytes and still fit under the bound of 4096; the fifth would reach
    // 5000. The size announced, 10, is not what stops the transfer.
    for (uint32_t at = 0; at < 5000; at += 1000)
        data(at, randomBytes(1000, at + 20), 'k');
    EXPECT_EQ(rx.get(), 128);
    EXPECT_EQ(listTree(store), std::vector<std::string>{"whole.mfh"});
    EXPECT_EQ(readFile(store + "/whole.mfh"), whole);
}

// A file's name holds the old file until the new one is whole: a stop or a
// cut transfer (the sender skipping the file) leaves the old one and no
// temporary file.
TEST_P(Frames, TheNameHoldsTheOldFileUntilTheNewOneIsWhole)
{
    const std::string old = randomBytes(3000, 30), fresh = randomBytes(4000, 31);
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "skipped by the sender");
        // Both rounds start from the same old file and a cleared stop flag. A flag still set from
        // a stopped session would end the next receiver too.
        root.write("store/f.mfh", old);
        gStop = 0;
        auto rx = startReceiver();
        expectHeader(kZrinit);
        offer(std::string("f.mfh") + '\0' + "4000 0 100644");
        expectHeader(kZrpos);
        data(0, fresh.substr(0, 2000), 'k'); // ZCRCQ: acknowledged once written
        // Waiting for this answer also fixes the moment of the checks below: the transfer is then
        // known to be half done.
        EXPECT_EQ(expectHeader(kZack).second, 2000u);
        EXPECT_TRUE(readFile(store + "/f.mfh") == old);
        // The new data grows under another name in the same folder, which is why the old content
        // can still be read under its own.
        EXPECT_EQ(listTree(store).size(), 2u); // the old file and the one being received
        if (byStop) {
            stopReceiver();
            // Less than the receiver's timeout of 5, so a receiver that ignored the flag and
            // merely ran out of time would not pass.
            ASSERT_EQ(rx.wait_for(3s), std::future_status::ready);
            EXPECT_EQ(rx.get(), 128);
        } else {
            pty.write(hexHeader(kZskip, std::string(4, '\0')));
            expectHeader(kZskip); // the next ZRINIT asks for the next file
            pty.write(hexHeader(kZfin, std::string(4, '\0')));
            expectHeader(kZfin);
            pty.write("OO");
            EXPECT_EQ(rx.get(), 0);
        }
        EXPECT_EQ(listTree(store), std::vector<std::string>{"f.mfh"});
        EXPECT_TRUE(readFile(store + "/f.mfh") == old);
        EXPECT_TRUE(calls.completed.empty());
        buffer.clear();
    }
    // Whole: the name gets the new file.
    gStop = 0;
    auto rx = startReceiver();
    expectHeader(kZrinit);
    offer(std::string("f.mfh") + '\0' + "4000 0 100644");
    expectHeader(kZrpos);
    data(0, fresh);
    finish(4000);
    EXPECT_EQ(rx.get(), 0);
    EXPECT_EQ(listTree(store), std::vector<std::string>{"f.mfh"});
    EXPECT_TRUE(readFile(store + "/f.mfh") == fresh);
}

TEST_P(Frames, NamesWithControlBytesAreLoggedEscaped)
{
    maxBytes = 10;
    // Written to the log as it is, the newline would start a line that looks like a genuine entry,
    // and the escape sequence would act on the terminal showing it.
    const std::string name = "evil\n12:00:00 ERROR forged\x1b[2J\x7f.mfh";
    std::vector<std::string> lines;
    {
        testsupport::StderrCapture capture;
        auto rx = startReceiver();
        expectHeader(kZrinit);
        offer(name + '\0' + "100 0 100644"); // past the bound: skipped with a log line
        expectHeader(kZskip);
        pty.write(hexHeader(kZfin, std::string(4, '\0')));
        expectHeader(kZfin);
        pty.write("OO");
        EXPECT_EQ(rx.get(), 0);
        // Taken after the receiver has returned, so that its log output is complete, and before
        // the capture ends with this block.
        lines = capture.lines();
    }
    const auto escaped = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("/evil\\x0A12:00:00 ERROR forged\\x1B[2J\\x7F.mfh: 100 bytes") != std::string::npos;
    });
    EXPECT_NE(escaped, lines.end()) << ::testing::PrintToString(lines);
    for (const auto& line : lines) {
        // Searching backwards from position 0 can match only at the start of a line. The text
        // itself may well appear further in, as part of the escaped name.
        EXPECT_NE(line.rfind("12:00:00 ERROR forged", 0), 0u) << "a forged line: " << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

TEST_P(Frames, RepeatedZfinBeforeTheOverAndOutEndsTheSessionAtOnce)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    pty.write(hexHeader(kZfin, std::string(4, '\0')));
    expectHeader(kZfin);
    // The sender's ZFIN was repeated while ours was on its way; its "OO"
    // follows the repetition.
    pty.write(hexHeader(kZfin, std::string(4, '\0')) + "OO");
    // Waiting out a try (10 s) would mean the "OO" was missed.
    ASSERT_EQ(rx.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(rx.get(), 0);
}

TEST_P(Frames, PeerAnsweringWithZrinitFailsAtOnce)
{
    auto rx = startReceiver();
    expectHeader(kZrinit);
    // ZRINIT is what a receiver sends, so a peer answering with it is no sender. The session has
    // to fail without waiting for the timeout.
    pty.write(hexHeader(kZrinit, std::string(4, '\0')));
    EXPECT_EQ(rx.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(rx.get(), 128);
}

// The frame layer alone: what our sender encodes, in every escaping mode,
// decodes to the same bytes; damaged subpackets are refused.
struct Decoded {
    int end;
    std::string data;
};

// A file in memory takes the place of the line. Encoding appends to it, raw() adds bytes of the
// test's own, and decodeAll() rewinds and reads everything back with a fresh protocol state. The
// parameters select the CRC and whether control characters are escaped.
class Subpackets : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    void SetUp() override
    {
        log_set_level(LOG_ERROR);
        fd = memfd_create("zmodem-subpackets", 0);
    }
    void TearDown() override { close(fd); }

    void encode(const std::string& data, int end)
    {
        auto zm = std::make_unique<zm_t>();
        zm_init(zm.get(), fd, fd, 8192, 1, 0, 0, 0, 115200, escapeControl, 0);
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        crc32 ? zm_send_data32(zm.get(), p, data.size(), end) : zm_send_data16(zm.get(), p, data.size(), end);
        // The state is discarded on return, and bytes still in its output buffer would be lost
        // with it.
        zm_flush(zm.get());
    }
    void raw(const std::string& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    std::vector<Decoded> decodeAll(size_t capacity = 8192)
    {
        lseek(fd, 0, SEEK_SET);
        auto zm = std::make_unique<zm_t>();
        zm_init(zm.get(), fd, fd, 8192, 0, 1, 0, 0, 115200, escapeControl, 0);
        // Normally set by reading a binary header. No header precedes these subpackets, so the
        // kind of CRC has to be chosen by hand.
        zm->rxframeind = crc32 ? ZBIN32 : ZBIN;
        std::vector<Decoded> out;
        std::vector<unsigned char> buf(capacity);
        for (;;) {
            size_t len = 0;
            const int end = zm_receive_data(zm.get(), buf.data(), buf.size(), &len);
            // The end of the file reads as a timeout, which is how the loop learns that nothing is
            // left.
            if (end == TIMEOUT)
                return out;
            out.push_back({end, std::string(reinterpret_cast<char*>(buf.data()), len)});
        }
    }

    const bool crc32 = std::get<0>(GetParam());
    const bool escapeControl = std::get<1>(GetParam());
    int fd = -1;
};

TEST_P(Subpackets, EveryByteValueComesBackWithItsFrameEnd)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    // Carriage returns after '@', with and without the high bit, are a special case in ZMODEM
    // escaping. Five 0x18 in the data must come back as data, although the same five bytes
    // unescaped on the line mean a cancel.
    all += "@\r@\x8d\x18\x18\x18\x18\x18";
    // Exactly the capacity decodeAll() uses by default, so a full buffer still has to be accepted.
    const std::string big = randomBytes(8192, 13);
    encode(all, ZCRCG);
    encode("", ZCRCQ);
    encode(big, ZCRCW);
    encode("x", ZCRCE);
    const auto got = decodeAll();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].end, ZCRCG);
    EXPECT_EQ(got[0].data, all);
    EXPECT_EQ(got[1].end, ZCRCQ);
    EXPECT_EQ(got[1].data, "");
    EXPECT_EQ(got[2].end, ZCRCW);
    EXPECT_EQ(got[2].data, big);
    EXPECT_EQ(got[3].end, ZCRCE);
}

TEST_P(Subpackets, DamageIsRefused)
{
    encode(randomBytes(100, 14), ZCRCE); // one payload bit flipped below
    encode(randomBytes(5000, 15), ZCRCE); // longer than the reader's buffer
    raw("abc" + std::string(5, '\x18'));  // the sender cancels
    // The encoders leave the file position at the end, so it is moved to the byte to change, and
    // moved back again after the read has advanced it. decodeAll() rewinds by itself.
    lseek(fd, 10, SEEK_SET);
    char c = 0;
    ASSERT_EQ(read(fd, &c, 1), 1);
    c = char(c ^ 0x01);
    lseek(fd, 10, SEEK_SET);
    ASSERT_EQ(write(fd, &c, 1), 1);
    const auto got = decodeAll(4096);
    // What remains of the overlong subpacket may produce further errors, so the number of results
    // is not fixed and the cancel is looked for at the end.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].end, ERROR);  // bad CRC
    EXPECT_EQ(got[1].end, ERROR);  // too long
    EXPECT_EQ(got.back().end, ZCAN);
}

// Two flags make four variants, and the names follow the order of the tuple, for example
// Crc32EscapeControl for (true, true).
INSTANTIATE_TEST_SUITE_P(Modes, Subpackets, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Crc32" : "Crc16") +
                                    (std::get<1>(info.param) ? "EscapeControl" : "Plain");
                         });

INSTANTIATE_TEST_SUITE_P(Crc, Frames, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Crc32" : "Crc16"; });

} // namespace
