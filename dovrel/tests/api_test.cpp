// The TCP service's pieces without a printer: its life cycle on a port that
// is taken, clients that stop reading or drip, command-line tokens, and the
// escaping of the response log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "API/MQTT/Service.h"
#include "API/TCP/Message.h"
#include "API/TCP/Service.h"
#include "Version.h"
#include "Mosquitto.h"
#include "Printers/Custom/mPlus2/Driver.h"
#include "PtyPair.h"
#include "SmallDisk.h"
#include "mqtt_burst.h"
#include "mqtt_config_race.h"
#include "printer/Printer.h"
#include "FreePort.h"
#include "WaitFor.h"
#include "TempDir.h"
#include "helpers/Helpers.h"
#include "LogCapture.h"
#include "escpos_capture.h"
#include "tcp_peer.h"

namespace {

using namespace ulvo::Dovrel;
using namespace std::chrono_literals;
using dovreltest::TcpPeer;

TEST(TcpService, PortInUseLeavesItStopped)
{
    testsupport::TempDir dir;
    auto core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    const uint32_t port = testsupport::freeLoopbackPort();
    API::TCP::Service first(core, port, false);
    API::TCP::Service second(core, port, false);
    first.start();
    EXPECT_TRUE(first.isRunning());
    EXPECT_THROW(second.start(), std::runtime_error);
    EXPECT_FALSE(second.isRunning());
    second.stop();  // nothing to join
    first.stop();
    second.start();  // the port is free again
    EXPECT_TRUE(second.isRunning());
    second.stop();
}

// A set of a port another program holds is refused: the old listener
// serves on, and the file and the settings keep the old port; a later set
// of a free port moves there.
TEST(TcpService, APortThatCannotBeHadIsRefusedAndTheOldOneServesOn)
{
    testsupport::TempDir dir;
    auto core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    const uint16_t first = testsupport::freeLoopbackPort();
    const uint16_t taken = testsupport::freeLoopbackPort();
    const uint16_t third = testsupport::freeLoopbackPort();
    TCPServer holder;
    holder.listen(taken, "127.0.0.1");
    API::TCP::Service service(core, getDefaultPort(), false); // the port comes from the settings
    core->setConfig({{"tcp", {{"port", first}}}});
    service.start();
    const auto filePort = [&] { return nlohmann::json::parse(dir.read("dovrel.json"), nullptr, false)["tcp"]["port"]; };
    // The greeting ends in "OK", and so does the answer to "@status".
    const auto answers = [](uint16_t port) {
        TcpPeer peer(port);
        peer.send("@status\n");
        std::string all;
        const auto oks = [&] {
            size_t n = 0;
            for (size_t at = all.find("OK\r\n"); at != std::string::npos; at = all.find("OK\r\n", at + 1))
                ++n;
            return n;
        };
        testsupport::waitFor([&] {
            all += peer.receive(100, 100);
            return oks() >= 2;
        }, 20s);
        return oks() >= 2;
    };
    ASSERT_TRUE(answers(first));

    EXPECT_THROW(core->setConfig({{"tcp", {{"port", taken}}}}), std::runtime_error);
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(answers(first));
    EXPECT_EQ(filePort(), first);
    EXPECT_EQ(service.getConfigCallback()["port"], first);

    core->setConfig({{"tcp", {{"port", third}}}});
    EXPECT_TRUE(answers(third));
    EXPECT_FALSE(testsupport::listening(first));
    EXPECT_EQ(filePort(), third);
    service.stop();
}

// A set that leaves the listener's place as it is (a client sending the whole
// settings document back) does not cut what the connection is doing: here an
// image transfer waiting for its bytes.
TEST(TcpService, ASetOfTheSamePlaceCutsNoTransfer)
{
    testsupport::TempDir dir;
    auto core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    const uint16_t port = testsupport::freeLoopbackPort();
    API::TCP::Service service(core, getDefaultPort(), false);
    core->setConfig({{"tcp", {{"port", port}}}});
    service.start();
    TcpPeer peer(port);
    std::string all;
    const auto receiveUntil = [&](const std::string& text, size_t from) {
        testsupport::waitFor([&] {
            all += peer.receive(100, 100);
            return all.find(text, from) != std::string::npos;
        }, 20s);
        return all.find(text, from);
    };
    ASSERT_NE(receiveUntil("OK\r\n", 0), std::string::npos); // the greeting
    peer.send("@imgb 16 2\n");
    const size_t prompt = receiveUntil(">", 0);
    ASSERT_NE(prompt, std::string::npos) << all;
    core->setConfig({{"tcp", {{"port", port}, {"interface", service.getConfigCallback()["interface"]}}}});
    peer.send("abcd");
    // Every byte came: the image goes to the printer, which this test bed
    // lacks.
    ASSERT_NE(receiveUntil("\r\n", prompt), std::string::npos) << all;
    EXPECT_EQ(all.substr(prompt + 1), "ERROR: -1 [0x00000000] No printer detected\r\n");
    service.stop();
}

// Without a printer "@status" answers at once, so that one request line of
// many of them asks for a long reply.
class TcpClients : public ::testing::Test {
protected:
    void SetUp() override { service.start(); }

