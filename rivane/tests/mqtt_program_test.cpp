// Rivane as a program on the simulated payment terminal and a private
// mosquitto: the retained status and info, the last will, reconnection after
// a broker restart, and a card read, written and read automatically through
// the serial path, the engine, UlvoDESv3 and the production SAM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "DocumentSamples.h"
#include "FreePort.h"
#include "Mosquitto.h"
#include "MQTTOutbox.h"
#include "ProgramRun.h"
#include "PtyPair.h"
#include "RetainedStatus.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const json UnlockKey = {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}};

sim::PaymentTerminal::Options terminalOptions()
{
    sim::PaymentTerminal::Options options;
    options.baud = 115200;
    options.manufacturer = "Dirareve Ravuduzovizu";
    options.model = "V21ez";
    return options;
}

class RivaneMQTT : public testing::Test {
protected:
    explicit RivaneMQTT(testsupport::Mosquitto::Options brokerOptions = {}) : broker(std::move(brokerOptions)) {}

    void SetUp() override
    {
        auto sam = std::make_shared<sim::MifareSamAV2>();
        ASSERT_EQ(sam->loadImage(sim::imagePath("sam-production.sam")), "");
        terminal.insert(0, sam);
        card = std::make_shared<sim::DESFireCard>();
        ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-production.img")), "");
        const json file{{"mqtt", {{"url", broker.url()}}},
                        {"tcp", {{"enabled", false}}},
                        {"rfid", {{"device", line.slavePath()}, {"samUnlockKeys", {{"KEY3", UnlockKey}}}}}};
        dir.write("rivane.conf", file.dump());
        ASSERT_TRUE(program.start({"-e", "-v"}));
        // Up once the reader is open and the SAM unlocked.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return program.errors().find("SAM unlocked. Adding key to cache for slot #0") != std::string::npos; },
            60s))
            << program.errors();
        // The status names the unlocked SAM once the slots are known, which
        // may be a later status than the first with state 1.
        ASSERT_TRUE(runningWith("\"unlocked\":true", 30s));
    }

    void TearDown() override { program.kill(); }

    // Waits for a retained status in state 1 (the engine runs) that holds part.
    bool runningWith(const std::string& part, std::chrono::seconds limit)
    {
        return testsupport::waitFor(
            [&] {
                const std::string status = retained("ulvo/rfid/status");
                return status.find("\"state\":1") != std::string::npos && status.find(part) != std::string::npos;
            },
            limit);
    }

    std::string retained(const std::string& topic) { return payload(broker.subscribe(topic, 1, 5)); }

    static std::string payload(const std::string& line)
    {
        const size_t blank = line.find(' ');
        return blank == std::string::npos ? std::string() : line.substr(blank + 1, line.size() - blank - 2);
    }

    // Publishes and returns the first payload on the answer topic, as JSON.
    json exchange(const std::string& topic, const std::string& message, const std::string& answer)
    {
        auto reply = broker.subscribeAsync(answer, 1, 30);
        broker.publish(topic, message);
        return parsed(reply.get(), answer);
    }

    json parsed(const std::string& line, const std::string& what)
    {
        const std::string text = payload(line);
        if (text.empty()) {
            ADD_FAILURE() << "nothing on " << what << "\n" << program.errors();
            return json();
        }
        return json::parse(text);
    }

    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::PaymentTerminal terminal{line, terminalOptions()};
    std::shared_ptr<sim::DESFireCard> card;
    testsupport::ProgramRun program{RIVANE_PROGRAM, dir.path()};
};

