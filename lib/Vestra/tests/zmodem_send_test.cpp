// ZMODEM sender over a pseudo-terminal: against the zmodem.js receiver, a
// silent line, and scripted YMODEM/XMODEM receivers.
#include <gtest/gtest.h>

#include "LineChecks.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ZmodemReceiver.h"

#include "other/zmodem/libzmodem/zmodem.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using testsupport::randomBytes;
using testsupport::ZmodemReceiver;

// A path that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Completed {
    std::string name;
    unsigned size;
    long date;
};

// Both callbacks reach this record through the user pointer that send() passes. It gathers the
// results of one or more calls until a test resets it; a negative stopAfterTicks lets a transfer
// run to its end.
struct Calls {
    std::vector<Completed> completed;
    int ticks = 0;
    int stopAfterTicks = -1;
};

// The return value steers the sender: nonzero goes on, zero cancels. With stopAfterTicks at 3,
// ticks 1 and 2 return true and tick 3 returns false.
int onTick(const char*, long, long, long, int, int, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    ++calls->ticks;
    return calls->stopAfterTicks < 0 || calls->ticks < calls->stopAfterTicks;
}

// The name is copied into a std::string, so the record does not depend on how long the sender
// keeps its pointer.
void onComplete(const char* name, int result, unsigned size, long date, void* user)
{
    EXPECT_EQ(result, 0);
    static_cast<Calls*>(user)->completed.push_back({name, size, date});
}

// A line (the pty's slave, opened as a serial port would be) with known settings.
class Send : public ::testing::Test {
protected:
    void SetUp() override
    {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
        fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        t.c_cflag |= CREAD | CLOCAL;
        // With VMIN 0 and VTIME 3 a read returns as soon as a byte is there, or with nothing after
        // 0.3 s.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 3;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        // Taken after tcsetattr, so that expectLineRestored() compares with the settings the
        // sender found, not with the defaults of a new pty.
        before = pty.slaveSettings();
    }
    // Runs even when SetUp failed at open, in which case fd is negative and there is nothing to
    // close.
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }

    std::string addFile(const std::string& name, const std::string& content)
    {
        src.write(name, content);
        return src.file(name);
    }

    // Blocks until the whole transfer has ended, so whatever plays the receiver has to be running
    // in a process or thread of its own beforehand. The list holds bare pointers into the strings
    // of paths, which outlive the call. answerTenths is in tenths of a second: 10 means 1 s.
    int send(const std::vector<std::string>& paths, int timeout = 3, int answerTenths = 0)
    {
        std::vector<const char*> list;
        for (auto& p : paths)
            list.push_back(p.c_str());
        zmodem_line_t line{fd, fd, answerTenths, nullptr, nullptr};
        return zmodem_send_line(&line, int(list.size()), list.data(), onTick, onComplete, &calls, timeout);
    }

    void expectLineRestored()
    {
        testsupport::expectSameLineSettings(before, pty.slaveSettings());
    }

    testsupport::PtyPair pty;
    testsupport::TempDir src;
    testsupport::TempDir out;
    int fd = -1;
    termios before{};
    Calls calls;
};