    // Floods the client's requests until the service's replies pile up
    // unread and stop moving for a second (its write is stuck), or until it
    // has let the client go.
    static void stall(TcpPeer& client)
    {
        client.flood(manyStatusRequests(), 60);
        long last = -1;
        auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                const long backlog = client.serviceBacklog();
                const auto now = std::chrono::steady_clock::now();
                if (backlog != last)
                    last = backlog, since = now;
                return backlog < 0 || (backlog > 1000000 && now - since > 1s);
            },
            30s, 100ms));
    }

    static std::string manyStatusRequests()
    {
        std::string line = "@status";
        for (int i = 0; i < 9000; ++i)
            line += " status";
        return line + "\n";
    }

    testsupport::TempDir dir;
    std::shared_ptr<Dovrel> core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    const uint16_t port = testsupport::freeLoopbackPort();
    API::TCP::Service service{core, port, false};
    const std::string greeting = "\r\n[0x00000000]\r\nOK\r\n";
};

TEST_F(TcpClients, AClientThatNeverReadsIsDroppedAndANewerOneServed)
{
    TcpPeer stalled(port, 4096);
    EXPECT_EQ(stalled.receive(), greeting);
    stall(stalled);
    TcpPeer newer(port);
    EXPECT_EQ(newer.receive(), greeting);
    EXPECT_TRUE(stalled.endsWithin(30000));
    newer.send("@status\n");
    EXPECT_EQ(newer.receive(), "[0x00000000]\r\nOK\r\n");
}

TEST_F(TcpClients, StopEndsAWriteToAClientThatNeverReads)
{
    TcpPeer stalled(port, 4096);
    stall(stalled);
    auto stopping = std::async(std::launch::async, [&] { service.stop(); });
    const bool stopped = stopping.wait_for(10s) == std::future_status::ready;
    if (!stopped)
        stalled.close(); // lets the service go
    EXPECT_TRUE(stopped);
}

// One request line whose bytes come 20 ms apart: each within the read
// time-out, but a newer client is still served.
TEST_F(TcpClients, ADrippingClientGivesWayToANewerOne)
{
    TcpPeer dripping(port);
    EXPECT_EQ(dripping.receive(), greeting);
    std::thread drip([&] { dripping.drip(std::string(1000, 'x'), 20); });
    std::this_thread::sleep_for(300ms);
    TcpPeer newer(port);
    EXPECT_EQ(newer.receive(), greeting);
    EXPECT_TRUE(dripping.endsWithin(10000));
    drip.join();
}

