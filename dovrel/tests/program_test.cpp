// The dovrel program end to end: the simulated mPlus2 behind "/dev/printer"
// of the test bed, a broker that takes only the default login, the TCP
// protocol over a socket, the printer's record read back (cp1253 through
// Python's codec, QR codes through zbarimg).
#include "program_support.h"
#include "ProgramRun.h"
#include "RunningCopy.h"

#include <cstring>
#include <regex>

#include "RefusedTopics.h"
#include "RetainedStatus.h"
#include "DeepPayloads.h"

namespace {

using namespace dovreltest;
using namespace std::chrono_literals;

// What every client of the TCP protocol is first sent.
const std::string Greeting = "PLUSII-USB, mPLUS2/PLUS2\r\n[0x00000010]\r\nOK\r\n";
const std::string kFastPoll = R"({"statusPeriod": 200, "mqtt": {"url": "127.0.0.1:%PORT%"}})";

std::string settingsFor(const testsupport::Mosquitto& broker)
{
    std::string text = kFastPoll;
    return text.replace(text.find("%PORT%"), 6, std::to_string(broker.port()));
}

std::string cp1253Hex(const std::string& text)
{
    return testsupport::runCommand("/usr/bin/python3 -c 'import sys; print(sys.argv[1].encode(\"cp1253\").hex())' '" +
                                   text + "'");
}

std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A command sent over MQTT and a part of its answer on the reply topics.
struct Command {
    const char* name;
    std::string topic;
    std::string payload;
    std::string replyTopics;
    std::string expected;
};

class DovrelProgram : public ::testing::Test {
protected:
    testsupport::Mosquitto broker{kLogin};
    void publish(const std::string& topic, const std::string& payload)
    {
        ASSERT_EQ(broker.publish("ulvo/dovrel/" + topic, payload), 0);
    }
    // Publishes and returns the first `count` messages on `topics`.
    std::string request(const std::string& topic, const std::string& payload, const std::string& topics,
                        int count = 1)
    {
        Watcher watcher(broker, topics, count, 10);
        publish(topic, payload);
        return watcher.output();
    }
    // The answer to status/get: the first status at QoS 2 after the stored
    // one (changes the service finds itself go at QoS 0); "" after 10 s.
    std::string askStatus()
    {
        testsupport::Subscriber status(broker, {"ulvo/dovrel/status"});
        publish("status/get", "");
        const auto answer = status.waitFor([](const testsupport::Message& m) { return m.qos == 2; }, 10s, 1);
        return answer ? line(*answer) : std::string();
    }
    // Asked again until answered: within the move's bound (14 s) and a
    // margin, as a start that falls back to the kept broker needs.
    std::string askStatusUntilAnswered()
    {
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(14s + 20s);
        std::string answer;
        while (answer.empty() && std::chrono::steady_clock::now() < end)
            answer = askStatus();
        return answer;
    }
    // The service may publish its status before the broker has taken all its
    // subscriptions: a command sent in between would be lost.
    bool waitForServiceSubscriptions(std::initializer_list<const char*> topics)
    {
        return waitFor(
            [&] {
                const std::string log = broker.log();
                for (const char* topic : topics)
                    if (!contains(log, std::string(" 0 ulvo/dovrel/") + topic + "\n"))
                        return false;
                return true;
            },
            15000);
    }
};

// Either stop signal leaves the retained status saying the service is gone.
TEST_F(DovrelProgram, AStopSignalLeavesServiceFalseRetained)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        testsupport::Subscriber status(broker, {"ulvo/dovrel/status"});
        Program program(settingsFor(broker));
        ASSERT_TRUE(status.waitFor(testsupport::on("ulvo/dovrel/status", {R"("service":true})"}), 30s));
        EXPECT_EQ(program.terminate(signal), 0);
        const std::string last = watch(broker, "-t ulvo/dovrel/status", 1, 5);
        EXPECT_TRUE(contains(last, R"("service":false})")) << last;
    }
}

// A stop signal to the test bed (a run script's stop) goes on to the program:
// the test bed ends only after it, with the program's status, and leaves no
// program behind.
TEST_F(DovrelProgram, AStopSignalToTheTestBedEndsTheProgramWithIt)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        testsupport::Subscriber status(broker, {"ulvo/dovrel/status"});
        Program program(settingsFor(broker));
        ASSERT_TRUE(status.waitFor(testsupport::on("ulvo/dovrel/status", {R"("service":true})"}), 30s));
        ASSERT_TRUE(waitFor([&] { return program.dovrelPid() > 0; }));
        const pid_t dovrel = program.dovrelPid();
        const int ended = program.stopLauncher(signal);
        // The service stops cleanly on TERM and INT; HUP ends it as it would.
        EXPECT_EQ(ended, signal == SIGHUP ? 128 + SIGHUP : 0) << program.log();
        const bool left = kill(dovrel, 0) == 0;
        EXPECT_FALSE(left) << "dovrel (" << dovrel << ") outlived its test bed";
        if (left)
            kill(dovrel, SIGKILL);
    }
}

