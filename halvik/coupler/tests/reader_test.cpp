// The reader core over a pseudo-terminal against the simulated Dedad reader:
// version and register set-up, link speeds on both sides, budget-bound
// answers, card search and ATS, SAM reset and exchange, command 13 and the
// firmware commands.
#include "coupler/DedadCore.h"
#include "coupler/tests/coupler_fixture.h"

#include "calypso/Trace.h"
#include "dedad-reader/DedadReader.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A serial line behind one descriptor of the pseudo-terminal, which itself
// takes every byte at once: each write is on the line from when the line is
// free, for ten bits a byte at the line's speed, and tcdrain() returns once
// its last byte has left. Other descriptors are left alone.
class LineModel {
public:
    using Clock = std::chrono::steady_clock;
    struct Span {
        Clock::time_point start, end;
    };

    // Never destroyed: writes may come while the program exits.
    static LineModel& instance()
    {
        static auto* line = new LineModel;
        return *line;
    }

    // Models the line of fd while it lives.
    class Attached {
    public:
        Attached(int fd, int bitsPerSecond) { instance().attach(fd, bitsPerSecond); }
        ~Attached() { instance().detach(); }
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;
    };

    void attach(int fd, int bitsPerSecond)
    {
        std::lock_guard hold(m_lock);
        m_fd = fd;
        m_bitsPerSecond = bitsPerSecond;
        m_freeAt = Clock::now();
        m_spans.clear();
    }
    void detach()
    {
        std::lock_guard hold(m_lock);
        m_fd = -1;
    }
    std::vector<Span> spans()
    {
        std::lock_guard hold(m_lock);
        return m_spans;
    }

    void written(int fd, ssize_t bytes)
    {
        std::lock_guard hold(m_lock);
        if (fd != m_fd || bytes <= 0)
            return;
        const Clock::time_point start = std::max(Clock::now(), m_freeAt);
        m_freeAt = start + std::chrono::microseconds(int64_t(bytes) * 10 * 1000000 / m_bitsPerSecond);
        m_spans.push_back({start, m_freeAt});
    }
    void drain(int fd)
    {
        Clock::time_point until;
        {
            std::lock_guard hold(m_lock);
            if (fd != m_fd)
                return;
            until = m_freeAt;
        }
        std::this_thread::sleep_until(until);
    }

private:
    std::mutex m_lock;
    int m_fd = -1;
    int m_bitsPerSecond = 115200;
    Clock::time_point m_freeAt;
    std::vector<Span> m_spans;
};

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t length)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t n = real(fd, bytes, length);
    LineModel::instance().written(fd, n);
    return n;
}

extern "C" int tcdrain(int fd)
{
    static const auto real = next<int (*)(int)>("tcdrain");
    const int result = real(fd);
    LineModel::instance().drain(fd);
    return result;
}