// Image bytes that drip, each within the 10 s read time-out: the transfer
// ends at its own deadline, reported as short.
TEST_F(TcpClients, ADrippingImageTransferEndsAtItsDeadline)
{
    TcpPeer dripping(port);
    EXPECT_EQ(dripping.receive(), greeting);
    dripping.send("@imgb 8 400\n");
    EXPECT_EQ(dripping.receive(), ">");
    std::thread drip([&] { dripping.drip(std::string(400, '\0'), 500); });
    const std::string reply = dripping.receive(30000, 1000);
    EXPECT_EQ(reply.rfind("ERROR byte number was not met: ", 0), 0u) << reply;
    EXPECT_NE(reply.find(" of 400\r\nOK\r\n"), std::string::npos) << reply;
    dripping.endSending();
    drip.join();
}

TEST(TcpMessage, Tokens)
{
    const struct {
        std::string line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"@bold center", {"bold", "center"}},
        {"@feed=3,cut", {"feed", "3", "cut"}},
        {"@ cut", {" cut"}},
        {"@bold@center", {"bold@center"}},
        {"@utf8='It\\'s a, b'", {"utf8", "It's a, b"}},
        {"@utf8='font_x'", {"utf8", "fontSize="}},
        {"@font_x2", {"fontSize", "2"}},
        {"@''", {}},
        {"@", {}},
    };
    for (const auto& c : cases) {
        API::TCP::Message message(c.line);
        std::vector<std::string> tokens;
        for (std::string token = message.peek(); !token.empty(); token = message.peek()) {
            tokens.push_back(token);
            message.consume();
        }
        EXPECT_EQ(tokens, c.tokens) << c.line;
    }
    EXPECT_THROW(API::TCP::Message("@utf8='open"), std::invalid_argument);
}

// A core whose printer keeps everything it is sent (the ESC/POS generator
// of a TL60 without its device): what a line printed is what it transmitted.
class CapturingCore {
public:
    class Driver : public dovrel_test::CaptureDriver {
    public:
        // Counted after the transmission is kept: a test that reads the
        // count then reads the transmissions the service made before.
        std::atomic<size_t> count{0};

    protected:
        void transmit() override
        {
            CaptureDriver::transmit();
            ++count;
        }
    };

    CapturingCore()
    {
        core->start();
    }
    ~CapturingCore() { core->stop(); }

    // Everything transmitted so far, as text (ESC/POS bytes).
    std::string sent() const
    {
        if (driver->count == 0)
            return {};
        const dovrel_test::Bytes bytes = driver->sent();
        return std::string(bytes.begin(), bytes.end());
    }

    testsupport::TempDir dir;
    Driver* driver = nullptr;
    std::shared_ptr<Dovrel> core = std::make_shared<Dovrel>(
        "/dev/printer", dir.file("dovrel.json"), [this](const std::string&) -> Dovrel::DriverPtr {
            auto made = std::make_unique<Driver>();
            driver = made.get();
            return made;
        });
};

// The TCP protocol in front of that printer, and one client.
class TcpLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        service.start();
        client.emplace(port);
        ASSERT_EQ(client->receive(), "capture\r\n[0x00000000]\r\nOK\r\n");
    }
    void TearDown() override { service.stop(); }

    // The service's answer to one line: up to its last line end.
    std::string answer(const std::string& line)
    {
        client->send(line + "\n");
        std::string text;
        for (std::string part = client->receive(); !part.empty(); part = client->receive()) {
            text += part;
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
                break;
        }
        return text;
    }

    CapturingCore printer;
    const uint16_t port = testsupport::freeLoopbackPort();
    API::TCP::Service service{printer.core, port, false};
    std::optional<TcpPeer> client;
};

