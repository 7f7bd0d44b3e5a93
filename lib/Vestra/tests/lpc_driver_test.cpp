// The LPC driver against the simulated board on a pty: every command of the
// table, time-outs and retransmission, matching, the sequence counter and
// closing under a waiting receive thread.
#include "LPCDriver.h"
#include "lpc/LpcBoard.h"

#include "Log.h"
#include "PtyPair.h"
#include "StderrCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

using Bytes = std::vector<uint8_t>;
using Fault = sim::LpcBoard::Fault;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock can't be set back or forward, so a change of the system time can't upset the
// time limits checked below. The result keeps fractions of a millisecond.
double millisSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Counts the lines that contain the text anywhere, so log prefixes don't matter. A line with the
// text twice still counts once.
int countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The member order matters: the board is built on `line`, so the pty comes first. Destruction runs
// backwards, so the driver goes before the board and the pty it talks to. Each test gets a fresh
// set, and with it a new sequence counter.
struct DriverTest : ::testing::Test {
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    LPCDriver driver;

    static void SetUpTestSuite()
    {
        // A function-local static is initialised once per process, so the log isn't opened again
        // if the suite is set up repeatedly.
        static const bool opened = Log::open("lpc_test", true, false);
        (void)opened;
    }
    // A fatal failure here makes the test framework skip the test body, so no test runs on a
    // driver that did not open.
    void SetUp() override { ASSERT_EQ(driver.open(line.slavePath(), 115200), LPCDriver::Success); }

    sim::LpcBoard::Request lastRequest()
    {
        // Works on a copy of the list and returns the request by value, so the result stays valid
        // while the board goes on recording. With no request yet it returns a default one instead
        // of calling back() on an empty list.
        const auto all = board.requests();
        return all.empty() ? sim::LpcBoard::Request{} : all.back();
    }
};

// One command: how to call it, the request the board must see, the least
// response Size it accepts (0: no response data) and the decoded values.
struct Row {
    const char* name;
    std::function<LPCDriver::ErrorCode(LPCDriver&, std::string&)> call;
    uint8_t group;
    // The first byte also serves as the key, together with `group`, when a test tells the board
    // which response to spoil.
    Bytes data; // SubID first
    // Size counts the SubID and the values after it, but not the Error byte. A voltage, for
    // example, needs 3: the SubID and two value bytes.
    uint16_t minSize;
    const char* decoded;
};

// Enums and unsigned char go through int, since a stream would print an unsigned char of 200 as a
// character and not as "200". A double uses the stream's default format, so 12.0 becomes "12" and
// -2.0 becomes "-2".
template <typename T>
std::string text(const T& value)
{
    std::ostringstream out;
    if constexpr (std::is_enum_v<T> || std::is_same_v<T, unsigned char>)
        out << int(value);
    else
        out << value;
    return out.str();
}

// The expression must name the driver `d`. `out` stays as it was, which is why rows without a
// result expect an empty text.
#define CALL(expr) [](LPCDriver& d, std::string& out) { (void)out; return expr; }
// The expression must pass `v` as the output argument. `v` starts out zeroed and is turned into
// text whatever the call returned, so the text means something only after Success.
#define GET(type, expr)                                                                                                \
    [](LPCDriver& d, std::string& out) {                                                                               \
        type v{};                                                                                                      \
        const auto r = expr;                                                                                           \
        out = text(v);                                                                                                \
        return r;                                                                                                      \
    }

