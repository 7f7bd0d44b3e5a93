// Antenna register tables down to the RC663 model, and the reader firmware
// update over a pseudo-terminal against an ISP responder.
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "CAntennaTuning.h"
#include "CFirmwareUpdate.h"
#include "CTransportSerial.h"
#include "PtyPair.h"
#include "ServerRig.h"

using namespace nfc;
using servertest::Local;

// ---- antenna tuning ------------------------------------------------------------

TEST(AntennaTuning, TypeARegistersAreAppliedAfterTheProtocolSettings)
{
    // The rig holds one type A card, so the waitCard call below finds something to poll for and
    // the type A setup runs.
    Local t(R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "ultralight-ev1"}]})");
    CAntennaTuning tuning(t.packet);
    // An empty table is refused with INVALID_ARGUMENT.
    EXPECT_FALSE(tuning.setTypeARegisters({}));
    EXPECT_EQ(tuning.getLastError(), INVALID_ARGUMENT);

    // 40 pairs: the server keeps the first 32.
    CAntennaTuning::Registers registers;
    // Addresses cycle through 0x60 to 0x67 while values run from 0x80 to 0xA7 without repeating,
    // so each pair identifies its own index. Pair 32, for example, is 0x60 with 0xA0, the same
    // register as pair 0 but a different value.
    for (int i = 0; i < 40; ++i)
        registers.emplace_back(uint8_t(0x60 + i % 8), uint8_t(0x80 + i));
    ASSERT_TRUE(tuning.setTypeARegisters(registers)) << tuning.getLastError();
    // Remembering the length of the write log here lets the check below look only at writes that
    // come after the table was accepted.
    const size_t before = t.rig->rc663()->writes().size();
    std::string uid, ats;
    uint32_t type = 0;
    // The return value is ignored; the call is made for the register writes it causes.
    t.reader.waitCard(0xFF, &uid, &ats, &type, 1000, false);
    const auto writes = t.rig->rc663()->writes();
    auto written = [&](uint8_t reg, uint8_t value) {
        for (size_t i = before; i < writes.size(); ++i)
            if (writes[i] == std::make_pair(reg, value))
                return true;
        return false;
    };
    // Pairs 0 to 31 must show up in the log and pairs 32 to 39 must not, which pins the limit from
    // both sides.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(written(uint8_t(0x60 + i % 8), uint8_t(0x80 + i)), i < 32) << i;
    // A request that carries a register address and no value is rejected.
    EXPECT_EQ(servertest::ask(t.packet, 52, [](CProtocolExt& p) { p.addToPacket(Tag::REGISTER_ADDRESS, 0x60u); }),
              INVALID_PARAMETER);
}

TEST(AntennaTuning, TheAs3911FrontEndHasNoRegisterTables)
{
    Local t(R"({"boardType": 1, "chipKind": 2})");
    CAntennaTuning tuning(t.packet);
    // The table is not empty, so the error comes from the chip kind and not from the empty-list
    // check.
    EXPECT_FALSE(tuning.setTypeARegisters({{0x60, 1}}));
    EXPECT_EQ(tuning.getLastError(), NOT_SUPPORTED_BY_CHIP);
    EXPECT_FALSE(tuning.setTypeBRegisters({{0x60, 1}}));
    EXPECT_EQ(tuning.getLastError(), NOT_SUPPORTED_BY_CHIP);
}

// ---- firmware update ------------------------------------------------------------

namespace {

// An image: the script, its version and the CRC-32 of what comes before "#crc:".
std::string image(const std::string& script, const std::string& version = "2.4.1", long crcDelta = 0)
{
    // The checksum covers everything up to and including the newline after the version; the script
    // is outside it. With version 2.4.1 that is 19 + 11 = 30 bytes.
    const std::string covered = "LPC firmware image\n#ver:" + version + "\n";
    const uLong crc = crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(covered.data()), covered.size());
    // A nonzero crcDelta gives an image that is well formed but whose checksum does not match.
    return covered + "#crc:" + std::to_string(long(crc) + crcDelta) + "\n" + script;
}