TEST_F(RivaneMQTT, StatusInfoWillAndReconnection)
{
    const json status = json::parse(retained("ulvo/rfid/status"));
    EXPECT_EQ(status["service"], true);
    EXPECT_TRUE(status["device"]["error"].is_null());
    EXPECT_EQ(status["device"]["slots"], json::parse("[true,false,false,false]"));
    ASSERT_EQ(status["device"]["sams"].size(), 1u);
    EXPECT_EQ(status["device"]["sams"][0]["unlocked"], true);
    const json info = json::parse(retained("ulvo/rfid/info"));
    EXPECT_EQ(info["device"]["manufacturer"], "Dirareve Ravuduzovizu");
    EXPECT_EQ(info["device"]["model"], "V21ez");

    // The broker goes and comes back: the status is published again.
    broker.stop();
    broker.start();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return retained("ulvo/rfid/status").find("\"service\":true") != std::string::npos; }, 30s));

    // Killed: the broker publishes the will.
    program.kill();
    ASSERT_TRUE(testsupport::waitFor([&] { return retained("ulvo/rfid/status") == "{ \"service\": false }"; }, 30s));
}

// A set changes the settings in force only, never the file: killed while a
// move is on trial, the program answers again on the broker of its file
// within the bound after its next start.
TEST_F(RivaneMQTT, KilledDuringAMoveItComesBackOnTheBrokerOfItsFile)
{
    const std::string file = dir.read("rivane.conf");
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    // By request: a subscriber to config sees the copy retained at connection first.
    const json answer = exchange("ulvo/rfid/config/set/request/1", json{{"url", nowhere}}.dump(),
                                 "ulvo/rfid/config/set/response/1");
    EXPECT_EQ(answer["data"]["url"], nowhere) << answer.dump();

    program.kill();
    ASSERT_TRUE(testsupport::waitFor([&] { return retained("ulvo/rfid/status") == "{ \"service\": false }"; }, 30s));
    EXPECT_EQ(dir.read("rivane.conf"), file);
    ASSERT_TRUE(program.start({"-e", "-v"}));
    // Within the move's bound (14 s) and a margin.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return retained("ulvo/rfid/status").find("\"service\":true") != std::string::npos; }, 14s + 20s))
        << program.errors();
}

// An orderly stop leaves the retained status saying the service is gone,
// though the broker drops the will with an orderly disconnect: the status is
// acknowledged before the program ends.
TEST_F(RivaneMQTT, AStopSignalLeavesTheRetainedStatusSayingTheServiceIsGone)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        if (!program.running()) {
            ASSERT_TRUE(program.start({"-e", "-v"}));
        }
        // Once the engine runs (a stop before it is tried in program_test).
        ASSERT_TRUE(runningWith("\"service\":true", 60s));
        ::kill(program.pid(), signal);
        EXPECT_EQ(program.wait(30s), 0) << program.errors();
        EXPECT_EQ(retained("ulvo/rfid/status"), "{ \"service\": false }");
    }
}

// Stopped where its last status cannot go, the service still leaves its
// retained status saying it is gone: with the broker stalled (the broker
// publishes the will), and during a move's trial to an address where no
// broker listens (it told the broker it left before it went).
TEST_F(RivaneMQTT, StoppedWhereItsLastStatusCannotGoTheStatusSaysServiceFalse)
{
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGTERM during a move's trial");
        if (!program.running()) {
            ASSERT_TRUE(program.start({"-e", "-v"}));
        }
        ASSERT_TRUE(runningWith("\"service\":true", 60s));
        if (stalled) {
            broker.hold();
            ::kill(program.pid(), SIGTERM);
            EXPECT_EQ(program.wait(30s), 0) << program.errors();
            broker.resume();
        } else {
            const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
            exchange("ulvo/rfid/config/set", json{{"url", nowhere}}.dump(), "ulvo/rfid/config");
            ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/rfid/status", false, 15s))
                << program.errors();
            ::kill(program.pid(), SIGTERM);
            EXPECT_EQ(program.wait(30s), 0) << program.errors();
        }
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/rfid/status", false, 30s, &last)) << last;
    }
}