// The rows run in order against one board, and several getters read back what an earlier row set:
// backlight level 200, audio channel 2, mute 1, screen backlight 0x1000FF (1048831). Moving a
// getter ahead of its setter changes the expected value. getBootFlags stands before the boot flag
// setters for the same reason, since it expects the value seeded by the test.
const Row ROWS[] = {
    {"heartbeat", CALL(d.heartbeat()), 0, {0}, 0, ""},
    {"getSystemUptime", GET(unsigned, d.getSystemUptime(v)), 0, {1}, 5, "16909060"},
    {"getFirmwareVersion", GET(std::string, d.getFirmwareVersion(v)), 0, {2}, 1, "2.3.1"},
    {"getHardwareVersion", GET(std::string, d.getHardwareVersion(v)), 0, {3}, 1, "B"},
    {"getHardwareID", GET(std::string, d.getHardwareID(v)), 0, {4}, 1, "0123456789AB"},
    {"getHardwareStatus",
     [](LPCDriver& d, std::string& out) {
         LPCHWStatus s{};
         const auto r = d.getHardwareStatus(s);
         // Each byte is followed by a space, the last one too, hence the trailing space in the
         // expected text.
         for (uint8_t b : s)
             out += std::to_string(b) + " ";
         return r;
     },
     0, {5}, 7, "1 2 3 4 5 "},
    {"getPoleID", GET(std::string, d.getPoleID(v)), 0, {6}, 1, "POLE-0042"},
    {"setFirmwareDefaults", CALL(d.setFirmwareDefaults()), 0, {9}, 0, ""},
    {"setPeripheralPowerState", CALL(d.setPeripheralPowerState(printer, 0)), 1, {0, 9, 0}, 0, ""},
    {"getPeripheralPowerState", GET(int, d.getPeripheralPowerState(printer, v)), 1, {1, 9}, 3, "0"},
    {"resetPeripheral", CALL(d.resetPeripheral(qrReader)), 1, {2, 10}, 0, ""},
    {"getIgnitionInput", GET(int, d.getIgnitionInput(v)), 1, {4}, 2, "1"},
    {"getInput", GET(int, d.getInput(v)), 1, {7}, 2, "6"},
    {"getSystemVoltage", GET(double, d.getSystemVoltage(v)), 1, {8}, 3, "12"},
    {"delayShutdown", CALL(d.delayShutdown()), 1, {11}, 0, ""},
    {"setDisplayBacklightLevel", CALL(d.setDisplayBacklightLevel(200)), 2, {0, 200}, 0, ""},
    {"getDisplayBacklightLevel", GET(unsigned char, d.getDisplayBacklightLevel(v)), 2, {1}, 2, "200"},
    {"getLightSensorLevel", GET(unsigned char, d.getLightSensorLevel(v)), 2, {2}, 2, "120"},
    {"setDisplayBrightnessMode", CALL(d.setDisplayBrightnessMode(0)), 2, {3, 0}, 0, ""},
    {"getDisplayBrightnessMode", GET(int, d.getDisplayBrightnessMode(v)), 2, {4}, 2, "0"},
    {"setBuzzerPattern", CALL(d.setBuzzerPattern(300, 0x1234, 0x105)), 3, {0, 0x01, 0x2C, 0x12, 0x34, 0x05}, 0, ""},
    {"getCaseTemperature", GET(double, d.getCaseTemperature(v)), 4, {0}, 3, "-2"},
    {"getDeviceHeaterState", GET(int, d.getDeviceHeaterState(v)), 4, {2}, 2, "1"},
    {"getAudioJackState",
     [](LPCDriver& d, std::string& out) {
         // There are two outputs here, which GET with its single `v` can't take. Starting at -1
         // makes an output that was never written show up in the text.
         int a = -1, b = -1;
         const auto r = d.getAudioJackState(a, b);
         out = std::to_string(a) + "," + std::to_string(b);
         return r;
     },
     5, {1}, 2, "1,2"},
    {"setAudioJackSelectionAuto", CALL(d.setAudioJackSelectionAuto()), 5, {2}, 0, ""},
    {"setAudioChannel", CALL(d.setAudioChannel(2)), 5, {3, 2}, 0, ""},
    {"getAudioChannel", GET(int, d.getAudioChannel(v)), 5, {4}, 2, "2"},
    {"setAmplifierState", CALL(d.setAmplifierState(0)), 5, {5, 0}, 0, ""},
    {"getAmplifierState", GET(int, d.getAmplifierState(v)), 5, {6}, 2, "0"},
    {"setAudioMute", CALL(d.setAudioMute(1)), 5, {7, 1}, 0, ""},
    {"getAudioMute", GET(int, d.getAudioMute(v)), 5, {8}, 2, "1"},
    {"setLEDState", CALL(d.setLEDState(0x1000FF)), 6, {1, 0x00, 0x10, 0x00, 0xFF}, 0, ""},
    {"clearLEDState", CALL(d.clearLEDState()), 6, {2}, 0, ""},
    {"setIOMode", CALL(d.setIOMode(2, 3)), 7, {0, 2, 3}, 0, ""},
    {"setDigitalOutputState", CALL(d.setDigitalOutputState(1, 1)), 7, {1, 1, 1}, 0, ""},
    {"getDigitalInputState", GET(int, d.getDigitalInputState(3, v)), 7, {3, 3}, 3, "1"},
    {"getAnalogInputState", GET(unsigned short, d.getAnalogInputState(1, v)), 7, {4, 1}, 4, "2748"},
    {"setPullResistor", CALL(d.setPullResistor(0, 2)), 7, {5, 0, 2}, 0, ""},
    {"screenOff", CALL(d.screenOff()), 8, {0}, 0, ""},
    {"screenOn", CALL(d.screenOn()), 8, {1}, 0, ""},
    {"screenClear", CALL(d.screenClear()), 8, {2}, 0, ""},
    {"screenGetWidth", GET(int, d.screenGetWidth(v)), 8, {7}, 3, "320"},
    {"screenGetHeight", GET(int, d.screenGetHeight(v)), 8, {8}, 3, "64"},
    {"screenStatus", GET(LPCScreenStatus, d.screenStatus(v)), 8, {9}, 2, "1"},
    {"screenSetFont", CALL(d.screenSetFont(3)), 8, {15, 3}, 0, ""},
    {"screenSetFontSpacing", CALL(d.screenSetFontSpacing(2)), 8, {16, 2}, 0, ""},
    {"screenSetTextAlign", CALL(d.screenSetTextAlign(0x21)), 8, {18, 0x21}, 0, ""},
    {"screenDrawBitmap", GET(unsigned, d.screenDrawBitmap(v, 2, 10, 300, 0x0102, 0x0304)), 8,
     {34, 2, 0, 10, 1, 44, 1, 2, 3, 4}, 5, "1"},
    {"screenRemoveObject", CALL(d.screenRemoveObject(1)), 8, {23, 0, 0, 0, 1}, 0, ""},
    {"screenSetBacklight", CALL(d.screenSetBacklight(0x1000FF)), 8, {35, 0xFF, 0x00, 0x10}, 0, ""},
    {"screenGetBacklight", GET(unsigned, d.screenGetBacklight(v)), 8, {36}, 4, "1048831"},
    {"setSerialProtocol", CALL(d.setSerialProtocol(1, RS485)), 9, {0, 1, 1}, 0, ""},
    {"getSerialProtocol", GET(LPCSerialProtocol, d.getSerialProtocol(1, v)), 9, {1, 1}, 3, "1"},
    {"setSerialDuplex", CALL(d.setSerialDuplex(0, HalfDuplex)), 9, {2, 0, 0}, 0, ""},
    {"getSerialDuplex", GET(LPCSerialDuplex, d.getSerialDuplex(0, v)), 9, {3, 0}, 3, "0"},
    {"openPrinterCover", CALL(d.openPrinterCover()), 10, {0}, 0, ""},
    {"getBootStatus", GET(int, d.getBootStatus(v)), 12, {1}, 3, "258"},
    {"getBootFlags",
     [](LPCDriver& d, std::string& out) {
         std::bitset<16> v;
         const auto r = d.getBootFlags(v);
         // to_string() puts bit 15 first, so 0x8011 reads 1000000000010001.
         out = v.to_string();
         return r;
     },
     12, {2}, 3, "1000000000010001"},
    {"setBootFlags", CALL(d.setBootFlags(0)), 12, {3, 0x01, 0x00}, 0, ""},
    {"setBootFlagBit", CALL(d.setBootFlagBit(4)), 12, {4, 4}, 0, ""},
    {"clearBootFlagBit", CALL(d.clearBootFlagBit(4)), 12, {5, 4}, 0, ""},
};

} // namespace