namespace {

using sim::Bytes;
using namespace std::chrono_literals;

// A SAM that answers every APDU with the same scripted bytes.
class ScriptedSam : public sim::ContactCard {
public:
    Bytes atr() const override { return {0x3B, 0x3F, 0x96, 0x00, 0x80, 0x5A, 0x2A, 0x80, 0x12, 0x34, 0x56, 0x78}; }
    Bytes apdu(const Bytes&) override { return answer; }
    Bytes answer{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x00};
};

int hostOpenSession(int, int, void*) { return 11; }
int hostCloseSession() { return 12; }

class HalvikReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace.write("morvask", "");
        trace.write("logfile", "");
        CscTraceSetFolder(trace.path());
        halviktest::resetCoupler(pty.slavePath());
        ASSERT_EQ(DedadCoreRegister(), 0);
        ASSERT_EQ(CscCoupleurOpen(0xFF), 0);
    }
    void TearDown() override
    {
        CscCoupleurClose();
        CscTraceSetFolder("");
    }

    std::string log() const
    {
        std::ifstream in(trace.file("csc.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    int readVersion()
    {
        uint8_t answer[DedadHeader + 128];
        return DedadGetVersion(answer);
    }

    // A card search answered with these data bytes.
    int detectWith(const Bytes& data)
    {
        Bytes raw{0x01, 0x00, uint8_t(data.size())};
        raw.insert(raw.end(), data.begin(), data.end());
        reader.place(std::make_shared<sim::DESFireCard>());
        reader.replaceNextReply(raw);
        return DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0);
    }

    testsupport::TempDir trace;
    testsupport::PtyPair pty;
    sim::DedadReader reader{pty};
};

TEST_F(HalvikReader, VersionTwoSetsUpRegistersAndMovesTheReader)
{
    EXPECT_EQ(readVersion(), 3 + 8);
    EXPECT_EQ(g_DedadCore.Major, 2);
    EXPECT_EQ(g_DedadCore.Minor, 10);
    EXPECT_EQ(g_DedadCore.Build, 7);
    EXPECT_EQ(reader.registerSetups(), (std::vector<Bytes>{{0x02, 0x29, 0xD1}, {0x01, 0x29, 0xD5}}));
    // Version 2 runs the Calypso operations on the reader.
    EXPECT_EQ(cfgCoupleur.Ops.InnoOpenSession, DedadCalypsoOpenSession);

    EXPECT_GT(CscCoupleurSetLinkSpeed(460800), 0);
    EXPECT_EQ(reader.speed(), 460800u);
    EXPECT_EQ(pty.slaveBaud(), 460800u);
    EXPECT_EQ(CscCoupleurGetLinkSpeed(), 460800);
    std::vector<uint32_t> asked;
    for (const auto& f : reader.frames())
        if (f.command == 14)
            asked.push_back(uint32_t(f.data[0] | f.data[1] << 8 | f.data[2] << 16 | f.data[3] << 24));
    // One request, or more when a slow reader missed the first (every one for 460800).
    ASSERT_FALSE(asked.empty());
    for (uint32_t speed : asked)
        EXPECT_EQ(speed, 460800u);
    EXPECT_EQ(readVersion(), 11);
}

TEST_F(HalvikReader, SpeedIsRevertedWhenTheReaderStaysSilent)
{
    ASSERT_EQ(readVersion(), 11);
    reader.ignoreSpeedChanges(true);
    EXPECT_EQ(CscCoupleurSetLinkSpeed(230400), -1);
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_EQ(CscCoupleurGetLinkSpeed(), 115200);
    int requests = 0, unheard = 0;
    for (const auto& f : reader.frames()) {
        if (f.command == 14) {
            ++requests;
            EXPECT_EQ(f.data, (Bytes{0x00, 0x84, 0x03, 0x00})); // every attempt asks for 230400
        }
        if (!f.taken)
            ++unheard;
    }
    EXPECT_EQ(requests, 5);
    EXPECT_GE(unheard, 5); // the version probes at 230400
    EXPECT_NE(log().find("REVERT TO: 115200"), std::string::npos);
    // The link still works at the old speed.
    EXPECT_EQ(readVersion(), 11);
}

TEST_F(HalvikReader, VersionOneHandsTheCalypsoOperationsToTheHost)
{
    g_CscLibraryOps.InnoOpenSession = hostOpenSession;
    g_CscLibraryOps.InnoCloseSession = hostCloseSession;
    cfgCoupleur.Ops.EndCardInno = nullptr;
    reader.setVersion("\"1.9\"");
    EXPECT_EQ(readVersion(), 3 + 5);
    EXPECT_EQ(g_DedadCore.Major, 1);
    EXPECT_EQ(g_DedadCore.Minor, 9);
    EXPECT_EQ(reader.registerSetups().size(), 2u);
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), 11);
    EXPECT_EQ(CscCoupleurInnoCloseSession(), 12);
    EXPECT_EQ(cfgCoupleur.Ops.EndCardInno, DedadCoreEndCard);
    EXPECT_EQ(cfgCoupleur.Ops.EndCardIsoB, DedadCoreEndCard);
    EXPECT_TRUE(reader.calypsoCalls().empty());

    // Version 1.x readers keep their speed.
    reader.clearLog();
    EXPECT_EQ(CscCoupleurSetLinkSpeed(57600), -1);
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_TRUE(reader.frames().empty());

    // Up to 1.8 there is no register set-up.
    reader.clearLog();
    reader.setVersion("\"1.8\"");
    EXPECT_EQ(readVersion(), 8);
    EXPECT_TRUE(reader.registerSetups().empty());
}

