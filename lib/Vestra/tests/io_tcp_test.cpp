#include "LineAssembler.h"
#include "TCPClient.h"
#include "TCPServer.h"

#include "FreePort.h"
#include "Stopwatch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

static_assert(!std::is_copy_constructible_v<TCPClient> && std::is_move_constructible_v<TCPClient>);
static_assert(!std::is_copy_constructible_v<TCPServer> && std::is_move_constructible_v<TCPServer>);

namespace {

// A plain socket as the far end, independent of the classes under test.
class RawPeer {
public:
    explicit RawPeer(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    explicit RawPeer(int fd, bool) : m_fd(fd) {}
    ~RawPeer() { closeNow(); }
    void send(const std::string& text) const { ASSERT_EQ(::send(m_fd, text.data(), text.size(), 0), ssize_t(text.size())); }
    std::string receive(size_t n) const
    {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A server socket under test and one accepted client on it.
class Connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freeLoopbackPort();
        server.listen(port, "127.0.0.1");
        server.setTimeout(2000);
        peer = std::make_unique<RawPeer>(port);
        client = server.accept();
        ASSERT_TRUE(client.connected());
    }

    uint16_t port = 0;
    TCPServer server;
    std::unique_ptr<RawPeer> peer;
    TCPClient client;
};

int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, option, &value, &length);
    return value;
}

timeval timeOption(int fd, int option)
{
    timeval tv{};
    socklen_t length = sizeof tv;
    getsockopt(fd, SOL_SOCKET, option, &tv, &length);
    return tv;
}

// The connected socket of this process bound to a local port.
int connectedSocketOnLocalPort(uint16_t port)
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_storage local{}, remote{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET ||
            ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port) != port)
            continue;
        length = sizeof remote;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0)
            return fd;
    }
    return -1;
}

} // namespace

TEST(TCPServer, AcceptWaitsForItsTimeLimit)
{
    TCPServer server;
    server.listen(freeLoopbackPort(), "127.0.0.1");
    server.setTimeout(300);
    Stopwatch watch;
    TCPClient none = server.accept();
    EXPECT_FALSE(none.connected());
    EXPECT_GE(watch.ms(), 250);
    EXPECT_LT(watch.ms(), 3000);

    server.setTimeout(0);
    EXPECT_FALSE(server.accept().connected());

    // Without a limit the wait lasts until somebody connects.
    const uint16_t port = freeLoopbackPort();
    TCPServer patient;
    patient.listen(port, "127.0.0.1");
    patient.setTimeout(-1);
    std::thread late([port] {
        std::this_thread::sleep_for(400ms);
        RawPeer peer(port);
        std::this_thread::sleep_for(100ms);
    });
    Stopwatch waited;
    EXPECT_TRUE(patient.accept().connected());
    EXPECT_GE(waited.ms(), 350);
    late.join();
}

TEST(TCPServer, AcceptWithoutAListenerThrowsAtOnce)
{
    for (const int timeout : {-1, 200}) {
        TCPServer never;
        TCPServer closed;
        closed.listen(freeLoopbackPort(), "127.0.0.1");
        closed.close();
        for (TCPServer* server : {&never, &closed}) {
            server->setTimeout(timeout);
            // Run aside: a broken accept may block for ever.
            auto outcome = std::make_shared<std::promise<std::string>>();
            auto result = outcome->get_future();
            std::thread([server, outcome] {
                try {
                    server->accept();
                    outcome->set_value("returned");
                } catch (const std::runtime_error& e) {
                    outcome->set_value(e.what());
                }
            }).detach();
            ASSERT_EQ(result.wait_for(2s), std::future_status::ready) << "timeout " << timeout;
            EXPECT_EQ(result.get(), std::strerror(EBADF)) << "timeout " << timeout;
        }
    }
}