// A line is read whole before anything of it is carried out: a missing
// argument, a token of the wrong kind, one too many and a number not wholly
// of its base are refused naming the command and the argument or token, in
// the answer and the log, and nothing of the line is printed or set.
TEST_F(TcpLines, ARefusedLineNamesWhyAndCarriesOutNothing)
{
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"@feed 09", "Not an octal number for feed lines: '09' (a leading 0 makes it octal)"},
        {"@feed 019", "Not an octal number for feed lines: '019' (a leading 0 makes it octal)"},
        {"@barcode", "Missing barcode code"},
        {"@qrcode", "Missing qrcode code"},
        {"@hex", "Missing hex bytes"},
        {"@feed 3 4", "Not a valid command: [4] after feed"},
        {"@bold x", "Not a valid command: [x] after bold"},
        {"@feed -1", "Not a whole number for feed lines: '-1'"},
        {"@feed 1.5", "Not a whole number for feed lines: '1.5'"},
        {"@feed 0x10", "Not a whole number for feed lines: '0x10'"},
        {"@qrcode qrlevel h T42", "Not a valid command: [h] after qrcode"},
        {"@qrcode T42 qrlevel", "Missing qrcode qrlevel"},
        {"@barcode 1 bartype UPCA bartype CODE39", "barcode bartype given twice"},
        {"@center cut bold nosuchcommand", "Not a valid command: [nosuchcommand] after bold"},
        {"@fontSize x", "Not a whole number for fontSize size: 'x'"},
        {"@imgb 8", "Missing imgb height"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        const std::string error = std::string("ERROR: -1 [0x00000000] ") + c.reason;
        EXPECT_EQ(answer(c.line), error + "\r\n") << c.line;
        EXPECT_TRUE(testsupport::LogCapture::linesWith(log.messages(), error) > 0) << c.line;
        EXPECT_EQ(printer.driver->count, 0u) << c.line << ": " << printer.sent();
        EXPECT_FALSE(printer.core->getStyle().getBold()) << c.line;
        EXPECT_EQ(printer.core->getStyle().getAlign(), Types::Style::Left) << c.line;
    }
}

// Numbers are read in the base the protocol states: decimal, or octal after
// a leading 0; a line that checks out is carried out whole.
TEST_F(TcpLines, NumbersAreReadWholeInTheirBase)
{
    const struct {
        const char* line;
        uint8_t lines;
    } cases[] = {{"@feed 010", 8}, {"@feed 10", 10}, {"@feed 0", 0}, {"@feed", 1}, {"@feed 07 cut", 7}};
    for (const auto& c : cases) {
        const size_t before = printer.driver->count;
        EXPECT_EQ(answer(c.line).substr(0, 4), "OK\r\n") << c.line;
        ASSERT_GT(printer.driver->count, before) << c.line;
        const std::string fed = printer.sent();
        EXPECT_NE(fed.find(std::string("\x1b\x64") + char(c.lines), fed.size() > 8 ? fed.size() - 8 : 0),
                  std::string::npos)
            << c.line;
    }
}

// Starts the MQTT service on a settings file naming the broker and waits
// until it answers the probe, which then hears everything below its base.
void startMqtt(const testsupport::Mosquitto& broker, testsupport::TempDir& dir, Dovrel& core,
               API::MQTT::Service& mqtt, MqttProbe& probe)
{
    dir.write("dovrel.json", nlohmann::json{{"mqtt", {{"url", broker.url()}}}}.dump());
    core.readConfigFile();
    mqtt.start();
    probe.subscribe("ulvo/dovrel/#", 1);
    // Asked until answered: the subscriptions may not be in place yet.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return probe.publish("ulvo/dovrel/info/get", "") && probe.waitFor("ulvo/dovrel/info", 250ms); }, 20s))
        << "the service did not connect";
    probe.clear();
}

// The MQTT interface without a printer (so a status request is answered
// with an error), on a broker with its default limits.
class MqttService : public ::testing::Test {
protected:
    void SetUp() override { startMqtt(broker, dir, *core, mqtt, probe); }
    void TearDown() override { mqtt.stop(); }

    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    std::shared_ptr<Dovrel> core = std::make_shared<Dovrel>("/dev/null", dir.file("dovrel.json"));
    std::shared_ptr<API::TCP::Service> tcp =
        std::make_shared<API::TCP::Service>(core, testsupport::freeLoopbackPort(), false);
    API::MQTT::Service mqtt{core, tcp};
    MqttProbe probe{broker.url(), "dovrel-probe"};
};