TEST_F(RivaneMQTT, ACardIsFoundReadWrittenAndReadAutomatically)
{
    const json refused = (exchange("ulvo/rfid/card/read/request/abc", "", "ulvo/rfid/card/read/response/abc"));
    EXPECT_EQ(refused.dump(),
              R"({"completed":false,"error":{"code":102,"command":"card/read","what":"Device RF not enabled"}})");

    auto found = broker.subscribeAsync("ulvo/rfid/card/found", 1, 30);
    broker.publish("ulvo/rfid/enable", "");
    terminal.enter(card);
    const json tag = parsed(found.get(), "card/found");
    rivanetest::keepDocumentSamples("card/found", json::array({tag}));
    EXPECT_EQ(tag["type"], 256);
    const std::string uid = tag["uid"];

    const json read = (exchange("ulvo/rfid/card/read/request/abc", "", "ulvo/rfid/card/read/response/abc"));
    ASSERT_EQ(read["completed"], true) << read.dump();
    EXPECT_EQ(read["data"]["uid"], uid);
    const int balance = read["data"]["data"]["balance"];

    const json written = (exchange("ulvo/rfid/card/write", json{{"data", {{"balance", balance + 5}}}}.dump(),
                                              "ulvo/rfid/card/written"));
    EXPECT_EQ(written["data"]["balance"], balance + 5) << written.dump();
    const json again = (exchange("ulvo/rfid/card/read", "", "ulvo/rfid/card/readResp"));
    EXPECT_EQ(again["data"]["balance"], balance + 5);
    EXPECT_EQ(again["template"], "UlvoDESv3") << again.dump();
    rivanetest::keepCardAnswer("card/readResp", again);

    const json noTemplate = (exchange("ulvo/rfid/card/create", "{}", "ulvo/rfid/error"));
    EXPECT_EQ(noTemplate["command"], "card/create");
    EXPECT_EQ(noTemplate["code"], -1);

    // Enabled again with automatic reading: the card in the field is read at
    // once; then it leaves.
    auto autoread = broker.subscribeAsync("ulvo/rfid/card/autoread", 1, 30);
    broker.publish("ulvo/rfid/enable", R"({"autoread":true})");
    const json automatic = parsed(autoread.get(), "card/autoread");
    EXPECT_EQ(automatic["uid"], uid);
    EXPECT_EQ(automatic["data"]["balance"], balance + 5);
    auto removed = broker.subscribeAsync("ulvo/rfid/card/removed", 1, 30);
    terminal.leave();
    EXPECT_EQ(parsed(removed.get(), "card/removed")["uid"], uid);
}

// Card data that no layout can take is refused before it is flattened into
// keys: nested deeper than any card field, larger than a card holds, or a
// field of the wrong shape. Rivane's memory stays where it was and the next
// write goes through.
TEST_F(RivaneMQTT, CardDataTooDeepTooLargeOrOfTheWrongShapeIsRefused)
{
    const auto peakKiB = [this] {
        std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        ADD_FAILURE() << "no VmHWM";
        return 0L;
    };
    const auto nested = [](size_t levels, const std::string& open, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < levels; ++i)
            text += open;
        text += "1";
        for (size_t i = 0; i < levels; ++i)
            text += close;
        return text;
    };
    auto found = broker.subscribeAsync("ulvo/rfid/card/found", 1, 30);
    broker.publish("ulvo/rfid/enable", "");
    terminal.enter(card);
    parsed(found.get(), "card/found");
    const long before = peakKiB();

    std::string values = "{\"info\":[0";
    for (int i = 1; i < 9000; ++i)
        values += ",0";
    values += "]}";
    const std::pair<std::string, const char*> cases[] = {
        {nested(40000, R"({"info":)", "}"), "Invalid value of data: larger than a card can hold"},  // 200 KB
        {nested(7000, R"({"info":)", "}"), "Invalid value of data: nested deeper than 3 levels"},
        {nested(30000, "[", "]"), "Invalid value of data: nested deeper than 3 levels"},
        {R"({"state":{"cardType":{"hasEPurse":{"x":1}}}})", "Invalid value of data: nested deeper than 3 levels"},
        {values, "Invalid value of data: more than 8192 values"},
    };
    for (const auto& [data, what] : cases) {
        SCOPED_TRACE(data.substr(0, 40));
        // Too long for a command line: published from a file.
        dir.write("payload.json", R"({"data":)" + data + "}");
        auto reply = broker.subscribeAsync("ulvo/rfid/error", 1, 30);
        ASSERT_EQ(std::system(("timeout 20 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                               " -q 1 -t ulvo/rfid/card/write -f " + dir.path() + "/payload.json")
                                  .c_str()),
                  0);
        const json refused = parsed(reply.get(), "error");
        EXPECT_EQ(refused["command"], "card/write");
        EXPECT_EQ(refused["what"].get<std::string>().rfind(what, 0), 0u) << refused.dump();
    }
    EXPECT_LT(peakKiB() - before, 10 * 1024);

    // A field of the wrong shape names the key; nothing is written.
    const json shape = exchange("ulvo/rfid/card/write", R"({"data":{"balance":[1]}})", "ulvo/rfid/error");
    EXPECT_EQ(shape["code"], 202) << shape.dump();
    EXPECT_NE(shape["what"].get<std::string>().find("Invalid value of balance"), std::string::npos) << shape.dump();

    const json read = exchange("ulvo/rfid/card/read", "", "ulvo/rfid/card/readResp");
    const int balance = read["data"]["balance"];
    const json written =
        exchange("ulvo/rfid/card/write", json{{"data", {{"balance", balance + 1}}}}.dump(), "ulvo/rfid/card/written");
    EXPECT_EQ(written["data"]["balance"], balance + 1) << written.dump();
}

