// Transports against real peers: a pty pair for the serial line, loopback
// listeners for the local and TCP sockets, and a stand-in launcher for the
// server program.
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "CProtocolExt.h"
#include "CTransportSerial.h"
#include "CTransportSocket.h"
#include "CTransportTcpSocket.h"
#include "tfc/CTcpSocket.h"
#include "FreePort.h"
#include "PlatformHooks.h"
#include "PtyPair.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LogSink = std::function<void(int, const std::string&)>;
using PathMap = std::function<std::string(const std::string&)>;

// The lambda keeps this object's address, so an instance must not be copied or moved while the
// hook is set.
struct LogLines {
    std::vector<std::pair<int, std::string>> lines;
    platform::ScopedHook<LogSink> hook{platform::hooks().logSink,
                                       [this](int level, const std::string& text) { lines.emplace_back(level, text); }};
};

// The complete frame for operation 0, written out so that the transports are checked against fixed
// bytes and not against the packet class.
const Bytes OP0 = {0x1A, 0x00, 0x04, 0x01, 0x00, 0x01, 0x00, 0xF9, 0x78};

// An answer frame carrying status 22.
Bytes okAnswer()
{
    // Payload length 7: tag 3, length 0004 and the value 0x16 = 22 in four bytes, high byte first.
    Bytes f = {0x1A, 0x00, 0x07, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x16};
    // The CRC covers the start byte and the length as well as the payload, ten bytes here, and is
    // appended high byte first.
    const uint16_t crc = nfc::CProtocol::crc16(f.data(), f.size());
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
}

// A listening socket (Unix path or TCP loopback port) with one accepted peer.
class Listener {
public:
    // Once listen has returned, the kernel completes connections on its own and queues them. A
    // test can therefore open its transport first and call accept afterwards on the same thread.
    explicit Listener(const std::string& path)
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Cuts a path that is too long for sun_path but still ends it with a zero. The transport
        // would then look for a different name, so the folder's path has to be short.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_fd, 8), 0);
    }
    explicit Listener(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets bind succeed while earlier connections on the same port are still in TIME_WAIT.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_fd, 8), 0);
    }
    ~Listener()
    {
        closePeer();
        close(m_fd);
    }
    // Blocks until a client has connected. It overwrites m_peer, so an earlier peer must be closed
    // first or its descriptor is lost.
    void accept() { m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    void closePeer()
    {
        if (m_peer >= 0)
            close(m_peer);
        // Marks the peer as closed, so the destructor may call this again after a test has done
        // so, without closing a descriptor number that was reused meanwhile.
        m_peer = -1;
    }
    // Expects the kernel to take the block in one write, which holds for the few bytes of a frame.
    void write(const Bytes& b) const { ASSERT_EQ(::write(m_peer, b.data(), b.size()), ssize_t(b.size())); }
    // A stream may deliver the bytes in pieces, so it reads on until n have come. End of stream or
    // an error ends it early with a shorter result, which then fails the caller's comparison. It
    // blocks while the peer stays connected but silent.
    Bytes read(size_t n) const
    {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(m_peer, b.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }

private:
    int m_fd = -1;
    int m_peer = -1;
};

// Redirects "/tmp/.nfc" into a private folder.
struct PrivateSocketPath {
    testsupport::TempDir dir;
    // Needs dir, and is used by the hook's lambda, so the three members must keep this order.
    std::string path = dir.file("nfc");
    platform::ScopedHook<PathMap> hook{platform::hooks().socketPath, [this](const std::string& p) {
                                           // Checks that the transport asks for the fixed path
                                           // before it is given the private one.
                                           EXPECT_EQ(p, "/tmp/.nfc");
                                           return path;
                                       }};
};

} // namespace

// ---- serial ---------------------------------------------------------------