TEST_F(MqttService, ABurstOfStatusRequestsIsAnsweredInFull)
{
    const BurstResult result = burst(broker.url(), "ulvo/dovrel", "status/get", "status", 1000);
    EXPECT_EQ(result.answers(), 1000u) << result.replies << " replies, " << result.errors << " errors";
}

// A set takes an object of members: a list, an empty payload, null, a text
// or a number is refused on the error topic for that reason, before anything
// (here without a printer, a style set of a list failed only for want of
// one) and changes nothing.
TEST_F(MqttService, ASetThatIsNotAnObjectIsRefused)
{
    const std::string file = dir.read("dovrel.json");
    for (const char* set : {"config/set", "style/set"}) {
        for (const char* payload : {R"(["A"])", "", "null", R"("A")", "5", "[]"}) {
            SCOPED_TRACE(std::string(set) + " " + payload);
            probe.clear();
            probe.publish(std::string("ulvo/dovrel/") + set, payload);
            const auto error = probe.waitFor("ulvo/dovrel/error", 10s);
            ASSERT_TRUE(error);
            const auto document = nlohmann::json::parse(error->payload);
            EXPECT_EQ(document["command"], std::string("ulvo/dovrel/") + set);
            EXPECT_EQ(document["error"], "(document): expected a JSON object");
        }
    }
    EXPECT_TRUE(probe.quietOn("ulvo/dovrel/style", 200ms)) << "answered as done";
    EXPECT_TRUE(probe.quietOn("ulvo/dovrel/config", 10ms)) << "answered as done";
    EXPECT_EQ(dir.read("dovrel.json"), file);
}

// A failing command is answered with the error message and the next one
// still served.
TEST_F(MqttService, FailuresAreAnsweredAndTheServiceGoesOn)
{
    for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>>{
             {"feed", "{}"}, {"print/qr", "[]"}, {"print/barcode", "not json"}, {"style/set", "\"\xff\""}}) {
        SCOPED_TRACE(command);
        probe.publish("ulvo/dovrel/" + command, payload);
        const auto error = probe.waitFor("ulvo/dovrel/error", 10s);
        ASSERT_TRUE(error);
        const auto document = nlohmann::json::parse(error->payload);
        EXPECT_EQ(document["command"], "ulvo/dovrel/" + command);
        EXPECT_TRUE(document["error"].is_string());
        probe.publish("ulvo/dovrel/info/get", "");
        EXPECT_TRUE(probe.waitFor("ulvo/dovrel/info", 10s));
    }
}

// A page line whose argument is not of its type or range is refused naming
// the command and the argument, before anything goes to the printer (here
// none: a line that got that far would fail for want of one).
TEST_F(MqttService, APageArgumentIsRefusedByName)
{
    const struct {
        const char* line;
        const char* description;
    } cases[] = {
        {"@barcode 1 bartype EAN13", "Invalid barcode bartype 'EAN13'"},
        {"@qrcode T42 qrlevel x", "Invalid qrcode qrlevel 'x'"},
        {"@hex 1b4g", "Not hexadecimal digits for hex bytes"},
        {"@imgb 8", "Missing imgb height"},
        {"@imgb 8 x", "Not a whole number for imgb height: 'x'"},
        {"@imgb 0 8", "Number out of range for imgb width"},
        {"@feed 4294967296", "Number out of range for feed lines"},
        {"@font 2", "Invalid font type '2'"},
    };
    tcp->start();  // a page runs only while the line protocol does
    int id = 0;
    for (const auto& c : cases) {
        const std::string request = std::to_string(++id);
        probe.publish("ulvo/dovrel/print/page/request/" + request, nlohmann::json::array({c.line}).dump());
        const auto answer = probe.waitFor("ulvo/dovrel/print/page/response/" + request, 10s);
        ASSERT_TRUE(answer) << c.line;
        const auto document = nlohmann::json::parse(answer->payload);
        EXPECT_EQ(document["completed"], false) << c.line;
        EXPECT_EQ(document["error"]["description"], std::string(c.description)) << c.line;
    }
}

