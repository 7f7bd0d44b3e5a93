// A move of MQTT::Service to other broker settings is confirmed or undone:
// a set whose broker does not connect within the bound is undone in force
// and in the settings file, the service answers again on its old base and
// says why on its error topic; a set to a working broker moves it for good.
// The answer to the set goes to the caller, on the base it asked on.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "FreePort.h"
#include "MQTT/Service.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "mqtt_probe.h"

using namespace std::chrono_literals;

namespace move_test {

constexpr const char* Base = "test/move";
// Short for a quick test, yet long enough that a busy machine connects to a
// working broker within the bound it gives (three and a half periods).
const int RetryMs = testsupport::scaledMs(1000);

std::string closedUrl()
{
    return "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
}

// A service whose broker settings are set whole, members left out taking
// their defaults (an address where no broker listens), and kept in a file.
class MovingService {
public:
    MovingService(const std::string& url, std::string file) : m_file(std::move(file))
    {
        m_broker = {url, "", "", Base};
        save();
    }
    ~MovingService() { service.close(); }

    MQTT::Service::Broker broker() const
    {
        std::lock_guard lock(m_lock);
        return m_broker;
    }
    nlohmann::json saved() const
    {
        std::ifstream in(m_file);
        return nlohmann::json::parse(in, nullptr, false);
    }

    const std::string defaultUrl = closedUrl();

private:
    void save() const
    {
        const MQTT::Service::Broker now = broker();
        std::ofstream(m_file) << nlohmann::json{{"url", now.url}, {"base", now.base}}.dump();
    }
    void put(const MQTT::Service::Broker& broker)
    {
        {
            std::lock_guard lock(m_lock);
            m_broker = broker;
        }
        save();
    }
    MQTT::Outgoing set(const MQTT::Request& request)
    {
        const nlohmann::json& document = request.document();
        put({document.value("url", defaultUrl), "", "", document.value("base", Base)});
        service.restartIfBrokerChanged();
        return {"config/set/response/" + request.id, R"({"completed":true})", 1};
    }
    MQTT::Service::Commands commands()
    {
        using Lane = MQTT::Service::Lane;
        return {
            {"status/get",
             {.handler = [](const MQTT::Request&) { return MQTT::Outgoing{"status", R"({"service":true})"}; },
              .lane = Lane::Reply}},
            {"config/set", {.handler = [this](const MQTT::Request& request) { return set(request); }, .call = true}},
        };
    }

    const std::string m_file;
    mutable std::mutex m_lock;
    MQTT::Service::Broker m_broker;

public:
    MQTT::Service service{
        "MoveTest",
        commands(),
        {.broker = [this] { return broker(); },
         .error =
             [](const std::string& what, const std::string& topic) {
                 return MQTT::Outgoing{"error", nlohmann::json{{"command", topic}, {"error", what}}.dump()};
             },
         .connected = {},
         .restarting = {},
         .undoMove = [this](const MQTT::Service::Broker& good) { put(good); }},
        RetryMs};
};

// Asks for the status on base until it is answered.
bool answers(MqttProbe& probe, const std::string& base)
{
    for (int attempt = 0; attempt < 40; ++attempt) {
        probe.publish(base + "/status/get", "", 1);
        if (probe.waitFor(base + "/status", 500ms))
            return true;
    }
    return false;
}

class MoveTest : public ::testing::Test {
protected:
    testsupport::Mosquitto home;
    testsupport::TempDir dir;
    MqttProbe probe{home.url(), "move-probe"};
};

TEST_F(MoveTest, AMoveThatDoesNotConnectIsUndoneInForceAndOnDisk)
{
    probe.subscribe("test/#", 1);
    const std::string nowhere = closedUrl();
    const struct {
        const char* name;
        nlohmann::json set;
    } cases[] = {
        {"the address left out (its default: no broker)", {{"base", Base}}},
        {"an address where no broker listens", {{"url", nowhere}, {"base", Base}}},
        {"a new base at such an address", {{"url", nowhere}, {"base", "test/elsewhere"}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe.clear();
        MovingService moving(home.url(), dir.file("settings.json"));
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));

        const std::string request = std::string(Base) + "/config/set/request/" + std::to_string(++id);
        probe.publish(request, c.set.dump(), 1);
        // The caller hears the answer on the base it asked on.
        ASSERT_TRUE(probe.waitFor(std::string(Base) + "/config/set/response/" + std::to_string(id), 10s));
        EXPECT_NE(moving.saved().value("url", ""), home.url());  // the set was saved

        // Undone within the bound, said on the old base's error topic.
        const auto undone = probe.waitFor(std::string(Base) + "/error", moving.service.moveBound() + 15s);
        ASSERT_TRUE(undone) << "the move was not undone";
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        EXPECT_TRUE(answers(probe, Base));
        EXPECT_EQ(moving.broker().url, home.url());
        // The next start reads the settings that connected.
        EXPECT_EQ(moving.saved(), (nlohmann::json{{"url", home.url()}, {"base", Base}}));
    }
}

TEST_F(MoveTest, AMoveToAWorkingBrokerStaysAndItsAnswerReachesTheCaller)
{
    testsupport::Mosquitto other;
    MqttProbe there(other.url(), "move-there");
    there.subscribe("test/#", 1);
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));

    probe.publish(std::string(Base) + "/config/set/request/1",
                  nlohmann::json{{"url", other.url()}, {"base", "test/there"}}.dump(), 1);
    // The answer goes out before the move, on the broker and base asked on.
    const auto answer = probe.waitFor(std::string(Base) + "/config/set/response/1", 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, R"({"completed":true})");
    ASSERT_TRUE(answers(there, "test/there"));
    // Well past the bound it is still there, and nothing was undone.
    std::this_thread::sleep_for(testsupport::scaled(moving.service.moveBound() * 2));
    EXPECT_TRUE(answers(there, "test/there"));
    EXPECT_TRUE(there.quietOn("test/there/error", 100ms));
    EXPECT_TRUE(probe.quietOn(std::string(Base) + "/error", 100ms));
    EXPECT_EQ(moving.saved().value("url", ""), other.url());
}

} // namespace move_test