TEST_F(DovrelProgram, PublishesRetainedStatePrintsAndStopsOnSigterm)
{
    testsupport::Subscriber subscriber(broker, {"ulvo/dovrel/config", "ulvo/dovrel/info", "ulvo/dovrel/status"});
    Program program(settingsFor(broker));
    const std::string state =
        firstOnEach(subscriber, {"ulvo/dovrel/config", "ulvo/dovrel/info", "ulvo/dovrel/status"});
    EXPECT_TRUE(contains(state, "ulvo/dovrel/config 2 1 {")) << state;
    EXPECT_TRUE(contains(state, R"("password":"********")")) << state;
    EXPECT_FALSE(contains(state, "quillbrake")) << state;
    EXPECT_TRUE(contains(state, R"(ulvo/dovrel/info 2 1 {"device":{"firmware":"1.07","manufacturer":"Custom",)"))
        << state;
    EXPECT_TRUE(contains(state, R"("service":{"type":"printer","version":"1.0.23"})")) << state;
    EXPECT_TRUE(contains(state, R"("type":"Serial")")) << state;
    // (the first poll may have replaced it already, as a change at QoS 0)
    EXPECT_TRUE(contains(state, R"( 1 {"device":"0x00000010",)")) << state;
    EXPECT_TRUE(contains(state, R"("service":true})")) << state;
    const std::string asked = askStatus();
    EXPECT_TRUE(contains(asked, R"(ulvo/dovrel/status 2 1 {"device":"0x00000010",)")) << asked;

    // The settings file keeps the password, readable by the owner only.
    struct stat info {};
    ASSERT_EQ(stat(program.configFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(contains(readFile(program.configFile()), "\"password\": \"quillbrake\""));

    // Greek text reaches the printer in code page 1253.
    const std::string greek = "Καλημέρα, εισιτήριο 42";
    publish("print/line", greek);
    const std::string expected = cp1253Hex(greek).substr(0, 44);
    EXPECT_TRUE(waitFor([&] { return contains(hexOf(program.lines()), expected); })) << hexOf(program.lines());

    // A QR code prints as a picture that reads back.
    publish("print/qr", R"({"code":"https://example.org/t/42"})");
    const std::string picture = program.record() + "/picture-1.pbm";
    ASSERT_TRUE(waitFor([&] { return access(picture.c_str(), R_OK) == 0; }));
    EXPECT_EQ(testsupport::runCommand("zbarimg -q " + picture), "QR-Code:https://example.org/t/42\n");

    // Paper out: one retained status with QoS 0; printing is refused. The
    // end of the QR print may publish a change of its own first.
    {
        testsupport::Subscriber status(broker, {"ulvo/dovrel/status"});
        program.setPaper("0c");
        const auto changed = status.waitFor(testsupport::on("ulvo/dovrel/status", {R"("outOfPaper":true)"}));
        ASSERT_TRUE(changed) << status.count() << " status messages, none out of paper";
        EXPECT_TRUE(contains(line(*changed), "ulvo/dovrel/status 0 1 {")) << line(*changed);
    }
    const std::string refused = request("print/line", "no paper", "-t ulvo/dovrel/error");
    EXPECT_TRUE(std::regex_search(refused, std::regex(R"("command":"ulvo/dovrel/print/line","error":"0x[0-9a-f]{8}")")))
        << refused;
    const std::string answered = askStatus();
    EXPECT_TRUE(contains(answered, "ulvo/dovrel/status 2 1 {")) << answered;
    EXPECT_TRUE(contains(answered, R"("outOfPaper":true)")) << answered;
    program.setPaper("00");
    EXPECT_TRUE(waitFor([&] { return contains(watch(broker, "-t ulvo/dovrel/status", 1, 5), R"("outOfPaper":false)"); }));

    // SIGTERM: the retained status says the service stopped; exit status 0.
    EXPECT_EQ(program.terminate(), 0);
    const std::string last = watch(broker, "-t ulvo/dovrel/status", 1, 5);
    EXPECT_TRUE(contains(last, R"("service":false})")) << last;
    const std::string log = program.log();
    EXPECT_TRUE(contains(log, "Signal caught: Terminated [15]")) << log;
    EXPECT_LT(log.find("Stopping TCP::Service..."), log.find("Stopping MQTT::Service...")) << log;
    EXPECT_LT(log.find("Stopping MQTT::Service..."), log.find("[Dovrel] Stopping...")) << log;
}

TEST_F(DovrelProgram, CommandsAndPagesOverMqtt)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions(
        {"print/barcode", "feed", "print/qr", "style/set", "print/page/request/+"}));

    const Command cases[] = {
        {"barcode without code", "print/barcode", R"({"type":"CODE39"})", "-t ulvo/dovrel/error",
         R"({"command":"ulvo/dovrel/print/barcode","error":"Value of key 'code' has the wrong type"})"},
        {"feed without lines", "feed", "{}", "-t ulvo/dovrel/error", "Missing key 'lines'"},
        {"feed of 1e30 lines", "feed", R"({"lines":1e30})", "-t ulvo/dovrel/error", "key 'lines' is not a whole number"},
        {"feed of -1 lines", "feed", R"({"lines":-1})", "-t ulvo/dovrel/error", "key 'lines' is not a whole number"},
        {"image of width 1e30", "print/image/buffer", R"({"data":"00","width":1e30,"height":1})", "-t ulvo/dovrel/error",
         "key 'width' is not a whole number"},
        {"qr without code", "print/qr", "{}", "-t ulvo/dovrel/error", R"("error":"code is empty")"},
        {"qr with an empty list", "print/qr", R"({"code":[]})", "-t ulvo/dovrel/error", R"("error":"code is empty")"},
        {"style/set bold", "style/set", R"({"bold":true})", "-t ulvo/dovrel/style", R"(ulvo/dovrel/style 0 0 {)"},
        {"page of a line and a cut", "print/page/request/42", R"(["Hello","@cut"])",
         "-t ulvo/dovrel/print/page/response/42", R"(ulvo/dovrel/print/page/response/42 2 0 {"completed":true})"},
        {"page failing on its second line", "print/page/request/7", R"(["It's","@nocommand","@cut"])",
         "-t ulvo/dovrel/print/page/response/7",
         R"({"completed":false,"error":{"command":"@nocommand","description":"Not a valid command: [nocommand]","index":1}})"},
        {"empty page", "print/page/request/8", "", "-t ulvo/dovrel/print/page/response/8", R"({"completed":true})"},
        {"null page", "print/page/request/9", "null", "-t ulvo/dovrel/print/page/response/9", R"({"completed":true})"},
        {"page that is no JSON", "print/page/request/10", "[oops", "-t ulvo/dovrel/print/page/response/10",
         R"x("command":"","description":"Invalid JSON (byte 2)")x"},
    };
    for (const Command& c : cases) {
        const std::string reply = request(c.topic, c.payload, c.replyTopics);
        EXPECT_TRUE(contains(reply, c.expected)) << c.name << ": " << reply;
    }
    const std::string lines = program.linesWith({"It's\n", "Hello\n"});
    EXPECT_TRUE(contains(lines, "It's\n")) << lines;
    EXPECT_TRUE(contains(lines, "Hello\n")) << lines;
}

// A failure answer quotes a bounded part of what it refers to: a page
// whose line of 1 MiB fails is answered in a few hundred bytes, the line's
// start quoted with the cut marked; so are a bad value in a page line and
// an error topic's answer that quotes a long value.
TEST_F(DovrelProgram, AFailureAnswerToAMebibyteLineIsAFewHundredBytes)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"print/page/request/+", "print/image", "status/get"}));
    const std::string mebibyte(1u << 20, 'x');
    const Command cases[] = {
        {"page of an unknown command of 1 MiB", "print/page/request/11", nlohmann::json::array({"@" + mebibyte}).dump(),
         "-t ulvo/dovrel/print/page/response/11", R"("command":"@xxxxxxxx)"},
        {"page of a bad font of 1 MiB", "print/page/request/12",
         nlohmann::json::array({"@font " + mebibyte}).dump(), "-t ulvo/dovrel/print/page/response/12",
         R"("index":0)"},
        {"image of a file name of 1 MiB", "print/image", nlohmann::json{{"filename", "/nowhere/" + mebibyte}}.dump(),
         "-t ulvo/dovrel/error", R"("command":"ulvo/dovrel/print/image")"},
    };
    for (const Command& c : cases) {
        const std::string answer = request(c.topic, c.payload, c.replyTopics);
        EXPECT_TRUE(contains(answer, c.expected)) << c.name << ": " << answer.substr(0, 600);
        EXPECT_TRUE(contains(answer, " more bytes)")) << c.name << ": " << answer.substr(0, 600);
        EXPECT_LE(answer.size(), size_t(1024)) << c.name << ": " << answer.substr(0, 600);
    }
    const std::string status = askStatus();
    EXPECT_TRUE(contains(status, "ulvo/dovrel/status 2 1 {")) << status;
}