// Pages over MQTT on the printer that keeps what it is sent, the line
// protocol running without a client.
class MqttPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp->start();
        startMqtt(broker, printer.dir, *printer.core, mqtt, probe);
    }
    void TearDown() override
    {
        mqtt.stop();
        tcp->stop();
    }

    testsupport::Mosquitto broker;
    CapturingCore printer;
    std::shared_ptr<API::TCP::Service> tcp =
        std::make_shared<API::TCP::Service>(printer.core, testsupport::freeLoopbackPort(), false);
    API::MQTT::Service mqtt{printer.core, tcp};
    MqttProbe probe{broker.url(), "dovrel-probe"};
};

// A page is done only when every line was carried out: a line refused or
// not carried out stops it, the answer names that line by its index and as
// it ran, and the lines before it stay printed; nothing of it or after it is.
TEST_F(MqttPages, APageIsCompletedOnlyWhenEveryLineWasCarriedOut)
{
    const struct {
        nlohmann::json page;
        nlohmann::json error;  // null: completed
        std::vector<std::string> printed;
    } cases[] = {
        {{"@imgb 8 8"},
         {{"command", "@imgb 8 8"}, {"description", "No TCP client to send the 8 bytes of imgb"}, {"index", 0}},
         {}},
        {{"first line", "second line", 3},
         {{"command", "3"}, {"description", "Not a text: every line of a page is one"}, {"index", 2}},
         {"first line\n", "second line\n"}},
        {{"Ticket 42", "@feed 09", "@cut"},
         {{"command", "@feed 09"},
          {"description", "Not an octal number for feed lines: '09' (a leading 0 makes it octal)"},
          {"index", 1}},
         {"Ticket 42\n"}},
        {{"Ticket 43", "@bold x", "Ticket 44"},
         {{"command", "@bold x"}, {"description", "Not a valid command: [x] after bold"}, {"index", 1}},
         {"Ticket 43\n"}},
        {{"Ticket 45", "@feed 010 cut"}, nullptr, {"Ticket 45\n", "\x1b\x64\x08", "\x1d\x56"}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.dump());
        const std::string before = printer.sent();
        const std::string request = std::to_string(++id);
        probe.publish("ulvo/dovrel/print/page/request/" + request, c.page.dump());
        const auto answer = probe.waitFor("ulvo/dovrel/print/page/response/" + request, 10s);
        ASSERT_TRUE(answer);
        const nlohmann::json expected = c.error.is_null() ? nlohmann::json{{"completed", true}}
                                                          : nlohmann::json{{"completed", false}, {"error", c.error}};
        EXPECT_EQ(nlohmann::json::parse(answer->payload), expected);
        // Style bytes may come between the lines; what is printed is the
        // lines in order and nothing else of the page.
        const std::string now = printer.sent().substr(before.size());
        size_t at = 0;
        for (const std::string& part : c.printed) {
            at = now.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " not printed in: " << now;
        }
        EXPECT_EQ(now.find("Ticket 44"), std::string::npos) << now;
        if (!c.error.is_null()) {
            EXPECT_EQ(now.find("\x1d\x56"), std::string::npos) << "cut: " << now;
        }
    }
}