TEST_F(Send, FilesOfEverySizeArriveIdentical)
{
    // 1023, 1024 and 1025 lie on either side of a full 1024-byte subpacket; 0 checks a file with
    // no data and 1 << 20 (1 MiB) a long run of subpackets.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 1 << 20};
    std::vector<std::string> paths;
    for (size_t size : sizes)
        paths.push_back(addFile("f" + std::to_string(size) + ".bin", randomBytes(size, unsigned(size))));

    ZmodemReceiver rx(pty.master(), out.path());
    EXPECT_EQ(send(paths), 0);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();

    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // The receiver stores a file under its last path component, while onComplete reports the
        // path just as it was given to the sender.
        std::string name = paths[i].substr(paths[i].rfind('/') + 1);
        EXPECT_EQ(readFile(out.file(name)), readFile(paths[i]));
        // A fatal check, because the next lines index completed[i].
        ASSERT_LT(i, calls.completed.size());
        EXPECT_EQ(calls.completed[i].name, paths[i]);
        EXPECT_EQ(calls.completed[i].size, sizes[i]);
    }
    EXPECT_GT(calls.ticks, 0);
    // 32-bit CRCs for the data; the one CRC-16 subpacket is the ZSINIT.
    EXPECT_NE(rx.log().find("\"crc16\":1,\"crc32\":"), std::string::npos) << rx.log();
    // The log holds escaped text, so the backslashes are matched literally: this is the "rz", CR,
    // LF that comes before the first header.
    EXPECT_NE(rx.log().find("\"text\":\"rz\\r\\n"), std::string::npos) << rx.log();
    expectLineRestored();
}

TEST_F(Send, ReceiverWithoutCrc32GetsCrc16Subpackets)
{
    std::string path = addFile("data.bin", randomBytes(5000, 7));
    ZmodemReceiver rx(pty.master(), out.path(), {.crc16 = true});
    EXPECT_EQ(send({path}), 0);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();
    EXPECT_EQ(readFile(out.file("data.bin")), readFile(path));
    // The receiver's count of CRC-32 subpackets has to stay at zero, which proves that the sender
    // followed the receiver's abilities and did not just happen to be understood.
    EXPECT_NE(rx.log().find("\"crc32\":0"), std::string::npos) << rx.log();
    expectLineRestored();
}

TEST_F(Send, FileHeaderCarriesNameSizeTimeAndMode)
{
    std::string path = addFile("pkg.mfh", std::string(1000, 'x'));
    // Sets the mode explicitly so that the umask has no say. The log shows it in decimal with the
    // file type included: 0100000 + 0644 octal is 32768 + 420 = 33188.
    chmod(path.c_str(), 0644);
    utimbuf times{1593835520, 1593835520};
    utime(path.c_str(), &times);

    ZmodemReceiver rx(pty.master(), out.path());
    EXPECT_EQ(send({path}), 0);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();
    EXPECT_NE(rx.log().find("\"name\":\"pkg.mfh\",\"size\":1000,\"mtime\":1593835520,\"mode\":33188,"
                            "\"files_remaining\":0,\"bytes_remaining\":0"),
              std::string::npos)
        << rx.log();
    ASSERT_EQ(calls.completed.size(), 1u);
    EXPECT_EQ(calls.completed[0].date, 1593835520);
}

TEST_F(Send, ReceiverCancellingEndsTheCall)
{
    std::string path = addFile("big.bin", randomBytes(1 << 20, 3));
    // The cancel comes after 65536 of 1048576 bytes, well inside the file, so the sender has to
    // notice it while it is still sending data.
    ZmodemReceiver rx(pty.master(), out.path(), {.cancelAfter = 64 * 1024});
    EXPECT_NE(send({path}, 1), 0);
    // Exit status 3 stands for a cancel by the receiver itself; TickReturningZeroCancels expects
    // 2, where the cancel comes from the sender.
    EXPECT_EQ(rx.wait(30s), 3) << rx.report();
    EXPECT_TRUE(calls.completed.empty());
    expectLineRestored();
}

TEST_F(Send, SkippedFileIsPassedOver)
{
    std::string skipped = addFile("skip.bin", "abc");
    testing::internal::CaptureStderr();
    ZmodemReceiver rx(pty.master(), out.path(), {.skip = true});
    int result = send({skipped});
    std::string err = testing::internal::GetCapturedStderr();
    // A skip by the receiver counts as success for the call, but the file gets no completion
    // callback; only the message on stderr tells of it.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();
    EXPECT_TRUE(calls.completed.empty());
    EXPECT_NE(err.find("skipped: " + skipped), std::string::npos) << err;
}

