// The board flavour of MQTT::Client (the IO-board service's variant): monitors
// without a skip period that keep an active monitor as it is, and publication
// and reception lines written without asking the log switches.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Log.h"
#include "Signal.h"
#include "StderrCapture.h"
#include "mqtt_tree_fixture.h"

using namespace std::chrono_literals;
using MQTT::Client;

namespace {

// Tests on this fixture run against a client built with the Board flavour; the flavour is handed
// to the base fixture's constructor, so the tests themselves never choose it.
class BoardTest : public TreeTest {
protected:
    BoardTest() : TreeTest(Client::Flavour::Board) {}
};

class StandardFlavourTest : public TreeTest {
protected:
    StandardFlavourTest() : TreeTest(Client::Flavour::Standard) {}
};

// The log's standard-error copy with colours on, so that a record's colour
// tells its level.
class ColouredLog {
public:
    // The capture is a member, so it is already in place when this body opens the log, and records
    // written from then on land in it. The level is lowered to Debug because publication lines are
    // looked for at that level.
    ColouredLog()
    {
        Log::open("mqtt_client_test", true, true);
        Log::setLevel(Log::Debug);
    }
    // Runs before the capture member is destroyed, and turns the colours off again so that later
    // tests read plain records.
    ~ColouredLog() { Log::open("mqtt_client_test", true, false); }

    std::vector<std::string> lines() { return m_capture.lines(); }

private:
    testsupport::StderrCapture m_capture;
};

constexpr const char* kWarning = "\033[33m";
constexpr const char* kInfo = "\033[39m";
constexpr const char* kDebug = "\033[35m";

// Records of the client at that level whose message starts with the text.
int count(const std::vector<std::string>& lines, const char* colour, const std::string& text)
{
    // The colour code must stand directly before the tag, which ties the text to one level.
    // Callers that end the text with \033 also pin the end of the message: "enable 'a/b'\033" does
    // not match "enable 'a/b' (skipChangesForMs=300ms)".
    const std::string wanted = std::string(colour) + "[MQTT::Client] " + text;
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(wanted) != std::string::npos;
    }));
}

// The records that hold the text, for failure messages.
std::string holding(const std::vector<std::string>& lines, const std::string& text)
{
    std::string out;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            out += line + "\n";
    return out;
}

// Sums the three levels named above, so that an expected zero does not depend on which of them a
// record would use.
int countAnyLevel(const std::vector<std::string>& lines, const std::string& text)
{
    return count(lines, kWarning, text) + count(lines, kInfo, text) + count(lines, kDebug, text);
}

} // namespace

TEST(MQTTClientFlavour, StandardIsTheDefault)
{
    Client standard("test/svc", "MQTT");
    EXPECT_EQ(standard.flavour(), Client::Flavour::Standard);
    Client board("test/svc", "MQTT", Client::Flavour::Board);
    EXPECT_EQ(board.flavour(), Client::Flavour::Board);
}

TEST_F(BoardTest, EveryChangeIsPublishedWhateverTheSkipPeriod)
{
    startClient();
    // Activation publishes the current value, 1, at once. That message is consumed here and does
    // not count among the five below.
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":true,"skipChangesForMs":5000})", "test/svc/a/b"), "1");
    // Changes in quick succession: each notification gives one publication.
    for (int value = 2; value <= 6; ++value) {
        board().level = value;
        board().levelChanged.emit();
        // Five changes 20 ms apart take about 100 ms, far inside the requested 5000 ms, so a skip
        // period that was honoured would swallow some of them.
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> published;
    for (int i = 0; i < 5; ++i) {
        auto got = probe.waitFor("test/svc/a/b");
        ASSERT_TRUE(got) << "publication " << i;
        published.push_back(got->payload);
    }
    // Only the number of publications and the last value are checked, not the values in between.
    EXPECT_EQ(published.back(), "6");
    // Silence here rules out a sixth publication.
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 300ms));

    // The request form replies without the skip period, and its monitor
    // publishes every change too.
    EXPECT_EQ(ask("test/svc/c/monitor/request/1", R"({"active":true,"skipChangesForMs":5000})",
                  "test/svc/c/monitor/response/1"),
              R"({"completed":true,"data":{"active":true}})");
    EXPECT_TRUE(probe.quietOn("test/svc/c", 300ms));  // no first publication by request
    for (int value = 11; value <= 12; ++value) {
        board().other = value;
        board().otherChanged.emit();
        // Each change is awaited before the next is made, so every payload can be compared
        // exactly.
        auto got = probe.waitFor("test/svc/c");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, std::to_string(value));
    }
    EXPECT_EQ(ask("test/svc/c/monitor/request/2", R"({"active":false})", "test/svc/c/monitor/response/2"),
              R"({"completed":true,"data":{"active":false}})");
    // The signal still fires after the disable; a listener left connected would publish 12 again.
    board().otherChanged.emit();
    EXPECT_TRUE(probe.quietOn("test/svc/c", 500ms));
}