// A page sent without a request id prints as one with it; when it fails, the
// error topic says where and why.
TEST_F(MqttPages, APlainPageThatFailsSaysSoOnTheErrorTopic)
{
    probe.publish("ulvo/dovrel/print/page", nlohmann::json{"Ticket 46"}.dump());
    probe.publish("ulvo/dovrel/print/page", nlohmann::json{"Ticket 47", "@bold x", "Ticket 48"}.dump());
    const auto error = probe.waitFor("ulvo/dovrel/error", 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(nlohmann::json::parse(error->payload),
              (nlohmann::json{{"command", "ulvo/dovrel/print/page"},
                              {"error", "Page stopped at line index 1 (@bold x): Not a valid command: [x] after bold"}}));
    const std::string printed = printer.sent();
    EXPECT_NE(printed.find("Ticket 46\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Ticket 47\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Ticket 48"), std::string::npos) << printed;
    EXPECT_TRUE(probe.quietOn("ulvo/dovrel/error", 500ms)) << "the page that printed was answered";
}

// Dovrel with a simulated printer (a set needs one) and its MQTT service,
// started on the settings file.
struct PrintingDovrel {
    explicit PrintingDovrel(const std::string& file)
        : core(std::make_shared<Dovrel>("/dev/printer", file, [this](const std::string&) {
              return std::make_unique<ulvo::Dovrel::Printers::Custom::mPlus2::Driver>(pty.slavePath());
          }))
    {
        core->readConfigFile();
        core->start();
        mqtt.start();
    }
    ~PrintingDovrel()
    {
        mqtt.stop();
        core->stop();
    }

    testsupport::PtyPair pty;
    sim::Printer printer{pty, sim::Printer::Options{}};
    std::shared_ptr<Dovrel> core;
    std::shared_ptr<API::TCP::Service> tcp =
        std::make_shared<API::TCP::Service>(core, testsupport::freeLoopbackPort(), false);
    API::MQTT::Service mqtt{core, tcp};
};

// Settings put back by an undo are in force before anything is saved: a
// move to a broker that never answers is undone although the disk refuses
// the file, the service answers on its broker again, and the failed save is
// said on the error topic; the file keeps the move.
TEST(MqttMove, AnUndoThatCannotBeSavedStillGoesBack)
{
    for (const auto failure : {testsupport::SmallDisk::Failure::Full, testsupport::SmallDisk::Failure::ReadOnly}) {
        SCOPED_TRACE(testsupport::failureName(failure));
        testsupport::SmallDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.reason();
        testsupport::Mosquitto broker;
        const std::string file = disk.file("dovrel.json");
        const auto text = [&] {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        std::ofstream(file) << nlohmann::json{{"mqtt", {{"url", broker.url()}}}}.dump();
        auto dovrel = std::make_unique<PrintingDovrel>(file);
        MqttProbe probe{broker.url(), "dovrel-probe"};
        probe.subscribe("ulvo/dovrel/#", 1);
        const auto answers = [&] {
            return testsupport::waitFor(
                [&] { return probe.publish("ulvo/dovrel/info/get", "") && probe.waitFor("ulvo/dovrel/info", 250ms); },
                20s);
        };
        ASSERT_TRUE(answers()) << "the service did not connect";

        const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
        probe.clear();
        probe.publish("ulvo/dovrel/config/set", nlohmann::json{{"mqtt", {{"url", nowhere}}}}.dump());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return nlohmann::json::parse(text(), nullptr, false)["mqtt"]["url"] == nowhere; }, 10s))
            << text() << " " << probe.waitFor("ulvo/dovrel/error", 0ms).value_or(ProbeMessage{}).payload;
        ASSERT_TRUE(disk.make(failure));

        const auto undone = probe.waitFor("ulvo/dovrel/error", testsupport::scaled(14s) + 20s);
        ASSERT_TRUE(undone) << "the move was not undone";
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        const auto unsaved = probe.waitFor("ulvo/dovrel/error", 10s);
        ASSERT_TRUE(unsaved) << "the failed save was not said";
        EXPECT_NE(unsaved->payload.find("are in force but were not saved"), std::string::npos) << unsaved->payload;
        EXPECT_TRUE(answers()) << "not back on its broker";
        dovrel.reset();
        disk.readOnly(false);
        EXPECT_EQ(nlohmann::json::parse(text())["mqtt"]["url"], nowhere);
    }
}