TEST(TransportSerial, OpensRawAt115200AndExchangesPackets)
{
    testsupport::PtyPair pty;
    // Sends the serial port to the pty's slave side, whatever port number is asked for. The lambda
    // refers to pty, so pty must outlive the hook.
    platform::ScopedHook<std::function<std::string(int)>> map(platform::hooks().serialPath,
                                                              [&](int) { return pty.slavePath(); });
    nfc::CTransportSerial transport(hal::CSerial::COM2);
    ASSERT_TRUE(transport.isOpened());
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    const termios tio = pty.slaveSettings();
    // Eight data bits, no parity, one stop bit and no hardware flow control.
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // In canonical mode the terminal would hold bytes back until a line end, and echo would return
    // sent bytes as if they were an answer.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);

    nfc::CProtocolExt protocol(transport);
    protocol.clearPacket();
    protocol.addOperationToPacket(0);
    ASSERT_TRUE(protocol.sendPacket());
    // Reading at the pty's other end shows that the line passes the bytes on unchanged, 0x00 and
    // 0x1A included.
    EXPECT_EQ(pty.readExactly(OP0.size(), std::chrono::seconds(2)), OP0);

    pty.write(Bytes{0x00, 0x42}); // noise first
    pty.write(okAnswer());
    // Starts with something other than OK, so that OK can come from the answer alone.
    nfc::Status status = nfc::NO_ANSWER;
    ASSERT_TRUE(protocol.recvPacket(&status, 1000));
    EXPECT_EQ(status, nfc::OK);

    // Nothing arrives: the receive fails after its time-out.
    EXPECT_FALSE(protocol.recvPacket(&status, 0));
    EXPECT_EQ(protocol.getLastError(), nfc::RECEIVE_ERROR);
}

TEST(TransportSerial, SpeedChangesReopenThePort)
{
    testsupport::PtyPair pty;
    platform::ScopedHook<std::function<std::string(int)>> map(platform::hooks().serialPath,
                                                              [&](int) { return pty.slavePath(); });
    nfc::CTransportSerial transport(hal::CSerial::COM1);
    ASSERT_TRUE(transport.isOpened());
    EXPECT_TRUE(transport.setSpeed(nfc::CTransport::SPEED_230400));
    EXPECT_EQ(pty.slaveBaud(), 230400u);
    // A value outside the known speeds counts as success and leaves the line at 230400.
    EXPECT_TRUE(transport.setSpeed(nfc::CTransport::ESpeed(7))); // keeps the rate
    EXPECT_EQ(pty.slaveBaud(), 230400u);
    EXPECT_TRUE(transport.setSpeed(nfc::CTransport::SPEED_115200));
    EXPECT_EQ(pty.slaveBaud(), 115200u);
}

TEST(TransportSerial, TimeoutBeyondIntIsClamped)
{
    testsupport::PtyPair pty;
    platform::ScopedHook<std::function<std::string(int)>> map(platform::hooks().serialPath,
                                                              [&](int) { return pty.slavePath(); });
    // Declared before the transport so that the log still exists while the transport is being
    // destroyed.
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> hook(platform::hooks().events, &events);
    nfc::CTransportSerial transport(hal::CSerial::COM1);
    EXPECT_TRUE(transport.setRecvTimeout(0xFFFFFFFF));
    EXPECT_TRUE(transport.setRecvTimeout(0x7FFFFFFF));
    EXPECT_TRUE(transport.setRecvTimeout(1500));
    // 0xFFFFFFFF does not fit an int and becomes 0x7FFFFFFF = 2147483647. That limit itself and
    // 1500 pass unchanged.
    EXPECT_EQ(events.events(), (std::vector<std::string>{"serial 1 setTimeout 2147483647",
                                                         "serial 1 setTimeout 2147483647",
                                                         "serial 1 setTimeout 1500"}));
}

TEST(TransportSerial, MissingDeviceLeavesTheTransportClosed)
{
    testsupport::TempDir dir;
    // The folder is new and holds no such file, so opening the port has to fail.
    platform::ScopedHook<std::function<std::string(int)>> map(platform::hooks().serialPath,
                                                              [&](int) { return dir.file("none"); });
    LogLines log;
    nfc::CTransportSerial transport(hal::CSerial::COM1);
    EXPECT_FALSE(transport.isOpened());
    nfc::CProtocol protocol(transport);
    protocol.addOperationToPacket(0);
    // A failed open shows up in isOpened and then as NOT_OPENED from the first send; the
    // constructor is not expected to throw.
    EXPECT_FALSE(protocol.sendPacket());
    EXPECT_EQ(protocol.getLastError(), nfc::NOT_OPENED);
}