TEST(TCPServer, ListeningAgainKeepsOrRebindsTheSocket)
{
    const uint16_t first = freeLoopbackPort();
    TCPServer server;
    server.listen(first, TCPServer::ANY_ADDRESS);
    EXPECT_EQ(server.address(), "0.0.0.0");
    RawPeer queued(first);
    server.listen(first, TCPServer::ANY_ADDRESS); // same socket: the queued peer is still there
    server.setTimeout(1000);
    EXPECT_TRUE(server.accept().connected());

    server.listen(first, "127.0.0.1"); // another address text rebinds
    EXPECT_EQ(server.address(), "127.0.0.1");
    const uint16_t second = freeLoopbackPort();
    server.listen(second, "127.0.0.1");
    RawPeer next(second);
    EXPECT_TRUE(server.accept().connected());

    TCPServer busy;
    EXPECT_THROW(busy.listen(second, "no.such.host.invalid"), std::runtime_error);
}

// A move to a port or address that cannot be had leaves the old socket
// listening; a later move to a free one goes there.
TEST(TCPServer, AMoveThatFailsKeepsTheOldListener)
{
    const uint16_t first = freeLoopbackPort();
    const uint16_t taken = freeLoopbackPort();
    TCPServer holder;
    holder.listen(taken, "127.0.0.1");
    TCPServer server;
    server.listen(first, "127.0.0.1");
    server.setTimeout(2000);
    EXPECT_THROW(server.listen(taken, "127.0.0.1"), std::runtime_error);
    EXPECT_THROW(server.listen(first, "192.0.2.1"), std::runtime_error); // not an address of this machine
    EXPECT_EQ(server.localPort(), first);
    EXPECT_EQ(server.address(), "127.0.0.1");
    {
        RawPeer peer(first);
        EXPECT_TRUE(server.accept().connected());
    }
    const uint16_t third = freeLoopbackPort();
    server.listen(third, "127.0.0.1");
    EXPECT_EQ(server.localPort(), third);
    RawPeer peer(third);
    EXPECT_TRUE(server.accept().connected());
    TCPServer again; // the old port was let go
    EXPECT_NO_THROW(again.listen(first, "127.0.0.1"));
}

// A second copy of a service learns which address another one holds.
TEST(TCPServer, AnAddressInUseIsNamed)
{
    TCPServer holder;
    holder.listen(0, "127.0.0.1");
    TCPServer holder6;
    const bool ipv6 = [&] {
        try {
            holder6.listen(0, "::1");
            return true;
        } catch (const std::runtime_error&) {
            return false;  // no IPv6 loopback here
        }
    }();
    const struct {
        const char* address;
        std::string shown;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:" + std::to_string(holder.localPort()), holder.localPort()},
        {"::1", ipv6 ? "[::1]:" + std::to_string(holder6.localPort()) : "", ipv6 ? holder6.localPort() : uint16_t(0)},
    };
    for (const auto& c : cases) {
        if (c.shown.empty())
            continue;
        SCOPED_TRACE(c.address);
        TCPServer busy;
        try {
            busy.listen(c.port, c.address);
            ADD_FAILURE() << "listened on a port in use";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Address already in use: " + c.shown);
        }
    }
}

TEST(TCPServer, AcceptSurvivesRunningOutOfDescriptors)
{
    const uint16_t port = freeLoopbackPort();
    TCPServer server;
    server.listen(port, "127.0.0.1");
    RawPeer peer(port);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next = dup(0);
    ::close(next);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(next); // no descriptor left for the accepted socket
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    server.setTimeout(300);
    TCPClient none;
    EXPECT_NO_THROW(none = server.accept());
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(none.connected());

    // The listener is still there and the queued connection comes through.
    server.setTimeout(1000);
    EXPECT_TRUE(server.accept().connected());
}