// Each row runs up to three times: once normally, checking both the request and the decoded value,
// once with an error from the board, and once with a response one byte too short if the command
// has response data.
TEST_F(DriverTest, EveryCommandOfTheTable)
{
    board.withState([](sim::LpcBoard::State& s) {
        // The bytes all differ, so a wrong byte order can't pass: 0x01020304 is 16909060, while
        // the reverse would give 67305985. The boot status 0x0102 (258) and the analog value
        // 0x0ABC (2748) work the same way.
        s.uptime = 0x01020304;
        s.hardwareStatus = {1, 2, 3, 4, 5};
        s.input = 6;
        s.caseCentiDegrees = -200; // 0xFF 0x38
        s.voltageMillis = 12000;   // 0x2E 0xE0
        s.heater = 1;
        s.jack1 = 1;
        s.jack2 = 2;
        s.pins[3].input = 1;
        s.pins[1].analog = 0x0ABC;
        s.screenWidth = 320;
        s.bootStatus = 0x0102;
        s.bootFlags = 0x8011;
    });
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        // Starting from an empty list lets the count below stand for this row's first call alone.
        board.clearRequests();
        std::string decoded;
        // Fatal, so the table stops at the first command that fails; later rows may depend on what
        // this one set.
        ASSERT_EQ(row.call(driver, decoded), LPCDriver::Success);
        EXPECT_EQ(decoded, row.decoded);
        const auto request = lastRequest();
        EXPECT_EQ(request.id, row.group);
        EXPECT_EQ(request.type, 0);
        // Arguments of more than one byte mostly travel high byte first: a buzzer time of 300 is
        // 0x01 0x2C, and an LED colour of 0x1000FF is 00 10 00 FF. screenSetBacklight is the
        // exception and sends the same colour as FF 00 10. The buzzer's last argument 0x105 goes
        // out as its low byte, 0x05.
        EXPECT_EQ(request.data, row.data);
        // Exactly one request means that the first attempt was answered and nothing was
        // retransmitted.
        EXPECT_EQ(board.requestCount(), 1u);

        // The board's Error byte comes back as the result.
        board.setError(row.group, row.data[0], 4);
        EXPECT_EQ(row.call(driver, decoded), 4);
        // The error stays set on the board until it is cleared. Left in place, it would hide the
        // size check below and spoil later calls of this command.
        board.setError(row.group, row.data[0], 0);

        if (row.minSize > 0) {
            // One byte below the minimum is the longest response that must still be refused. For
            // the voltage that is 2: the SubID and only half of the value.
            board.truncateResponse(row.group, row.data[0], uint16_t(row.minSize - 1));
            EXPECT_EQ(row.call(driver, decoded), LPCDriver::InvalidSize);
            // 0xFFFF is the largest limit the type can hold, so it no longer cuts any response.
            board.truncateResponse(row.group, row.data[0], 0xFFFF);
        }
    }
}