// ---- sockets --------------------------------------------------------------

TEST(TransportSocket, DropsStaleBytesBeforeSending)
{
    // Comes first because the listener takes its path from it and the transport looks the path up
    // through its hook.
    PrivateSocketPath socketPath;
    Listener server(socketPath.path);
    nfc::CTransportSocket transport;
    ASSERT_TRUE(transport.isOpened());
    server.accept();
    server.write(okAnswer()); // an answer nobody waited for

    nfc::CProtocolExt protocol(transport);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the stale answer arrive
    protocol.addOperationToPacket(0);
    // Before writing, the channel's send reads and drops input until nothing arrives within 1 ms,
    // which removes the answer written above.
    ASSERT_TRUE(protocol.sendPacket());
    EXPECT_EQ(server.read(OP0.size()), OP0);

    // Only what the server sends now is received.
    nfc::Status status = nfc::NO_ANSWER;
    // Fails because the old answer is gone. Were it still there, this receive would take it for
    // the reply to the request just sent.
    EXPECT_FALSE(protocol.recvPacket(&status, 50));
    server.write(okAnswer());
    ASSERT_TRUE(protocol.recvPacket(&status, 1000));
    EXPECT_EQ(status, nfc::OK);
}

// Local (level 7) and TCP (level 3) transports over a server that went away.
template <typename Make>
void expectDeadServerFails(Make make, Listener& server, int level)
{
    LogLines log;
    auto transport = make();
    ASSERT_TRUE(transport->isOpened());
    server.accept();
    server.closePeer();
    nfc::CProtocolExt protocol(*transport);
    // Gives the close time to arrive. send notices it when the socket turns readable and the read
    // leaves it in state 0; without the pause the write could still succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    protocol.addOperationToPacket(0);
    EXPECT_FALSE(protocol.sendPacket());
    EXPECT_EQ(protocol.getLastError(), nfc::SEND_ERROR);
    EXPECT_FALSE(protocol.recvPacket(nullptr, 10));
    EXPECT_EQ(protocol.getLastError(), nfc::RECEIVE_ERROR);
    // One line per failed call: send meets the closed socket while dropping old input, recv finds
    // state 0 before it waits.
    ASSERT_EQ(log.lines.size(), 2u);
    // logChannelLine sets level 7 first and then level 3 if errorLevel is set. The sink reports
    // the level set last, so TCP lines arrive with 3.
    EXPECT_EQ(log.lines[0], std::make_pair(level, std::string("send: Server's socket is in invalid state.")));
    EXPECT_EQ(log.lines[1], std::make_pair(level, std::string("recv: Server's socket is in invalid state.")));
}

TEST(TransportSocket, ServerThatClosedFailsTheCalls)
{
    PrivateSocketPath socketPath;
    Listener local(socketPath.path);
    expectDeadServerFails([] { return std::make_unique<nfc::CTransportSocket>(); }, local, 7);

    const uint16_t port = testsupport::freeLoopbackPort();
    Listener tcp(port);
    expectDeadServerFails([port] { return std::make_unique<nfc::CTransportTcpSocket>("127.0.0.1", port); }, tcp, 3);
}

