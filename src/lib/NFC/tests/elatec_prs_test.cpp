// Elatec simple-protocol transport: the four framings byte for byte, the
// CRC, malformed replies, framing detection against the simulated reader and
// the handling of late replies and noise.
#include "Common/NFCLog.h"
#include "Elatec/elatec.h"
#include "Elatec/prs.h"
#include "Log.h"
#include "StderrCapture.h"
#include "elatec/ElatecReader.h"
#include "elatec_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace elatectest;
using sim::ElatecReader;
using testsupport::PtyPair;

namespace {

// True once `count` bytes wait on the slave side: the kernel hands bytes
// from the master to the slave asynchronously.
bool waitForInput(const std::string& slavePath, int count)
{
    // A second descriptor on the slave, used just to look. O_NOCTTY keeps the pty from becoming
    // the controlling terminal, and O_NONBLOCK keeps the open from waiting.
    const int fd = ::open(slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int waiting = 0;
    // Up to 200 rounds of 10 ms, so it gives up after about two seconds.
    for (int i = 0; i < 200 && waiting < count; ++i) {
        // FIONREAD counts the waiting bytes without taking them, so they are still there for the
        // transport under test.
        if (ioctl(fd, FIONREAD, &waiting) != 0)
            break;
        if (waiting < count)
            std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return waiting >= count;
}

TEST(ElatecPrsCrc, MatchesTheCheckValueAndTheSimulatorsOwnCrc)
{
    // The customary input for CRC check values, which pins down polynomial, start value and bit
    // order together.
    const Bytes digits = bytesOf("123456789");
    EXPECT_EQ(PRS::crc16(digits.data(), digits.size()), 0x6F91);
    const Bytes call{0x00, 0x05};
    EXPECT_EQ(PRS::crc16(call.data(), call.size()), 0xA715); // goes out as 15 A7
    // Also covers empty input and bytes of 0x80 and above, which would go wrong if they were
    // sign-extended.
    for (const Bytes& b : {digits, call, Bytes{}, Bytes{0xFF, 0x00, 0x80}})
        EXPECT_EQ(PRS::crc16(b.data(), b.size()), ElatecReader::crc(b));
}

// The CRC goes out low byte first and counts towards the binary length: message 00 05 has CRC
// 0xA715, so the frame is 04 00, 00 05, 15 A7. The text modes send the same bytes as hex with a
// closing CR and no length. Undetected behaves as text without CRC.
struct FramingCase {
    const char* name;
    PRS::Mode mode;
    Bytes request; // getUSBType (0x0005) on the wire
    Bytes reply;   // reader's answer on the wire: result 0, type 1
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ElatecPrsFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(ElatecPrsFraming, FramesTheCallAndReadsTheReply)
{
    const FramingCase& c = GetParam();
    PtyPair pty;
    PRS prs(pty.slavePath(), c.mode);
    // A value no case expects, so a call that never ran cannot pass for success.
    int rc = -9;
    Bytes values;
    // The call runs on this thread while a helper thread plays the reader. The captured request is
    // therefore complete when answerOnce returns.
    const Bytes wire = answerOnce(pty, c.reply, [&] { rc = prs.xfer(0x0005, nullptr, &values); });
    EXPECT_EQ(wire, c.request);
    EXPECT_EQ(rc, 0);
    // The leading result byte becomes the return code and is not part of the values.
    EXPECT_EQ(values, Bytes{0x01});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ElatecPrsFraming,
    testing::Values(
        FramingCase{"Binary", PRS::Binary, {0x02, 0x00, 0x00, 0x05}, {0x02, 0x00, 0x00, 0x01}},
        FramingCase{"BinaryCRC", PRS::Binary_CRC, {0x04, 0x00, 0x00, 0x05, 0x15, 0xA7},
                    {0x04, 0x00, 0x00, 0x01, 0x31, 0xE1}},
        FramingCase{"Ascii", PRS::ASCII, bytesOf("0005\r"), bytesOf("0001\r\n")},
        FramingCase{"AsciiCRC", PRS::ASCII_CRC, bytesOf("000515A7\r"), bytesOf("000131E1\r")},
        FramingCase{"Undetected", PRS::Undetected, bytesOf("0005\r"), bytesOf("0001\r")}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected code is 0 for success, the reader's own result byte if that is not zero, or one of
// the transport's codes when no valid reply was obtained.
struct ReplyCase {
    const char* name;
    PRS::Mode mode;
    Bytes reply; // on the wire
    int rc;
    Bytes values;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ElatecPrsReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ElatecPrsReply, ResultOfMalformedOrShortReplies)
{
    const ReplyCase& c = GetParam();
    PtyPair pty;
    PRS prs(pty.slavePath(), c.mode);
    int rc = -9;
    // Shows whether the call touched the output. Transfer and CRC failures leave the 0xEE in
    // place, while a reader error such as result 3 empties the vector.
    Bytes values{0xEE};
    answerOnce(pty, c.reply, [&] { rc = prs.xfer(0x0005, nullptr, &values); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(values, c.values);
}

// ShortBinary announces five bytes and delivers three: result 0, then 07 08. TooShortForCRC has
// two bytes, which the CRC alone would use up, so no message is left.
INSTANTIATE_TEST_SUITE_P(
    Replies, ElatecPrsReply,
    testing::Values(
        // Fewer bytes than announced are taken as they came.
        ReplyCase{"ShortBinary", PRS::Binary, {0x05, 0x00, 0x00, 0x07, 0x08}, 0, {0x07, 0x08}},
        ReplyCase{"ReaderError", PRS::Binary, {0x01, 0x00, 0x03}, 3, {}},
        ReplyCase{"Silence", PRS::Binary, {}, PRS::TransferFailed, {0xEE}},
        ReplyCase{"EmptyBinary", PRS::Binary, {0x00, 0x00}, PRS::TransferFailed, {0xEE}},
        // In a CRC mode the CRC over a short reply decides.
        ReplyCase{"ShortBinaryGoodCRC", PRS::Binary_CRC, {0x06, 0x00, 0x00, 0x01, 0x31, 0xE1}, 0, {0x01}},
        ReplyCase{"BadCRC", PRS::Binary_CRC, {0x04, 0x00, 0x00, 0x01, 0x31, 0xE2}, PRS::BadCRC, {0xEE}},
        ReplyCase{"TooShortForCRC", PRS::Binary_CRC, {0x02, 0x00, 0x00, 0x01}, PRS::TransferFailed, {0xEE}},
        ReplyCase{"OddHex", PRS::ASCII, bytesOf("00A\r"), PRS::TransferFailed, {0xEE}},
        ReplyCase{"NotHex", PRS::ASCII, bytesOf("00XY\r"), PRS::TransferFailed, {0xEE}},
        ReplyCase{"LineWithoutEnd", PRS::ASCII, bytesOf("0001"), PRS::TransferFailed, {0xEE}},
        ReplyCase{"EmptyLinesFirst", PRS::ASCII, bytesOf("\n\r0001\r"), 0, {0x01}},
        ReplyCase{"AsciiBadCRC", PRS::ASCII_CRC, bytesOf("000131E0\r"), PRS::BadCRC, {0xEE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElatecPrsLog, OddLengthLineIsLoggedAsAnError)
{
    Log::open("elatec-test", true, false);
    PtyPair pty;
    PRS prs(pty.slavePath(), PRS::ASCII);
    // The capture has to exist before the call, as the line is written during it.
    testsupport::StderrCapture capture;
    Bytes values;
    answerOnce(pty, bytesOf("00A\r"), [&] { EXPECT_EQ(prs.xfer(0x0005, nullptr, &values), -1); });
    bool found = false;
    // Searches within the lines, so a prefix added by the logger does not matter.
    for (const std::string& line : capture.lines())
        found = found || line.find("[PRS] ERROR: xferAscii() Exception : Odd length!") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST(ElatecPrsLog, FrameDataIsMaskedInsideASecretScope)
{
    Log::open("elatec-test", true, false);
    // The frame lines have to be written at all for the masking to be checked.
    Log::setLevel(Log::Debug);
    for (PRS::Mode mode : {PRS::Binary, PRS::ASCII}) {
        PtyPair pty;
        PRS prs(pty.slavePath(), mode);
        // Both replies carry result 0 and the value C3. With the function number 0x00AB this puts
        // one recognisable byte into each direction.
        const Bytes reply = mode == PRS::Binary ? Bytes{0x02, 0x00, 0x00, 0xC3} : bytesOf("00C3\r");
        testsupport::StderrCapture capture;
        {
            // The scope must enclose the whole exchange, because request and reply are both logged
            // during it.
            NFC::Log::SecretScope secret;
            Bytes values;
            answerOnce(pty, reply, [&] { EXPECT_EQ(prs.xfer(0x00AB, nullptr, &values), 0); });
        }
        std::string log;
        for (const std::string& line : capture.lines())
            log += line + "\n";
        // Without this check the two below would also pass if no frame had been logged.
        EXPECT_NE(log.find("[PRS] >"), std::string::npos) << log;
        EXPECT_EQ(log.find("AB"), std::string::npos) << log;
        EXPECT_EQ(log.find("C3"), std::string::npos) << log;
    }
}

// --- against the simulated reader ------------------------------------------

struct DetectCase {
    const char* name;
    ElatecReader::Framing framing;
    PRS::Mode mode;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class ElatecPrsDetect : public testing::TestWithParam<DetectCase> {};

TEST_P(ElatecPrsDetect, FindsTheReadersFramingAndTalksInIt)
{
    PtyPair pty;
    ElatecReader reader(pty.master(), GetParam().framing);
    // The simulated reader is told which type to report, so the answer can be traced to this
    // setting.
    reader.setUSBType(4);
    // Each probe waits 100 ms for its answer: on a loaded machine the
    // simulated reader's thread may miss one detection, never three.
    auto elatec = std::make_unique<Elatec>(pty.slavePath());
    // Counts from 1 because the object above was the first try. Only an undetected mode is tried
    // again; a wrong mode fails at once in the check below.
    for (int attempt = 1; attempt < 3 && elatec->mode() == PRS::Undetected; ++attempt)
        elatec = std::make_unique<Elatec>(pty.slavePath());
    EXPECT_EQ(elatec->mode(), GetParam().mode);
    Elatec::USBType_t type{};
    ASSERT_TRUE(elatec->getUSBType(type));
    EXPECT_EQ(type, 4);
    std::string version;
    ASSERT_TRUE(elatec->getVersionString(version));
    EXPECT_EQ(version, "TWN4/B1.08/CCF4.06/PRS1.05");
}

INSTANTIATE_TEST_SUITE_P(
    Framings, ElatecPrsDetect,
    testing::Values(DetectCase{"Binary", ElatecReader::Framing::Binary, PRS::Binary},
                    DetectCase{"BinaryCRC", ElatecReader::Framing::BinaryCRC, PRS::Binary_CRC},
                    DetectCase{"Ascii", ElatecReader::Framing::Ascii, PRS::ASCII},
                    DetectCase{"AsciiCRC", ElatecReader::Framing::AsciiCRC, PRS::ASCII_CRC}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElatecPrsDetectSilent, NoAnswerLeavesTheModeUndetected)
{
    PtyPair pty;
    // Detect makes the constructor probe the framings in turn, so the mode is settled once the
    // object exists.
    PRS prs(pty.slavePath(), PRS::Detect);
    EXPECT_EQ(prs.mode(), PRS::Undetected);
    // The four probes, binary first, then as text.
    const Bytes sent = pty.read(100ms);
    // The same getUSBType call four times: 02 00 00 05, then 04 00 00 05 15 A7 with CRC, then both
    // as hex text. Nobody reads the master side meanwhile, so all of it is still waiting there.
    const Bytes expected = [] {
        Bytes b{0x02, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x05, 0x15, 0xA7};
        for (char c : std::string("0005\r000515A7\r"))
            b.push_back(uint8_t(c));
        return b;
    }();
    EXPECT_EQ(sent, expected);
}

class ElatecPrsLateReply : public testing::TestWithParam<ElatecReader::Framing> {};

// A reply that misses the 1 s read timeout must not become the answer to the
// next call, whichever framing the reader uses.
TEST_P(ElatecPrsLateReply, IsNeverTakenAsTheNextAnswer)
{
    PtyPair pty;
    ElatecReader reader(pty.master(), GetParam());
    reader.setUSBType(3);
    Elatec elatec(pty.slavePath());
    // Set after construction, so that it hits the version call and not a detection probe. The
    // reply comes about half a second after that call has given up.
    reader.delayNextReply(1500ms);
    std::string version;
    EXPECT_FALSE(elatec.getVersionString(version));
    Elatec::USBType_t type{};
    ASSERT_TRUE(elatec.getUSBType(type));
    EXPECT_EQ(type, 3); // not the version's length byte
    // A further call shows that nothing of the late reply is left to shift later answers.
    ASSERT_TRUE(elatec.getVersionString(version));
    EXPECT_EQ(version, "TWN4/B1.08/CCF4.06/PRS1.05");
}

INSTANTIATE_TEST_SUITE_P(Framings, ElatecPrsLateReply,
                         testing::Values(ElatecReader::Framing::Binary, ElatecReader::Framing::AsciiCRC),
                         [](const auto& info) {
                             // Two names are enough for the two framings listed above. A third one
                             // would need its own, since test names may not repeat.
                             return std::string(info.param == ElatecReader::Framing::Binary ? "Binary" : "AsciiCRC");
                         });

TEST(ElatecPrsNoise, StrayBytesBetweenCallsAreDiscarded)
{
    PtyPair pty;
    ElatecReader reader(pty.master(), ElatecReader::Framing::Binary);
    // Differs from the 7 in the stray frame, so the result shows which of the two replies was
    // taken.
    reader.setUSBType(0);
    Elatec elatec(pty.slavePath());
    // A well-formed reply nobody asked for: result 0, value 7.
    reader.sendNoise({0x02, 0x00, 0x00, 0x07});
    // The noise must already be waiting when the call starts. If it arrived later it could not be
    // told from the real reply, since it is framed correctly.
    ASSERT_TRUE(waitForInput(pty.slavePath(), 4));
    Elatec::USBType_t type{};
    ASSERT_TRUE(elatec.getUSBType(type));
    EXPECT_EQ(type, 0);
}

TEST(ElatecPrsFaults, LostAndCorruptRepliesFailOnlyTheirOwnCall)
{
    PtyPair pty;
    ElatecReader reader(pty.master(), ElatecReader::Framing::BinaryCRC);
    reader.setUSBType(2);
    Elatec elatec(pty.slavePath());
    // Needed first: the corrupted reply can be recognised because this framing carries a CRC.
    ASSERT_EQ(elatec.mode(), PRS::Binary_CRC);
    Elatec::USBType_t type{};

    reader.corruptNextReply();
    EXPECT_FALSE(elatec.getUSBType(type));
    reader.muteNextReplies(1);
    EXPECT_FALSE(elatec.getUSBType(type));
    // No reopening in between: after one corrupt and one lost reply the next call works on the
    // same object.
    ASSERT_TRUE(elatec.getUSBType(type));
    EXPECT_EQ(type, 2);
}

} // namespace