TEST_F(Connection, ReadsReturnWhatCameWithinTheTimeout)
{
    client.setReadTimeout(300);
    peer->send("abcd");
    Bytes bytes{9};
    Stopwatch watch;
    EXPECT_EQ(client.read(bytes, 10), 4);
    EXPECT_GE(watch.ms(), 250);
    EXPECT_EQ(bytes, (Bytes{9, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(client.read(bytes, 0), 0);
    EXPECT_EQ(client.read(), -1); // time-out keeps the connection
    EXPECT_TRUE(client.connected());

    peer->send("xy");
    EXPECT_EQ(client.read(), 'x');
    peer->closeNow();
    Bytes rest;
    EXPECT_EQ(client.read(rest, 5), -1);
    EXPECT_EQ(rest, (Bytes{'y'})); // no filler after the received byte
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.read(), -1);
}

TEST_F(Connection, GetlineAppendsOneLineWithoutItsEnd)
{
    client.setReadTimeout(200);
    peer->send("AB\r\nA\rB\nC");
    std::string text;
    EXPECT_EQ(client.getline(text), 1);
    EXPECT_EQ(text, "AB");
    text.clear();
    EXPECT_EQ(client.getline(text), 1);
    EXPECT_EQ(text, "AB");
    text.clear();
    EXPECT_EQ(client.getline(text), 0); // time-out: the partial line stays
    EXPECT_EQ(text, "C");
    peer->send("D\n");
    EXPECT_EQ(client.getline(text), 1);
    EXPECT_EQ(text, "CD");
}

TEST_F(Connection, GetlineCapsAnEndlessLine)
{
    client.setReadTimeout(1000);
    std::thread sender([&] { peer->send(std::string(TCPClient::MAX_LINE + 5, 'x') + "\n"); });
    std::string text;
    EXPECT_EQ(client.getline(text), 1);
    EXPECT_EQ(text.size(), TCPClient::MAX_LINE);
    text.clear();
    EXPECT_EQ(client.getline(text), 1);
    EXPECT_EQ(text, "xxxxx");
    sender.join();
}

// Reads until something other than a read time-out comes, for at most `limit`.
LineAssembler::Outcome nextOutcome(LineAssembler& lines, TCPClient& client, std::string& line,
                                   std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    LineAssembler::Outcome outcome = LineAssembler::Outcome::Waiting;
    while (outcome == LineAssembler::Outcome::Waiting && std::chrono::steady_clock::now() < end)
        outcome = lines.read(client, line);
    return outcome;
}

TEST_F(Connection, ALineInPiecesWithPausesPastTheReadTimeoutIsOneLine)
{
    using Outcome = LineAssembler::Outcome;
    client.setReadTimeout(50);
    LineAssembler lines;
    std::string line;
    for (const std::string& pieces : {std::string("getF|WVer\r\n"), std::string("s|e|t|A|u|d|i|o|,1\n")}) {
        size_t from = 0;
        for (size_t bar = pieces.find('|'); bar != std::string::npos; from = bar + 1, bar = pieces.find('|', from)) {
            peer->send(pieces.substr(from, bar - from));
            std::this_thread::sleep_for(120ms); // past the read time-out
            EXPECT_EQ(lines.read(client, line), Outcome::Waiting) << pieces;
        }
        peer->send(pieces.substr(from));
        ASSERT_EQ(nextOutcome(lines, client, line), Outcome::Line) << pieces;
        std::string whole = pieces;
        whole.erase(std::remove(whole.begin(), whole.end(), '|'), whole.end());
        whole.erase(std::remove_if(whole.begin(), whole.end(), [](char c) { return c == '\r' || c == '\n'; }),
                    whole.end());
        EXPECT_EQ(line, whole);
    }
    // Lines that came together come out one at a time; an empty one too.
    peer->send("a\n\nb\n");
    const std::vector<std::string> expected{"a", "", "b"};
    for (const std::string& one : expected) {
        ASSERT_EQ(nextOutcome(lines, client, line), Outcome::Line);
        EXPECT_EQ(line, one);
    }
    peer->closeNow();
    EXPECT_EQ(nextOutcome(lines, client, line), Outcome::Closed);
    EXPECT_FALSE(client.connected());
}

TEST_F(Connection, ALineOutOfTimeOrSizeIsDroppedToItsEndOnceAndTheNextOneCounts)
{
    using Outcome = LineAssembler::Outcome;
    client.setReadTimeout(50);
    LineAssembler lines(300ms, 16);
    std::string line;
    EXPECT_EQ(lines.why(Outcome::TooSlow), "not finished within 300 ms");
    EXPECT_EQ(lines.why(Outcome::TooLong), "longer than 16 bytes");
    EXPECT_EQ(LineAssembler().why(Outcome::TooSlow), "not finished within 10 s");

    // Too slow: its head is dropped, and so is its tail, which comes later.
    peer->send("getF");
    EXPECT_EQ(lines.read(client, line), Outcome::Waiting);
    std::this_thread::sleep_for(450ms); // past the line's time since its first byte was read
    peer->send("WVer\nnext\n");
    EXPECT_EQ(nextOutcome(lines, client, line), Outcome::TooSlow);
    ASSERT_EQ(nextOutcome(lines, client, line), Outcome::Line);
    EXPECT_EQ(line, "next");

    // Too long: said once, the rest up to its line feed dropped.
    peer->send(std::string(40, 'x') + "\nafter\n");
    EXPECT_EQ(nextOutcome(lines, client, line), Outcome::TooLong);
    ASSERT_EQ(nextOutcome(lines, client, line), Outcome::Line);
    EXPECT_EQ(line, "after");
    peer->send(std::string(16, 'y') + "\n"); // at the bound: still a line
    ASSERT_EQ(nextOutcome(lines, client, line), Outcome::Line);
    EXPECT_EQ(line, std::string(16, 'y'));

    // A peer that drips bytes faster than the read time-out is held to the
    // line's time too.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        for (int i = 0; i < 400 && dripping; ++i) {
            if (::send(peer->fd(), "z", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(10ms);
        }
    });
    LineAssembler roomy(300ms);
    EXPECT_EQ(nextOutcome(roomy, client, line), Outcome::TooSlow);
    dripping = false;
    drip.join();
}

// A peer that floods a dropped line without its line feed (or carriage
// returns alone) does not hold the reader: each call comes back after a
// line's worth of bytes while the flood goes on.
TEST_F(Connection, AFloodWithoutALineFeedGivesTheReaderItsTurn)
{
    using Outcome = LineAssembler::Outcome;
    client.setReadTimeout(1000);
    for (const char filler : {'x', '\r'}) {
        std::atomic<bool> flooding{true};
        std::atomic<bool> ended{false};
        // The flood never blocks (the reader takes a few bytes a turn and
        // the socket's buffers fill), so it stops when told; then the peer
        // ends the line and sends the next one while the reader drains.
        std::thread flood([&] {
            const std::string chunk(4096, filler);
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (flooding && std::chrono::steady_clock::now() < end) {
                if (::send(peer->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    break;
                std::this_thread::sleep_for(1ms);
            }
            ended = true;
            peer->send("\nnext\n");
        });
        LineAssembler lines(60s, 16);
        std::string line;
        const Outcome first = lines.read(client, line);
        EXPECT_EQ(first, filler == 'x' ? Outcome::TooLong : Outcome::Waiting);
        // Several turns, each back while the peer still sends.
        for (int turn = 0; turn < 5; ++turn)
            EXPECT_EQ(lines.read(client, line), Outcome::Waiting) << int(filler);
        EXPECT_FALSE(ended) << int(filler);
        flooding = false;
        // The flood's tail is drained (carriage returns alone end as an empty
        // line); the next line counts.
        std::string next;
        for (Outcome o = Outcome::Waiting; o != Outcome::Line || next.empty();) {
            o = nextOutcome(lines, client, next);
            if (o != Outcome::Line && o != Outcome::TooLong) {
                ADD_FAILURE() << int(o);
                break;
            }
        }
        flood.join();
        EXPECT_EQ(next, "next");
    }
}

TEST_F(Connection, WritesSendEveryByte)
{
    EXPECT_EQ(client.println("OK"), 4);
    EXPECT_EQ(client.write(uint8_t(0x00)), 1);
    EXPECT_EQ(client.write(Bytes{1, 2}), 2);
    EXPECT_EQ(client.print(""), 0);
    EXPECT_EQ(peer->receive(7), std::string("OK\r\n\0\1\2", 7));
}

TEST_F(Connection, WritingToAVanishedPeerFailsWithoutSigpipe)
{
    peer->closeNow();
    std::this_thread::sleep_for(50ms);
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = client.print("data");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(result, -1); // the process is still alive: no SIGPIPE
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.write(uint8_t(1)), -1);
}

// A peer that never reads: the write ends within its time-out (the default
// one as well), and the connection ends, since part of a message went out.
TEST_F(Connection, WritesToAPeerThatNeverReadsEndTheConnection)
{
    const std::string block(64u << 20, 'x'); // far more than the socket buffers hold
    for (const int timeout : {300, 0}) {
        SCOPED_TRACE(timeout);
        if (timeout > 0)
            client.setWriteTimeout(timeout); // else a fresh client's default
        auto writing = std::async(std::launch::async, [&] { return client.print(block); });
        const bool ended = writing.wait_for(30s) == std::future_status::ready;
        if (!ended)
            peer->closeNow(); // lets the write go
        ASSERT_TRUE(ended) << "the write never ended";
        const int sent = writing.get();
        EXPECT_GT(sent, 0);
        EXPECT_LT(sent, int(block.size()));
        EXPECT_FALSE(client.connected());
        peer = std::make_unique<RawPeer>(port);
        client = server.accept();
        ASSERT_TRUE(client.connected());
    }
}

// A waiting read or write gives way to its interrupt check, also without a
// time-out of its own; a read keeps the connection, a write ends it.
TEST_F(Connection, InterruptEndsWaitingReadsAndWrites)
{
    std::atomic<bool> interrupt{false};
    client.setReadTimeout(0);
    client.setWriteTimeout(0);
    client.setInterrupt([&] { return interrupt.load(); });
    std::thread raise([&] {
        std::this_thread::sleep_for(200ms);
        interrupt = true;
    });
    std::string line;
    auto reading = std::async(std::launch::async, [&] { return client.getline(line); });
    const bool ended = reading.wait_for(30s) == std::future_status::ready;
    if (!ended)
        peer->send("\n"); // lets the read go
    raise.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(reading.get(), 0);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.read(), -1);

    const std::string block(64u << 20, 'x');
    auto writing = std::async(std::launch::async, [&] { return client.print(block); });
    const bool written = writing.wait_for(30s) == std::future_status::ready;
    if (!written)
        peer->closeNow(); // lets the write go
    ASSERT_TRUE(written);
    EXPECT_LT(writing.get(), int(block.size()));
    EXPECT_FALSE(client.connected());
}

// A peer that drips keeps every single receive within the read time-out but
// not the whole transfer within its total.
TEST_F(Connection, ReadWithATotalEndsADrippingTransfer)
{
    client.setReadTimeout(1000);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            ::send(peer->fd(), "d", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
    });
    Bytes bytes;
    Stopwatch watch;
    const int got = client.read(bytes, 400, 600);
    stop = true;
    drip.join();
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 400);
    EXPECT_LT(watch.ms(), 10000);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(TCPClient::transferTime(0, 2000), 2000);
    EXPECT_EQ(TCPClient::transferTime(3 * TCPClient::MIN_TRANSFER_RATE, 2000), 5000);
}