TEST(TransportSocket, TcpExchangesPacketsAndNoServerMeansClosed)
{
    // The port is free at this moment but not reserved. The first transport relies on nobody
    // listening there, the listener on it still being free.
    const uint16_t port = testsupport::freeLoopbackPort();
    {
        nfc::CTransportTcpSocket none("127.0.0.1", port);
        EXPECT_FALSE(none.isOpened());
        EXPECT_FALSE(none.setSpeed(nfc::CTransport::SPEED_115200));
    }
    Listener server(port);
    nfc::CTransportTcpSocket transport("127.0.0.1", port);
    ASSERT_TRUE(transport.isOpened());
    server.accept();
    nfc::CProtocolExt protocol(transport);
    protocol.addOperationToPacket(0);
    ASSERT_TRUE(protocol.sendPacket());
    EXPECT_EQ(server.read(OP0.size()), OP0);
    const Bytes answer = okAnswer();
    // Four bytes end behind the item's tag, so the receiver has the announced length but must wait
    // for the rest of the payload and the CRC.
    server.write(Bytes(answer.begin(), answer.begin() + 4)); // in two parts
    // The lambda refers to server and answer, so the thread has to be joined before they go out of
    // scope.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.write(Bytes(answer.begin() + 4, answer.end()));
    });
    nfc::Status status = nfc::NO_ANSWER;
    // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_TRUE(protocol.recvPacket(&status, 2000));
    later.join();
    EXPECT_EQ(status, nfc::OK);
}

TEST(TransportSocket, ListenerOfAnotherUserIsRefused)
{
    // Changing to another user needs root, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    PrivateSocketPath socketPath;
    int ready[2];
    // The pipe tells the parent when the child is listening, so that the connection is not tried
    // too early.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Bound as root, listening as nobody: the peer credentials are nobody's.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.path.c_str());
        // The group is changed before the user, since after setuid the process may no longer
        // change its group. listen comes last because Linux records the peer credentials at that
        // call.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            listen(fd, 4) != 0)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        // Keeps the listener open until the parent sends SIGTERM.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that fails early makes the read below return 0
    // instead of blocking for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    LogLines log;
    nfc::CTransportSocket transport;
    EXPECT_FALSE(transport.isOpened());
    nfc::CProtocol protocol(transport);
    protocol.addOperationToPacket(0);
    EXPECT_FALSE(protocol.sendPacket());
    EXPECT_EQ(protocol.getLastError(), nfc::NOT_OPENED);
    ASSERT_FALSE(log.lines.empty());
    // The refusal must be the first line logged and name the user the child changed to.
    EXPECT_EQ(log.lines[0].second, "CLocalSocket: listener of user 65534 refused");
    kill(child, SIGTERM);
    // Collects the child so that it does not stay behind as a zombie.
    waitpid(child, nullptr, 0);
}

// ---- server launch --------------------------------------------------------

namespace {

// Points the platform's launcher path at the test program and tells it through the environment
// where to write. fork and execv pass the environment on, so this object must exist before
// startServer is called.
struct FakeLauncher {
    testsupport::TempDir dir;
    std::string record = dir.file("record");
    platform::ScopedHook<std::optional<std::string>> hook{platform::hooks().launcher,
                                                          std::string(NOLVEX_FAKE_LAUNCHER)};
    FakeLauncher() { setenv("FAKE_LAUNCHER_RECORD", record.c_str(), 1); }
    ~FakeLauncher() { unsetenv("FAKE_LAUNCHER_RECORD"); }

