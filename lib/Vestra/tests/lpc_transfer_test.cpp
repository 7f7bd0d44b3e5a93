// Multi-part exchanges against the simulated board, which reassembles
// bitmaps and firmware with its own decoder and checksum.
#include "LPCDriver.h"
#include "lpc/LpcBoard.h"
#include "other/rlc/RLE.h"
#include "other/rlc/rlc.h"

#include "LineChecks.h"
#include "Log.h"
#include "PtyPair.h"
#include "StderrCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The buffer has room for twice the input plus one byte, as a lone literal takes two bytes. It is
// then cut to the length returned, so a result of 0 gives an empty vector.
Bytes compressed(const Bytes& in)
{
    Bytes out(2 * in.size() + 1);
    out.resize(RLC_compress(in.data(), in.size(), out.data(), out.size()));
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The board is built on the line, so line must be declared before it. The driver comes last and is
// therefore destroyed first, while board and line still exist.
struct TransferTest : ::testing::Test {
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    LPCDriver driver;

    static void SetUpTestSuite()
    {
        // The static local opens the log once per process, even if the suite is set up again in a
        // repeated run.
        static const bool opened = Log::open("lpc_test", true, false);
        (void)opened;
    }
    void SetUp() override { ASSERT_EQ(driver.open(line.slavePath(), 115200), LPCDriver::Success); }

    // Picks the requests with this id and sub-code in the order the board recorded them. Here the
    // sub-code is also the first data byte, as in the 33 that starts a bitmap segment.
    std::vector<sim::LpcBoard::Request> requestsOf(uint8_t id, uint8_t sub)
    {
        std::vector<sim::LpcBoard::Request> out;
        for (const auto& r : board.requests())
            if (r.id == id && r.sub() == sub)
                out.push_back(r);
        return out;
    }
};

} // namespace

TEST(Rlc, Vectors)
{
    // Holds the values 1 to 70 without a zero, so it can only be coded as literals: a full run of
    // 63 (0x3F), then the remaining 7 (0x07).
    Bytes seventy(70);
    for (size_t i = 0; i < seventy.size(); ++i)
        seventy[i] = uint8_t(1 + i);
    Bytes seventyCode{0x3F};
    seventyCode.insert(seventyCode.end(), seventy.begin(), seventy.begin() + 63);
    seventyCode.push_back(0x07);
    seventyCode.insert(seventyCode.end(), seventy.begin() + 63, seventy.end());

    struct Case {
        Bytes in;
        Bytes out;
    };
    // A code below 0x40 counts the literals that follow. 0x40 plus n stands for n zeros, so 0x4A
    // is ten. From 0x80 up, a code joins a short zero run, in bits 4 to 6, with literals counted
    // in the low four bits: 0xB2 is three zeros and two literals.
    const Case cases[] = {
        {Bytes(10, 0), {0x4A}},
        {{0x05, 0, 0, 0x07}, {0x01, 0x05, 0xA1, 0x07}},
        {{0, 0, 0, 0x41, 0x42}, {0xB2, 0x41, 0x42}},
        {seventy, seventyCode},
        {{0, 0, 0}, {0x43}},                        // a short zero run at the end stands alone
        {Bytes(64, 0), {0x7F, 0x41}},               // runs stop at 63
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {0x9F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x01, 16}}, // 15 literals after zeros
    };
    for (const Case& c : cases)
        EXPECT_EQ(compressed(c.in), c.out);

    uint8_t small[2];
    const uint8_t three[] = {1, 2, 3};
    // Three literals need four bytes, one code and the data, so two bytes of room give 0. Empty
    // input gives 0 as well, and RLE::compress reports it as false.
    EXPECT_EQ(RLC_compress(three, 3, small, sizeof small), 0u);
    EXPECT_EQ(RLC_compress(three, 0, small, sizeof small), 0u);
    Bytes out;
    EXPECT_FALSE(RLE::compress({}, out));
    EXPECT_TRUE(RLE::compress({1, 2, 3}, out));
    EXPECT_EQ(out, (Bytes{3, 1, 2, 3}));
}