// A set that keeps the broker settings (the published settings sent back,
// the status period changed) keeps the connection; one with a new base
// reconnects and serves there. The masked password is kept either way.
// Gone without its last status reaching the broker (stopped while the
// broker is stalled, or killed), the service still leaves its retained
// status saying it is gone, the printer as last known: the broker
// publishes its will.
TEST_F(DovrelProgram, GoneWithoutItsLastStatusTheWillSaysServiceFalse)
{
    for (const bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "SIGTERM while the broker is stalled" : "SIGKILL");
        Program program(settingsFor(broker));
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/dovrel/status", true, 30s)) << program.log();
        if (stalled) {
            broker.hold();
            EXPECT_EQ(program.terminate(SIGTERM), 0) << program.log();
            broker.resume();
        } else {
            program.terminate(SIGKILL);
        }
        std::string last;
        ASSERT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/dovrel/status", false, 30s, &last))
            << last << program.log();
        EXPECT_TRUE(nlohmann::json::parse(last, nullptr, false).contains("printer")) << last;
    }
}

TEST_F(DovrelProgram, ConfigSetReconnectsOnlyForNewBrokerSettings)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    const auto connects = [&] {
        const std::string log = program.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Connected to MQTT Broker", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const std::string config = watch(broker, "-t ulvo/dovrel/config", 1, 5);
    nlohmann::json settings = nlohmann::json::parse(config.substr(config.find('{')));
    settings["statusPeriod"] = 300;
    {
        // No reconnection's stop within 4 s, whatever status polls publish.
        testsupport::Subscriber status(broker, {"ulvo/dovrel/status"});
        publish("config/set", settings.dump());
        ASSERT_TRUE(waitFor([&] {
            return nlohmann::json::parse(readFile(program.configFile()), nullptr, false)["statusPeriod"] == 300;
        }));
        EXPECT_FALSE(status.waitFor(testsupport::on("ulvo/dovrel/status", {R"("service":false})"}), 4s));
    }
    EXPECT_EQ(connects(), 1u) << program.log();
    EXPECT_TRUE(contains(readFile(program.configFile()), "\"password\": \"quillbrake\""));

    settings["mqtt"]["base"] = "ulvo/moved";
    // The stop's status already goes to the new base, then the start's.
    testsupport::Subscriber moved(broker, {"ulvo/moved/status"});
    publish("config/set", settings.dump());
    EXPECT_TRUE(moved.waitFor(testsupport::on("ulvo/moved/status", {R"("service":true})"}), 15s))
        << moved.count() << " status messages on the new base";
    EXPECT_TRUE(contains(readFile(program.configFile()), "\"password\": \"quillbrake\""));
    EXPECT_FALSE(contains(program.log(), "quillbrake"));
    // One connection after the restart: no second connect from a late callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(connects(), 2u) << program.log();
}

