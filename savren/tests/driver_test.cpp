// The TQ40RV25 driver against the simulated screen: frames byte for byte,
// display texts checked with Python's cp1253 codec, arrival-time texts,
// retransmissions, the reachability probe and the forecast repetition.
#include <chrono>
#include <climits>
#include <ctime>
#include <future>
#include <thread>
#include <unistd.h>

#include "LogCapture.h"
#include "Screens/TQ40RV25/Driver.h"
#include "TimeHelpers.h"
#include "savren_test_support.h"

using namespace ulvo::Savren;
using Screens::TQ40RV25::Driver;
using savren_test::FixedZone;
using savren_test::pyDecode;
using savren_test::screenSettings;

namespace {

// Kept as a string of its own and joined with "+": a hex escape takes in all hex digits that
// follow, so "\xB1" directly before a letter such as "F" would be read as another number.
const std::string S = "\xB1";
// Starts with the separator, so an expected frame is the command text followed by End.
const std::string End = S + "#TQ40END#";

// Destroyed in reverse order of declaration, the driver goes before the screen, so its repetition
// timer cannot run against a screen that no longer exists.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { driver.setConfig(screenSettings(screen)); }

    // Expects exactly one frame and removes it, so the next call in the same test starts from
    // none. A missing frame gives an empty string, since front() on an empty list is undefined.
    std::string only()
    {
        EXPECT_TRUE(screen.waitFrames(1, 20000));
        const auto frames = screen.frames();
        EXPECT_EQ(frames.size(), 1u);
        screen.clearFrames();
        return frames.empty() ? "" : frames.front().bytes;
    }

    sim::Screen screen;
    Driver driver;
};