TEST_F(HalvikReader, SpeedBeforeAnyVersionOnlyMovesTheHost)
{
    EXPECT_EQ(CscCoupleurSetLinkSpeed(57600), -1);
    EXPECT_EQ(pty.slaveBaud(), 57600u);
    EXPECT_TRUE(reader.frames().empty());
    // The reader still listens at 115200: nothing is heard now.
    EXPECT_EQ(readVersion(), -1);
    EXPECT_FALSE(reader.frames().at(0).taken);
    EXPECT_EQ(g_DedadCore.Major, 0);
    // Unsupported speeds change nothing.
    EXPECT_EQ(linux_set_speed(CscCoupleurGetRouteCardHandle(), 12345), -1);
    EXPECT_EQ(pty.slaveBaud(), 57600u);
}

TEST_F(HalvikReader, SilenceAndOversizedAnswers)
{
    reader.setVersion(std::nullopt);
    EXPECT_EQ(readVersion(), -1);
    EXPECT_NE(log().find("TIME OUT"), std::string::npos);

    // 200 bytes to a caller that takes 128: drained, and the next answer
    // starts on a frame boundary.
    reader.setVersion("\"2.10-7\"");
    reader.oversizeNextReply(200);
    EXPECT_EQ(readVersion(), -1);
    EXPECT_NE(log().find("maxLen < receivedLen"), std::string::npos);
    uint8_t answer[DedadHeader + 128];
    ASSERT_EQ(dedadReceive(answer, 2000, 128), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer) + 3, 8), "\"2.10-7\"");
    // Reads without a budget do not wait.
    EXPECT_EQ(rs_read(CscCoupleurGetRouteCardHandle(), answer, 3), 0);
}

TEST_F(HalvikReader, DesfireCardIsFoundWithItsUidAndAts)
{
    auto card = std::make_shared<sim::DESFireCard>();
    reader.place(card);
    CscCrdDetect& detected = cfgCoupleur.CrdDetect;
    cfgCoupleur.Ops.CrcMode = 1;
    const int got = DedadCoreCardDetect(&detected, 0);
    ASSERT_EQ(got, 3 + 1 + 1 + 7 + 1 + 6);
    EXPECT_EQ(detected.CardType, 1);
    const uint8_t id[] = {0x00, 0x04, 0x52, 0x63, 0x7A, 0x8B, 0x2C, 0x80};
    EXPECT_EQ(std::memcmp(detected.Serial, id, 8), 0);
    EXPECT_EQ(std::memcmp(detected.AtrId, id, 8), 0);
    EXPECT_EQ(detected.Fsc, 64);                                // FSCI 5
    EXPECT_EQ(detected.Fwt, (1 << 20) / 13560 + 100);           // TB 81: FWI 8
    EXPECT_EQ(cfgCoupleur.Ops.CrcMode, 0);                      // the reader does the framing
    EXPECT_EQ(std::memcmp(detected.Answer + 3 + 9 + 1, card->ats().data(), 6), 0);

    // A layer-4 exchange through the card words: wrap, write, receive.
    uint8_t frame[DedadHeader + 1] = {0, 0, 0, 0x60};
    const int length = cfgCoupleur.Ops.Wrap(frame, 1);
    ASSERT_EQ(CscCoupleurWriteRouteCard(frame, length), 4);
    uint8_t answer[DedadHeader + 256];
    const int n = cfgCoupleur.Ops.Receive(answer, 256);
    ASSERT_GT(n, 3);
    EXPECT_EQ(answer[0], 2);
    EXPECT_EQ(reader.cardFrames(), std::vector<Bytes>{{0x60}});
    EXPECT_EQ(answer[3], 0xAF); // more version frames follow
}