// A set whose broker cannot be reached is answered where it was asked and
// undone within the bound, in force and in the file: the service answers
// on its broker and base again and says why on its error topic. A set to a
// second, working broker is answered where it was asked and kept.
TEST_F(DovrelProgram, ABrokerMoveIsConfirmedOrUndone)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "status/get"}));
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const std::string home = "127.0.0.1:" + std::to_string(broker.port());
    // Its move has two attempts of a 5 s connect time-out and a 2 s retry.
    constexpr auto moveBound = std::chrono::milliseconds(14000);
    const int bound = 15 + 30;  // stretched by the watcher
    for (const nlohmann::json& mqtt : {nlohmann::json{{"url", nowhere}},
                                       nlohmann::json{{"url", nowhere}, {"base", "ulvo/elsewhere"}}}) {
        SCOPED_TRACE(mqtt.dump());
        Watcher undone(broker, "-t ulvo/dovrel/error", 1, bound);
        // The retained settings, then the answer.
        const std::string answer =
            request("config/set", nlohmann::json{{"mqtt", mqtt}}.dump(), "-t ulvo/dovrel/config", 2);
        EXPECT_TRUE(contains(answer, nowhere)) << answer;
        const std::string error = undone.output();
        EXPECT_TRUE(contains(error, "No connection to the broker")) << error << program.log();
        EXPECT_FALSE(request("status/get", "", "-t ulvo/dovrel/status").empty());
        const auto file = nlohmann::json::parse(readFile(program.configFile()));
        EXPECT_EQ(file["mqtt"]["url"], home);
        EXPECT_EQ(file["mqtt"]["base"], "ulvo/dovrel");
    }

    testsupport::Mosquitto second{kLogin};
    const std::string there = "127.0.0.1:" + std::to_string(second.port());
    Watcher moved(second, "-t ulvo/dovrel/status", 1, 30);
    EXPECT_TRUE(
        contains(request("config/set", nlohmann::json{{"mqtt", {{"url", there}}}}.dump(), "-t ulvo/dovrel/config", 2),
                 there));
    EXPECT_TRUE(contains(moved.output(), R"("service":true)"));
    // The broker left says the service is gone there.
    std::string left;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(broker, "ulvo/dovrel/status", false, 10s, &left)) << left;
    std::this_thread::sleep_for(testsupport::scaled(2 * moveBound));
    EXPECT_EQ(nlohmann::json::parse(readFile(program.configFile()))["mqtt"]["url"], there);
    EXPECT_FALSE(contains(program.log(), "No connection to the broker " + there));
}

// The settings that connected are kept beside the settings file: killed
// while a move is on trial, its file holding the move, the program answers
// again on the broker that connected within the bound after its next start.
// That fallback puts them in force only: the file keeps what it held, for
// the start after to try again.
TEST_F(DovrelProgram, KilledDuringAMoveItComesBackOnTheKeptBroker)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "status/get"}));
    const std::string kept = program.configFile() + ".broker";
    EXPECT_TRUE(waitFor([&] { return !readFile(kept).empty(); }, 10000)) << program.log();
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    EXPECT_TRUE(contains(request("config/set", nlohmann::json{{"mqtt", {{"url", nowhere}}}}.dump(),
                                 "-t ulvo/dovrel/config", 2),
                         nowhere));
    ASSERT_EQ(nlohmann::json::parse(readFile(program.configFile()))["mqtt"]["url"], nowhere);

    program.killAndRestart();
    const std::string answer = askStatusUntilAnswered();
    EXPECT_TRUE(contains(answer, R"("service":true)")) << program.log();
    EXPECT_EQ(nlohmann::json::parse(readFile(program.configFile()))["mqtt"]["url"], nowhere);
}

// A hand-edited broker in the file that is not up gives way to the kept one,
// in force only; a later set of another key is answered there and leaves
// the operator's edit in the file, with the new value.
TEST_F(DovrelProgram, AfterAFallbackAtStartASetOfAnotherKeyKeepsTheEditedBrokerInTheFile)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    EXPECT_TRUE(waitFor([&] { return !readFile(program.configFile() + ".broker").empty(); }, 10000)) << program.log();
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    nlohmann::json edited = nlohmann::json::parse(readFile(program.configFile()));
    edited["mqtt"]["url"] = nowhere;
    program.editSettings(edited.dump(4));

    program.killAndRestart();
    const std::string answer = askStatusUntilAnswered();
    ASSERT_TRUE(contains(answer, R"("service":true)")) << program.log();
    // Sent again until answered: its subscription may come after the status's.
    testsupport::Subscriber config(broker, {"ulvo/dovrel/config"});
    std::optional<testsupport::Message> answered;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        publish("config/set", R"({"statusPeriod":4321})");
        answered = config.waitFor(testsupport::on("ulvo/dovrel/config", {R"("statusPeriod":4321)"}), 500ms);
    }
    ASSERT_TRUE(answered) << program.log();
    const nlohmann::json file = nlohmann::json::parse(readFile(program.configFile()), nullptr, false);
    EXPECT_EQ(file.value("statusPeriod", 0), 4321) << file;
    EXPECT_EQ(file["mqtt"].value("url", ""), nowhere) << file;
    EXPECT_TRUE(contains(askStatus(), R"("service":true)")) << program.log();
}