TEST_F(Send, TickReturningZeroCancels)
{
    std::string path = addFile("big.bin", randomBytes(256 * 1024, 5));
    calls.stopAfterTicks = 3;
    ZmodemReceiver rx(pty.master(), out.path());
    EXPECT_NE(send({path}), 0);
    EXPECT_EQ(rx.wait(30s), 2) << rx.report(); // the receiver sees the cancel sequence
    EXPECT_TRUE(calls.completed.empty());
}

TEST_F(Send, MissingFileMakesTheCallIncompleteButOthersGo)
{
    std::string good = addFile("good.bin", randomBytes(3000, 9));
    testing::internal::CaptureStderr();
    ZmodemReceiver rx(pty.master(), out.path());
    // The missing file comes first, so the good one arrives only if the sender goes on after the
    // failed open. The result is still nonzero.
    int result = send({src.file("missing.bin"), good});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(result, 0);
    EXPECT_EQ(rx.wait(30s), 0) << rx.report();
    EXPECT_EQ(readFile(out.file("good.bin")), readFile(good));
    EXPECT_NE(err.find("cannot open " + src.file("missing.bin") + ": No such file or directory"), std::string::npos)
        << err;
}

// The literal is split after \x18 because a hex escape would otherwise swallow the B and the
// digits. After "rz\r\n" (4 characters, which substr(4) drops elsewhere) comes a hex header: type
// 00, four zero position bytes and a CRC of 0000, then CR, LF with its high bit set, and XON.
const std::string kStart = std::string("rz\r\n") + "**\x18" "B00000000000000\r\x8a\x11";
// Ten CAN bytes, then ten backspaces.
const std::string kCancel = std::string(10, '\x18') + std::string(10, '\b');

TEST_F(Send, NothingToSendCancels)
{
    EXPECT_NE(send({src.file("missing.bin")}), 0);
    Bytes line = pty.read(2000ms);
    // The session start goes out even though no file can be opened, and the cancel sequence
    // follows twice. The exact comparison also catches any stray byte.
    EXPECT_EQ(std::string(line.begin(), line.end()), kStart + kCancel + kCancel);
    expectLineRestored();
}

TEST_F(Send, SilentReceiverTimesOut)
{
    std::string path = addFile("a.bin", "data");
    testing::internal::CaptureStderr();
    // Each wait for the receiver's first answer shortened to 1 s.
    int result = send({path}, 3, 10);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(result, 0);
    EXPECT_NE(err.find("Timeout on pathname"), std::string::npos) << err;
    // A second ZRQINIT after the second silent wait, then the cancel sequence.
    const std::string zrqinit = kStart.substr(4);
    // Read only after send() has returned, so the line holds the full output of the call.
    Bytes line = pty.read(1000ms);
    EXPECT_EQ(std::string(line.begin(), line.end()), kStart + zrqinit + kCancel);
    expectLineRestored();
}

// ---- scripted YMODEM / XMODEM receiver ----