TEST_F(DriverTest, BoardErrorLeavesTheResultUntouched)
{
    board.setError(5, 4, 5);
    // A value that neither the board nor a zeroed result would give, so any write to it shows.
    int channel = 42;
    EXPECT_EQ(driver.getAudioChannel(channel), LPCDriver::NotSupported);
    EXPECT_EQ(channel, 42);

    // Two bytes leave the SubID and the high byte of the temperature; the driver must not decode
    // half a value.
    board.truncateResponse(4, 0, 2);
    double celsius = 7.5;
    EXPECT_EQ(driver.getCaseTemperature(celsius), LPCDriver::InvalidSize);
    EXPECT_EQ(celsius, 7.5);
}

TEST_F(DriverTest, DecodingEdgeCases)
{
    // Jack 2 is set to 1 on the board, but the response is cut to the SubID and jack 1. That is
    // still the accepted minimum, and the missing jack 2 must read as 0: neither the board's 1 nor
    // the caller's -1.
    board.withState([](sim::LpcBoard::State& s) {
        s.jack1 = 1;
        s.jack2 = 1;
    });
    board.truncateResponse(5, 1, 2);
    int jack1 = -1, jack2 = -1;
    ASSERT_EQ(driver.getAudioJackState(jack1, jack2), LPCDriver::Success);
    EXPECT_EQ(jack1, 1);
    EXPECT_EQ(jack2, 0);

    // After the SubID, 0xFF38 is read as a signed number: 65336 - 65536 = -200 hundredths, so -2.0
    // degrees. The voltage is 0x2EE0 = 12000 thousandths, so 12.0.
    board.overrideResponse(4, 0, {0, 0xFF, 0x38});
    board.overrideResponse(1, 8, {8, 0x2E, 0xE0});
    double celsius = 0, volts = 0;
    ASSERT_EQ(driver.getCaseTemperature(celsius), LPCDriver::Success);
    ASSERT_EQ(driver.getSystemVoltage(volts), LPCDriver::Success);
    EXPECT_DOUBLE_EQ(celsius, -2.0);
    EXPECT_DOUBLE_EQ(volts, 12.0);
}