// A FIFO that nothing writes to, in place of the kept broker file or of the
// settings file, is refused naming it (opening it to read would wait for
// good): the program goes on as without that file, answers, and SIGTERM ends
// it.
TEST_F(DovrelProgram, AFifoAsTheKeptOrTheSettingsFileIsRefusedAndTheProgramRuns)
{
    {
        Program program(settingsFor(broker), "", "", "-vvv", {"dovrel.json.broker"});
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        std::string answer;
        while (answer.empty() && std::chrono::steady_clock::now() < end)
            answer = askStatus();
        EXPECT_TRUE(contains(answer, R"("service":true)")) << program.log();
        EXPECT_TRUE(contains(program.log(), program.configFile() + ".broker' is not a regular file")) << program.log();
        EXPECT_EQ(program.terminate(SIGTERM), 0);
    }
    Program program("", "", "", "-vvv", {"dovrel.json"});
    EXPECT_TRUE(waitFor([&] { return contains(program.log(), "MQTT::Service starting"); }, 30000)) << program.log();
    EXPECT_TRUE(contains(program.log(), "'" + program.configFile() + "' is not a regular file")) << program.log();
    EXPECT_EQ(program.terminate(SIGTERM), 0);
}

// A refused set names the key, changes nothing, leaves the file as it was
// and the service where it was; neither the log nor any published message
// quotes what was sent.
TEST_F(DovrelProgram, ConfigSetRefusesUnusableSettingsAndNeverQuotesThem)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "config/get"}));
    const std::string file = readFile(program.configFile());
    const struct {
        const char* payload;
        const char* key;
    } cases[] = {
        {R"({"statusPeriod":-5})", "statusPeriod"},
        {R"({"statusPeriod":"x"})", "statusPeriod"},
        {R"({"tcp":{"port":"x"}})", "tcp/port"},
        {R"({"tcp":{"port":70000}})", "tcp/port"},
        {R"({"mqtt":{"base":"#"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"ulvo/+"}})", "mqtt/base"},
        {R"({"mqtt":{"base":""}})", "mqtt/base"},
        {R"({"mqtt":{"password":864213579}})", "mqtt/password"},
        {R"({"colour":"red"})", "colour"},
        {R"({"mqtt":{"password":"pw-Broken-2)", "Invalid JSON"},
    };
    for (const auto& c : cases) {
        const std::string reply = request("config/set", c.payload, "-t ulvo/dovrel/error");
        EXPECT_TRUE(contains(reply, c.key)) << c.payload << ": " << reply;
        EXPECT_FALSE(contains(reply, "pw-Broken-2")) << reply;
    }
    EXPECT_EQ(readFile(program.configFile()), file);
    const std::string log = program.log();
    EXPECT_FALSE(contains(log, "pw-Broken-2")) << log;
    EXPECT_FALSE(contains(log, "864213579")) << log;
    // Still on its base, with its settings.
    const std::string config = request("config/get", "", "-t ulvo/dovrel/config");
    EXPECT_TRUE(contains(config, R"("statusPeriod":200)")) << config;
}

// Hand-edited settings files: each bad value gives way to its default with a
// warning naming the key (never a secret's value); the service comes up under
// its base and a later set is taken and saved.
// Started outside its test bed: a second copy ends before it looks for
// its printer.
TEST(DovrelSecondCopy, EndsAtOnceAndLeavesTheFileAlone)
{
    testsupport::TempDir dir;
    dir.write("dovrel.json", R"({"statusPeriod": 5})");
    const testsupport::RunningCopy first(dir.file("dovrel.json"));
    testsupport::ProgramRun second(DOVREL_PROGRAM, dir.path());
    ASSERT_TRUE(second.start({"-e", "-f", dir.file("dovrel.json"), "-p",
                              std::to_string(testsupport::freeLoopbackPort()), dir.file("printer")}));
    const std::optional<int> status = second.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << second.errors();
    first.expectRefused(*status, second.errors());
}

TEST_F(DovrelProgram, HandEditedFileValuesGiveWayToTheDefaultsNamed)
{
    const struct {
        const char* members;
        const char* key;
    } cases[] = {
        {R"({"mqtt":{"username":[1]}})", "mqtt/username"},
        {R"({"mqtt":{"password":{"pw":"pw-File-3"}}})", "mqtt/password"},
        {R"({"mqtt":{"base":"ulvo/\u0001"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"ulvo/\uffff"}})", "mqtt/base"},
        {R"({"mqtt":{"base":"$SYS/dovrel"}})", "mqtt/base"},
        {R"({"statusPeriod":[1]})", "statusPeriod"},
        {R"({"tcp":{"port":"abc"}})", "tcp/port"},
        {R"({"tcp":{"interface":"999.1.1.1"}})", "tcp/interface"},
    };
    // Each run subscribes anew; the broker's log keeps the earlier ones.
    const auto subscriptions = [&] {
        const std::string log = broker.log();
        size_t count = 0;
        for (size_t at = log.find(" 0 ulvo/dovrel/config/set\n"); at != std::string::npos;
             at = log.find(" 0 ulvo/dovrel/config/set\n", at + 1))
            ++count;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        nlohmann::json file = nlohmann::json::parse(settingsFor(broker));
        file.merge_patch(nlohmann::json::parse(c.members));
        const size_t before = subscriptions();
        Program program(file.dump());
        ASSERT_TRUE(waitFor([&] { return subscriptions() > before; }, 15000));
        const std::string log = program.log();
        EXPECT_TRUE(contains(log, std::string(c.key) + ": ")) << log;
        EXPECT_FALSE(contains(log, "pw-File-3")) << log;
        publish("config/set", R"({"statusPeriod":300})");
        EXPECT_TRUE(waitFor(
            [&] { return nlohmann::json::parse(readFile(program.configFile()), nullptr, false)["statusPeriod"] == 300; },
            15000))
            << program.log();
    }
}