// A write to a peer that does not read, under a time-out far longer than
// the test, gives way when a newer client comes to the server; the check
// follows the server through listening again and answers false once it is
// closed or gone.
TEST_F(Connection, AWriteThatStallsGivesWayToANewerClient)
{
    const TCPClient::Interrupt newer = server.newerClient();
    client.setWriteTimeout(600000);
    client.setInterrupt(newer);
    EXPECT_FALSE(newer());
    const std::string block(64u << 20, 'x');
    auto writing = std::async(std::launch::async, [&] { return client.print(block); });
    ASSERT_EQ(writing.wait_for(300ms), std::future_status::timeout) << "the write stalls";
    RawPeer next(port);
    const bool gaveWay = writing.wait_for(60s) == std::future_status::ready;
    if (!gaveWay)
        peer->closeNow(); // lets the write go
    ASSERT_TRUE(gaveWay);
    EXPECT_LT(writing.get(), int(block.size()));
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(newer()) << "the newer client still waits to be accepted";
    EXPECT_TRUE(server.accept().connected());
    EXPECT_FALSE(newer());

    const uint16_t other = freeLoopbackPort();
    server.listen(other, "127.0.0.1");
    RawPeer onOther(other);
    EXPECT_TRUE(newer());
    server.close();
    EXPECT_FALSE(newer());
    {
        TCPServer brief;
        const TCPClient::Interrupt gone = brief.newerClient();
        brief.listen(freeLoopbackPort(), "127.0.0.1");
        EXPECT_FALSE(gone());
        brief = TCPServer();
        EXPECT_FALSE(gone());
    }
}