    // The launcher's record lines once it has finished writing them.
    std::vector<std::string> lines() const
    {
        // Polls up to 500 times with 10 ms between, about 5 seconds. A record without its closing
        // "end" is still being written and is read again from the start; if none is completed, the
        // empty result fails the caller's comparison.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(record);
            std::vector<std::string> result;
            for (std::string line; std::getline(in, line);)
                result.push_back(line);
            if (!result.empty() && result.back() == "end")
                return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
};

// daemon() forks again, and the process with this pid exits with 0 at once while the launcher runs
// in the grandchild. Status 0 therefore says nothing about the launcher's work, which is why
// lines() has to poll.
void reap(pid_t pid)
{
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST(ServerLaunch, LocalStartPassesRunAndTheProgramAndNoDescriptors)
{
    PrivateSocketPath socketPath;
    FakeLauncher launcher;
    const int inherited = open("/dev/null", O_RDONLY); // no close-on-exec: must not reach the child
    // Descriptors 0 to 2 exist in the child in any case, so one of those would prove nothing.
    ASSERT_GT(inherited, 2);
    const pid_t pid = nfc::CTransportSocket::startServer();
    close(inherited);
    ASSERT_GT(pid, 1);
    reap(pid);
    // Descriptors 0 to 2 are the ones daemon() points at /dev/null. The inherited one is missing
    // because the child closes everything from 3 up before it starts the launcher.
    EXPECT_EQ(launcher.lines(), (std::vector<std::string>{"arg --run", "arg " NOLVEX_SERVER_PROGRAM, "fd 0", "fd 1",
                                                          "fd 2", "end"}));
}

TEST(ServerLaunch, TcpStartPassesThePortAsOneArgument)
{
    {
        // startServer would find anything that answers on this port and return 1 without a launch,
        // so the test is skipped then. The block closes the trial socket before the launch.
        tfc::CTcpSocket busy;
        busy.connectToHost("127.0.0.1", 4000);
        if (busy.waitForConnected(50))
            GTEST_SKIP() << "something answers on port 4000";
    }
    FakeLauncher launcher;
    const pid_t pid = nfc::CTransportTcpSocket::startServer(4000);
    ASSERT_GT(pid, 1);
    reap(pid);
    // Option and number arrive in a single argument with a space between them, hence one arg line.
    EXPECT_EQ(launcher.lines(), (std::vector<std::string>{"arg --run", "arg " NOLVEX_SERVER_PROGRAM,
                                                          "arg --port 4000", "fd 0", "fd 1", "fd 2", "end"}));
}

TEST(ServerLaunch, ServerAlreadyAnsweringStartsNothing)
{
    PrivateSocketPath socketPath;
    Listener server(socketPath.path);
    FakeLauncher launcher;
    LogLines log;
    // No accept is needed: the queued connection is enough for the probe to count the server as
    // answering.
    EXPECT_EQ(nfc::CTransportSocket::startServer(), 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::make_pair(7, std::string("startServer: Orsine is already ran.")));

    const uint16_t port = testsupport::freeLoopbackPort();
    Listener tcp(port);
    EXPECT_EQ(nfc::CTransportTcpSocket::startServer(port), 1);
    // The capture is still the same one, so the TCP line comes second.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], std::make_pair(3, std::string("startServer: Orsine is already ran.")));
    EXPECT_FALSE(std::ifstream(launcher.record).good());
}

TEST(ServerLaunch, WaitingForTheServer)
{
    PrivateSocketPath socketPath;
    // Nobody listens yet, so both waits have to give up after their 30 ms.
    EXPECT_FALSE(nfc::CTransportSocket::waitForServerStarted(30));
    const uint16_t port = testsupport::freeLoopbackPort();
    EXPECT_FALSE(nfc::CTransportTcpSocket::waitForServerStarted(port, 30));

    // Filled by the thread below and left alone here until it is joined. Declared before the
    // thread, so they outlive it.
    std::unique_ptr<Listener> local, tcp;
    std::thread starter([&] {
        // The delay makes the first probes fail, so the wait succeeds by trying again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        local = std::make_unique<Listener>(socketPath.path);
        tcp = std::make_unique<Listener>(port);
    });
    EXPECT_TRUE(nfc::CTransportSocket::waitForServerStarted(5000));
    EXPECT_TRUE(nfc::CTransportTcpSocket::waitForServerStarted(port, 5000));
    starter.join();
}

TEST(ServerLaunch, WaitingForAMissingServerCostsLittleCpuTime)
{
    PrivateSocketPath socketPath;
    const uint16_t port = testsupport::freeLoopbackPort();
    // Processor time of the calling thread alone, user and system together, in milliseconds.
    // Waiting in a sleep adds almost nothing to it.
    auto cpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    };
    // A probe that spins would burn nearly the whole second.
    for (const bool tcp : {false, true}) {
        const double before = cpuMs();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(tcp ? nfc::CTransportTcpSocket::waitForServerStarted(port, 1000)
                         : nfc::CTransportSocket::waitForServerStarted(1000));
        // Without this check, a wait that gave up at once would pass the processor time limit as
        // well.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << "it waits";
        // 300 ms of a one-second wait leaves room for slow machines and still catches a loop that
        // does not pause.
        EXPECT_LT(cpuMs() - before, 300.0) << (tcp ? "TCP" : "local socket");
    }
}