TEST_F(HalvikReader, AtsRules)
{
    struct Case {
        const char* name;
        Bytes ats;
        int result;
        int fwt;
        int fsc;
    } cases[] = {
        {"no TB", {0x02, 0x00}, 0, 104, 16},
        {"TB E0", {0x03, 0x28, 0xE0}, 0, 5049, 256},
        {"FSCI above 8", {0x02, 0x0C}, 0, 104, 256},
        {"TA and TB", {0x04, 0x35, 0x00, 0x71}, 0, (1 << 19) / 13560 + 100, 64},
        {"TA TB TC beyond TL", {0x02, 0x70}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data{0x01, 0x04, 0x11, 0x22, 0x33, 0x44, 0x20};
        data.insert(data.end(), c.ats.begin(), c.ats.end());
        const int got = detectWith(data);
        if (c.result < 0) {
            EXPECT_EQ(got, -1);
            continue;
        }
        EXPECT_EQ(got, 3 + int(data.size()));
        EXPECT_EQ(cfgCoupleur.CrdDetect.Fwt, c.fwt);
        EXPECT_EQ(cfgCoupleur.CrdDetect.Fsc, c.fsc);
    }
    EXPECT_NE(log().find("BAD TA TB TC 5 2"), std::string::npos);

    // TL 5 where 6 bytes follow the extra byte.
    EXPECT_EQ(detectWith({0x01, 0x04, 0x11, 0x22, 0x33, 0x44, 0x20, 0x05, 0x75, 0x77, 0x81, 0x02, 0x80}), -1);
    EXPECT_NE(log().find("BAD TL 5 6"), std::string::npos);
    EXPECT_EQ(DedadCoreFwt(16), 104);
    EXPECT_EQ(DedadCoreFwt(14), 5049);
}

TEST_F(HalvikReader, CardKinds)
{
    struct Case {
        uint8_t kinds;
        int result;
        uint8_t type, name;
    } cases[] = {
        {0x02, 9, 2, 0}, {0x04, 9, 3, 1}, {0x08, 9, 3, 1}, {0x10, -1, 0, 0},
        {0x40, 9, 7, 12}, {0x00, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kinds));
        cfgCoupleur.CrdDetect.CardType = 0;
        cfgCoupleur.CrdDetect.CardName = 0;
        const int got = detectWith({c.kinds, 0x04, 0x11, 0x22, 0x33, 0x44});
        EXPECT_EQ(got, c.result);
        if (got > 0) {
            EXPECT_EQ(cfgCoupleur.CrdDetect.CardType, c.type);
            EXPECT_EQ(cfgCoupleur.CrdDetect.CardName, c.name);
            uint32_t serial = 0;
            CscCoupleurGetInfo(2, &serial);
            EXPECT_EQ(serial, c.name == 12 ? 0x00112233u : 0x11223344u);
        }
    }
}

TEST_F(HalvikReader, CardSearchPendingResentAndAbandoned)
{
    // No card: the reader keeps quiet and the receive fails.
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), -3);
    EXPECT_FALSE(g_DedadCore.SearchPending);

    // Answers that are not the search's count as nothing.
    const Bytes other{0x02, 0x00, 0x00};
    reader.replaceNextReply(other);
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), 0);
    EXPECT_TRUE(g_DedadCore.SearchPending);
    std::this_thread::sleep_for(120ms);
    reader.sendRaw(other);
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), 0);
    EXPECT_FALSE(g_DedadCore.SearchPending); // re-sent at the next call
    EXPECT_EQ(g_DedadCore.Unanswered, 1);

    reader.replaceNextReply(other);
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), 0);
    std::this_thread::sleep_for(120ms);
    reader.sendRaw(other);
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), 0);
    EXPECT_EQ(g_DedadCore.Unanswered, 2);
    // The third search goes out and again gets no answer of its own.
    reader.replaceNextReply(other);
    EXPECT_EQ(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), -1);
    EXPECT_EQ(g_DedadCore.Unanswered, 0);

    int searches = 0;
    for (uint8_t c : reader.commands())
        searches += c == 1;
    EXPECT_EQ(searches, 4);

    // The next search finds the card.
    reader.place(std::make_shared<sim::DESFireCard>());
    EXPECT_GT(DedadCoreCardDetect(&cfgCoupleur.CrdDetect, 0), 0);
}