TEST(TCPServer, PendingSaysWhetherAConnectionWaits)
{
    const uint16_t port = freeLoopbackPort();
    TCPServer server;
    EXPECT_FALSE(server.pending());
    server.listen(port, "127.0.0.1");
    EXPECT_FALSE(server.pending());
    RawPeer peer(port);
    EXPECT_TRUE(server.pending());
    server.setTimeout(1000);
    EXPECT_TRUE(server.accept().connected());
    EXPECT_FALSE(server.pending());
}

// A duplicate writes on the same connection and closes only its own handle;
// a shutdown through it ends the connection for the original's reads too.
TEST_F(Connection, DuplicateSharesTheConnectionAndShutdownEndsItForBoth)
{
    client.setReadTimeout(2000);
    TCPClient writer = client.duplicate();
    ASSERT_TRUE(writer.connected());
    EXPECT_EQ(writer.println("hi"), 4);
    EXPECT_EQ(peer->receive(4), "hi\r\n");
    writer.close();
    EXPECT_TRUE(client.connected());
    peer->send("x\n");
    std::string line;
    EXPECT_EQ(client.getline(line), 1);
    EXPECT_EQ(line, "x");

    writer = client.duplicate();
    writer.shutdown();
    EXPECT_TRUE(writer.connected()); // the handle stays until closed
    EXPECT_EQ(client.read(), -1);    // the end, not the time-out: the client closes itself
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(peer->receive(1), ""); // the peer sees the end as well
    EXPECT_FALSE(TCPClient().duplicate().connected());
}