// Waits until the current second has just begun, so that a test computing
// "now + n s" and the driver reading the clock see the same second. Not at its
// very start: time() reads a coarse clock that may lag a few milliseconds.
void startOfSecond()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Between 0.05 s and 0.3 s into the second there is time enough left and the function returns
    // at once. Otherwise it sleeps to 0.05 s into the next one: at 0.4 s for 0.65 s, at 0.02 s for
    // 1.03 s.
    if (now.tv_nsec < 50'000'000 || now.tv_nsec > 300'000'000)
        std::this_thread::sleep_for(std::chrono::nanoseconds(1'050'000'000 - now.tv_nsec));
}

int64_t inSeconds(int64_t seconds)
{
    return static_cast<int64_t>(time(nullptr)) + seconds;
}

TEST_F(DriverTest, CommandFramesByteForByte)
{
    struct Case {
        const char* name;
        std::function<Types::ErrorCode(Driver&)> call;
        std::string frame;
    };
    // A route joins its texts with " | " when both are given and drops the bar otherwise. A
    // message keeps its "|" even when the first text is empty, and carries the text flow as a
    // further field.
    const std::vector<Case> cases = {
        {"route, both empty", [](Driver& d) { return d.setRoute("", ""); }, "CMD=ONLYROUTE" + S + "ROUTE="},
        {"route, first only", [](Driver& d) { return d.setRoute("A1", ""); }, "CMD=ONLYROUTE" + S + "ROUTE=A1"},
        {"route, second only", [](Driver& d) { return d.setRoute("", "B2"); }, "CMD=ONLYROUTE" + S + "ROUTE=B2"},
        {"route, both", [](Driver& d) { return d.setRoute("A1", "B2"); }, "CMD=ONLYROUTE" + S + "ROUTE=A1 | B2"},
        {"route clear", [](Driver& d) { return d.clearRoute(); }, "CMD=ONLYROUTE" + S + "ROUTE="},
        {"message, second only", [](Driver& d) { return d.setMessage("", "Hi"); },
         "CMD=ONLYMESSAGE" + S + "MESSAGE=|Hi" + S + "STRTYPE=L"},
        {"message, both", [](Driver& d) { return d.setMessage("a", "b"); },
         "CMD=ONLYMESSAGE" + S + "MESSAGE=a|b" + S + "STRTYPE=L"},
        {"message clear", [](Driver& d) { return d.clearMessage(); }, "CMD=CLEARMESSAGE"},
        {"forecast clear", [](Driver& d) { return d.clearForecast(); }, "CMD=CLEARSTOPSMESSAGE"},
        {"restart", [](Driver& d) { return d.restart(); }, "CMD=RESTARTSCREEN"},
        {"playlist", [](Driver& d) { return d.setPlaylistId(-42); }, "CMD=PLAYBUSSTOPID" + S + "STOPID=-42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Success means that the acknowledgement was read, so the frame has already reached the
        // screen when it is compared.
        EXPECT_EQ(c.call(driver), Types::Success);
        EXPECT_EQ(only(), c.frame + End);
    }
}

TEST_F(DriverTest, TextFlowIsRightToLeftOnlyForExactlyRight)
{
    // The comparison is exact: a capital letter or a leading blank is enough to fall back to "L".
    for (const auto& [flow, code] : std::vector<std::pair<std::string, std::string>>{
             {"right", "R"}, {"Right", "L"}, {" right", "L"}, {"left", "L"}, {"", "L"}}) {
        SCOPED_TRACE(flow);
        // Settings are merged: the address and port from SetUp stay in force when a single member
        // is given.
        driver.setConfig({{"textFlow", flow}});
        ASSERT_EQ(driver.setMessage("x", "y"), Types::Success);
        EXPECT_EQ(only(), "CMD=ONLYMESSAGE" + S + "MESSAGE=x|y" + S + "STRTYPE=" + code + End);
    }
}

TEST_F(DriverTest, GreekTextInCodePage1253AndPlusMinusNeverSplitsTheFrame)
{
    // In cp1253 "±" is the byte 0xB1, the separator itself. Sent as it is, it would cut the route
    // into two fields; the driver puts "€" in its place, as the decoded text below shows.
    ASSERT_EQ(driver.setRoute("Σύνταγμα ± 2", "Σταθμός"), Types::Success);
    ASSERT_EQ(driver.setMessage("Καλό ταξίδι", "Good trip"), Types::Success);
    ASSERT_TRUE(screen.waitFrames(2, 20000));
    const auto frames = screen.frames();
    ASSERT_EQ(frames[0].fields.size(), 2u);  // the "±" did not add a field
    EXPECT_EQ(pyDecode(frames[0].fields), (std::vector<std::string>{"CMD=ONLYROUTE", "ROUTE=Σύνταγμα € 2 | Σταθμός"}));
    EXPECT_EQ(pyDecode(frames[1].fields),
              (std::vector<std::string>{"CMD=ONLYMESSAGE", "MESSAGE=Καλό ταξίδι|Good trip", "STRTYPE=L"}));
}

TEST_F(DriverTest, ForecastOfNothingIsBlanks)
{
    ASSERT_EQ(driver.setForecast({}, {}), Types::Success);
    // Missing stops become blanks instead of being left out: one previous, one next and two
    // forward stops.
    EXPECT_EQ(only(), "CMD=FORECAST" + S + "PREV= , |" + S + "NEXT= , " + S + "FORWARD= , | , |" + End);
}

TEST_F(DriverTest, ForecastLayoutWithArrivalTimes)
{
    // A remaining time cannot be worked out without a zone, so the test sets one instead of
    // relying on the machine's.
    FixedZone zone("Europe/Athens");
    startOfSecond();
    // Just the first previous stop is shown, and without its arrival time.
    const std::vector<Types::Stop> previous = {{"Ομόνοια", "Omonia", inSeconds(-100)}, {"Unused", "", 0}};

    // lang2 given: the time goes into an extra message field in both languages.
    ASSERT_EQ(driver.setForecast(previous, {{"Σύνταγμα", "Syntagma", inSeconds(3725)},
                                            {"Ακρόπολη", "", inSeconds(125)},
                                            {"Φιξ", "", inSeconds(61)},
                                            {"Κουκάκι", "", inSeconds(30)}}),
              Types::Success);
    auto frame = screen.frames();
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(pyDecode(frame[0].fields),
              (std::vector<std::string>{"CMD=FORECAST", "PREV=Ομόνοια,Omonia|",
                                        "MESSAGE=NEXT STOP: 1 h 2 min|NEXT STOP: 1 h 2 min", "STRTYPE=L",
                                        "NEXT=Σύνταγμα,Syntagma", "FORWARD=Ακρόπολη,2 min|Φιξ,1 min|Κουκάκι, |"}));
    screen.clearFrames();

    // lang2 empty: the time takes its place and no message field is sent.
    startOfSecond();
    ASSERT_EQ(driver.setForecast({}, {{"Σύνταγμα", "", inSeconds(3725)}}), Types::Success);
    frame = screen.frames();
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(pyDecode(frame[0].fields), (std::vector<std::string>{"CMD=FORECAST", "PREV= , |",
                                                                   "NEXT=Σύνταγμα,1 h 2 min", "FORWARD= , | , |"}));
}

TEST_F(DriverTest, ArrivalTimeTexts)
{
    // Far from UTC on purpose: an arrival time taken as local time by mistake would be hours off
    // in these texts.
    FixedZone zone("America/New_York");
    startOfSecond();
    struct Case {
        int64_t ahead;
        const char* text;
    };
    // 60 and 61 are the two sides of the limit: at 60 s the text is a blank, one second more gives
    // "1 min". Times in the past give the blank as well.
    for (const Case& c : {Case{3725, "1 h 2 min"}, Case{125, "2 min"}, Case{61, "1 min"}, Case{60, " "},
                          Case{10, " "}, Case{-3600, " "}, Case{25 * 3600 + 60, "1 h 1 min"}}) {
        SCOPED_TRACE(c.ahead);
        EXPECT_EQ(driver.etaToStr(Helpers::utcToDateTime(inSeconds(c.ahead))), c.text);
    }
}

TEST_F(DriverTest, ClockFormShowsTheUtcHourAndMinuteAlsoAfter2038)
{
    // Tokyo is nine hours ahead of UTC, so a text in local time would read 08:06 and not 23:06.
    FixedZone zone("Asia/Tokyo");
    driver.setConfig({{"etaFormat", "absolute"}});
    constexpr int64_t after2038 = 2200000000;  // 2039-09-18 23:06:40 UTC
    // Keeps the test meaningful: a value that fits into 32 bits would not show a cut-off on the
    // way.
    static_assert(after2038 > INT32_MAX);
    EXPECT_EQ(Helpers::utcToDateTime(after2038).toString("%Y-%m-%d %H:%M:%S"), "2039-09-18 23:06:40");
    EXPECT_EQ(driver.etaToStr(Helpers::utcToDateTime(after2038)), "23:06");

    // Takes the same time through a whole forecast, where it stands in for the empty second text.
    ASSERT_EQ(driver.setForecast({}, {{"A", "", after2038}}), Types::Success);
    EXPECT_EQ(only(), "CMD=FORECAST" + S + "PREV= , |" + S + "NEXT=A,23:06" + S + "FORWARD= , | , |" + End);
}

TEST_F(DriverTest, TransmissionsUntilAcknowledged)
{
    struct Case {
        const char* name;
        sim::Screen::Mode mode;
        int ackAfter;
        int retransmit;
        std::string prefix;
        Types::ErrorCode result;
        size_t frames;
    };
    // "retransmit" is the number of transmissions in all, not of repeats: 2 gives two frames and 0
    // gives none. The prefix shows that the acknowledgement is looked for within the reply, after
    // other bytes. A connection that opens and is closed at once counts as a missing
    // acknowledgement; one that cannot be opened is a time-out.
    const std::vector<Case> cases = {
        {"acknowledged after other bytes", sim::Screen::Mode::Acknowledge, 1, 3, "OK;CMD=NAK;", Types::Success, 1},
        {"third transmission answered", sim::Screen::Mode::AfterTransmissions, 3, 3, "", Types::Success, 3},
        {"never answered", sim::Screen::Mode::Never, 1, 2, "", Types::AckNotRecieved, 2},
        {"never answered, most transmissions", sim::Screen::Mode::Never, 1,
         static_cast<int>(Screens::TQ40RV25::MaxRetransmit), "", Types::AckNotRecieved,
         Screens::TQ40RV25::MaxRetransmit},
        {"no transmission at all", sim::Screen::Mode::Acknowledge, 1, 0, "", Types::AckNotRecieved, 0},
        {"connection closed at once", sim::Screen::Mode::CloseAtOnce, 1, 3, "", Types::AckNotRecieved, 0},
        {"not listening", sim::Screen::Mode::NotListening, 1, 3, "", Types::ConnectionTimeout, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen.setMode(c.mode, c.ackAfter);
        screen.setReplyPrefix(c.prefix);
        // Drops the frames of the case before, since the count below is per case.
        screen.clearFrames();
        driver.setConfig({{"retransmit", c.retransmit}});
        EXPECT_EQ(driver.clearMessage(), c.result);
        EXPECT_EQ(screen.frames().size(), c.frames);
    }
}

TEST_F(DriverTest, AScreenThatTalksWithoutEndIsCutOffAndTakenAsUnreachable)
{
    struct Case {
        const char* name;
        sim::Screen::Mode mode;
        int pauseMs;
    };
    // Neither reply may pause for as long as the read time-out, or it would count as silence and
    // lead to another transmission. The flood sends without a pause, the drip with 100 ms between.
    for (const Case& c : {Case{"floods", sim::Screen::Mode::Flood, 0}, Case{"drips", sim::Screen::Mode::Drip, 100}}) {
        SCOPED_TRACE(c.name);
        screen.setMode(c.mode, c.pauseMs);
        screen.clearFrames();
        // Three transmissions are allowed, so the single frame expected below proves that the
        // driver gave up early and did not run out of tries.
        driver.setConfig({{"retransmit", 3}});
        // Runs in another thread so that an exchange without end fails the test instead of
        // blocking it.
        auto exchange = std::async(std::launch::async, [this] { return driver.clearMessage(); });
        // A few seconds at most; the margin is for a loaded machine.
        if (exchange.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange did not end";
            // Needed before leaving the loop body: the destructor of a future from std::async
            // waits for its task, so a driver still reading would hang the test here.
            screen.setMode(sim::Screen::Mode::Acknowledge);  // lets it end
            exchange.wait();
            continue;
        }
        // Silence ends in AckNotRecieved, a reply past its bounds in ConnectionTimeout.
        EXPECT_EQ(exchange.get(), Types::ConnectionTimeout);
        EXPECT_EQ(screen.frames().size(), 1u) << "no retransmission after a runaway reply";
    }
    // A screen that behaves again is served as before.
    screen.setMode(sim::Screen::Mode::Acknowledge);
    EXPECT_EQ(driver.clearMessage(), Types::Success);
}

TEST_F(DriverTest, ProbeRecordsChangesOfReachability)
{
    struct Step {
        bool listening;
        bool active;
        bool changed;
    };
    // A status starts as active, so the first good probe is no change. Each loss or return is
    // flagged by one probe, and the next probe with the same result clears the flag.
    for (const Step& s : {Step{true, true, false}, Step{false, false, true}, Step{false, false, false},
                          Step{true, true, true}, Step{true, true, false}}) {
        screen.setMode(s.listening ? sim::Screen::Mode::Acknowledge : sim::Screen::Mode::NotListening);
        const Types::Status status = driver.status();
        EXPECT_EQ(status.getIsActive(), s.active);
        EXPECT_EQ(status.hasChanged(), s.changed);
    }
    EXPECT_TRUE(screen.frames().empty());  // a probe sends nothing
}

TEST_F(DriverTest, ForecastAndClockRepeatUntilCleared)
{
    // A driver of its own with a period of 150 ms; the fixture's repeats after 50 s, too late for
    // a test.
    Driver fast(150);
    fast.setConfig(screenSettings(screen));
    ASSERT_EQ(fast.setForecast({}, {{"A", "B", 0}}), Types::Success);
    // Frame 0 comes from setForecast itself, then each repetition adds two: the forecast, byte for
    // byte the same, and the clock. Five frames are thus the call and two repetitions.
    ASSERT_TRUE(screen.waitFrames(5, 20000));
    auto frames = screen.frames();
    const std::string forecast = frames[0].bytes;
    EXPECT_EQ(frames[1].bytes, forecast);
    EXPECT_EQ(frames[2].fields.at(0), "CMD=CHDATE");
    EXPECT_EQ(frames[3].bytes, forecast);
    EXPECT_EQ(frames[4].fields.at(0), "CMD=CHDATE");

    ASSERT_EQ(fast.clearForecast(), Types::Success);
    // The pause also covers the frame of clearForecast, which is dropped with the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a repetition in flight ends
    screen.clearFrames();
    // More than two periods of 150 ms. The clock has to stay away too, as it is repeated along
    // with the forecast.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(screen.frames().empty());
}

TEST_F(DriverTest, ClearSendsRouteMessageAndForecastClears)
{
    // Three exchanges in a fixed order. The route has no clearing command of its own and is sent
    // as an empty text instead.
    EXPECT_EQ(driver.clear(), Types::Success);
    ASSERT_TRUE(screen.waitFrames(3, 20000));
    const auto frames = screen.frames();
    EXPECT_EQ(frames[0].bytes, "CMD=ONLYROUTE" + S + "ROUTE=" + End);
    EXPECT_EQ(frames[1].bytes, "CMD=CLEARMESSAGE" + End);
    EXPECT_EQ(frames[2].bytes, "CMD=CLEARSTOPSMESSAGE" + End);
}

// A settings file's bad value gives way to the one in force, with a warning:
// the screen is still reached and its transmissions stay bounded.
TEST_F(DriverTest, BadSettingsKeepTheValuesInForce)
{
    const nlohmann::json before = driver.getConfig();
    testsupport::LogCapture capture;
    // One call mixes unknown names, an unusable code page, a negative count, a port above 65535
    // and a number where text belongs with one good value. The good one must take effect although
    // the others are refused.
    driver.setConfig({{"brightness", 7},
                      {"ibmCcsid", 99999},
                      {"retransmit", -1},
                      {"port", 70000},
                      {"address", 5},
                      {"textFlow", "right"},
                      {"deep", {{"a", {{"b", nlohmann::json::array()}}}}}});
    nlohmann::json expected = before;
    expected["textFlow"] = "right";
    // Comparing the whole object also shows that the unknown names "brightness" and "deep" were
    // not stored.
    EXPECT_EQ(driver.getConfig(), expected);
    std::string log;
    for (const std::string& line : capture.messages())
        log += line + "\n";
    // Each refused member has to be named in the log; a nested one is looked for by its outermost
    // name.
    for (const char* key : {"brightness", "ibmCcsid", "retransmit", "port", "address", "deep"})
        EXPECT_NE(log.find(key), std::string::npos) << key << "\n" << log;
    // Works only if the former address and port are still in use.
    EXPECT_EQ(driver.setRoute("x", ""), Types::Success);
}

// Runs in a private mount namespace with "/etc/timezone" hidden and TZ unset
// (started by the next test).
TEST(DriverNoZone, ArrivalTimeWithoutAZoneSendsNothing)
{
    // In an ordinary run of all tests the zone is available and the expected error would not come,
    // so the test needs the marker set by its parent.
    if (!std::getenv("SAVREN_NO_ZONE_CHILD"))
        GTEST_SKIP() << "run by DriverNoZone.FailsWithoutTimezone";
    sim::Screen screen;
    // The period of 200 ms lets the pause of 400 ms below cover two repetitions, if there were
    // some.
    Driver driver(200);
    driver.setConfig(screenSettings(screen));
    try {
        driver.setForecast({}, {{"A", "", inSeconds(600)}});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not read timezone");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the repetition stays stopped too
    // Counts connections and not frames: the error has to come before the driver even connects.
    EXPECT_EQ(screen.connections(), 0u);
}

TEST(DriverNoZone, FailsWithoutTimezone)
{
    int status = 0;
    // Tries out whether this user and system allow a private mount namespace; without one the test
    // is skipped, not failed.
    testsupport::runCommand("unshare -m true 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "no private mount namespace here";
    char self[PATH_MAX] = {};
    // The path is resolved here because in the shell below "/proc/self/exe" would name the shell.
    // readlink adds no closing zero, so one byte of the zeroed buffer is held back for it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Binding /dev/null over the file makes it read as empty, and the private namespace keeps that
    // from the rest of the system. Exit code 3 marks a failed mount. With exec the test program
    // replaces the shell, so its exit status is the one reported.
    const std::string out = testsupport::runCommand(
        std::string("unshare -m sh -c '") +
            "if [ -e /etc/timezone ]; then mount --bind /dev/null /etc/timezone || exit 3; fi; " +
            "unset TZ; SAVREN_NO_ZONE_CHILD=1 exec " + self +
            " --gtest_filter=DriverNoZone.ArrivalTimeWithoutAZoneSendsNothing' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // A skipped child would exit with 0 as well, so the summary has to say that one test passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

} // namespace