TEST_F(DriverTest, ClearingBootFlagZeroIsRefusedWithoutTraffic)
{
    EXPECT_EQ(driver.clearBootFlagBit(0), LPCDriver::InvalidArgument);
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Success); // the line is in use
    // The only recorded request is the heartbeat of group 0. A boot flag command would have shown
    // up as group 12, ahead of it.
    ASSERT_EQ(board.requestCount(), 1u);
    EXPECT_EQ(board.requests()[0].id, 0);
}

TEST_F(DriverTest, ResetSystemDoesNotWait)
{
    const auto start = SteadyClock::now();
    EXPECT_EQ(driver.resetSystem(), LPCDriver::Success);
    // Waiting for the silent board would take both attempts' time-outs.
    EXPECT_LT(millisSince(start), 2.0 * LPCDriver::DefaultTimeoutMs);
    // resetSystem() returns without an answer, so the request may not have reached the board yet.
    // Reading the last request before this wait would be a race. The 20 s are used up only on
    // failure.
    ASSERT_TRUE(board.waitForRequests(1, 20s));
    EXPECT_EQ(lastRequest().data, (Bytes{9}));
    EXPECT_EQ(lastRequest().id, 1);
    EXPECT_EQ(board.state().systemResets, 1);
}

TEST_F(DriverTest, SilenceTimesOutAfterTwoAttempts)
{
    board.setSilent(true);
    // The capture has to start before the call, since the messages counted below are written while
    // heartbeat() runs.
    testsupport::StderrCapture capture;
    const auto start = SteadyClock::now();
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Timeout);
    const double elapsed = millisSince(start);
    const auto lines = capture.lines();
    // Both attempts must wait out their full time; giving up early on either one fails here.
    EXPECT_GE(elapsed, 2.0 * LPCDriver::DefaultTimeoutMs);
    EXPECT_LT(elapsed, 1000.0);
    EXPECT_EQ(countLines(lines, "Response timeout. Re-transmitting message (attempt 1 of 2)"), 1);
    // The message also appears after the last attempt, although nothing more is sent: two
    // messages, but only two requests in all, the first one and its retransmission.
    EXPECT_EQ(countLines(lines, "Response timeout. Re-transmitting message (attempt 2 of 2)"), 1);
    const auto requests = board.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].seqNo, requests[1].seqNo); // a retransmission keeps its number
}

TEST_F(DriverTest, MismatchedResponsesAreDiscardedAndTheWaitGoesOn)
{
    for (Fault fault : {Fault::WrongSeqNo, Fault::WrongId}) {
        board.clearRequests();
        board.injectFault(fault);
        testsupport::StderrCapture capture;
        int mute = -1;
        EXPECT_EQ(driver.getAudioMute(mute), LPCDriver::Success);
        EXPECT_EQ(mute, 0);
        // One request and no time-out message show that the wrong response neither ended the wait
        // nor set off a retransmission: the right one was picked up within the same attempt.
        EXPECT_EQ(board.requestCount(), 1u);
        EXPECT_EQ(countLines(capture.lines(), "Response timeout"), 0);
    }
}

TEST_F(DriverTest, LostResponsesAreRetransmitted)
{
    // Each of these faults leaves the first attempt without a usable response, so the call
    // succeeds only through the second one.
    const Fault faults[] = {Fault::Silence, Fault::BadCheck, Fault::ShortBody, Fault::EscapeBeforeFlag,
                            Fault::Overlong, Fault::SizeTooLarge};
    for (Fault fault : faults) {
        SCOPED_TRACE(int(fault));
        board.clearRequests();
        board.injectFault(fault);
        testsupport::StderrCapture capture;
        int channel = -1;
        EXPECT_EQ(driver.getAudioChannel(channel), LPCDriver::Success);
        EXPECT_EQ(channel, 0);
        EXPECT_EQ(countLines(capture.lines(), "(attempt 1 of 2)"), 1);
        // A copy, so that the link's own reply can be taken out below before the driver's requests
        // are counted.
        auto requests = board.requests();
        if (fault == Fault::ShortBody) {
            // The link answered the short frame with its error response.
            const auto reply = std::find_if(requests.begin(), requests.end(),
                                            [](const auto& r) { return r.id == 0xFF; });
            ASSERT_NE(reply, requests.end());
            EXPECT_EQ(reply->type, 1);
            EXPECT_EQ(reply->error, 2);
            EXPECT_EQ(reply->seqNo, 0);
            EXPECT_TRUE(reply->data.empty());
            // With the error reply gone, the same check fits every fault: two transmissions with
            // one number.
            requests.erase(reply);
        }
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].seqNo, requests[1].seqNo);
    }
}