TEST(Rlc, RandomBitmapsDecodeOnTheBoardByteIdentical)
{
    std::mt19937 random(2024);
    // The lengths lie on and around 7, 15 and 63, the largest counts that three, four and six bits
    // can hold, where a run has to be split or coded differently.
    const size_t runLengths[] = {1, 2, 6, 7, 8, 9, 14, 15, 16, 62, 63, 64, 65, 127};
    for (int n = 0; n < 400; ++n) {
        const std::string noise = testsupport::randomBytes(2000, unsigned(n));
        Bytes bitmap;
        size_t at = 0;
        const size_t target = 1 + random() % 1500;
        while (bitmap.size() < target) {
            if (random() % 2)
                bitmap.insert(bitmap.end(), runLengths[random() % std::size(runLengths)], 0);
            // At least one noise byte follows, and one in three has its lowest bit forced on. The
            // others may be zero by chance, which adds short zero runs inside the literals.
            const size_t literals = 1 + random() % 40;
            for (size_t k = 0; k < literals; ++k, ++at)
                bitmap.push_back(uint8_t(noise[at % noise.size()]) | (random() % 3 ? 0 : 1));
        }
        Bytes code;
        ASSERT_TRUE(RLE::compress(bitmap, code));
        // The worst case is a lone literal, one code byte and one data byte, so the code is never
        // more than twice the input.
        ASSERT_LE(code.size(), 2 * bitmap.size());
        Bytes decoded;
        ASSERT_TRUE(sim::LpcBoard::rlcDecode(code, decoded)) << n;
        ASSERT_EQ(decoded, bitmap) << n;
    }
}

TEST_F(TransferTest, CompressedBitmapArrivesIntact)
{
    Bytes bitmap(4000, 0);
    // Every 37th pixel is non-zero because its lowest bit is set, and the zero runs between them
    // make compression worthwhile.
    for (size_t i = 0; i < bitmap.size(); i += 37)
        bitmap[i] = uint8_t(i | 1);
    // The capture has to be in place before the call whose log line is looked for.
    testsupport::StderrCapture capture;
    ASSERT_EQ(driver.screenStoreBitmap(3, 80, 50, bitmap, true), LPCDriver::Success);
    EXPECT_TRUE(contains(capture.lines(), "Compressed data 4000 byte -->"));
    const auto state = board.state();
    ASSERT_EQ(state.bitmaps.count(3), 1u);
    EXPECT_EQ(state.bitmaps.at(3).pixels, bitmap);
    EXPECT_GT(state.bitmaps.at(3).compressedSize, 0);
    EXPECT_EQ(state.bitmaps.at(3).width, 80);
    EXPECT_EQ(state.bitmaps.at(3).height, 50);
}

TEST_F(TransferTest, PayloadIsCutInto128ByteSegments)
{
    Bytes bitmap(300);
    for (size_t i = 0; i < bitmap.size(); ++i)
        bitmap[i] = uint8_t(i);
    ASSERT_EQ(driver.screenStoreBitmap(1, 20, 15, bitmap, false), LPCDriver::Success);
    const auto segments = requestsOf(8, 33);
    ASSERT_EQ(segments.size(), 4u);
    // Segment 0 is the header: sub-code 33, segment number 0, bitmap 1, width 20, height 15, size
    // 0x012C = 300 and the count of 3 data segments. The 16-bit fields have the high byte first.
    EXPECT_EQ(segments[0].data, (Bytes{33, 0, 1, 0, 20, 0, 15, 0x01, 0x2C, 3}));
    const size_t sizes[] = {128, 128, 44};
    for (size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(segments[n].data[1], n);
        // Each data segment carries the sub-code and its number before the payload: 128 + 128 + 44
        // = 300 bytes.
        EXPECT_EQ(segments[n].data.size(), 2 + sizes[n - 1]);
    }
    EXPECT_EQ(board.state().bitmaps.at(1).pixels, bitmap);
}

TEST_F(TransferTest, UnhelpfulCompressionSendsTheDataAsItIs)
{
    testsupport::StderrCapture capture;
    ASSERT_EQ(driver.screenStoreBitmap(0, 3, 1, {1, 2, 3}, true), LPCDriver::Success);
    EXPECT_TRUE(contains(capture.lines(),
                         "Compression yielded more data (uncompr=3, compr=4). Reverting to original data."));
    const auto segments = requestsOf(8, 33);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].data.size(), 10u);
    // The three pixels would become 3, 1, 2, 3, one byte more than before, so they travel
    // unchanged after the sub-code and the segment number.
    EXPECT_EQ(segments[1].data, (Bytes{33, 1, 1, 2, 3}));
}

TEST_F(TransferTest, OversizedTransfersAreRefusedWithoutTraffic)
{
    EXPECT_EQ(driver.screenStoreBitmap(0, 100, 100, Bytes(70000, 1), true), LPCDriver::InvalidArgument);
    // The header has one byte for the segment count, so 255 * 128 = 32640 bytes is the limit and
    // one more byte would need a 256th segment.
    EXPECT_EQ(driver.screenStoreBitmap(0, 100, 100, Bytes(32641, 1), false), LPCDriver::InvalidArgument);
    // Firmware may use up to 65535 segments; this image needs one more.
    EXPECT_EQ(driver.updateFirmware(Bytes(128u * 65535u + 1u, 0x5A)), LPCDriver::InvalidArgument);
    // The heartbeat shows that the link still works, and as the only request counted it proves
    // that the refused transfers sent nothing.
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Success);
    EXPECT_EQ(board.requestCount(), 1u);

    // The largest payload that fits 255 segments still goes through.
    ASSERT_EQ(driver.screenStoreBitmap(2, 128, 255, Bytes(32640, 1), false), LPCDriver::Success);
    EXPECT_EQ(requestsOf(8, 33)[0].data[9], 255);
    EXPECT_EQ(board.state().bitmaps.at(2).pixels.size(), 32640u);
}

