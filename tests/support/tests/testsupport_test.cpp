#include "FreePort.h"
#include "Mosquitto.h"
#include "ProcessEnd.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "WaitForValue.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

TEST(TestSupport, PtyCarriesBytesBothWaysAndReportsSpeed)
{
    PtyPair pty;
    int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t = pty.slaveSettings();
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(pty.slaveBaud(), 57600u);

    ASSERT_EQ(write(fd, "\x1a\x00\xff", 3), 3);
    EXPECT_EQ(pty.readExactly(3, 1s), (std::vector<uint8_t>{0x1a, 0x00, 0xff}));
    pty.write(std::vector<uint8_t>{1, 2});
    uint8_t buf[2] = {};
    ASSERT_EQ(read(fd, buf, 2), 2);
    EXPECT_EQ(buf[1], 2);
    close(fd);
}

TEST(TestSupport, BrokerCarriesMessagesAndSurvivesRestart)
{
    Mosquitto broker;
    auto sub = broker.subscribeAsync("t/#", 1, 5);
    EXPECT_EQ(broker.publish("t/a", "hello"), 0);
    EXPECT_EQ(sub.get(), "t/a hello\n");

    broker.stop();
    EXPECT_NE(broker.publish("t/a", "x"), 0);
    broker.start();
    EXPECT_EQ(broker.publish("t/a", "x"), 0);
}

TEST(TestSupport, BrokerWithPasswordRefusesAnonymous)
{
    Mosquitto broker(Mosquitto::Options{"svc", "secret"});
    EXPECT_EQ(broker.publish("t", "x"), 0);
    int rc = 0;
    runCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t t -m x 2>&1", &rc);
    EXPECT_NE(rc, 0);
}

namespace {

// A port held by another socket of the test, as a program that took it
// between its choice and the server's bind would.
struct TakenPort {
    TakenPort(uint16_t port, bool listens) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listens || ::listen(fd, 4) == 0);
    }
    ~TakenPort() { ::close(fd); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    int fd;
    bool bound = false;
};

// A child process that takes ports once told to go, writes them to its pipe
// and holds them until it is ended, as a test program running beside this
// one does.
class PortTaker {
public:
    explicit PortTaker(int count)
    {
        if (::pipe(m_go) != 0 || ::pipe(m_out) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::alarm(static_cast<unsigned>(commandLimit().count())); // a limit of its own
            ::close(m_go[1]);
            ::close(m_out[0]);
            char go = 0;
            if (::read(m_go[0], &go, 1) != 1)
                _exit(1);
            try {
                for (int i = 0; i < count; ++i) {
                    const uint16_t port = freeLoopbackPort();
                    if (::write(m_out[1], &port, sizeof port) != sizeof port)
                        _exit(1);
                }
            } catch (...) {
                _exit(1);
            }
            ::close(m_out[1]);
            ::pause();
            _exit(0);
        }
        ::close(m_go[0]);
        ::close(m_out[1]);
    }
    ~PortTaker()
    {
        ::close(m_go[1]);
        ::close(m_out[0]);
        if (m_pid > 0)
            endProcess(m_pid, SIGKILL, 20s);
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;

    // A byte, not the pipe's end: a taker forked later holds that end too.
    void go() { (void)!::write(m_go[1], "g", 1); }
    // Every port it took, once it took them all (or ended).
    std::vector<uint16_t> ports() const
    {
        std::vector<uint16_t> ports;
        std::string bytes;
        pollfd ready{m_out[0], POLLIN, 0};
        char chunk[512];
        while (::poll(&ready, 1, scaledMs(20000)) == 1) {
            const ssize_t got = ::read(m_out[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            bytes.append(chunk, static_cast<size_t>(got));
        }
        for (size_t at = 0; at + sizeof(uint16_t) <= bytes.size(); at += sizeof(uint16_t)) {
            uint16_t port = 0;
            std::memcpy(&port, bytes.data() + at, sizeof port);
            ports.push_back(port);
        }
        return ports;
    }

private:
    int m_go[2] = {-1, -1};
    int m_out[2] = {-1, -1};
    pid_t m_pid = -1;
};

std::pair<unsigned, unsigned> ephemeralPorts()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    unsigned last = 0;
    file >> first >> last;
    return {first, last};
}

} // namespace

// Test programs run side by side (ctest -j): no two of them get the same
// port, nor one that outgoing connections draw their local ports from.
TEST(TestSupport, ProcessesTakingPortsAtOnceNeverShareOne)
{
    constexpr int kEach = 400;
    PortTaker one(kEach);
    PortTaker other(kEach);
    one.go();
    other.go();
    const std::vector<uint16_t> first = one.ports();
    const std::vector<uint16_t> second = other.ports();
    ASSERT_EQ(first.size(), size_t(kEach));
    ASSERT_EQ(second.size(), size_t(kEach));
    // This process too, while the two hold theirs.
    std::vector<uint16_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (int i = 0; i < 50; ++i)
        all.push_back(freeLoopbackPort());

    const auto [ephemeralFirst, ephemeralLast] = ephemeralPorts();
    ASSERT_GT(ephemeralFirst, 0u);
    std::set<uint16_t> seen;
    std::vector<uint16_t> shared;
    std::vector<uint16_t> ephemeral;
    for (const uint16_t port : all) {
        if (!seen.insert(port).second)
            shared.push_back(port);
        if (port >= ephemeralFirst && port <= ephemeralLast)
            ephemeral.push_back(port);
    }
    const auto some = [](const std::vector<uint16_t>& ports) {
        std::string text;
        for (size_t i = 0; i < std::min<size_t>(ports.size(), 10); ++i)
            text += " " + std::to_string(ports[i]);
        return text;
    };
    EXPECT_TRUE(shared.empty()) << shared.size() << " ports given twice:" << some(shared);
    EXPECT_TRUE(ephemeral.empty()) << ephemeral.size() << " ports in the ephemeral range " << ephemeralFirst << "-"
                                   << ephemeralLast << ":" << some(ephemeral);
}

// Another program may take the broker's port between its choice and the
// broker's bind: the broker comes up on another port, and the wrapper takes
// no other listener there for its broker.
TEST(TestSupport, ABrokerWhosePortWasTakenComesUpOnAnother)
{
    for (const bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "a listener has the port" : "a bound socket has the port");
        const uint16_t port = freeLoopbackPort();
        const TakenPort taken(port, listens);
        ASSERT_TRUE(taken.bound);
        Mosquitto::Options options;
        options.firstPort = port;
        Mosquitto broker(options);
        EXPECT_NE(broker.port(), port);
        EXPECT_EQ(broker.log().find("Address already in use"), std::string::npos) << "the failed start's lines stay";
        auto sub = broker.subscribeAsync("t/#", 1, 5);
        EXPECT_EQ(broker.publish("t/a", "hello"), 0);
        EXPECT_EQ(sub.get(), "t/a hello\n");
    }
}