uint16_t crc16Xmodem(const uint8_t* p, size_t n)
{
    // CRC-16 with polynomial 0x1021, starting at 0 and taking the high bit first. With this start
    // value five zero bytes give 0, which is why the all-zero header in kStart ends in 0000.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte goes into the upper half, so that its highest bit is the first one tested
        // against 0x8000.
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// num keeps -1 for an EOT, which has neither a number nor data.
struct Block {
    int num = -1;
    Bytes data;
    bool eot = false;
};

// The start character sets the whole dialect: 'C' and 'G' ask for a two-byte CRC, 0x15 (NAK) for a
// one-byte checksum, and 'G' also drops the acknowledgement of blocks. A protocol error is thrown,
// so the caller's thread has to catch it.
class ScriptedReceiver {
public:
    ScriptedReceiver(const testsupport::PtyPair& pty, char start) : m_pty(pty), m_start(start) {}

    void put(uint8_t c) const { m_pty.write(Bytes{c}); }

    // Reads one block (or EOT) and checks its framing and check value.
    Block block() const
    {
        Block b;
        Bytes head = m_pty.readExactly(1, 5000ms);
        if (head.empty())
            throw std::runtime_error("no block");
        // EOT is a single byte with no number, data or check value after it.
        if (head[0] == 0x04) {
            b.eot = true;
            return b;
        }
        size_t len = head[0] == 0x02 ? 1024 : 128;
        if (head[0] != 0x01 && head[0] != 0x02)
            throw std::runtime_error("bad block start " + std::to_string(head[0]));
        bool crc = m_start != 0x15;
        // Block number, its complement, the data and the check value: 2 + 1024 + 2 = 1028 bytes
        // for a long block with CRC, 2 + 128 + 1 = 131 for a short one with checksum.
        Bytes rest = m_pty.readExactly(2 + len + (crc ? 2 : 1), 5000ms);
        // The length is tested first, so a short read never reaches the indexing. Number and
        // complement add up to 0xFF: block 1 comes as 0x01 0xFE.
        if (rest.size() != 2 + len + (crc ? 2 : 1) || uint8_t(rest[0] + rest[1]) != 0xFF)
            throw std::runtime_error("bad block header");
        b.num = rest[0];
        b.data.assign(rest.begin() + 2, rest.begin() + 2 + long(len));
        if (crc) {
            // The CRC is sent high byte first.
            uint16_t got = uint16_t(rest[2 + len] << 8 | rest[3 + len]);
            if (got != crc16Xmodem(b.data.data(), len))
                throw std::runtime_error("bad CRC");
        } else {
            uint8_t sum = 0;
            for (uint8_t c : b.data)
                sum = uint8_t(sum + c);
            if (sum != rest[2 + len])
                throw std::runtime_error("bad checksum");
        }
        return b;
    }

    // Receives one file after the session start; returns its name block and data.
    std::pair<Bytes, Bytes> file() const
    {
        // In streaming mode the blocks go unacknowledged, but the EOT below is still answered.
        bool streaming = m_start == 'G';
        put(uint8_t(m_start));
        Block header = block();
        if (header.num != 0)
            throw std::runtime_error("expected block 0");
        if (!streaming)
            put(0x06);
        Bytes data;
        // A name block that begins with a zero byte carries no name and ends the batch, so no
        // second start character is sent and no data is awaited.
        if (header.data[0] == 0)
            return {header.data, data};
        // The name block and the data are asked for separately, each with its own start character.
        put(uint8_t(m_start));
        for (int expect = 1;; ++expect) {
            Block b = block();
            if (b.eot) {
                put(0x06);
                break;
            }
            // Block numbers are one byte and wrap: block 256 arrives as 0. expect itself keeps
            // counting.
            if (b.num != (expect & 0xFF))
                throw std::runtime_error("block out of order");
            data.insert(data.end(), b.data.begin(), b.data.end());
            if (!streaming)
                put(0x06);
        }
        return {header.data, data};
    }

private:
    const testsupport::PtyPair& m_pty;
    char m_start;
};

TEST_F(Send, FallsBackToYmodemAndXmodem)
{
    struct Case {
        const char* name;
        char start;
        size_t blockTotal; // padded length of the data
    };
    const Case cases[] = {
        {"YMODEM-g", 'G', 1024},
        {"YMODEM with CRC", 'C', 1024},
        {"XMODEM checksum", 0x15, 1024},
    };
    std::string content = randomBytes(1000, 11);
    std::string path = addFile("pkg.mfh", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the completions of the case before must go, or the check
        // for exactly one would fail.
        calls = {};
        std::pair<Bytes, Bytes> got, end;
        std::string error;
        // An exception that left the thread would end the process, so the text is kept and checked
        // after join().
        std::thread peer([&] {
            try {
                Bytes start = pty.readExactly(kStart.size(), 5000ms);
                if (std::string(start.begin(), start.end()) != kStart)
                    throw std::runtime_error("bad session start");
                ScriptedReceiver rx(pty, c.start);
                got = rx.file();
                end = rx.file(); // the empty name block ends the batch
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        int result = send({path});
        peer.join();
        // Fatal on purpose: after a failed script the blocks in got may be empty, and the lines
        // below index into them.
        ASSERT_EQ(error, "");
        EXPECT_EQ(result, 0);
        std::string name(got.first.begin(), got.first.begin() + 8);
        // The name in the block ends with a zero byte, so building the string from a pointer stops
        // right after it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.first.data())), "pkg.mfh");
        EXPECT_EQ(got.second.size(), c.blockTotal);
        EXPECT_EQ(std::string(got.second.begin(), got.second.begin() + 1000), content);
        // 1000 bytes of data are filled up to 1024 with 24 bytes of 0x1A.
        EXPECT_EQ(std::string(got.second.begin() + 1000, got.second.end()), std::string(24, '\x1A'));
        EXPECT_EQ(end.first, Bytes(128, 0));
        ASSERT_EQ(calls.completed.size(), 1u);
        // On this path the reported size is the padded length, not the 1000 bytes of the file.
        EXPECT_EQ(calls.completed[0].size, 1024u);
        expectLineRestored();
    }
}

// ---- scripted ZMODEM receiver: answers by hand-built hex headers and keeps
// everything the sender wrote ----

std::string hexHeader(int type, uint32_t pos)
{
    // The position goes low byte first: 1024 becomes 00 04 00 00, so hexHeader(9, 1024) begins
    // with the digits 0900040000.
    const uint8_t raw[5] = {uint8_t(type), uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)};
    uint16_t crc = crc16Xmodem(raw, 5);
    char buf[32];
    snprintf(buf, sizeof buf, "**\x18" "B%02x%02x%02x%02x%02x%04x\r\n\x11", raw[0], raw[1], raw[2], raw[3], raw[4], crc);
    return buf;
}

// Collects all that the sender writes in m_wire, with m_seen just past the last marker found. Each
// await() therefore looks only at what came after the one before, and markers have to be awaited
// in the order they are sent.
class ScriptedZmodem {
public:
    explicit ScriptedZmodem(const testsupport::PtyPair& pty) : m_pty(pty) {}

    // Reads until the marker has come; false after 5 s without it.
    bool await(const std::string& marker)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The search runs over the collected text rather than the latest read, so a marker split
        // between two reads is still found.
        while (m_wire.find(marker, m_seen) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Short reads, so that the deadline is tested often even on a silent line.
            Bytes b = m_pty.read(50ms, 5ms);
            m_wire.append(b.begin(), b.end());
        }
        m_seen = m_wire.find(marker, m_seen) + marker.size();
        return true;
    }
    void say(const std::string& header) const { m_pty.write(header); }
    const std::string& wire() const { return m_wire; }

private:
    const testsupport::PtyPair& m_pty;
    std::string m_wire;
    size_t m_seen = 0;
};

// Frame markers as the sender writes them (control characters escaped).
const std::string kZrqinit = "**\x18" "B00";
// "C" marks a binary header with CRC-32. The type byte is escaped as ZDLE and the value XOR 0x40:
// ZFILE, 0x04, becomes 'D', and ZEOF, 0x0B, becomes 'K' below.
const std::string kZfile = "*\x18" "C\x18" "D";
const std::string kZcrcw = "\x18k";
const std::string kZeof = "*\x18" "C\x18" "K";
const std::string kZfin = "**\x18" "B08";
constexpr int kZrinit = 1, kZrpos = 9, kZfinType = 8;
// CANFDX | CANFC32 | ESCCTL: no ZSINIT needed.
constexpr uint32_t kRxFlags = uint32_t(0x61) << 24;

TEST_F(Send, CallsKeepNoStateBetweenThem)
{
    // Printable data, so that no frame marker can appear inside it.
    std::string content(3000, 'a');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 26);
    const std::string path = addFile("same.bin", content);

    std::string wires[2];
    for (auto& wire : wires) {
        ScriptedZmodem rx(pty);
        bool scripted = false;
        std::thread peer([&] {
            // Each comma expression sends a reply and then waits for the next marker. The first
            // marker that fails to come stops the chain, so no later reply goes out and scripted
            // stays false.
            scripted = rx.await(kZrqinit) && (rx.say(hexHeader(kZrinit, kRxFlags)), rx.await(kZfile)) &&
                       rx.await(kZcrcw) && (rx.say(hexHeader(kZrpos, 0)), rx.await(kZeof)) &&
                       (rx.say(hexHeader(kZrinit, kRxFlags)), rx.await(kZfin)) &&
                       (rx.say(hexHeader(kZfinType, 0)), rx.await("OO"));
        });
        EXPECT_EQ(send({path}), 0);
        // scripted and the collected bytes belong to the peer thread until this join.
        peer.join();
        EXPECT_TRUE(scripted) << rx.wire().size();
        wire = rx.wire();
    }
    // The second call in the process puts the same bytes on the line.
    EXPECT_EQ(wires[0], wires[1]);
    // Whole subpackets from the start: "a".."z" runs, 1024 bytes, then ZCRCG.
    const size_t data = wires[0].find(content.substr(0, 1024));
    // Fatal, since the next line computes an offset from data.
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(wires[0].substr(data + 1024, 2), "\x18i");
    // calls is not reset between the rounds, so both completions are in it.
    ASSERT_EQ(calls.completed.size(), 2u);
}

TEST_F(Send, ResumePositionPastTheEndSendsNothingMore)
{
    const std::string path = addFile("small.bin", std::string(5000, 'z'));
    ScriptedZmodem rx(pty);
    bool scripted = false;
    // A receiver asking for 1 MiB past the end of the file: the sender must
    // not read beyond it.
    std::thread peer([&] {
        // The answer to ZFILE is position 5000 + 1048576 = 1053576 for a file of 5000 bytes. The
        // script then expects ZEOF as the next marker.
        scripted = rx.await(kZrqinit) && (rx.say(hexHeader(kZrinit, kRxFlags)), rx.await(kZfile)) &&
                   rx.await(kZcrcw) && (rx.say(hexHeader(kZrpos, 5000 + (1 << 20))), rx.await(kZeof)) &&
                   (rx.say(hexHeader(kZrinit, kRxFlags)), rx.await(kZfin)) &&
                   (rx.say(hexHeader(kZfinType, 0)), rx.await("OO"));
    });
    EXPECT_EQ(send({path}), 0);
    peer.join();
    EXPECT_TRUE(scripted);
    // No file data went out: only the empty end-of-file subpacket.
    EXPECT_EQ(rx.wire().find("zzzz"), std::string::npos);
}

} // namespace