TEST_F(DriverTest, LateResponsesAreDiscardedByTheNextRequest)
{
    board.withState([](sim::LpcBoard::State& s) { s.channel = 3; });
    // Two responses are delayed because the call sends twice, and both answers have to miss their
    // attempt for it to end in a time-out.
    board.delayResponses(400ms, 2);
    int channel = -1;
    EXPECT_EQ(driver.getAudioChannel(channel), LPCDriver::Timeout);
    // Both late answers must be out before the state changes, so that they carry channel 3. The
    // next call then returns 4 only if it passes over them and takes its own answer.
    ASSERT_TRUE(board.waitUntilSent(2s));
    board.withState([](sim::LpcBoard::State& s) { s.channel = 4; });

    board.clearRequests();
    EXPECT_EQ(driver.getAudioChannel(channel), LPCDriver::Success);
    EXPECT_EQ(channel, 4);
    EXPECT_EQ(board.requestCount(), 1u);
}

namespace {

// Collects events from the driver's receive thread for the test thread. `lock` guards the list,
// and `changed` wakes the waiting test.
struct EventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<LPCEvent> events;

    // Static because the driver takes a plain function and a user pointer; the pointer passed at
    // registration must be an EventLog.
    static void handler(const LPCEvent& event, void* user)
    {
        auto* self = static_cast<EventLog*>(user);
        std::lock_guard guard(self->lock);
        self->events.push_back(event);
        self->changed.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock guard(lock);
        // The condition is checked under the lock before the first sleep, so events that came
        // before the call count too. Returns false if fewer than n have come after 2 s.
        return changed.wait_for(guard, 2s, [&] { return events.size() >= n; });
    }
};

} // namespace

TEST_F(DriverTest, AFullQueueDropsFurtherResponses)
{
    EventLog events;
    driver.registerEventHandler(&EventLog::handler, &events);
    ASSERT_EQ(driver.heartbeat(), LPCDriver::Success);
    // The heartbeat is answered at its first attempt, so the next request draws the number after
    // it. The cast brings the sum back to 16 bits.
    const uint16_t next = uint16_t(lastRequest().seqNo + 1);

    // Five stray responses fill the queue; a sixth, which would answer the
    // next request, is dropped. The indication behind them shows that the
    // receive thread has handled them all.
    for (int i = 0; i < 5; ++i)
        board.sendFrame({5, 1, 0, 0x40, uint8_t(i), 0, 2, 4, 99});
    // The bytes are group 5, type 1 (response), Error 0, the sequence number, Size 2, SubID 4 and
    // the channel 77. This would be a valid answer to the call below, whereas the five before it
    // carry numbers from 0x4000 on.
    board.sendFrame({5, 1, 0, uint8_t(next >> 8), uint8_t(next), 0, 2, 4, 77});
    board.sendIndication(1, {5, 1});
    ASSERT_TRUE(events.waitFor(1));

    int channel = -1;
    EXPECT_EQ(driver.getAudioChannel(channel), LPCDriver::Success);
    // Confirms that the number was predicted correctly. Otherwise the frame with 77 would never
    // have matched, and the result 0 would prove nothing about the queue.
    EXPECT_EQ(lastRequest().seqNo, next);
    EXPECT_EQ(channel, 0);
}

TEST_F(DriverTest, IndicationsReachTheHandlerOnTheReceiveThread)
{
    EventLog events;
    driver.registerEventHandler(&EventLog::handler, &events);
    board.sendIndication(1, {10, 1});
    // The two bytes after the SubID are 0x213E = 8510 hundredths of a degree, which the event
    // shows as 85.1.
    board.sendIndication(4, {1, 0x21, 0x3E, 0});
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.events[0].name, "IgnitionChanged");
    EXPECT_EQ(events.events[0].data, "1");
    EXPECT_EQ(events.events[1].name, "Overtemperature");
    EXPECT_EQ(events.events[1].data, "85.1");
}