// Each write waits for the gap after the end of the one before, to the
// microsecond. Every write here comes just past the turn of a millisecond,
// where a clock of whole milliseconds counts one more than has passed.
TEST_F(HalvikReader, WritesAreAtLeastFiveMillisecondsApart)
{
    using std::chrono::steady_clock;
    constexpr int Writes = 40;
    const auto wholeMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch());
    };
    const int fd = CscCoupleurGetRouteCardHandle();
    const uint8_t frame[] = {0x06, 0x01, 0x00};
    rs_write(fd, frame, 3);
    steady_clock::time_point last = steady_clock::now();
    steady_clock::duration shortest = steady_clock::duration::max();
    for (int i = 1; i < Writes; ++i) {
        for (const auto turn = wholeMs(); wholeMs() == turn;) {
        }
        rs_write(fd, frame, 3);
        const steady_clock::time_point now = steady_clock::now();
        shortest = std::min(shortest, now - last);
        last = now;
    }
    EXPECT_GE(shortest, std::chrono::milliseconds(DedadGapMs))
        << std::chrono::duration_cast<std::chrono::microseconds>(shortest).count() << " us";
    ASSERT_TRUE(testsupport::waitFor([&] { return reader.ledCalls().size() == size_t(Writes); }, 20s));
}

// The gap holds on the line, not only between the calls: a frame that takes
// longer than the gap to leave (here 30 LED commands, 90 bytes, near 8 ms at
// 115200 baud) is followed by the next one only 5 ms after its last byte
// left. Lateness of this thread can only widen the gaps.
TEST_F(HalvikReader, WritesAreFiveMillisecondsApartOnTheLine)
{
    constexpr int Writes = 10;
    const int fd = CscCoupleurGetRouteCardHandle();
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ASSERT_EQ(cfgetospeed(&t), speed_t(B115200));
    Bytes frame;
    for (int i = 0; i < 30; ++i)
        frame.insert(frame.end(), {0x06, uint8_t(i), 0x00});
    {
        const LineModel::Attached line(fd, 115200);
        for (int i = 0; i < Writes; ++i)
            ASSERT_EQ(rs_write(fd, frame.data(), int(frame.size())), int(frame.size()));
    }

    const auto spans = LineModel::instance().spans();
    ASSERT_EQ(spans.size(), size_t(Writes));
    ASSERT_GT(spans[0].end - spans[0].start, std::chrono::milliseconds(DedadGapMs));
    auto shortest = LineModel::Clock::duration::max();
    for (size_t i = 1; i < spans.size(); ++i)
        shortest = std::min(shortest, spans[i].start - spans[i - 1].end);
    EXPECT_GE(shortest, std::chrono::milliseconds(DedadGapMs))
        << std::chrono::duration_cast<std::chrono::microseconds>(shortest).count() << " us";
    ASSERT_TRUE(testsupport::waitFor([&] { return reader.ledCalls().size() == size_t(30 * Writes); }, 20s));
}

TEST_F(HalvikReader, CommandsStillOnTheirWayAreKeptByTheNextWrite)
{
    // The reader busy (as a slow one is) while the host writes more than the
    // line holds at its far end: the rest is still on its way, like a long
    // frame on a serial line, when the next command is written.
    const int fd = CscCoupleurGetRouteCardHandle();
    Bytes leds;
    for (int i = 0; i < 3000; ++i)
        leds.insert(leds.end(), {0x06, uint8_t(i), 0x00});
    reader.withLock([&] {
        ASSERT_EQ(rs_write(fd, leds.data(), int(leds.size())), int(leds.size()));
        CscCoupleurSpecialWrite(10, 0, nullptr, 0);
    });
    // The reader takes them in order: once the last one is in, so is every other.
    const auto taken = [&] {
        const auto commands = reader.commands();
        return !commands.empty() && commands.back() == 10;
    };
    ASSERT_TRUE(testsupport::waitFor(taken, 20s));
    EXPECT_EQ(reader.commands().size(), 3001u);
    EXPECT_EQ(reader.ledCalls().size(), 3000u);
}