// Gets on the reply lane beside sets on the command lane, with a printer:
// every published settings document shows the core's and the printer's
// settings of one moment.
TEST(MqttConfig, GetsBesideSetsSeeWholeSettings)
{
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    dir.write("dovrel.json", nlohmann::json{{"mqtt", {{"url", broker.url()}}}}.dump());
    PrintingDovrel dovrel(dir.file("dovrel.json"));
    MqttProbe probe{broker.url(), "dovrel-probe"};
    probe.subscribe("ulvo/dovrel/config", 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return probe.publish("ulvo/dovrel/config/get", "") && probe.waitFor("ulvo/dovrel/config", 250ms); }, 20s))
        << "the service did not connect";

    ConfigRace race(broker.url(), "ulvo/dovrel");
    race.sets = {R"({"statusPeriod":7000,"printer":{"fontType":1,"reverse":false}})",
                 R"({"statusPeriod":8000,"printer":{"fontType":0,"reverse":true}})"};
    race.state = [](const nlohmann::json& d) {
        const nlohmann::json printer = d.value("printer", nlohmann::json::object());
        return nlohmann::json{d.value("statusPeriod", nlohmann::json()), printer.value("fontType", nlohmann::json()),
                              printer.value("reverse", nlohmann::json()), d.value("mqtt", nlohmann::json()).is_object()};
    };
    race.states = {{5000, 0, true, true}, {7000, 1, false, true}, {8000, 0, true, true}};
    const ConfigRaceResult result = runConfigRace(race);
    EXPECT_GE(result.documents, race.rounds * (1 + race.getsPerSet)) << result.errors << " errors";  // a notice may come too
    EXPECT_EQ(result.errors, 0u);
    EXPECT_TRUE(result.bad.empty()) << result.bad.size() << " torn, the first: " << result.bad.front();
}

// A refused command says what it refuses on the error topic: the style's
// member, the image file and why it is not read (a FIFO would hold the
// printer's lane, a folder is no image).
TEST(MqttRefusals, NameTheMemberAndTheFile)
{
    testsupport::Mosquitto broker;
    testsupport::TempDir dir;
    dir.write("dovrel.json", nlohmann::json{{"mqtt", {{"url", broker.url()}}}}.dump());
    const std::string fifo = dir.file("logo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("pictures.bmp");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    PrintingDovrel dovrel(dir.file("dovrel.json"));
    MqttProbe probe{broker.url(), "dovrel-probe"};
    probe.subscribe("ulvo/dovrel/#", 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return probe.publish("ulvo/dovrel/info/get", "") && probe.waitFor("ulvo/dovrel/info", 250ms); }, 20s))
        << "the service did not connect";
    const struct {
        const char* command;
        std::string payload;
        std::string error;
    } cases[] = {
        {"style/set", R"({"bold":"yes"})", "Value of key 'bold' has the wrong type"},
        {"style/set", R"({"align":"middle"})", "Value of key 'align' is none of center, left, right"},
        {"style/set", R"({"bold":true,"colour":"red"})", "Unknown key 'colour'"},
        {"print/image", nlohmann::json{{"filename", fifo}}.dump(), "'" + fifo + "' is not a regular file"},
        {"print/image", nlohmann::json{{"filename", folder}}.dump(), "'" + folder + "' is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        probe.clear();
        probe.publish(std::string("ulvo/dovrel/") + c.command, c.payload);
        const auto error = probe.waitFor("ulvo/dovrel/error", 10s);
        ASSERT_TRUE(error);
        EXPECT_EQ(nlohmann::json::parse(error->payload)["error"], c.error) << error->payload;
    }
    // Nothing of a refused set is in force.
    probe.clear();
    probe.publish("ulvo/dovrel/style/get", "");
    const auto style = probe.waitFor("ulvo/dovrel/style", 10s);
    ASSERT_TRUE(style);
    EXPECT_EQ(nlohmann::json::parse(style->payload)["bold"], false);
}

TEST(Helpers, EscapeForTheLog)
{
    EXPECT_EQ(Helpers::escape(std::string("a\0\a\b\t\n\v\f\r\"'?\\z", 14)),
              "a\\0\\a\\b\\t\\n\\v\\f\\r\\\"\\'\\?\\\\z");
    EXPECT_EQ(Helpers::escape("OK\r\n"), "OK\\r\\n");
}

} // namespace