// A write or create naming a field the card's layout does not hold (a slip
// of the pen for "balance", a name no layout has, one deeper) is refused
// naming it, plain and as a request; the card keeps what it held.
TEST_F(RivaneMQTT, AWriteOrCreateNamingAFieldTheCardDoesNotHoldIsRefused)
{
    auto found = broker.subscribeAsync("ulvo/rfid/card/found", 1, 30);
    broker.publish("ulvo/rfid/enable", "");
    terminal.enter(card);
    parsed(found.get(), "card/found");
    const json before = exchange("ulvo/rfid/card/read", "", "ulvo/rfid/card/readResp");
    ASSERT_TRUE(before["data"].contains("balance")) << before.dump();

    const struct {
        const char* command;
        const char* payload;
        const char* named;
        const char* errorCommand;  // a refused creation's is its answer topic
    } cases[] = {
        {"card/write", R"({"data":{"balanse":9}})", "write: balanse", "card/write"},
        {"card/write", R"({"data":{"nosuchfield":7}})", "write: nosuchfield", "card/write"},
        {"card/write", R"({"data":{"balance":9,"info":{"issuerID":3}}})", "write: info/issuerID", "card/write"},
        {"card/create", R"({"template":"UlvoDESv3","data":{"balanse":9}})", "create: balanse", "card/created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string what = std::string(c.named) + " is not a field of the UlvoDESv3 card";
        const json plain = exchange(std::string("ulvo/rfid/") + c.command, c.payload, "ulvo/rfid/error");
        EXPECT_EQ(plain, (json{{"code", 202}, {"command", c.errorCommand}, {"what", what}}));
        const std::string call = std::string("ulvo/rfid/") + c.command;
        const json answered = exchange(call + "/request/7", c.payload, call + "/response/7");
        EXPECT_EQ(answered["completed"], false) << answered.dump();
        EXPECT_EQ(answered["error"]["what"], what) << answered.dump();
        const json after = exchange("ulvo/rfid/card/read", "", "ulvo/rfid/card/readResp");
        EXPECT_EQ(after["data"], before["data"]);
    }
}

TEST_F(RivaneMQTT, SamRequests)
{
    const json unlocked = (exchange("ulvo/rfid/sam/unlock/request/1",
                                               json{{"slot", 0}, {"key", UnlockKey}}.dump(),
                                               "ulvo/rfid/sam/unlock/response/1"));
    EXPECT_EQ(unlocked["completed"], true) << unlocked.dump();
    const json random = (exchange("ulvo/rfid/sam/command/request/2", R"({"slot":0,"command":"getRandom"})",
                                             "ulvo/rfid/sam/command/response/2"));
    EXPECT_EQ(random["error"]["code"], 305) << random.dump();
    const json text = (exchange("ulvo/rfid/sam/command/request/3", R"({"slot":"0","command":"getRandom"})",
                                           "ulvo/rfid/sam/command/response/3"));
    EXPECT_EQ(text["error"]["code"], -1);
    // The unlock key never reaches the log.
    EXPECT_EQ(program.errors().find("7F3A9C51E20B64D8A15C37F09E2B4D6A"), std::string::npos);
}

// On a broker that takes no packet past 450 bytes, the answer to a card read
// (QoS 0, some 520 bytes) costs a bounded number of connections: it is given
// up, logged naming its topic and size and said on the error topic, and
// Rivane stays connected and answers.
class RivaneMQTTLimited : public RivaneMQTT {
protected:
    RivaneMQTTLimited() : RivaneMQTT(testsupport::Mosquitto::packetsUpTo(450)) {}

    // The connections the broker saw from the program.
    size_t connections()
    {
        const std::string log = broker.log();
        const std::string mark = " as rivane_" + std::to_string(program.pid()) + " (";
        size_t count = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++count;
        return count;
    }
};

TEST_F(RivaneMQTTLimited, ACardReadAnswerPastTheBrokersLimitIsGivenUpAndSaid)
{
    auto found = broker.subscribeAsync("ulvo/rfid/card/found", 1, 30);
    broker.publish("ulvo/rfid/enable", "");
    terminal.enter(card);
    parsed(found.get(), "card/found");
    const size_t before = connections();

    const json error = exchange("ulvo/rfid/card/read", "", "ulvo/rfid/error");
    ASSERT_TRUE(error.is_object()) << "the loss was not said";
    EXPECT_EQ(error["command"], "card/readResp") << error.dump();
    EXPECT_NE(error.value("what", "").find("given up"), std::string::npos) << error.dump();
    EXPECT_TRUE(std::regex_search(program.errors(),
                                  std::regex(R"(Publication on 'ulvo/rfid/card/readResp' \(\d+ bytes\) given up)")))
        << program.errors();
    EXPECT_LE(connections() - before, size_t(MQTTOutbox::DefaultGiveUpAfter)) << broker.log();
    // Connected, and answering.
    const json status = exchange("ulvo/rfid/status/get/request/after", "", "ulvo/rfid/status/get/response/after");
    EXPECT_EQ(status["completed"], true) << status.dump();
    std::string last;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/rfid/status", true, 10s, &last)) << last;
}

// Two instances on one broker: A has no SAM of its own and reads the card in
// its field through the SAM of B, found from B's status message; the broker
// goes down and comes back, and B's SAM leaves A and is found again.
TEST(RivaneRemoteSam, AnInstanceWithoutASamReadsThroughAnothersSam)
{
    testsupport::Mosquitto broker;
    testsupport::TempDir dirA, dirB;
    testsupport::PtyPair lineA, lineB;
    sim::PaymentTerminal terminalA{lineA, terminalOptions()};
    sim::PaymentTerminal terminalB{lineB, terminalOptions()};
    auto sam = std::make_shared<sim::MifareSamAV2>();
    ASSERT_EQ(sam->loadImage(sim::imagePath("sam-production.sam")), "");
    terminalB.insert(0, sam);
    auto card = std::make_shared<sim::DESFireCard>();
    ASSERT_EQ(card->loadImage(sim::imagePath("ulvodesv3-production.img")), "");
    terminalA.enter(card);

    dirB.write("rivane.conf", json{{"mqtt", {{"url", broker.url()}}},
                                   {"tcp", {{"enabled", false}}},
                                   {"rfid", {{"device", lineB.slavePath()}, {"samUnlockKeys", {{"KEY3", UnlockKey}}}}}}
                                  .dump());
    dirA.write("rivane.conf", json{{"mqtt", {{"url", broker.url()}, {"base", "ulvo/front/rfid"}}},
                                   {"tcp", {{"enabled", false}}},
                                   {"rfid",
                                    {{"device", lineA.slavePath()},
                                     {"samServer", {{"broker", broker.url()}}},
                                     {"samCheckMsec", 300}}}}
                                  .dump());
    testsupport::ProgramRun b{RIVANE_PROGRAM, dirB.path()};
    ASSERT_TRUE(b.start({"-e"}));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return b.errors().find("SAM unlocked. Adding key to cache for slot #0") != std::string::npos; }, 60s))
        << b.errors();
    testsupport::ProgramRun a{RIVANE_PROGRAM, dirA.path()};
    ASSERT_TRUE(a.start({"-e", "-v"}));

    // A lists B's SAM in its status.
    auto statusOf = [&](const std::string& topic) {
        const std::string line = broker.subscribe(topic, 1, 5);
        const size_t blank = line.find(' ');
        return blank == std::string::npos ? json() : json::parse(line.substr(blank + 1), nullptr, false);
    };
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const json status = statusOf("ulvo/front/rfid/status");
            return status.is_object() && status["device"]["state"] == 1 && !status["device"]["sams"].empty();
        },
        60s))
        << a.errors();
    const json listed = statusOf("ulvo/front/rfid/status")["device"]["sams"][0];
    EXPECT_EQ(listed["uid"], statusOf("ulvo/rfid/status")["device"]["sams"][0]["uid"]);

    auto found = broker.subscribeAsync("ulvo/front/rfid/card/found", 1, 30);
    broker.publish("ulvo/front/rfid/enable", "");
    ASSERT_FALSE(found.get().empty()) << a.errors();
    // A read request on A, its answer as JSON (null when none came).
    auto readOnA = [&](const std::string& id) {
        auto reply = broker.subscribeAsync("ulvo/front/rfid/card/read/response/" + id, 1, 60);
        broker.publish("ulvo/front/rfid/card/read/request/" + id, "");
        const std::string line = reply.get();
        return line.empty() ? json() : json::parse(line.substr(line.find(' ') + 1), nullptr, false);
    };
    const json read = readOnA("1");
    ASSERT_FALSE(read.is_null()) << a.errors();
    EXPECT_EQ(read["completed"], true) << read.dump();
    EXPECT_TRUE(read["data"]["data"].contains("balance")) << read.dump();
    // B's SAM did the work.
    EXPECT_NE(b.errors().find("message received (qos=0) ulvo/rfid/sam/command/request/"), std::string::npos);

    // The card leaves and the broker goes down: the link to B's SAM fails A's
    // next probe and the SAM leaves A.
    auto published = [&](const std::string& topic) {
        const std::string text = a.errors(), needle = "Publishing message (qos=0) on " + topic + " : ";
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    };
    ASSERT_EQ(published("ulvo/front/rfid/sam/found"), 1u) << a.errors();
    terminalA.leave();
    ASSERT_TRUE(testsupport::waitFor([&] { return published("ulvo/front/rfid/card/removed") == 1; }, 60s))
        << a.errors();
    broker.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return published("ulvo/front/rfid/sam/removed") == 1; }, 60s))
        << a.errors();
    // Back: B's retained status brings the SAM back to A, which reads through
    // it again.
    broker.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return published("ulvo/front/rfid/sam/found") == 2; }, 60s))
        << a.errors();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const json status = statusOf("ulvo/front/rfid/status");
            return status.is_object() && status["device"]["sams"].size() == 1 &&
                   status["device"]["sams"][0]["uid"] == listed["uid"];
        },
        60s))
        << a.errors();
    terminalA.enter(card);
    ASSERT_TRUE(testsupport::waitFor([&] { return published("ulvo/front/rfid/card/found") == 2; }, 60s))
        << a.errors();
    const json reread = readOnA("2");
    ASSERT_FALSE(reread.is_null()) << a.errors();
    EXPECT_EQ(reread["completed"], true) << reread.dump();
    EXPECT_EQ(reread["data"]["data"]["balance"], read["data"]["data"]["balance"]);
    a.kill();
    b.kill();
}

} // namespace