TEST_F(HalvikReader, SamResetAndExchange)
{
    auto sam = std::make_shared<ScriptedSam>();
    reader.insert(2, sam);
    ASSERT_EQ(readVersion(), 11);
    reader.clearLog();

    EXPECT_EQ(CscCoupleurGetOps()->SamSelectSlot(2), 0);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    const Bytes atr = sam->atr();
    EXPECT_EQ(DedadCoreSamReset(out), int(atr.size()) + 4);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
    EXPECT_EQ(std::memcmp(out + 4, atr.data(), atr.size()), 0);
    EXPECT_EQ(reader.samResets(), std::vector<int>{2});

    uint8_t sw[2] = {};
    uint8_t data[] = {0xAA, 0xBB};
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x8A, 0x00, 0x01, 2, data, sw, out, 64), 8);
    EXPECT_EQ(sw[0], 0x90);
    EXPECT_EQ(sw[1], 0x00);
    EXPECT_EQ(out[7], 0x08);
    EXPECT_EQ(reader.slotApdus(2), (std::vector<Bytes>{{0x94, 0x8A, 0x00, 0x01, 0x02, 0xAA, 0xBB}}));
    EXPECT_EQ(reader.frames().back().parameter, 1); // slot minus 1

    // An answer larger than the caller's buffer.
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x84, 0, 0, 8, nullptr, sw, out, 4), -1);

    // An empty slot: reset fails; the exchange error resets the SAM.
    DedadCoreSelectSam(3);
    EXPECT_EQ(DedadCoreSamReset(out), -1);
    reader.clearLog();
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x84, 0, 0, 8, nullptr, sw, out, 64), -1);
    EXPECT_EQ(reader.samResets(), std::vector<int>{3});
}

TEST_F(HalvikReader, ErrorAnswerAndNoAnswerToSamExchange)
{
    reader.insert(1, std::make_shared<ScriptedSam>());
    DedadCoreSelectSam(1);
    ASSERT_EQ(readVersion(), 11);
    reader.clearLog();
    uint8_t sw[2], out[64];

    // "f": register set-up on firmware above x.8, no SAM reset.
    reader.failNextSamExchange();
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x84, 0, 0, 8, nullptr, sw, out, 64), -2);
    EXPECT_EQ(reader.registerSetups().size(), 2u);
    EXPECT_TRUE(reader.samResets().empty());

    // No answer right after: the "f" of the previous answer plays no part;
    // the SAM is reset and no set-up runs.
    reader.clearLog();
    reader.muteNextReplies(1);
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x84, 0, 0, 8, nullptr, sw, out, 64), -1);
    EXPECT_TRUE(reader.registerSetups().empty());
    EXPECT_EQ(reader.samResets(), std::vector<int>{1});
    EXPECT_NE(log().find("Retry to reset SAM"), std::string::npos);

    // Before any version read, "f" gives -2 without set-up.
    g_DedadCore.Major = g_DedadCore.Minor = 0;
    reader.clearLog();
    reader.failNextSamExchange();
    EXPECT_EQ(DedadCoreSamIsoTransceive(0x94, 0x84, 0, 0, 8, nullptr, sw, out, 64), -2);
    EXPECT_TRUE(reader.registerSetups().empty());
}

TEST_F(HalvikReader, MifareSamInASlot)
{
    auto sam = std::make_shared<sim::MifareSamAV2>();
    reader.insert(1, sam);
    DedadCoreSelectSam(1);
    uint8_t out[64];
    const Bytes atr = sam->atr();
    const int expected = int(atr.size() < 25 ? atr.size() : 25);
    ASSERT_EQ(DedadCoreSamReset(out), int(atr.size()) + 4);
    EXPECT_EQ(std::memcmp(out + 4, atr.data(), size_t(expected)), 0);
    // GetVersion of the SAM.
    uint8_t sw[2];
    const int n = DedadCoreSamIsoTransceive(0x80, 0x60, 0x00, 0x00, 0x00, nullptr, sw, out, 64);
    EXPECT_GT(n, 0);
    EXPECT_EQ(sw[0], 0x90);
}

