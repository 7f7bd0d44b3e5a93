// ZMODEM frame layer: exact header and subpacket bytes, header reading,
// the timed reader and the terminal modes.
#include <gtest/gtest.h>

#include "PtyPair.h"

#include "other/zmodem/libzmodem/log.h"
#include "other/zmodem/libzmodem/zm.h"
#include "other/zmodem/libzmodem/zterm.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A protocol state whose output goes into one pipe and whose input comes
// from another.
class Frame : public ::testing::Test {
protected:
    // Connects the protocol state to two pipes: it reads from m_in[0] and writes to m_out[1],
    // while the tests hold the opposite ends. The output's read end is non-blocking because its
    // write end stays open here, so sent() would otherwise hang once the pipe is empty.
    void SetUp() override
    {
        ASSERT_EQ(pipe(m_out), 0);
        ASSERT_EQ(pipe(m_in), 0);
        fcntl(m_out[0], F_SETFL, O_NONBLOCK);
        log_set_level(LOG_FATAL);
        zm_init(zm.get(), m_in[0], m_out[1], 128, 0, 10, 0, 0, 2400, 1, 1400);
    }
    void TearDown() override
    {
        for (int fd : {m_out[0], m_out[1], m_in[0], m_in[1]})
            close(fd);
    }

    // Returns what was written since the last call. The flush comes first because the state
    // buffers its output; without it the bytes would turn up in a later call or not at all.
    Bytes sent()
    {
        zm_flush(zm.get());
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(m_out[0], buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    void feed(const std::string& bytes) { ASSERT_EQ(write(m_in[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    std::unique_ptr<zm_t> zm = std::make_unique<zm_t>();
    int m_out[2] = {-1, -1};
    int m_in[2] = {-1, -1};
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// After the four prefix bytes come 14 hex digits for seven bytes: type, four payload bytes and a
// two-byte CRC. For ZFIN that is 08, 00000000 and 022d. ZRQINIT ends with an XON (0x11), ZFIN does
// not.
TEST_F(Frame, HexHeadersHaveTheirExactBytes)
{
    zm_set_header_payload(zm.get(), 0);
    zm_send_hex_header(zm.get(), ZRQINIT);
    EXPECT_EQ(sent(), bytes("**\x18" "B00000000000000\r\x8a\x11"));

    zm_send_hex_header(zm.get(), ZFIN);
    EXPECT_EQ(sent(), bytes("**\x18" "B0800000000022d\r\x8a"));

    // ZACK carries the position little-endian and no XON.
    zm_set_header_payload(zm.get(), 0x01020304);
    zm_send_hex_header(zm.get(), ZACK);
    Bytes ack = sent();
    // 4 prefix bytes, 14 digits, CR and 0x8A make 20; an XON would make it 21.
    ASSERT_EQ(ack.size(), 20u);
    EXPECT_EQ(std::string(ack.begin() + 4, ack.begin() + 14), "0304030201");
}

TEST_F(Frame, ControlCharactersAreEscaped)
{
    const uint8_t data[] = {0x0D, 0x8D, 0x41, 0x7F, 0x18, 0x11};
    zm_send_data16(zm.get(), data, sizeof data, ZCRCG);
    Bytes out = sent();
    // An escaped byte becomes 0x18 followed by the byte XOR 0x40: 0x0D gives 0x4D, 0x8D gives
    // 0xCD, 0x18 gives 0x58. 0x41 and 0x7F pass unchanged. The closing 0x18 'i' is the ZCRCG frame
    // end, and the CRC after it is not compared.
    Bytes expectStart = {0x18, 0x4D, 0x18, 0xCD, 0x41, 0x7F, 0x18, 0x58, 0x18, 0x51, 0x18, 'i'};
    ASSERT_GE(out.size(), expectStart.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expectStart.size()), expectStart);

    // The CRC-32 variant escapes the same bytes.
    zm_send_data32(zm.get(), data, sizeof data, ZCRCG);
    out = sent();
    ASSERT_GE(out.size(), expectStart.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expectStart.size()), expectStart);
}

TEST_F(Frame, EmptySubpacketsCarryOnlyTheFrameEndAndCrc)
{
    zm_send_data16(zm.get(), nullptr, 0, ZCRCE);
    // The CRC covers the frame end byte too, so an empty subpacket still has a CRC other than
    // zero: 0xEDAE for the single byte 'h', high byte first.
    EXPECT_EQ(sent(), (Bytes{0x18, 0x68, 0xED, 0xAE}));

    // ZCRCW adds an XON.
    zm_send_data16(zm.get(), nullptr, 0, ZCRCW);
    Bytes w = sent();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 0x11);
}

TEST_F(Frame, BinaryHeadersUseTheNegotiatedCrc)
{
    zm_set_header_payload(zm.get(), 0);
    zm_send_binary_header(zm.get(), ZDATA);
    Bytes a = sent();
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[2], 'A');
    EXPECT_EQ(zm->crc32t, 0);

    // The same call now has to pick the CRC-32 form, marked 'C' instead of 'A', and record that
    // choice in crc32t.
    zm->txfcs32 = 1;
    zm_send_binary_header(zm.get(), ZDATA);
    Bytes c = sent();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[2], 'C');
    EXPECT_EQ(zm->crc32t, 1);
}

TEST_F(Frame, HeadersAreRead)
{
    struct Case {
        const char* name;
        std::string input;
        int result;
        uint32_t pos;
    };
    const Case cases[] = {
        // ZRINIT with CANFDX|CANFC32, as zmodem.js sends it, after some noise.
        {"hex", "xyz**\x18" "B0100000023be50\r\n\x11", ZRINIT, 0x23000000},
        {"hex ZRPOS", "**\x18" "B0900040000" "xxxx", ERROR, 0}, // bad CRC digits
        {"upper-case hex", "**\x18" "B0100000023BE50\r\n", ERROR, 0},
        {"five CANs", "\x18\x18\x18\x18\x18", ZCAN, 0},
        {"silence", "", TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zreader_flushline(&zm->reader);
        if (!c.input.empty())
            feed(c.input);
        uint32_t pos = 0;
        EXPECT_EQ(zm_get_header(zm.get(), &pos), c.result);
        // Only a real header carries a position; the error results and ZCAN leave nothing to
        // compare.
        if (c.result >= 0 && c.result != ZCAN) {
            EXPECT_EQ(pos, c.pos);
        }
        // Drop what is left of the input.
        zreader_flushline(&zm->reader);
        // Reading until the pipe is empty needs non-blocking mode, and the reader needs the
        // blocking mode back afterwards. Bytes left over would be taken for the next case's input
        // and spoil the silence case above all.
        fcntl(m_in[0], F_SETFL, O_NONBLOCK);
        char junk[256];
        while (read(m_in[0], junk, sizeof junk) > 0) {
        }
        fcntl(m_in[0], F_SETFL, 0);
    }
}

TEST_F(Frame, BinaryHeadersAreRead)
{
    // Build headers with our own sender, then read them back.
    for (int fcs32 : {0, 1}) {
        SCOPED_TRACE(fcs32);
        zm->txfcs32 = fcs32;
        // Four different bytes, so a mistake in the byte order changes the value read back.
        zm_set_header_payload(zm.get(), 0x12345678);
        zm_send_binary_header(zm.get(), ZRPOS);
        Bytes out = sent();
        feed(std::string(out.begin(), out.end()));
        uint32_t pos = 0;
        EXPECT_EQ(zm_get_header(zm.get(), &pos), ZRPOS);
        EXPECT_EQ(pos, 0x12345678u);
        EXPECT_EQ(zm->rxframeind, fcs32 ? ZBIN32 : ZBIN);
    }
}

TEST(ZReader, ShortTimeoutsOnlyPoll)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zreader_t r;
    zreader_init(&r, p[0], 128, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zreader_getc(&r, 5), TIMEOUT);
    // Catches a reader that waits a whole second for this short timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // Bytes come in blocks and are handed out one at a time.
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    EXPECT_EQ(zreader_getc(&r, 10), 'a');
    EXPECT_EQ(zreader_getc(&r, 0), 'b');
    // With the last write end closed, read() returns 0 at once instead of waiting for data.
    close(p[1]);
    // End of file reads as a timeout.
    EXPECT_EQ(zreader_getc(&r, 10), TIMEOUT);
    close(p[0]);
}

TEST(ZReader, CancelDropsTheBufferAndTellsTheOtherSide)
{
    int in[2], line[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(line), 0);
    zreader_t r;
    zreader_init(&r, in[0], 128, 0);
    ASSERT_EQ(write(in[1], "xyz", 3), 3);
    EXPECT_EQ(zreader_getc(&r, 10), 'x');
    // One read took in "xyz" as a block; 'x' was handed out and two bytes remain for the cancel to
    // drop.
    EXPECT_EQ(zreader_pending(&r), 2);

    zreader_canit(&r, line[1]);
    EXPECT_EQ(zreader_pending(&r), 0);
    char got[64];
    const ssize_t n = read(line[0], got, sizeof got);
    std::string expected(10, '\x18');
    expected.append(10, '\b');
    // A failed read returns -1; clamping it to 0 makes the comparison fail instead of building a
    // string of enormous length.
    EXPECT_EQ(std::string(got, size_t(std::max<ssize_t>(n, 0))), expected);
    for (int fd : {in[0], in[1], line[0], line[1]})
        close(fd);
}

TEST(ZTerm, ModesReportTheSpeedAndRestoreTheLine)
{
    struct Case {
        speed_t speed;
        int bps;
    };
    // 115200 is reported as it is, while B921600 comes back as 38400.
    for (Case c : {Case{B115200, 115200}, Case{B921600, 38400}}) {
        testsupport::PtyPair pty;
        int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t = pty.slaveSettings();
        cfsetspeed(&t, c.speed);
        t.c_iflag = ICRNL;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);

        zterm_t term{};
        EXPECT_EQ(io_mode(&term, fd, 1), c.bps);
        // Switching from mode 1 to mode 2 must not save the settings again: mode 0 below has to
        // bring back ICRNL, not the flags that mode 1 set.
        EXPECT_EQ(io_mode(&term, fd, 2), c.bps);
        EXPECT_EQ(pty.slaveSettings().c_iflag, tcflag_t(BRKINT | IXON));
        io_mode(&term, fd, 0);
        EXPECT_EQ(pty.slaveSettings().c_iflag, tcflag_t(ICRNL));
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&term.oldtty));
        close(fd);
    }
    zterm_t fresh{};
    // Nothing was saved in this state, so there is nothing to restore and the call returns 0.
    EXPECT_EQ(io_mode(&fresh, 0, 0), 0);
}

} // namespace