TEST_F(Connection, SettingsAreAppliedToTheSocket)
{
    const int fd = connectedSocketOnLocalPort(port); // the accepted socket
    ASSERT_GE(fd, 0);
    client.setReadTimeout(1500);
    client.setWriteTimeout(2500);
    client.setKeepAlive(true);
    client.setKeepAliveTime(30);
    client.setKeepAliveInterval(5);
    client.setKeepAliveProbes(3);
    const timeval rcv = timeOption(fd, SO_RCVTIMEO);
    EXPECT_EQ(rcv.tv_sec, 1);
    EXPECT_EQ(rcv.tv_usec, 500000);
    EXPECT_EQ(timeOption(fd, SO_SNDTIMEO).tv_sec, 2);
    EXPECT_EQ(timeOption(fd, SO_SNDTIMEO).tv_usec, 500000);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(TCPClient, ConnectAppliesStoredSettingsAndKeepsTheSameConnection)
{
    const uint16_t port = freeLoopbackPort();
    TCPServer server;
    server.listen(port, "127.0.0.1");
    server.setTimeout(1000);

    TCPClient client;
    client.setReadTimeout(700);
    client.setKeepAlive(true);
    client.setKeepAliveTime(60);
    client.setKeepAliveInterval(7);
    client.setKeepAliveProbes(4);
    client.connect("127.0.0.1", port);
    TCPClient far = server.accept();
    ASSERT_TRUE(far.connected());
    EXPECT_EQ(client.address(), "127.0.0.1");
    EXPECT_EQ(client.port(), port);

    const int fd = connectedSocketOnLocalPort(far.port()); // our client's socket
    ASSERT_GE(fd, 0);
    EXPECT_EQ(timeOption(fd, SO_RCVTIMEO).tv_usec, 700000);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);

    client.connect("127.0.0.1", port); // same peer: nothing new
    EXPECT_EQ(connectedSocketOnLocalPort(far.port()), fd);
    server.setTimeout(200);
    EXPECT_FALSE(server.accept().connected());

    // One owner: the moved-from client holds nothing, and destroying the
    // owner closes the connection.
    TCPClient owner = std::move(client);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.print("x"), -1);
    { TCPClient gone = std::move(owner); }
    far.setReadTimeout(1000);
    EXPECT_EQ(far.read(), -1);
    EXPECT_FALSE(far.connected());
}

TEST(TCPClient, ConnectFailuresThrowTheSystemText)
{
    TCPClient client;
    const uint16_t closedPort = freeLoopbackPort();
    try {
        client.connect("127.0.0.1", closedPort);
        FAIL() << "connect to a closed port succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), std::strerror(ECONNREFUSED));
    }
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.connect("no.such.host.invalid", 80), std::runtime_error);
}