TEST_F(DriverTest, ConcurrentCallersNeverShareANumber)
{
    // Each pin gets its own value, 10 + pin, so a caller that receives another thread's answer
    // notices it by the value.
    board.withState([](sim::LpcBoard::State& s) {
        for (int pin = 0; pin < sim::LpcBoard::Pins; ++pin)
            s.pins[size_t(pin)].input = uint8_t(10 + pin);
    });
    constexpr int PerThread = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int pin = 0; pin < 4; ++pin)
        threads.emplace_back([&, pin] {
            for (int i = 0; i < PerThread; ++i) {
                int value = -1;
                if (driver.getDigitalInputState(pin, value) != LPCDriver::Success || value != 10 + pin)
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::set<uint16_t> numbers;
    for (const auto& r : board.requests())
        numbers.insert(r.seqNo);
    // Counts distinct numbers rather than requests, since a retransmission repeats its number and
    // does no harm here. Any number shared by two of the 400 calls makes the set smaller.
    EXPECT_EQ(numbers.size(), size_t(4 * PerThread));
}

TEST_F(DriverTest, CloseWakesTheReceiveThreadAndTheDriverReopens)
{
    std::this_thread::sleep_for(20ms); // the receive thread is waiting for bytes
    const auto start = SteadyClock::now();
    EXPECT_EQ(driver.close(), LPCDriver::Success);
    EXPECT_LT(millisSince(start), 500.0);
    EXPECT_FALSE(driver.isOpen());
    // A closed driver reports Timeout, the same code as for a silent board.
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Timeout);

    // A speed other than the one from SetUp, so the check of the pty's speed shows that reopening
    // applies the new setting.
    ASSERT_EQ(driver.open(line.slavePath(), 57600), LPCDriver::Success);
    EXPECT_EQ(line.slaveBaud(), 57600u);
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Success);
}

TEST(LpcDriverOpen, MissingDeviceFails)
{
    LPCDriver driver;
    EXPECT_EQ(driver.open("/nonexistent/lpc", 115200), LPCDriver::OpenFailed);
    EXPECT_FALSE(driver.isOpen());
}

TEST(LpcBoardSpeed, AnswersOnlyAtItsOwnSpeed)
{
    testsupport::PtyPair line;
    sim::LpcBoard board(line, {57600});
    LPCDriver driver;
    // Opening succeeds at the wrong speed too, as it needs no answer from the board; only the
    // heartbeat shows the mismatch. The second open() comes without a close() in between, so it
    // has to replace the open line.
    ASSERT_EQ(driver.open(line.slavePath(), 115200), LPCDriver::Success);
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Timeout);
    ASSERT_EQ(driver.open(line.slavePath(), 57600), LPCDriver::Success);
    EXPECT_EQ(driver.heartbeat(), LPCDriver::Success);
}

TEST(LpcSequence, StartsAtZeroAndNeverDrawsTheLastNumber)
{
    LPCSequence fresh;
    EXPECT_EQ(fresh.next(), 0);
    EXPECT_EQ(fresh.next(), 1);

    // Starts two draws before the wrap, so the step from 65534 to 0 is seen directly: 65535 is
    // skipped.
    LPCSequence nearEnd(65533);
    EXPECT_EQ(nearEnd.next(), 65533);
    EXPECT_EQ(nearEnd.next(), 65534);
    EXPECT_EQ(nearEnd.next(), 0);
    EXPECT_EQ(nearEnd.next(), 1);

    LPCSequence full;
    // 196608 draws go round the 65535 usable numbers three times, so the wrap is also tested after
    // the counter has restarted by itself.
    for (int i = 0; i < 3 * 65536; ++i)
        ASSERT_NE(full.next(), 65535);
}

TEST(LpcSequence, ConcurrentDrawsAreUnique)
{
    LPCSequence sequence;
    // Four threads draw 40000 numbers in total, fewer than the 65535 available. The counter can't
    // wrap, so any repeated number is a real collision; a larger count could break that.
    constexpr int PerThread = 10000;
    // Each thread fills its own vector, so push_back needs no lock. The outer vector has its final
    // size before the threads start, which keeps their references valid.
    std::vector<std::vector<uint16_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn)
        threads.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i)
                mine.push_back(sequence.next());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint16_t> all;
    for (const auto& mine : drawn)
        all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), size_t(4 * PerThread));
}