// Every bad value of every block, a base the broker would refuse and a login
// that cannot log in: refused by name, the file unchanged, config/get and
// status/get still answered after each.
TEST_F(DovrelProgram, BadValuesOfEveryBlockAreRefusedAndTheServiceGoesOn)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "config/get", "status/get"}));
    const std::string deep = testsupport::nestedObjects(8000);
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"printer":{"charCodeTableNumber":"x"}})", "printer/charCodeTableNumber"},
        {R"({"printer":{"charCodeTableNumber":-1}})", "printer/charCodeTableNumber"},
        {R"({"printer":{"charCodeTableNumber":4294967296}})", "printer/charCodeTableNumber"},
        {R"({"printer":{"fontType":1e300}})", "printer/fontType"},
        {R"({"printer":{"fontType":[1]}})", "printer/fontType"},
        {R"({"printer":{"reverse":"yes"}})", "printer/reverse"},
        {R"({"printer":{"printDensity":256}})", "printer/printDensity"},
        {R"({"printer":{"numberOfDots":4}})", "printer/numberOfDots"},
        {R"({"printer":{"x":)" + deep + "}}", "nested deeper than"},
        {R"({"printer":{"fontType":1,"charCodeTableNumber":{}}})", "printer/charCodeTableNumber"},
    };
    for (auto& refused : testsupport::refusedMqttSets())
        cases.push_back(std::move(refused));
    const std::string file = readFile(program.configFile());
    for (const auto& [payload, key] : cases) {
        const std::string shown = payload.substr(0, 80);
        const std::string reply = request("config/set", payload, "-t ulvo/dovrel/error");
        EXPECT_TRUE(contains(reply, key)) << shown << ": " << reply;
        EXPECT_EQ(readFile(program.configFile()), file) << shown;
        EXPECT_TRUE(contains(request("config/get", "", "-t ulvo/dovrel/config"), R"("statusPeriod":200)")) << shown;
        EXPECT_FALSE(askStatus().empty()) << shown << ": status/get unanswered";
    }
    const std::string reply = request("config/set", R"({"printer":{"fontType":1}})", "-t ulvo/dovrel/config", 2);
    EXPECT_TRUE(contains(reply, R"("fontType":1)")) << reply;
}

// A payload nested 100,000 deep (200 KB) is refused by its size on a command
// topic and on config/set alike; the service still answers after each one.
TEST_F(DovrelProgram, DeeplyNestedPayloadsAreRefusedAndTheServiceGoesOn)
{
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "print/qr", "status/get"}));
    const std::string file = readFile(program.configFile());
    for (const char* topic : {"print/qr", "config/set"}) {
        for (const std::string& payload : testsupport::deepPayloads()) {
            const std::string reply = request(topic, payload, "-t ulvo/dovrel/error");
            EXPECT_TRUE(contains(reply, "nested deeper than")) << topic << ": " << reply.substr(0, 200);
            const std::string status = askStatus();
            EXPECT_TRUE(contains(status, "ulvo/dovrel/status 2 1 {")) << topic << ": " << status;
        }
    }
    EXPECT_EQ(readFile(program.configFile()), file);
    EXPECT_TRUE(contains(program.log(), "(200000 bytes, nested too deeply)"));
}

// At the highest level a 2 MiB config/set is answered (refused by its
// unknown member) while every log line stays a few KB: the payload is shown
// by its size, never masked and printed whole. The time to the answer is
// only recorded here; bench/services measures speed.
TEST_F(DovrelProgram, ATwoMebibytePayloadAtTheHighestLevelIsAnsweredWithShortLogLines)
{
    Program program(settingsFor(broker), "", "", "-vvv");
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    ASSERT_TRUE(waitForServiceSubscriptions({"config/set", "status/get"}));
    const std::string payload = R"({"padding":")" + std::string((2u << 20) - 64, 'x') + R"("})";
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = request("config/set", payload, "-t ulvo/dovrel/error");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("answer_ms", int(took.count()));
    EXPECT_TRUE(contains(reply, "padding")) << reply.substr(0, 300);
    const std::string status = askStatus();
    EXPECT_TRUE(contains(status, "ulvo/dovrel/status 2 1 {")) << status;
    std::istringstream log(program.log());
    size_t longest = 0;
    for (std::string line; std::getline(log, line);)
        longest = std::max(longest, line.size());
    EXPECT_LE(longest, size_t(16 * 1024));
    const std::string shown = "(" + std::to_string(payload.size()) + " bytes, JSON)";
    EXPECT_TRUE(contains(program.log(), shown)) << program.log().substr(0, 2000);
}

// Secret-named members the printer's block does not know, in a settings
// file, are left out with a warning and reach neither the log nor any
// published message.
TEST_F(DovrelProgram, PrinterBlockSecretsAreMaskedWhenPublished)
{
    Program program(R"({"statusPeriod": 200, "printer": {"Password": "s-printer-77", "serviceToken": "s-token-78"},
                        "mqtt": {"url": "127.0.0.1:)" + std::to_string(broker.port()) + R"("}})");
    Watcher everything(broker, "-t ulvo/dovrel/#", 6, 15);
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    const std::string config = request("config/get", "", "-t ulvo/dovrel/config", 2);
    EXPECT_TRUE(contains(config, R"("statusPeriod":200)")) << config;
    const std::string published = everything.output() + config;
    for (const char* secret : {"s-printer-77", "s-token-78", "quillbrake"}) {
        EXPECT_FALSE(contains(published, secret)) << secret << " in " << published;
        EXPECT_FALSE(contains(program.log(), secret)) << secret;
    }
}