namespace {

// Collects the percentages and the response timeout in force at each report. The driver pointer
// must be set before the handler is registered, as the handler uses it unchecked.
struct Progress {
    LPCDriver* driver = nullptr;
    std::mutex lock;
    std::vector<std::string> percents;
    std::vector<int> timeouts;

    static void handler(const LPCEvent& event, void* user)
    {
        auto* self = static_cast<Progress*>(user);
        // Other events return before the lock is taken, so they leave no entry in either list and
        // the two stay the same length.
        if (event.type != LPCEvent::DownloadProgress)
            return;
        std::lock_guard guard(self->lock);
        self->percents.push_back(event.data);
        // The timeout is read inside the callback because its raised value exists only while the
        // download runs.
        self->timeouts.push_back(self->driver->responseTimeout());
    }
};

} // namespace

TEST_F(TransferTest, FirmwareDownloadWithProgress)
{
    // Fixes the simulator's checksum to a known value first, so that a download it accepts means
    // more than two sides sharing an error.
    EXPECT_EQ(sim::LpcBoard::imageChecksum({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xD202D277u);
    Progress progress;
    progress.driver = &driver;
    driver.registerEventHandler(&Progress::handler, &progress);
    const std::string noise = testsupport::randomBytes(8192, 5);
    const Bytes image(noise.begin(), noise.end());

    // A response 400 ms late is waited for during the download.
    board.delayResponses(400ms, 1);
    ASSERT_EQ(driver.updateFirmware(image), LPCDriver::Success);
    EXPECT_EQ(progress.percents, (std::vector<std::string>{"0", "50", "100", "100"}));
    // All four reports, the second 100 included, arrive before the default timeout is restored.
    EXPECT_EQ(progress.timeouts, (std::vector<int>{1000, 1000, 1000, 1000}));
    EXPECT_EQ(driver.responseTimeout(), LPCDriver::DefaultTimeoutMs);
    const auto state = board.state();
    ASSERT_EQ(state.firmware.size(), 1u);
    EXPECT_EQ(state.firmware[0].image, image);
    EXPECT_EQ(state.firmware[0].segments, 64u);
    EXPECT_EQ(state.segmentRepeats, 0u);
    // The 8192 bytes make 64 segments of 128, and one opening request comes before them.
    EXPECT_EQ(requestsOf(12, 0).size(), 65u);
}

TEST_F(TransferTest, FailingFirmwareSegmentEndsTheDownloadAndRestoresTheTimeout)
{
    board.setError(12, 0, 1);
    EXPECT_EQ(driver.updateFirmware(Bytes(1000, 7)), LPCDriver::HardwareError);
    EXPECT_EQ(driver.responseTimeout(), LPCDriver::DefaultTimeoutMs);
    // The 1000 bytes would need eight segments, but the first request is refused and nothing
    // follows it, not even another try.
    EXPECT_EQ(requestsOf(12, 0).size(), 1u);
}

TEST_F(TransferTest, ParameterRoundTrips)
{
    Variant value;
    ASSERT_EQ(driver.getFirmwareParameter("MAX_SHUTDOWN_DELAY", value), LPCDriver::Success);
    EXPECT_EQ(value.type(), Variant::Unsigned);
    EXPECT_EQ(value.toUInt(), 300u);

    Variant number;
    number = 1234567;
    Variant fraction;
    fraction = -2.5;
    const Variant text("Kirkenes");
    for (const auto& [name, v] : {std::pair{"P_INT", number}, {"P_DOUBLE", fraction}, {"P_TEXT", text}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(driver.setFirmwareParameter(name, v), LPCDriver::Success);
        Variant back;
        ASSERT_EQ(driver.getFirmwareParameter(name, back), LPCDriver::Success);
        // The values are compared as text, so the test does not demand that the returned Variant
        // has the type that was set.
        EXPECT_EQ(back.toString(), v.toString());
    }
    const auto sets = requestsOf(0, 8);
    ASSERT_EQ(sets.size(), 3u);
    // After the sub-code come the name with its end zero, type 1 and the integer low byte first:
    // 1234567 is 0x0012D687 and is sent as 0x87, 0xD6, 0x12, 0x00.
    EXPECT_EQ(sets[0].data, (Bytes{8, 'P', '_', 'I', 'N', 'T', 0, 1, 0x87, 0xD6, 0x12, 0x00}));
    // Sub-code, eight characters of name, end zero, type and an eight-byte double.
    EXPECT_EQ(sets[1].data.size(), 1 + 8 + 1 + 1 + 8u);
    EXPECT_EQ(sets[2].data.back(), 0);
}

TEST_F(TransferTest, MalformedParameterRepliesAndRefusals)
{
    struct Case {
        const char* name;
        Bytes reply;
    };
    // A valid reply repeats the sub-code and the name, then gives a type and a value that fits it.
    // Each case breaks one of these rules.
    const Case cases[] = {
        {"another name", {7, 'B', 0, 1, 1, 0, 0, 0}},
        {"integer of 3 bytes", {7, 'A', 0, 1, 1, 0, 0}},
        {"double of 4 bytes", {7, 'A', 0, 2, 1, 0, 0, 0}},
        {"unknown type", {7, 'A', 0, 9, 1, 0, 0, 0}},
        {"text without end", {7, 'A', 0, 3, 'x'}},
        {"no longer than the request", {7, 'A', 0}},
    };
    // The starting text shows that a failed read leaves the caller's value untouched.
    Variant value("kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.overrideResponse(0, 7, c.reply);
        EXPECT_EQ(driver.getFirmwareParameter("A", value), LPCDriver::MalformedMessage);
        EXPECT_EQ(value.toString(), "kept");
    }

    // The reads above were real requests, so the record is emptied before counting what the
    // refusals send.
    board.clearRequests();
    EXPECT_EQ(driver.getFirmwareParameter(std::string(30, 'N'), value), LPCDriver::InvalidArgument);
    EXPECT_EQ(driver.setFirmwareParameter(std::string(30, 'N'), Variant(1)), LPCDriver::InvalidArgument);
    EXPECT_EQ(driver.setFirmwareParameter("A", Variant(std::string(50, 't'))), LPCDriver::InvalidArgument);
    EXPECT_EQ(driver.setFirmwareParameter("A", Variant(true)), LPCDriver::InvalidArgument);
    EXPECT_EQ(board.requestCount(), 0u);
    // The longest name and text accepted, 29 and 49 characters; one more of either is refused
    // above, as is a bool.
    EXPECT_EQ(driver.setFirmwareParameter(std::string(29, 'N'), Variant(std::string(49, 't'))),
              LPCDriver::Success);
}

TEST_F(TransferTest, TextIsCutAndLedPatternsKeepSixSteps)
{
    unsigned id = 0;
    ASSERT_EQ(driver.screenText(id, 5, 6, std::string(200, 'x'), 100, 20), LPCDriver::Success);
    EXPECT_EQ(id, 1u);
    auto state = board.state();
    ASSERT_EQ(state.texts.size(), 1u);
    // Text beyond 150 characters is dropped while the call still reports success, so a caller
    // cannot tell from the result that it was cut.
    EXPECT_EQ(state.texts[0].text, std::string(150, 'x'));
    EXPECT_EQ(state.texts[0].x, 5);
    EXPECT_EQ(state.texts[0].height, 20);

    std::vector<LPCLEDStep> steps;
    // Seven steps are given, one more than a pattern keeps; the last is dropped without an error.
    for (uint32_t k = 0; k < 7; ++k)
        steps.push_back({0x1000FFu + k, 100 * (k + 1)});
    ASSERT_EQ(driver.setLEDPattern(steps, 3), LPCDriver::Success);
    const auto request = requestsOf(6, 0).at(0);
    // Three leading bytes, the third being the step count, then eight bytes a step.
    EXPECT_EQ(request.data.size(), 3 + 8 * 6u);
    EXPECT_EQ(request.data[2], 6);
    // The first step is the colour 0x001000FF and the time 100, each as four bytes with the high
    // byte first.
    EXPECT_EQ(Bytes(request.data.begin() + 3, request.data.begin() + 11), (Bytes{0, 0x10, 0, 0xFF, 0, 0, 0, 100}));
    // The state held here is a copy from before the pattern was sent, so it has to be fetched
    // again.
    state = board.state();
    EXPECT_EQ(state.ledRepeat, 3);
    ASSERT_EQ(state.ledPattern.size(), 6u);
    // The sixth step has k = 5, so its time is 100 * 6 = 600.
    EXPECT_EQ(state.ledPattern[5].second, 600u);

    board.truncateResponse(8, 32, 4);
    // A response cut to four bytes is reported as a wrong size, not as success with an incomplete
    // id.
    EXPECT_EQ(driver.screenText(id, 0, 0, "short", 10, 10), LPCDriver::InvalidSize);
}