// The reader's side of the ISP dialogue on the pty's master: answers lines
// as the loader does and notes the slave's speed at each line.
class IspResponder {
public:
    explicit IspResponder(testsupport::PtyPair& pty, bool echoQuestion = false)
        : m_pty(pty), m_echoQuestion(echoQuestion), m_thread([this] { run(); })
    {
    }
    ~IspResponder()
    {
        // The flag must be set before the join, because run() leaves its loop only when it sees
        // it; the timed read lets it look again regularly.
        m_stop = true;
        m_thread.join();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<unsigned> speeds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_speeds;
    }
    std::atomic<bool> mismatch{false}; // answer the next data line wrongly

private:
    void run()
    {
        std::string buffer;
        while (!m_stop) {
            const auto bytes = m_pty.read(std::chrono::milliseconds(20), std::chrono::milliseconds(2));
            buffer.append(bytes.begin(), bytes.end());
            // One read may bring several lines or part of one. Complete lines are answered in
            // order and an unfinished tail stays in the buffer for the next read.
            for (size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                answer(line);
            }
        }
    }
    void answer(const std::string& line)
    {
        {
            // The line is noted before it is answered, so once the updater has its reply, lines()
            // and speeds() already include it. Both vectors grow together, one speed per line.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
            m_speeds.push_back(m_pty.slaveBaud());
        }
        if (line == "?")
            m_pty.write(m_echoQuestion ? "?\r\n" : "Synchronized\r\n");
        else if (line == "Synchronized" || line == "100000")
            m_pty.write(line + "\r\nOK\r\n");
        else if (line == "\x1b" "A 0")
            m_pty.write("0\r\n");
        else
            m_pty.write(line + "\r\n" + (mismatch.exchange(false) ? "19" : "0") + "\r\n");
    }

    testsupport::PtyPair& m_pty;
    bool m_echoQuestion;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<unsigned> m_speeds;
    // Declared last so that the members run() uses are constructed before the thread starts.
    std::thread m_thread;
};

struct SerialLine {
    testsupport::PtyPair pty;
    // Every port number maps to the pty's slave path. The lambda reads pty through this, so pty is
    // declared first and the struct must stay where it was built.
    platform::ScopedHook<std::function<std::string(int)>> map{platform::hooks().serialPath,
                                                               [this](int) { return pty.slavePath(); }};
    CTransportSerial transport{hal::CSerial::COM1};
};

struct Progress : CFirmwareUpdate::CUpdateListener {
    void onUpdateProgress(uint32_t position) override { positions.push_back(position); }
    std::vector<uint32_t> positions;
};

// Lines starting with > are sent without that mark; those starting with < are the replies
// expected, here the echo and then 0.
const char* SCRIPT = ">U 23130\n<U 23130\n<0\n>W 268435968 4\n<W 268435968 4\n<0\n";

} // namespace