TEST_F(DovrelProgram, MovesToANewBrokerAndRetriesABrokerThatIsDown)
{
    testsupport::Mosquitto second{kLogin};
    second.stop();
    Program program(settingsFor(broker));
    ASSERT_FALSE(watch(broker, "-t ulvo/dovrel/status", 1, 15).empty());
    publish("config/set", R"({"mqtt":{"url":"127.0.0.1:)" + std::to_string(second.port()) + R"("}})");
    EXPECT_TRUE(waitFor([&] { return contains(program.log(), "Connection failed (reason="); }, 15000));
    second.start();
    const std::string status = watch(second, "-t ulvo/dovrel/status", 1, 15);
    EXPECT_TRUE(contains(status, R"("service":true})")) << status;
    EXPECT_TRUE(contains(readFile(program.configFile()), std::to_string(second.port())));
}

// Each case on one connection: bytes sent, the reply expected.
TEST_F(DovrelProgram, TcpProtocol)
{
    Program program(settingsFor(broker));
    Terminal first(program.port());
    EXPECT_EQ(first.receiveSized(Greeting.size()), Greeting);
    // A refused line is answered with the status and why.
    const auto refused = [](const std::string& reason) { return "ERROR: -1 [0x00000010] " + reason + "\r\n"; };
    struct Case {
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        {"Hello\n", "OK\r\n"},
        {"\n", "OK\r\n"},
        {"@bold center\n", "OK\r\nOK\r\n"},
        {"@bold@center\n", refused("Not a valid command: [bold@center]")},
        {"@ cut\n", refused("Not a valid command: [ cut]")},
        {"@feed=3 cut\n", "OK\r\nOK\r\n"},
        {"@status\n", "[0x00000010]\r\nOK\r\n"},
        {"@utf8='It\\'s'\n", "OK\r\n"},
        {"@utf8='open\n", refused("Non terminated string (odd number of non escaped single quotes detected).")},
        {"@barcode=12345,bartype=CODE39,barhri=under\n", "OK\r\n"},
        {"@barcode 12345 bartype EAN13\n", refused("Invalid barcode bartype 'EAN13'")},
        {"@font=2\n", refused("Invalid font type '2'")},
        {"@cut nosuchcommand\n", refused("Not a valid command: [nosuchcommand] after cut")},
        {"@fontSize=2 reverse=0\n", "OK\r\nOK\r\n"},
        // Numbers that do not fit the 32 bits they go into are refused, never cut.
        {"@feed 18446744073709551617\n", refused("Number out of range for feed lines")},
        {"@feed=4294967296\n", refused("Number out of range for feed lines")},
        {"@charspace 4294967296\n", refused("Number out of range for charspace dots")},
        {"@fontSize 4294967297\n", refused("Number out of range for fontSize size")},
        {"@imgb 4294967304 8\n", refused("Number out of range for imgb width")},
        {"@feed 4294967295 status\n", "OK\r\n[0x00000010]\r\nOK\r\n"},
        {"@\n", ""},
        {"@imgb 16 8\n", ">"},
        {std::string(16, '\xff'), "OK\r\n"},
        {"Spli", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first.exchange(c.sent, c.reply.size()), c.reply) << c.sent;
    // The line above paused past the read time-out: it is kept until its end.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(first.send("t\n"), "OK\r\n");
    const std::string printed = program.linesWith({"Split\n", "It's\n", "Hello\n"});
    EXPECT_TRUE(contains(printed, "Split\n")) << printed;
    EXPECT_TRUE(contains(printed, "It's\n")) << printed;
    EXPECT_TRUE(contains(printed, "Hello\n")) << printed;

    // A short image transfer is reported once the 10 s wait ends.
    EXPECT_EQ(first.send("@imgb 16 2\nabc"), ">");
    EXPECT_EQ(first.receive(12000).substr(0, 39), "ERROR byte number was not met: 3 of 4\r\n");

    // A line of 70 000 bytes is answered once and not printed.
    Terminal second(program.port());
    EXPECT_EQ(first.receive(), "");  // closed for the newer client
    EXPECT_FALSE(first.client().connected());
    EXPECT_EQ(second.receiveSized(Greeting.size()), Greeting);
    EXPECT_EQ(second.send(std::string(70000, 'x') + "\n"), refused("Request line dropped: longer than 65536 bytes"));
    EXPECT_EQ(second.send("after\n"), "OK\r\n");
    // Once the line after it is in the test bed's copy.
    const std::string after = program.linesWith({"after\n"});
    EXPECT_TRUE(contains(after, "after\n")) << after;
    EXPECT_FALSE(contains(after, "xxxxxxxx"));

    // An image far larger than any ticket is refused and the connection closed.
    second.client().print("@imgb 4096 65536\n");
    EXPECT_EQ(second.receive(), "");
    EXPECT_FALSE(second.client().connected());
}

// A line that comes in pieces, each pause past the 100 ms read time-out, is
// one line: a command and its argument sent apart, and a line typed a byte
// at a time. One that is not finished within its time is dropped and said.
TEST_F(DovrelProgram, ALineInPiecesIsOneLine)
{
    Program program(settingsFor(broker));
    Terminal client(program.port());
    EXPECT_EQ(client.receiveSized(Greeting.size()), Greeting);
    const auto sendInPieces = [&](const std::vector<std::string>& pieces) {
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            client.client().print(pieces[i]);
            std::this_thread::sleep_for(350ms);
        }
        return client.exchange(pieces.back(), 4);
    };
    EXPECT_EQ(sendInPieces({"@feed 3", "0\n"}), "OK\r\n");
    EXPECT_EQ(sendInPieces({"P", "i", "e", "c", "e", "w", "i", "s", "e\n"}), "OK\r\n");
    const std::string printed = program.linesWith({"Piecewise\n"});
    EXPECT_TRUE(contains(printed, "Piecewise\n")) << printed;
    for (const char* part : {"\nP\n", "\ne\n", "\n0\n"})
        EXPECT_FALSE(contains("\n" + printed, part)) << printed;
    const std::string log = program.log();
    EXPECT_TRUE(contains(log, "Request: \"@feed 30\"")) << log;
    EXPECT_FALSE(contains(log, "Request: \"0\"")) << log;
}