TEST_F(HalvikReader, CalypsoOperationsOnTheReader)
{
    ASSERT_EQ(readVersion(), 11);
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), 0);
    const uint8_t bytes[] = {0xDE, 0xAD};
    EXPECT_EQ(CscCoupleurInnoUpdate(0x07, 1, 2, bytes), 0);
    EXPECT_EQ(CscCoupleurInnoAppend(0x08, 2, bytes), 0);
    EXPECT_EQ(CscCoupleurInnoDecrease(0x19, 1, 5, nullptr), 0);
    EXPECT_EQ(CscCoupleurInnoWrite(0x07, 2, 1, bytes), 0);
    EXPECT_EQ(CscCoupleurInnoCloseSession(), 0);
    const auto calls = reader.calypsoCalls();
    ASSERT_EQ(calls.size(), 6u);
    const uint8_t le0x2100[] = {0x00, 0x21, 0x00, 0x00};
    cfgCoupleur.CrdDetect.SessionParam[1] = 0x2100;
    EXPECT_EQ(calls[0].operation, 1);
    EXPECT_EQ(calls[0].data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0})); // parameter 1 was 0 then
    EXPECT_EQ(calls[1].operation, 5);
    EXPECT_EQ(calls[1].data, (Bytes{7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xDE, 0xAD}));
    EXPECT_EQ(calls[2].operation, 4);
    EXPECT_EQ(calls[2].data, (Bytes{8, 0, 0, 0, 2, 0, 0, 0, 0xDE, 0xAD}));
    EXPECT_EQ(calls[3].operation, 6);
    EXPECT_EQ(calls[3].data, (Bytes{0x19, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(calls[4].operation, 3);
    EXPECT_EQ(calls[5].operation, 2);
    EXPECT_TRUE(calls[5].data.empty());
    EXPECT_EQ(CscCoupleurInnoOpenSession(1), 0);
    EXPECT_EQ(std::memcmp(reader.calypsoCalls().back().data.data() + 4, le0x2100, 4), 0);

    // Read: the record before the card's status word.
    reader.setCalypsoAnswer(7, 0, {0x11, 0x22, 0x33, 0x90, 0x00});
    uint8_t record[64] = {};
    EXPECT_EQ(CscCoupleurInnoRead(0x07, 1, 3, record), 0);
    EXPECT_EQ(record[0], 0x11);
    EXPECT_EQ(record[2], 0x33);
    reader.setCalypsoAnswer(7, 0, {0x11, 0x62, 0x00});
    EXPECT_EQ(CscCoupleurInnoRead(0x07, 1, 1, record), 0);
    reader.setCalypsoAnswer(7, 0, {0x6A, 0x82});
    EXPECT_EQ(CscCoupleurInnoRead(0x07, 1, 1, record), -1);

    // Result bytes above 128 and silence are failures; others are given back.
    reader.setCalypsoAnswer(2, 200, {});
    EXPECT_EQ(CscCoupleurInnoCloseSession(), -1);
    reader.setCalypsoAnswer(2, 5, {});
    EXPECT_EQ(CscCoupleurInnoCloseSession(), 5);
    reader.muteNextReplies(1);
    EXPECT_EQ(CscCoupleurInnoCloseSession(), -1);
}

TEST_F(HalvikReader, AntennaLedsEndCardAndFirmwareCommands)
{
    EXPECT_EQ(CscCoupleurSetRFField(1), 3);
    EXPECT_EQ(CscCoupleurSpecialWrite(6, 0x20, nullptr, 0), 0);
    EXPECT_EQ(cfgCoupleur.Ops.EndCardInno(), 0);
    // (The download request, 8, is taken with a transfer in the updater's tests.)
    const char name[] = "pkg.mfh";
    reader.setUpgradeResult(1);
    CscCoupleurSpecialWrite(9, 0, reinterpret_cast<const uint8_t*>(name), 7);
    // The reader's verdict, read later.
    EXPECT_EQ(CscCoupleurSpecialRead(9, 0, nullptr), 1);
    CscCoupleurSpecialWrite(10, 0, nullptr, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return reader.commands().size() == 5; }, 20s));
    EXPECT_EQ(reader.antenna(), std::optional<bool>(true));
    EXPECT_EQ(reader.ledCalls(), std::vector<uint8_t>{0x20});
    EXPECT_EQ(reader.endCards(), 1);
    EXPECT_EQ(reader.commands(), (std::vector<uint8_t>{5, 6, 5, 9, 10}));
    EXPECT_EQ(reader.frames()[3].data, Bytes(name, name + 7));
    reader.sendRaw({0x08, 0x02, 0x00});
    EXPECT_EQ(CscCoupleurSpecialRead(8, 0, nullptr), 2);
    uint8_t version[DedadHeader + 128];
    EXPECT_EQ(CscCoupleurSpecialRead(7, 0, version), 11);
    EXPECT_EQ(version[0], 7);
    EXPECT_EQ(CscCoupleurSpecialRead(99, 0, version), -1);
}

} // namespace