TEST(FirmwareUpdate, ImageHeadersAndCrc)
{
    SerialLine line;
    const std::string good = image(SCRIPT);
    // With false the string is the image itself; with true, as further down, it is a path.
    CFirmwareUpdate update(good, false, line.transport);
    EXPECT_TRUE(update.isImageValid());
    EXPECT_EQ(update.getLastError(), CFirmwareUpdate::FW_OK);
    EXPECT_EQ(update.getImageSize(), good.find("#crc:"));
    EXPECT_EQ(update.getImageVersion(), "2.4.1");

    struct Case {
        std::string text;
        uint32_t error;
    };
    // In order: no version, no checksum, nothing after the checksum, and a checksum that is off by
    // one.
    for (const Case& c : std::vector<Case>{{"#crc:12345\n>?\n", CFirmwareUpdate::FW_BAD_HEADER},
                                           {"#ver:1.0\n>?\n", CFirmwareUpdate::FW_BAD_HEADER},
                                           {"#ver:1.0\n#crc:0\n", CFirmwareUpdate::FW_BAD_HEADER},
                                           {image(SCRIPT, "2.4.1", 1), CFirmwareUpdate::FW_BAD_CRC}}) {
        CFirmwareUpdate bad(c.text, false, line.transport);
        EXPECT_FALSE(bad.isImageValid()) << c.text;
        EXPECT_EQ(bad.getLastError(), c.error) << c.text;
        EXPECT_EQ(bad.getImageSize(), 0u);
        EXPECT_EQ(bad.getImageVersion(), "");
        EXPECT_FALSE(bad.updateImage(nullptr));
    }
    CFirmwareUpdate missing("/nonexistent/dir/image.txt", true, line.transport);
    EXPECT_EQ(missing.getLastError(), CFirmwareUpdate::FW_NO_IMAGE);

    testsupport::TempDir dir;
    dir.write("image.txt", good);
    CFirmwareUpdate fromFile(dir.file("image.txt"), true, line.transport);
    EXPECT_TRUE(fromFile.isImageValid());
}

TEST(FirmwareUpdate, SynchronisesAndPlaysTheImageAtTheFastSpeed)
{
    SerialLine line;
    // Declared after line, so the thread is joined before the pty goes away.
    IspResponder isp(line.pty);
    const std::string text = image(SCRIPT);
    CFirmwareUpdate update(text, false, line.transport);
    ASSERT_TRUE(update.synchronizeISP()) << update.getLastError();
    Progress progress;
    ASSERT_TRUE(update.updateImage(&progress)) << update.getLastError();
    EXPECT_EQ(line.pty.slaveBaud(), 115200u);

    const auto lines = isp.lines();
    // The first four lines come from the handshake, the last two from the script's > lines.
    const std::vector<std::string> expected = {"?", "Synchronized", "100000", "A 0", "U 23130", "W 268435968 4"};
    EXPECT_EQ(lines, expected);
    for (unsigned speed : isp.speeds())
        EXPECT_EQ(speed, 230400u);
    // One report per line of the image, the last at its end.
    ASSERT_FALSE(progress.positions.empty());
    // Positions are offsets into the whole text, script included, unlike getImageSize(), which
    // stops at the checksum line.
    EXPECT_EQ(progress.positions.back(), text.size());
    EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));

    // A line the reader answers otherwise stops the run.
    isp.mismatch = true;
    EXPECT_FALSE(update.updateImage(nullptr));
    EXPECT_EQ(update.getLastError(), CFirmwareUpdate::FW_MISMATCH);
    // The port returns to 115200 after a failed run too.
    EXPECT_EQ(line.pty.slaveBaud(), 115200u);
}

TEST(FirmwareUpdate, AnEchoedQuestionMarkFallsBackToTheEscape)
{
    SerialLine line;
    IspResponder isp(line.pty, true);
    CFirmwareUpdate update(image(SCRIPT), false, line.transport);
    EXPECT_TRUE(update.synchronizeISP()) << update.getLastError();
    const auto lines = isp.lines();
    // An echo in place of "Synchronized" skips the rest of the usual handshake, so the escape line
    // follows the question mark directly.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "?");
    EXPECT_EQ(lines[1], "\x1b" "A 0");
}

TEST(FirmwareUpdate, TransportsWithoutSpeedsFail)
{
    CTransportLocal local;
    // The image is valid, so both failures come from the transport.
    CFirmwareUpdate update(image(SCRIPT), false, local);
    EXPECT_FALSE(update.synchronizeISP());
    EXPECT_EQ(update.getLastError(), CFirmwareUpdate::FW_TRANSPORT);
    EXPECT_FALSE(update.updateImage(nullptr));
    EXPECT_EQ(update.getLastError(), CFirmwareUpdate::FW_TRANSPORT);
}