// A request line of thousands of commands, each a round trip to the
// printer: a newer client is greeted and a stop seen between two of them.
TEST_F(DovrelProgram, ALineOfManyCommandsGivesWayToANewerClientAndToAStop)
{
    // Warnings only: at the information level the request line itself (and
    // its bytes in hexadecimal) would be logged, 190 kB a line.
    Program program(settingsFor(broker), "", "", "--verbose 1");
    std::string line = "@status";
    for (int i = 0; i < 9000; ++i)
        line += " status";
    line += "\n";
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "newer client");
        Terminal busy(program.port());
        EXPECT_EQ(busy.receiveSized(Greeting.size()), Greeting);
        busy.client().print(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into the line
        if (!byStop) {
            Terminal newer(program.port());
            // Greeted long before the line's 9000 round trips end (a busy
            // machine may still take seconds).
            EXPECT_EQ(newer.receive(3000), Greeting);
            continue;
        }
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(program.terminate(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::scaled(std::chrono::seconds(10)));
    }
}

// SIGTERM while a picture of 16 000 rows prints (16 s on this printer): the
// print gives way at its next part, reported as cut, and the program ends.
TEST_F(DovrelProgram, ALongPrintGivesWayToAStop)
{
    Program program(settingsFor(broker));
    Terminal client(program.port());
    client.receive();
    EXPECT_EQ(client.send("@imgb 384 16000\n"), ">");
    client.client().print(std::string(384 / 8 * 16000, '\x55'));
    ASSERT_TRUE(waitFor([&] { return contains(program.log(), "(part[2], height: 248)"); }, 20000)) << program.log();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(program.terminate(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::scaled(std::chrono::seconds(10)));
    EXPECT_TRUE(contains(program.log(), "Print cut at part ")) << program.log();
}

TEST(DovrelCommandLine, OptionsAndStartFailures)
{
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"version", "-V", 0, {"Dovrel v1.0.23 ("}},
        {"unknown option", "--bogus", 109, {"--bogus"}},
        {"help", "--help", 0,
         {"Usage:", "[OPTIONS] [device]", "device TEXT                 Device. Default is '/dev/printer'.",
          "-p,--port UINT:UINT in [1 - 65535]", "Listen on this port. Default is '1413'.",
          "--verbose INT:INT in [0 - 3]",
          "-v                          Increases verbosity level of log messages by 1."}},
        {"-v and --verbose before --version", "-vvv --verbose 3 --version", 0, {"Dovrel v1.0.23 ("}},
        {"port out of range", "-p 99999", 105, {"--port: Value 99999 not in range 1 to 65535"}},
        {"port 0", "-p 0", 105, {"--port: Value 0 not in range 1 to 65535"}},
        {"port x", "-p x", 104, {"Could not convert: --port = x"}},
        {"missing port", "-p", 114, {"--port: 1 required UINT:UINT in [1 - 65535] missing"}},
        {"port not a number", "-p abc", 104, {"Could not convert: --port = abc"}},
        {"negative port", "-p -1", 105, {"--port: Value -1 not in range 1 to 65535"}},
        {"level not a number", "--verbose x", 104, {"Could not convert: --verbose = x"}},
        {"level 9", "--verbose 9", 105, {"--verbose: Value 9 not in range 0 to 3"}},
        {"level -1", "--verbose -1", 105, {"--verbose: Value -1 not in range 0 to 3"}},
        {"two settings files", "-f other.json -V", 114, {"--conf: At Most 1 required but received 2"}},
        {"two devices", "/dev/null /dev/zero", 109, {"The following argument was not expected: /dev/zero"}},
        {"defaults, no printer there", "-e -d /dev/null", 1,
         {"Dovrel started", "Log level is 2.", "Detecting printer type of '/dev/null'",
          "No printer at '/dev/null': Device not recognised"}},
        {"no device there", "-e -d " + dir.file("none"), 1, {"No printer at '" + dir.file("none") + "': "}},
        {"positional device", "-e /dev/ttyNONE", 1, {"Detecting printer type of '/dev/ttyNONE'"}},
        {"-v count replaces --verbose", "-e /dev/null --verbose 1 -v -v", 1, {"Log level is 2."}},
        {"five -v", "-e /dev/null -vvvvv", 1, {"Log level is 3."}},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string output = testsupport::runCommand(
            std::string(DOVREL_PROGRAM) + " -f " + dir.file("dovrel.json") + " " + c.arguments + " 2>&1", &status);
        EXPECT_EQ(status, c.status) << c.name << "\n" << output;
        for (const std::string& text : c.expected)
            EXPECT_TRUE(contains(output, text)) << c.name << ": " << text << "\n" << output;
        // -V prints the version, not the help.
        if (c.arguments.find("-V") != std::string::npos || c.arguments.find("--version") != std::string::npos) {
            EXPECT_FALSE(c.status == 0 && contains(output, "Usage:")) << c.name << "\n" << output;
        }
    }
    // A malformed settings file is kept aside, not overwritten.
    dir.write("broken.json", "{\"statusPeriod\": ");
    testsupport::runCommand(std::string(DOVREL_PROGRAM) + " -f " + dir.file("broken.json") + " /dev/null 2>&1");
    EXPECT_EQ(dir.read("broken.json.bak"), "{\"statusPeriod\": ");
}

} // namespace