namespace {

// The process is gone, or a zombie where no init process reaps orphans.
bool endedSoon(pid_t pid)
{
    return waitFor(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
        },
        20s);
}

} // namespace

// A command line still running at its limit is ended whole and says so:
// one that left a process in the background holding its output, and one
// whose output goes elsewhere, so that nothing reads its end.
TEST(TestSupport, ACommandPastItsLimitIsEndedWithEveryProcessItStarted)
{
    // Each prints the number of a process it started that would run on.
    const char* const overrunning[] = {
        "sleep 600 & echo $!; sleep 600",
        "sleep 600 >/dev/null & echo $!; exec sleep 600 >/dev/null",
    };
    for (const char* command : overrunning) {
        SCOPED_TRACE(command);
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string output = runCommand(command, &status, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(endedSoon(static_cast<pid_t>(std::stol(output)))) << "the background sleep still runs";
    }

    int status = -1;
    EXPECT_EQ(runCommand("echo done; exit 3", &status), "done\n");
    EXPECT_EQ(status, 3);
}

// A test program nearing its time limit writes the stack of each of its
// threads. Run as its own child (ULVO_HANG_CHILD set), the test only waits
// past the moment of the report, with a second thread waiting beside it.
TEST(TestSupport, ATestNearingItsTimeLimitWritesEveryThreadsStack)
{
    if (std::getenv("ULVO_HANG_CHILD")) {
        std::thread beside([] { std::this_thread::sleep_for(7s); });
        std::this_thread::sleep_for(7s);
        beside.join();
        return;
    }
    // With a limit of 10 s the report comes 5 s in.
    int status = -1;
    const std::string output = runCommand(
        "ULVO_HANG_CHILD=1 ULVO_TEST_TIMEOUT=10 timeout 60 /proc/" + std::to_string(getpid())
            + "/exe --gtest_filter=TestSupport.ATestNearingItsTimeLimitWritesEveryThreadsStack 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    const size_t report = output.find("=== The test is still running close to its time limit");
    ASSERT_NE(report, std::string::npos) << output;
    size_t threads = 0;
    for (size_t at = output.find("--- thread ", report); at != std::string::npos;
         at = output.find("--- thread ", at + 1))
        ++threads;
    EXPECT_GE(threads, 2u) << output;
    // The frames are named: the test's own body is among them.
    EXPECT_NE(output.find("ATestNearingItsTimeLimitWritesEveryThreadsStack"), std::string::npos) << output;
    EXPECT_NE(output.find("=== end of the threads' stacks"), std::string::npos) << output;
}

// A simulator's mirror shows the state from before the test's action until
// its next beat: the wait gives the value the test expects, not the first
// one it reads, and the last one read when the expected one never comes.
TEST(TestSupport, AMirrorIsReadUntilItHoldsTheExpectedValue)
{
    const auto isWritten = [](const std::string& value) { return value == "written\n"; };
    int reads = 0;
    const auto lagging = [&] { return ++reads < 3 ? std::string("factory\n") : std::string("written\n"); };
    EXPECT_EQ(waitForValue(lagging, isWritten, 10s), "written\n");
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(waitForValue([] { return std::string("factory\n"); }, isWritten, 50ms), "factory\n");

    // A file replaced whole by another thread, as the test beds do.
    TempDir dir;
    dir.write("block.txt", "factory\n");
    std::atomic<bool> seenFactory{false};
    std::thread bed([&] {
        while (!seenFactory)
            std::this_thread::sleep_for(5ms);
        dir.write("block.txt.tmp", "written\n");
        std::rename(dir.file("block.txt.tmp").c_str(), dir.file("block.txt").c_str());
    });
    const std::string seen = waitForFile(dir.file("block.txt"), [&](const std::string& content) {
        seenFactory = seenFactory || content == "factory\n";
        return isWritten(content);
    });
    bed.join();
    EXPECT_EQ(seen, "written\n");
    EXPECT_EQ(waitForFile(dir.file("absent"), isWritten, 50ms), "");
}

// A flood is waited for while it moves, however long it takes in all, and
// given up once it stands still.
TEST(TestSupport, AFloodIsWaitedForWhileItMoves)
{
    int handled = 0;
    EXPECT_TRUE(waitWhileMoving([&] { return ++handled; }, [&] { return handled >= 30; }, 1ms));
    EXPECT_EQ(handled, 30);
    EXPECT_FALSE(waitWhileMoving([] { return 0; }, [] { return false; }, 50ms));
}