namespace {

TEST(SendConcurrently, TwoLinesAtOnce)
{
    // Each call keeps its own state, so transfers on two lines can overlap.
    struct Line {
        testsupport::PtyPair pty;
        testsupport::TempDir src;
        testsupport::TempDir out;
        int fd = -1;
        int result = -1;
    };
    // Declared before the receivers, and so destroyed after them: each receiver was given the
    // master of a pty that lives in here.
    Line lines[2];
    std::vector<std::thread> senders;
    std::vector<std::unique_ptr<ZmodemReceiver>> receivers;
    for (int i = 0; i < 2; ++i) {
        Line& l = lines[i];
        // The seeds 20 and 21 give the two files different content, so data that strayed to the
        // other line would show in the comparison.
        l.src.write("part.bin", randomBytes(400 * 1024, unsigned(20 + i)));
        l.fd = open(l.pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        // This fatal check returns from the test, which is possible here because no sender thread
        // has started yet; destroying a thread that was not joined would end the process.
        ASSERT_GE(l.fd, 0);
        receivers.push_back(std::make_unique<ZmodemReceiver>(l.pty.master(), l.out.path()));
    }
    for (Line& l : lines) {
        senders.emplace_back([&l] {
            const std::string path = l.src.file("part.bin");
            const char* list[] = {path.c_str()};
            zmodem_line_t line{l.fd, l.fd, 0, nullptr, nullptr};
            // Runs without callbacks or user data, so the test shares nothing between the two
            // calls through them.
            l.result = zmodem_send_line(&line, 1, list, nullptr, nullptr, nullptr, 3);
        });
    }
    for (auto& t : senders)
        t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].result, 0);
        EXPECT_EQ(receivers[i]->wait(30s), 0) << receivers[i]->report();
        EXPECT_EQ(readFile(lines[i].out.file("part.bin")), readFile(lines[i].src.file("part.bin")));
        close(lines[i].fd);
    }
}

} // namespace