TEST_F(BoardTest, AnActiveMonitorIsKeptAndAnInactiveOneWarned)
{
    // Created before the client starts, so the records of the whole run are counted.
    ColouredLog log;
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":true})", "test/svc/a/b"), "1");
    // Enabled again: nothing changes, nothing is published.
    probe.publish("test/svc/a/b/monitor", R"({"active":true})");
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 500ms));
    // Asking for a monitor that is already active still completes successfully; the only trace is
    // a second warning.
    EXPECT_EQ(ask("test/svc/a/b/monitor/request/3", R"({"active":true})", "test/svc/a/b/monitor/response/3"),
              R"({"completed":true,"data":{"active":true}})");
    // Still one listener: one change, one publication.
    board().level = 2;
    board().levelChanged.emit();
    auto got = probe.waitFor("test/svc/a/b");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "2");
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 500ms));

    probe.publish("test/svc/a/b/monitor", R"({"active":false})");
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 300ms));
    probe.publish("test/svc/a/b/monitor", R"({"active":false})");  // already disabled
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 300ms));
    EXPECT_EQ(ask("test/svc/a/b/monitor/request/4", R"({"active":false})", "test/svc/a/b/monitor/response/4"),
              R"({"completed":true,"data":{"active":false}})");
    // The second emission of this signal; with the monitor gone it must give neither a publication
    // nor a notification record.
    board().levelChanged.emit();
    EXPECT_TRUE(probe.quietOn("test/svc/a/b", 500ms));
    client.stop();

    const auto lines = log.lines();
    // Three enables: the first command, its repeat and request 3. The disables below are likewise
    // two commands and request 4.
    EXPECT_EQ(count(lines, kInfo, "Requested monitor enable 'a/b'\033"), 3);
    EXPECT_EQ(count(lines, kInfo, "Requested monitor disable 'a/b'\033"), 3);
    EXPECT_EQ(countAnyLevel(lines, "Requested monitor enable 'a/b' (skipChangesForMs"), 0);
    EXPECT_EQ(count(lines, kInfo, "Activating monitor for 'a/b'"), 1);
    // One warning each for the repeated command and request 3; the single activation above shows
    // that neither started a new monitor.
    EXPECT_EQ(count(lines, kWarning, "Monitor 'a/b' already enabled\033"), 2);
    EXPECT_EQ(countAnyLevel(lines, "Monitor 'a/b' already enabled. Disabling"), 0);
    // Warned for the command only; stopped once.
    EXPECT_EQ(count(lines, kWarning, "Monitor 'a/b' already disabled\033"), 1);
    EXPECT_EQ(count(lines, kInfo, "Stopping monitor 'a/b'"), 1);
    // The signal was emitted twice, but only the first time with a monitor active.
    EXPECT_EQ(count(lines, kInfo, "Notified of change under a/b\033"), 1);
}

TEST_F(BoardTest, PublicationsAndReceptionsAreLoggedWithoutSwitches)
{
    // With either switch on, the records found below would prove nothing about the flavour.
    ASSERT_FALSE(client.getConfig().getLogPublished());
    ASSERT_FALSE(client.getConfig().getLogReceived());
    ColouredLog log;
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/get", "", "test/svc/a/b"), "1");
    client.stop();

    const auto lines = log.lines();
    EXPECT_GE(count(lines, kInfo, "New message received (qos=0): test/svc/a/b/get\033"), 1)
        << holding(lines, "received");
    EXPECT_GE(count(lines, kDebug, "Publishing message (qos=0): test/svc/a/b\033"), 1) << holding(lines, "Publishing");
    // Publications belong to Debug alone in this flavour, while receptions are written at Info.
    EXPECT_EQ(count(lines, kInfo, "Publishing message"), 0);
}

TEST_F(StandardFlavourTest, SwitchesAndSkipPeriodStillApply)
{
    ColouredLog log;
    startClient();
    EXPECT_EQ(ask("test/svc/a/b/monitor", R"({"active":true,"skipChangesForMs":300})", "test/svc/a/b"), "1");
    probe.publish("test/svc/a/b/monitor", R"({"active":true,"skipChangesForMs":300})");  // replaces it
    // The value never changed, so this second 1 can only come from the replacement monitor's first
    // publication. The Board flavour stays quiet at the same step.
    auto replaced = probe.waitFor("test/svc/a/b");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->payload, "1");
    EXPECT_EQ(ask("test/svc/c/monitor/request/1", R"({"active":true,"skipChangesForMs":300})",
                  "test/svc/c/monitor/response/1"),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":300}})");
    client.stop();

    const auto lines = log.lines();
    // Two, not three: the request form above concerns 'c'.
    EXPECT_EQ(count(lines, kInfo, "Requested monitor enable 'a/b' (skipChangesForMs=300ms)"), 2);
    EXPECT_EQ(count(lines, kWarning, "Monitor 'a/b' already enabled. Disabling"), 1);
    // The log switches are left as the fixture has them, and the Standard flavour obeys them, so
    // neither kind of line appears at any of the three levels.
    EXPECT_EQ(countAnyLevel(lines, "New message received"), 0);
    EXPECT_EQ(countAnyLevel(lines, "Publishing message"), 0);
}