namespace {

// A receiver that decodes the sender's frames itself and asks for parts of
// the file again, as a receiver does after a damaged subpacket.
class DecodingReceiver {
public:
    explicit DecodingReceiver(const testsupport::PtyPair& pty) : m_pty(pty) {}

    struct Header {
        int type;
        uint32_t pos;
    };
    struct Subpacket {
        std::string data;
        int end;
    };

    // Hands out one byte at a time from a buffered read. Five seconds without data throw, which
    // ends the script rather than leaving the peer thread hanging.
    int byte()
    {
        if (m_at == m_buf.size()) {
            Bytes b = m_pty.read(5000ms, 1ms);
            if (b.empty())
                throw std::runtime_error("sender went silent");
            m_buf.assign(b.begin(), b.end());
            m_at = 0;
        }
        // The cast keeps bytes from 0x80 up positive. A negative char would have bit 0x100 set
        // after sign extension and look like a frame end to subpacket().
        return uint8_t(m_buf[m_at++]);
    }
    // One ZDLE-decoded byte; frame ends come back as 0x100 | end.
    int decoded()
    {
        int c = byte();
        if (c != 0x18)
            return c;
        c = byte();
        // The flag keeps an end marker apart from a data byte of the same value: ZDLE 'k' gives
        // 0x16B, a plain 'k' gives 0x6B.
        if (c >= 'h' && c <= 'k')
            return 0x100 | c;
        if (c == 'l')
            return 0x7F;
        if (c == 'm')
            return 0xFF;
        // Other escaped bytes come back by flipping bit 0x40: ZDLE 'X' (0x58) is 0x18.
        return c ^ 0x40;
    }
    // Skips everything up to one or more '*' followed by ZDLE, so it also passes over line ends
    // and the "rz" text. The CRC of the header is read but not compared.
    Header header()
    {
        for (;;) {
            while (byte() != '*') {
            }
            int c;
            while ((c = byte()) == '*') {
            }
            if (c != 0x18)
                continue;
            int form = byte();
            uint8_t h[5];
            if (form == 'B') {
                // 14 digits: 2 for the type, 8 for the position and 4 for the CRC. The first ten
                // are converted, two at a time.
                char hex[15] = {};
                for (int i = 0; i < 14; ++i)
                    hex[i] = char(byte());
                for (int i = 0; i < 5; ++i)
                    h[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
            } else {
                for (auto& b : h)
                    b = uint8_t(decoded());
                // The CRC bytes can be escaped too, so they have to go through decoded() to leave
                // the stream at the right place.
                for (int i = 0; i < (form == 'C' ? 4 : 2); ++i)
                    decoded();
            }
            // Low byte first: 00 04 00 00 gives 1024. The top byte is widened to unsigned before
            // the shift, so it cannot run into the sign bit of an int.
            return {h[0], uint32_t(h[1] | h[2] << 8 | h[3] << 16 | uint32_t(h[4]) << 24)};
        }
    }
    Subpacket subpacket()
    {
        Subpacket s;
        int c;
        while (!((c = decoded()) & 0x100))
            s.data.push_back(char(c));
        s.end = c & 0xFF;
        // Four bytes is right only because kRxFlags announces CRC-32 to the sender.
        for (int i = 0; i < 4; ++i) // CRC-32
            decoded();
        return s;
    }
    void say(int type, uint32_t pos) const { m_pty.write(hexHeader(type, pos)); }

private:
    const testsupport::PtyPair& m_pty;
    std::string m_buf;
    size_t m_at = 0;
};

TEST_F(Send, ReceiverAskingForDataAgainGetsItIntact)
{
    const std::string content = randomBytes(100 * 1024, 77);
    const std::string path = addFile("resend.bin", content);
    std::string received, error;
    int rposSent = 0;
    std::thread peer([&] {
        try {
            DecodingReceiver rx(pty);
            if (rx.header().type != 0)
                throw std::runtime_error("no ZRQINIT");
            rx.say(1, kRxFlags);
            if (rx.header().type != 4)
                throw std::runtime_error("no ZFILE");
            rx.subpacket();
            rx.say(9, 0);
            // Ask twice for the data from 1024 on: after 3000 and after 6000 bytes.
            const size_t askAt[] = {3000, 6000};
            // True from our ZRPOS until the next ZDATA header. Subpackets that were already on
            // their way are still decoded in that time, to stay in step with the stream, but their
            // data is dropped.
            bool discarding = false;
            for (;;) {
                DecodingReceiver::Header h = rx.header();
                if (h.type == 11) { // ZEOF
                    if (discarding)
                        continue; // the sender takes our ZRPOS next
                    // With nothing being discarded, the end position has to match exactly what was
                    // kept, so a lost or doubled subpacket shows here.
                    if (h.pos != received.size())
                        throw std::runtime_error("ZEOF at the wrong position");
                    break;
                }
                if (h.type != 10)
                    throw std::runtime_error("expected ZDATA, got " + std::to_string(h.type));
                if (h.pos != received.size() && !discarding)
                    throw std::runtime_error("ZDATA at an unexpected position");
                if (discarding) {
                    // Cuts back to where the sender resumes. With 1024-byte subpackets the first
                    // request goes out at 3072 bytes, and a ZDATA at 1024 drops the last 2048,
                    // which then arrive again.
                    received.resize(h.pos);
                    discarding = false;
                }
                for (;;) {
                    DecodingReceiver::Subpacket s = rx.subpacket();
                    if (!discarding)
                        received += s.data;
                    // rposSent is tested before it serves as an index, so askAt is never read past
                    // its two entries.
                    if (!discarding && rposSent < 2 && received.size() >= askAt[rposSent]) {
                        rx.say(9, 1024);
                        ++rposSent;
                        discarding = true;
                    }
                    // 'j' and 'k' ask for an answer. While discarding none is given, since the
                    // ZRPOS has already told the sender where to go on.
                    if ((s.end == 'k' || s.end == 'j') && !discarding)
                        rx.say(3, uint32_t(received.size())); // ZACK
                    // 'h' and 'k' close the frame, so a header comes next; after 'i' and 'j' more
                    // subpackets follow in the same frame.
                    if (s.end == 'h' || s.end == 'k')
                        break;
                }
            }
            rx.say(1, kRxFlags);
            if (rx.header().type != 8)
                throw std::runtime_error("no ZFIN");
            rx.say(8, 0);
            while (rx.byte() != 'O') {
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(send({path}), 0);
    peer.join();
    EXPECT_EQ(error, "");
    // Makes sure that both requests really went out, so the test cannot pass on a plain transfer.
    EXPECT_EQ(rposSent, 2);
    // Compared as a bool so that a failure prints the length instead of 100 KiB of random bytes.
    EXPECT_TRUE(received == content) << received.size();
    ASSERT_EQ(calls.completed.size(), 1u);
}

} // namespace
